// 'qhc search' and 'qhc upgrade' as a script runs them: the real program as a child process,
// simulated devices on 127.0.0.x, search on the loopback adapter and a test port only, TFTP on
// 127.0.0.1 with a test port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qhc_child.h"
#include "qhccli/json_map.h"
#include "qhcrules/devicelist.h"
#include "sim/device.h"
#include "sim/firmware.h"
#include "sim/fleet.h"
#include "support/test_slot.h"
#include "support/tftp_probe.h"

namespace {

namespace fs = std::filesystem;
using qhc::cli::Json;


bool UdpPortFree(u16 port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A MAC address as the device list of the window shows it.
std::string Mac(const std::array<u8, 6>& m) {
  TDevSearchInfo d{};
  std::copy(m.begin(), m.end(), d.Mac);
  return qhc::rules::DeviceIdentity(d);
}

// ---- search ---------------------------------------------------------------------------------

class QhcSearch : public ::testing::Test {
 protected:
  struct Sim {
    std::string address;
    qh250sim::Model model;
    std::string serial;
    u16 extension;
    bool ndt2;
    bool foreign;  // announces a type code of another maker's model
  };
  static inline const Sim kSims[] = {
      {"127.0.0.91", qh250sim::Model::QH250, "SER0000091", 0xF7F8, false, false},
      {"127.0.0.92", qh250sim::Model::QH250L, "SER0000092", 0xF7F7, true, false},
      {"127.0.0.93", qh250sim::Model::QH250, "SER0000093", 0xF7F8, false, true},
      {"127.0.0.94", qh250sim::Model::QH250, "SER0000094", 0, false, false},
  };

  void SetUp() override {
    m_port = tftpprobe::FreeUdpPort();
    for (const Sim& s : kSims) {
      qh250sim::Config c;
      c.address = s.address;
      c.port = 0;
      c.model = s.model;
      c.search.port = m_port;
      c.search.serial = s.serial;
      c.search.extension = s.extension;
      c.search.ndt2 = s.ndt2;
      if (s.foreign) {
        c.search.modelBlock = false;
        c.search.typeCode = 0x7FFFFFFF;
      }
      m_fleet.Add(c);
    }
    std::string error;
    ASSERT_TRUE(m_fleet.StartAll(&error)) << error;
  }
  void TearDown() override { m_fleet.StopAll(); }

  std::vector<std::string> Search(std::vector<std::string> tail) {
    std::vector<std::string> args{"search", "--adapters", "lo", "--search-port", std::to_string(m_port), "--seconds", "1"};
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  }

  // What qhc reports of device i.
  Json Expected(size_t i) {
    const qh250sim::Device& d = m_fleet[i];
    return Json{{"model", qh250sim::SearchModelName(kSims[i].model)},
                {"address", kSims[i].address},
                {"mac", Mac(d.Mac())},
                {"serial", kSims[i].serial},
                {"version", kSims[i].extension != 0 ? d.Version() : ""},
                {"ndt2", kSims[i].ndt2}};
  }

  u16 m_port = 0;
  qh250sim::Fleet m_fleet;
};

TEST_F(QhcSearch, BroadcastListsOwnModelsByAddress) {
  const ChildRun run = Qhc(Search({"--json"}));
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Json::parse(run.out), (Json{Expected(0), Expected(1), Expected(3)}));
  // Every device heard the broadcast; the foreign model answered and was left out.
  for (size_t i = 0; i < m_fleet.size(); ++i) EXPECT_EQ(m_fleet[i].State().searchReplies, 1u) << i;
}

TEST_F(QhcSearch, RangeProbesOnlyItsAddresses) {
  const ChildRun run = Qhc(Search({"--range", "127.0.0.92-127.0.0.94"}));
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string v92 = m_fleet[1].Version();
  EXPECT_EQ(run.out, "QH250-L  127.0.0.92       " + Mac(m_fleet[1].Mac()) + "  SER0000092  " + v92 + "  NDT2\n" +
                         "QH250    127.0.0.94       " + Mac(m_fleet[3].Mac()) + "  SER0000094  -  NDT1\n");
  EXPECT_EQ(m_fleet[0].State().searchReplies, 0u);
  EXPECT_EQ(m_fleet[2].State().searchReplies, 1u);

  const ChildRun none = Qhc(Search({"--range", "127.0.0.95-127.0.0.99", "--json"}));
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(Json::parse(none.out), Json::array());
}

// Two of the three own-model devices are listed; a note says that the bound turned one away and
// the search ends as usual, the JSON still the plain array of the devices listed.
TEST_F(QhcSearch, TheDeviceBoundIsNotedOnStandardError) {
  const std::string note =
      "note: the device limit of 2 was reached (QHC_SEARCH_MAX_DEVICES); further devices are not "
      "listed\n";
  const ChildRun json = Qhc(Search({"--json"}), {"QHC_SEARCH_MAX_DEVICES=2"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.err, note);
  const Json listed = Json::parse(json.out);
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_NE(listed[0]["mac"], listed[1]["mac"]);
  for (const Json& d : listed) {
    const bool own = d == Expected(0) || d == Expected(1) || d == Expected(3);
    EXPECT_TRUE(own) << d.dump();
  }

  const ChildRun text = Qhc(Search({}), {"QHC_SEARCH_MAX_DEVICES=2"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.err, note);
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 2);
}

TEST_F(QhcSearch, RefusedArguments) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
  };
  const std::string range = "--range: FIRST-LAST, two IPv4 addresses, FIRST not above LAST, at most 511 addresses";
  const Case cases[] = {
      {Search({"--range", "127.0.0.9"}), 2, range},
      {Search({"--range", "127.0.0.9-127.0.0.1"}), 2, range},
      {Search({"--range", "127.0.0.1-127.0.2.0"}), 2, range},
      {Search({"--range", "127.0.0.1-x"}), 2, range},
      {Search({"--seconds", "0"}), 2, "--seconds: seconds above 0, at most 600"},
      {{"search", "--adapters", "lo", "--search-port", "0"}, 2, "--search-port: the port is 1..65535"},
      {{"search", "--adapters", ","}, 2, "--adapters: a comma-separated list of interface names"},
      {Search({"now"}), 2, "'search' takes no arguments"},
      {Search({"--ip", "127.0.0.91"}), 2, "search takes no --ip, --port or password (use --range to probe addresses)"},
      {{"--ip", "127.0.0.91", "--password-env", "X", "get", "net", "--adapters", "lo"}, 2,
       "--range, --adapters, --search-port and --seconds belong to 'search'"},
      {Search({"--adapters", "qhc-no-such-if"}), 6, "search: none of the adapters qhc-no-such-if has an IPv4 address"},
  };
  for (const Case& c : cases) {
    const ChildRun run = Qhc(c.args, {"X=Some.pw1"});
    EXPECT_EQ(run.code, c.code) << c.error;
    EXPECT_EQ(run.err, "qhc: " + c.error + "\n");
    EXPECT_EQ(run.out, "");
  }
}

