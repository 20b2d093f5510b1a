// qhc against devices that answer wrong: cut, empty or short answers, answers dripped a byte at a
// time or drowned in heartbeats, and texts full of terminal control sequences.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "one_device.h"
#include "qhccli/json_map.h"
#include "qhccli/render.h"
#include "sim/device.h"

namespace {

namespace fs = std::filesystem;
using Broken = qh250sim::Faults::Broken;

class QhcHostile : public OneDeviceTest {
 protected:
  void StartBroken(Broken broken) {
    qh250sim::Config config;
    config.faults.broken = broken;
    StartDevice(config);
  }
};

// Whatever goes wrong, the command fails with the reason and prints nothing as read; the link's
// own time limit ends a drip, not the command's.
TEST_F(QhcHostile, AnAnswerThatIsNotWholeIsAFailedRead) {
  struct Case {
    const char* name;
    Broken broken;
    const char* reason;
  };
  const Case cases[] = {
      {"cut short, then closed", Broken::CutThenClose, "the connection to the device closed"},
      {"without its body", Broken::EmptyBody, "the device's answer was incomplete"},
      {"half its body, announced so", Broken::ShortBody, "the device's answer was incomplete"},
      {"a byte every 2 s", Broken::ByteDrip, "no answer from the device within 3 s"},
      {"heartbeats every second instead", Broken::HeartbeatDrip, "no answer from the device within 3 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartBroken(c.broken);
    const auto start = std::chrono::steady_clock::now();
    const ChildRun get = Run({"get", "net"});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(get.code, 5);
    EXPECT_EQ(get.out, "");
    EXPECT_EQ(get.err, std::string("qhc: reading the network settings: ") + c.reason + "\n");
    std::printf("[ figure ] %s: failed after %.2f s\n", c.name, seconds);
  }
}

// A backup that cannot read everything writes nothing, and an earlier file stays as it was.
TEST_F(QhcHostile, ABackupOfABrokenDeviceWritesNothing) {
  const fs::path dir = fs::temp_directory_path() / ("qhc-hostile-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path earlier = dir / "earlier.ini";
  std::ofstream(earlier) << "kept\n";
  for (const Broken broken : {Broken::ShortBody, Broken::CutThenClose}) {
    StartBroken(broken);
    const ChildRun fresh = Run({"backup", (dir / "fresh.ini").string()});
    EXPECT_EQ(fresh.code, 5) << fresh.err;
    EXPECT_FALSE(fs::exists(dir / "fresh.ini"));
    const ChildRun over = Run({"backup", earlier.string()});
    EXPECT_EQ(over.code, 5) << over.err;
    std::ifstream in(earlier);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "kept");
  }
  fs::remove_all(dir);
}

// Texts from the device reach the terminal with their control characters written out: no escape
// sequence runs and no line of its own appears. The JSON form keeps the text as it came.
TEST_F(QhcHostile, DeviceTextsCannotControlTheTerminal) {
  const std::string version = "\x1b]0;owned\x07\x1b[2J\nok:1";  // 19 characters
  qh250sim::Config config;
  config.version = version;
  qh250sim::Settings settings = qh250sim::DefaultSettings("127.0.0.1");
  std::strcpy(settings.ir.ir_instruct[2].ir_name, "tv\r\x1b[2J");
  config.settings = settings;
  StartDevice(config);

  const ChildRun board = Run({"get", "board"});
  ASSERT_EQ(board.code, 0) << board.err;
  EXPECT_NE(board.out.find("SoftVersion: \\x1B]0;owned\\x07\\x1B[2J\\x0Aok:1\n"), std::string::npos)
      << board.out;
  const ChildRun ir = Run({"ir", "list"});
  ASSERT_EQ(ir.code, 0) << ir.err;
  EXPECT_NE(ir.out.find("2  tv\\x0D\\x1B[2J\n"), std::string::npos) << ir.out;
  for (const ChildRun* run : {&board, &ir}) {
    for (const char ch : run->out) {
      const auto b = static_cast<unsigned char>(ch);
      EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7F)) << int(b);
    }
  }

  const ChildRun json = Run({"--json", "get", "board"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(qhc::cli::Json::parse(json.out)["SoftVersion"], version);
}

TEST(TerminalText, WritesOutWhatATerminalWouldObey) {
  using qhc::cli::TerminalText;
  const std::pair<std::string, std::string> cases[] = {
      {"QH250 V5.3", "QH250 V5.3"},
      {"\xe5\xb2\x9a\xe5\xa2\xa8", "\xe5\xb2\x9a\xe5\xa2\xa8"},  // Chinese passes
      {std::string("a\0b", 3), "a\\x00b"},
      {"\t\r\n\x1b\x7f", "\\x09\\x0D\\x0A\\x1B\\x7F"},
      {"\xc2\x85\xc2\x9f\xc2\xa0", "\\u0085\\u009F\xc2\xa0"},  // C1 as code points; NBSP passes
      {"\x9b\xff\xc0\xaf", "\\x9B\\xFF\\xC0\\xAF"},            // no UTF-8: bytes written out
      {"\xe2\x82", "\\xE2\\x82"},                              // a sequence cut short
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(out, TerminalText(in));
}

}  // namespace
