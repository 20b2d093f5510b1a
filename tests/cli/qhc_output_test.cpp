// What qhc writes for a person: a missing answer says how long was waited for it, the board's
// text leaves out the bytes nobody knows, and the help says how the infrared page numbers the
// slots that qhc names 0..9.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "one_device.h"
#include "qhccli/json_map.h"
#include "sim/device.h"

namespace {

using QhcOutput = OneDeviceTest;

// The device has 3 s for each answer (the link's limit, which a longer --timeout does not
// lengthen); a shorter --timeout ends the wait first. The message names the one that ran out.
TEST_F(QhcOutput, AMissingAnswerSaysHowLongWasWaited) {
  struct Case {
    const char* name;
    bool silentFromStart;  // else silent from the login's answer on
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"login, the link's limit", true, {"login"},
       "login: no answer from the device within 3 s (wOptRtn 0xFFFF)"},
      {"login, --timeout", true, {"--timeout", "1", "login"}, "login: no answer within 1 s (--timeout)"},
      {"a read, the link's limit", false, {"--timeout", "20", "get", "net"},
       "reading the network settings: no answer from the device within 3 s"},
      {"a read, --timeout", false, {"--timeout", "1.5", "get", "net"},
       "reading the network settings: no answer within 1.5 s (--timeout)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qh250sim::Config config;
    config.faults.silent = c.silentFromStart;
    qh250sim::Device* device = nullptr;
    if (!c.silentFromStart) {
      // The device goes quiet once its login answer is on the way.
      config.log = [&device](std::string_view line) {
        if (line.find("-> QH250_EVT_LOGIN_ACK") != std::string_view::npos) {
          device->SetFaults(qh250sim::Faults{.silent = true});
        }
      };
    }
    StartDevice(config);
    device = m_device.get();
    const ChildRun run = Run(c.args);
    EXPECT_EQ(run.code, 5);
    EXPECT_EQ(run.err, "qhc: " + c.error + "\n");
    m_device.reset();
  }
}

TEST_F(QhcOutput, BoardTextLeavesOutTheBytesNobodyKnows) {
  StartDevice();
  const ChildRun text = Run({"get", "board"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out.find("Unknown"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("wHardType: 1\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("SoftVersion: " + m_device->Version() + "\n"), std::string::npos);
  EXPECT_NE(text.out.find("work-mode format: new\n"), std::string::npos);
  // JSON keeps every byte, under the structure's field names.
  const ChildRun json = Run({"--json", "get", "board"});
  ASSERT_EQ(json.code, 0) << json.err;
  const qhc::cli::Json board = qhc::cli::Json::parse(json.out);
  EXPECT_TRUE(board.contains("Unknown0")) << json.out;
  EXPECT_TRUE(board.contains("Unknown10")) << json.out;
}

TEST(QhcHelp, SaysHowTheWindowNumbersTheInfraredSlots) {
  const ChildRun help = Qhc({"--help"});
  ASSERT_EQ(help.code, 0);
  for (const char* said : {"SLOT is the device's slot index 0..9", "the same slots\n1..10 (指令编号)"}) {
    EXPECT_NE(help.out.find(said), std::string::npos) << said << "\n" << help.out;
  }
}

}  // namespace