// ---- upgrade ----------------------------------------------------------------------------------

class QhcUpgrade : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "Right.pw1";
  static constexpr const char* kNewVersion = "V9.1.0.0.0.20250101";

  void SetUp() override {
    m_folder = fs::temp_directory_path() / ("qhc-upgrade-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(m_folder);
    // qhc's runtime folder, where its private copy of the firmware goes.
    m_runtime = m_folder / "runtime";
    fs::create_directories(m_runtime);
    fs::permissions(m_runtime, fs::perms::owner_all);
    m_tftpPort = tftpprobe::FreeUdpPort();
    qh250sim::Config c;
    c.address = kDevice;
    c.port = 0;
    c.password = kPassword;
    c.search.port = 0;
    c.tftpPort = m_tftpPort;
    c.updateApplyMs = 200;
    c.rebootDelayMs = 300;
    // While the device starts its fetch the server serves: what else would it hand out?
    c.log = [this](std::string_view line) {
      if (line.find("firmware: fetching") != std::string_view::npos) Probe();
    };
    m_device = std::make_unique<qh250sim::Device>(c);
    std::string error;
    ASSERT_TRUE(m_device->Start(&error)) << error;
  }
  void TearDown() override {
    m_device->Stop();
    fs::remove_all(m_folder);
  }

  // Asks as the device and as another host of the LAN for what lies beside the firmware, and
  // looks at the folder the server was given.
  void Probe() {
    std::vector<std::string> seen;
    for (const char* name : {"secret.txt", "../secret.txt", ".ssh/id_rsa", "qh250.bin"})
      seen.push_back(std::string("device ") + name + ": " + tftpprobe::FirstAnswer(kDevice, m_tftpPort, name));
    seen.push_back("stranger qh250.bin: " + tftpprobe::FirstAnswer(kStranger, m_tftpPort, "qh250.bin", 300));
    std::vector<fs::path> folders(fs::directory_iterator(m_runtime), {});
    seen.push_back("private folders: " + std::to_string(folders.size()));
    for (const fs::path& f : folders) {
      struct stat st {};
      stat(f.c_str(), &st);
      std::string entries;
      for (const auto& e : fs::directory_iterator(f)) entries += " " + e.path().filename().string();
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", unsigned(st.st_mode & 07777));
      seen.push_back(std::string("mode ") + mode + ", holding" + entries);
    }
    std::lock_guard lock(m_probeLock);
    m_probe = seen;
  }
  std::vector<std::string> Probed() {
    std::lock_guard lock(m_probeLock);
    return m_probe;
  }
  static std::vector<std::string> Confined() {
    return {"device secret.txt: error 1",
            "device ../secret.txt: error 2",
            "device .ssh/id_rsa: error 2",
            "device qh250.bin: data",
            "stranger qh250.bin: none",
            "private folders: 1",
            "mode 700, holding qh250.bin"};
  }
  // The firmware in a folder with things no device may see.
  std::string Firmware(const std::vector<u8>& image) {
    fs::create_directories(m_folder / ".ssh");
    std::ofstream(m_folder / ".ssh" / "id_rsa") << "private key";
    std::ofstream(m_folder / "secret.txt") << "saved login";
    return Write("qh250.bin", image);
  }

  std::string Write(const std::string& name, const std::vector<u8>& bytes) {
    const fs::path path = m_folder / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
  }

  ChildRun Upgrade(const std::string& file, std::vector<std::string> tail = {}) {
    std::vector<std::string> args{"--ip", kDevice, "--port", std::to_string(m_device->Port()), "--password-env",
                                  "QHC_TEST_PW", "upgrade", file, "--tftp-port", std::to_string(m_tftpPort)};
    args.insert(args.end(), tail.begin(), tail.end());
    return Qhc(args, {std::string("QHC_TEST_PW=") + kPassword, "XDG_RUNTIME_DIR=" + m_runtime.string()});
  }

  std::string Serving(const std::string& file, size_t size) {
    return "note: serving a private copy of " + file + " (" + std::to_string(size) + " bytes) by TFTP on 127.0.0.1:" +
           std::to_string(m_tftpPort) + " to " + kDevice + " only\n";
  }

  bool RuntimeEmpty() const { return fs::is_empty(m_runtime); }

  const std::string kDevice = testslot::AddressBlock(70) + "1";
  const std::string kStranger = testslot::AddressBlock(70) + "2";
  fs::path m_folder, m_runtime;
  u16 m_tftpPort = 0;
  std::unique_ptr<qh250sim::Device> m_device;
  std::mutex m_probeLock;
  std::vector<std::string> m_probe;
};

TEST_F(QhcUpgrade, FetchConfirmInstallRestart) {
  const std::vector<u8> image = qh250sim::MakeFirmwareImage(kNewVersion, 200000, 7);
  const std::string file = Firmware(image);
  const std::string old = m_device->Version();
  ASSERT_NE(old, kNewVersion);

  const ChildRun run = Upgrade(file, {"--yes"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "current version: " + old + "\nfetched version: " + kNewVersion + "\ninstalled version " +
                         kNewVersion + "; the device restarts\n");
  EXPECT_EQ(run.err, Serving(file, image.size()));

  const auto state = m_device->State();
  ASSERT_TRUE(state.update.has_value());
  EXPECT_EQ(state.update->dwTftpIP, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(state.update->dwFileSize, image.size());
  EXPECT_STREQ(state.update->TargetName, "lpc1837_app");
  EXPECT_STREQ(state.update->FileName, "qh250.bin");
  ASSERT_TRUE(state.firmware);
  EXPECT_TRUE(*state.firmware == image);
  EXPECT_EQ(state.updateSteps[0], 1u);
  EXPECT_EQ(state.updateSteps[1], 1u);
  EXPECT_TRUE(UdpPortFree(m_tftpPort)) << "the TFTP server outlived qhc";
  // The server had the firmware alone and answered the device alone; its folder is gone.
  EXPECT_EQ(Probed(), Confined());
  EXPECT_TRUE(RuntimeEmpty());
  ASSERT_TRUE(Eventually([&] { return !m_device->State().rebooting && m_device->State().reboots >= 1; }));
  EXPECT_EQ(m_device->Version(), kNewVersion);
}

TEST_F(QhcUpgrade, WithoutTerminalOrYesStopsBeforeInstalling) {
  const std::vector<u8> image = qh250sim::MakeFirmwareImage(kNewVersion, 4096, 3);
  const std::string file = Write("qh250.bin", image);
  const ChildRun run = Upgrade(file);
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out, "current version: " + m_device->Version() + "\nfetched version: " + kNewVersion + "\n");
  EXPECT_EQ(run.err, Serving(file, image.size()) + "qhc: upgrade: the device fetched version " + kNewVersion +
                         "; no terminal to confirm the installation: repeat with --yes\n");
  const auto state = m_device->State();
  EXPECT_EQ(state.updateSteps[0], 1u);
  EXPECT_EQ(state.updateSteps[1], 0u);
  EXPECT_TRUE(state.firmwareStaged);
  EXPECT_NE(m_device->Version(), kNewVersion);
  EXPECT_TRUE(UdpPortFree(m_tftpPort));
  EXPECT_TRUE(RuntimeEmpty());
}

TEST_F(QhcUpgrade, DeviceRefusalsCarryWOptRtn) {
  // No version marker: the device fetches the file and rejects it.
  const std::vector<u8> junk(5000, 0x5A);
  const std::string file = Firmware(junk);
  ChildRun run = Upgrade(file, {"--yes"});
  EXPECT_EQ(run.code, 5);
  EXPECT_EQ(run.err, Serving(file, junk.size()) + "qhc: upgrade: the device could not fetch or check qh250.bin from 127.0.0.1:" +
                         std::to_string(m_tftpPort) + " (wOptRtn 0x0003)\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(m_device->State().updateSteps[1], 0u);
  EXPECT_TRUE(UdpPortFree(m_tftpPort));
  EXPECT_EQ(Probed(), Confined());
  EXPECT_TRUE(RuntimeEmpty()) << "the private copy outlived a failed upgrade";
}

TEST_F(QhcUpgrade, RefusedBeforeAnyConnection) {
  const std::string good = Write("qh250.bin", qh250sim::MakeFirmwareImage(kNewVersion, 1000));
  const std::string upper = Write("QH250.BIN", qh250sim::MakeFirmwareImage(kNewVersion, 1000));
  fs::create_directories(m_folder / "empty");
  const std::string empty = Write("empty/qh250.bin", {});
  const std::string missing = (m_folder / "gone" / "qh250.bin").string();
  struct Case {
    std::vector<std::string> tail;  // after "upgrade"
    std::string error;
  };
  const Case cases[] = {
      {{upper}, "upgrade: the device fetches \"qh250.bin\"; rename the firmware file to that name"},
      {{missing}, "upgrade: " + missing + " is no readable file"},
      {{empty}, "upgrade: " + empty + " is empty"},
      {{}, "upgrade: give the firmware file: upgrade FILE"},
      {{good, "--tftp-port", "0"}, "--tftp-port: the port is 1..65535"},
      {{good, "--tftp-address", "1.2.3"}, "--tftp-address: \"1.2.3\" is no IPv4 address other than 0.0.0.0"},
  };
  const std::string port = std::to_string(m_device->Port());
  for (const Case& c : cases) {
    std::vector<std::string> args{"--ip", kDevice, "--port", port, "--password-env", "QHC_TEST_PW", "upgrade"};
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    const ChildRun run = Qhc(args, {std::string("QHC_TEST_PW=") + kPassword});
    EXPECT_EQ(run.code, 2) << c.error;
    EXPECT_EQ(run.err, "qhc: " + c.error + "\n");
  }
  const ChildRun yes = Qhc({"--ip", kDevice, "--port", port, "--password-env", "QHC_TEST_PW", "reboot", "--yes"},
                           {std::string("QHC_TEST_PW=") + kPassword});
  EXPECT_EQ(yes.code, 2);
  EXPECT_EQ(yes.err, "qhc: --yes belongs to 'upgrade', 'restore' and 'factory-reset'\n");
  EXPECT_EQ(m_device->State().connections, 0u);
  EXPECT_EQ(m_device->State().requests, 0u);
}

}  // namespace
