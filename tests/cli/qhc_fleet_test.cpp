// 'qhc fleet' over 20 simulated devices on 127.0.70.x (search on the loopback adapter and a test
// port, TFTP on 127.0.0.1 and a test port): every device is done, one that drops off mid-run is
// reported failed and stops none of the others.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qhc_child.h"
#include "qhccli/device_list.h"
#include "qhccli/json_map.h"
#include "qhcrules/profile.h"
#include "search/search_test_util.h"
#include "sim/firmware.h"
#include "sim/fleet.h"
#include "support/tftp_probe.h"

namespace {

namespace fs = std::filesystem;
using qhc::cli::Json;

// The expected texts "1 of 20 devices failed" and "to the 20 devices only" and the upgrade's
// "--jobs 20" spell this number out, so they have to change with it.
constexpr size_t kCount = 20;
// SetUp gives this to each simulator and Fleet passes it to qhc, so logins succeed unless a test
// changes one side.
constexpr const char* kPassword = "Right.pw1";
constexpr const char* kFirst = "127.0.70.10";

// Index i names the same device throughout: its address here, m_fleet[i], and its place in the
// lists and in the summary's results.
std::string Address(size_t i) { return qh250sim::NthAddress(kFirst, u32(i)); }

// The device list as a spreadsheet keeps the search window's export: BOM, Chinese headers.
std::string Csv(const std::vector<std::vector<std::string>>& rows) {
  std::string text = "\xEF\xBB\xBF";
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) text += (i ? "," : "") + row[i];
    text += "\r\n";
  }
  return text;
}

TEST(DeviceList, ReadsSearchJsonAndTheListExport) {
  // One text to read and the whole expected result: either the devices with an empty `error`, or a
  // message and no devices.
  struct Case {
    const char* name;
    std::string text;
    std::vector<qhc::cli::ListedDevice> devices;
    std::string error;
  };
  using D = qhc::cli::ListedDevice;
  const Case cases[] = {
      {"qhc search --json",
       R"([{"model":"QH250","address":"192.168.1.10","mac":"02:50:C0:A8:01:0A","serial":"S",
            "version":"V","ndt2":false},{"address":"192.168.1.11","port":8001}])",
       {D{"192.168.1.10", {}, "02-50-C0-A8-01-0A", "QH250"}, D{"192.168.1.11", 8001, "", ""}},
       ""},
      {"export with BOM, MAC added, a quoted field, blank line",
       Csv({{"序号", "型号", "IP地址", "序列号", "版本号", "MAC地址"},
            {"1", "QH250-L", "192.168.1.20", "\"SN,1\"", "V1", "02-50-C0-A8-01-14"},
            {""},
            {"2", "QH250", "192.168.001.21", "SN2", "V2", ""}}),
       {D{"192.168.1.20", {}, "02-50-C0-A8-01-14", "QH250-L"}, D{"192.168.1.21", {}, "", "QH250"}},
       ""},
      {"English headers in any order, no BOM",
       "Port,IP\n9000,10.0.0.1\n",
       {D{"10.0.0.1", 9000, "", ""}},
       ""},
      {"no address column",
       Csv({{"序号", "型号"}, {"1", "QH250"}}),
       {},
       "line 1: no address column (address, ip or IP地址) in the header"},
      {"a bad address after a multi-line field",
       "mac,address,model\n,10.0.0.1,\"two\nlines\"\n,10.0.0.256,x\n",
       {},
       "line 4: \"10.0.0.256\" is no IPv4 address"},
      {"a bad MAC",
       "address,mac\n10.0.0.1,02:50:zz:00:00:01\n",
       {},
       "line 2: \"02:50:zz:00:00:01\" is no MAC address"},
      {"a bad port",
       R"([{"address":"10.0.0.1","port":"0"}])",
       {},
       "element 1: the port \"0\" is not 1..65535"},
      {"an element without address",
       R"([{"mac":"02:50:00:00:00:01"}])",
       {},
       "element 1: no \"address\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qhc::cli::DeviceListReading r = qhc::cli::ReadDeviceList(c.text);
    EXPECT_EQ(r.error, c.error);
    // A different count ends the test here, before the loop below could index past the shorter
    // list.
    ASSERT_EQ(r.devices.size(), c.devices.size());
    for (size_t i = 0; i < r.devices.size(); ++i) {
      EXPECT_EQ(r.devices[i].address, c.devices[i].address);
      EXPECT_EQ(r.devices[i].port, c.devices[i].port);
      EXPECT_EQ(r.devices[i].mac, c.devices[i].mac);
      EXPECT_EQ(r.devices[i].model, c.devices[i].model);
    }
  }
}

// Starts kCount simulators in this process for each test and runs qhc against them as a child.
// Tests steer a run through the simulators' log lines: DropMidRun picks a device and an event,
// m_onFetch hooks the firmware fetch. Afterwards they compare the child's output with the state
// the simulators hold.
class QhcFleet : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::path(::testing::TempDir()) / "qhc_fleet_XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so m_dir is taken from `dir` after the
    // call.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    m_dir = dir;
    // The devices share both port numbers and differ by address; the control port is left at 0 and
    // read back with Port() once they run.
    m_searchPort = searchtest::FreeUdpPort();
    m_tftpPort = searchtest::FreeUdpPort();
    for (size_t i = 0; i < kCount; ++i) {
      qh250sim::Config c;
      c.address = Address(i);
      c.port = 0;
      c.password = kPassword;
      c.search.port = m_searchPort;
      // Half of them publish a challenge: set-net answers those with the digest.
      c.search.extension = i % 2 == 0 ? 0xF7F8 : 0xF7F7;
      c.tftpPort = m_tftpPort;
      c.updateApplyMs = 100;
      c.rebootDelayMs = 100;
      // The simulators call this while qhc is running, so m_lock guards the drop settings and lets
      // one callback run at a time. The event's own line arms the fault, which makes the following
      // request the one that loses its link.
      c.log = [this, i](std::string_view line) {
        std::lock_guard lock(m_lock);
        if (i == m_dropDevice && line.find("<- " + m_dropAfter) != std::string_view::npos) {
          // The device's lock is held here and may be taken again.
          m_fleet[i].SetFaults(qh250sim::Faults{.dropNext = true});
        }
        if (m_onFetch && line.find("firmware: fetching") != std::string_view::npos) m_onFetch(i);
      };
      m_fleet.Add(c);
    }
    std::string error;
    ASSERT_TRUE(m_fleet.StartAll(&error)) << error;
  }
  // The callbacks use m_lock and m_dropAfter, which are declared after m_fleet and so destroyed
  // before it. Stopping the devices here keeps a late log line from reaching members that are
  // gone.
  void TearDown() override {
    m_fleet.StopAll();
    fs::remove_all(m_dir);
  }

  // Device `i` drops its link on the request after `event`; set before the run starts.
  void DropMidRun(size_t i, const char* event) {
    std::lock_guard lock(m_lock);
    m_dropDevice = i;
    m_dropAfter = event;
  }

  std::string File(const std::string& name) const { return (m_dir / name).string(); }

  // It runs with m_lock held, so it must not call DropMidRun, which takes the same mutex. Set it
  // before the run and clear it before anything it captures goes out of scope.
  std::function<void(size_t)> m_onFetch;  // called when device i starts fetching its firmware

  // The devices as 'qhc search --json' would list them, with the test's ports.
  std::string JsonList() {
    Json list = Json::array();
    for (size_t i = 0; i < kCount; ++i) {
      list.push_back(Json{{"model", "QH250"},
                          {"address", Address(i)},
                          {"port", m_fleet[i].Port()},
                          {"mac", qhc::cli::MacToText(m_fleet[i].Mac().data())}});
    }
    const std::string path = File("devices.json");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // qhc opens it.
    std::ofstream(path) << list.dump();
    return path;
  }

  // The password travels in the environment under the name given to --password-env. Standard input
  // is an empty pipe and no terminal, so a job that asks for confirmation needs --yes in `tail`.
  ChildRun Fleet(std::vector<std::string> tail, std::vector<std::string> env = {}) const {
    std::vector<std::string> args{"fleet", "--password-env", "QHC_TEST_PW"};
    args.insert(args.end(), tail.begin(), tail.end());
    env.push_back(std::string("QHC_TEST_PW=") + kPassword);
    return Qhc(args, env);
  }

  // The summary: every device in list order, the dropped one failed with `reason`, the others
  // ok; one progress line each.
  void ExpectAllButDropped(const ChildRun& run, const std::string& reason) {
    // One failed device is enough to make the whole job exit with 7, although the other 19
    // succeeded; the device's own code stands in its result.
    EXPECT_EQ(run.code, 7) << run.err;
    // The last argument turns exceptions off: output that is no JSON gives a discarded value,
    // which the next line reports together with the text.
    const Json summary = Json::parse(run.out, nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << run.out;
    EXPECT_EQ(summary["devices"], kCount);
    EXPECT_EQ(summary["failed"], 1);
    ASSERT_EQ(summary["results"].size(), kCount);
    for (size_t i = 0; i < kCount; ++i) {
      const Json& one = summary["results"][i];
      EXPECT_EQ(one["address"], Address(i));
      EXPECT_EQ(one["ok"], i != m_dropDevice) << i << ": " << one.dump();
      if (i == m_dropDevice) {
        EXPECT_EQ(one["code"], 5);
        EXPECT_NE(one["message"].get<std::string>().find(reason), std::string::npos) << one.dump();
      }
    }
    for (size_t k = 1; k <= kCount; ++k) {
      // The opening bracket belongs to the search text, so "[1/20] " is not found inside "[11/20]
      // ".
      const std::string progress = "[" + std::to_string(k) + "/" + std::to_string(kCount) + "] ";
      EXPECT_NE(run.err.find(progress), std::string::npos) << run.err;
    }
    // The search starts at "] " because the number before it depends on the order in which the
    // devices finish.
    EXPECT_NE(run.err.find("] " + Address(m_dropDevice) + ":" +
                           std::to_string(m_fleet[m_dropDevice].Port()) + " failed: "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("qhc: fleet " + summary["fleet"].get<std::string>() +
                           ": 1 of 20 devices failed\n"),
              std::string::npos);
  }

  fs::path m_dir;
  u16 m_searchPort = 0;
  u16 m_tftpPort = 0;
  qh250sim::Fleet m_fleet;
  std::mutex m_lock;
  // kCount is no device's index, so nothing is dropped until DropMidRun sets another value.
  size_t m_dropDevice = kCount;
  std::string m_dropAfter;
};

constexpr const char* kDropped = "the connection to the device closed";

// A refused password costs a device one of its five login attempts. A password that two
// devices refused before any took it is not tried on the others; one that a device took is the
// fleet's, and a device that refuses it fails on its own.
TEST_F(QhcFleet, APasswordTwoDevicesRefusedIsNotTriedOnTheOthers) {
  // The two counts add up to the failures in the summary, as a device that was not tried is
  // reported as failed too.
  struct Case {
    const char* name;
    std::string password;     // the job's
    std::set<size_t> others;  // devices with a password of their own
    size_t refused;           // devices that counted a failed login
    size_t notTried;
  };
  // In the first case two of the 20 devices refuse and the other 18 are spared. In the second,
  // devices 5 and 9 refuse but the rest take the password, so nobody is left untried.
  const Case cases[] = {
      {"wrong for all", "Wrong.pw9", {}, 2, kCount - 2},
      {"right, two devices with their own", kPassword, {5, 9}, 2, 0},
  };
  const std::string list = JsonList();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i : c.others) m_fleet[i].SetPassword("Other.pw2");
    // The first case leaves failed logins behind on two devices, and which two depends on the
    // timing of the eight jobs. The counts are therefore compared with a fresh reading for each
    // case.
    std::vector<u16> before;
    for (size_t i = 0; i < kCount; ++i) before.push_back(m_fleet[i].State().failedLogins);
    // The sum of the counts names the folder, b-20 and then b-2, so the cases do not share one.
    const ChildRun run =
        Qhc({"fleet", "--password-env", "QHC_JOB_PW", "--devices", list, "--jobs", "8", "--json",
             "backup", File(std::string("b-") + std::to_string(c.refused + c.notTried))},
            {"QHC_JOB_PW=" + c.password});
    EXPECT_EQ(run.code, 7) << run.err;
    size_t refused = 0;
    for (size_t i = 0; i < kCount; ++i) {
      const u16 failed = m_fleet[i].State().failedLogins;
      if (failed > before[i]) ++refused;  // a login taken sets the count back to 0
      if (c.others.count(i) != 0) {
        EXPECT_EQ(failed, before[i] + 1) << i;
      }
    }
    EXPECT_EQ(refused, c.refused);
    const Json summary = Json::parse(run.out, nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << run.out;
    EXPECT_EQ(summary["failed"], c.refused + c.notTried);
    size_t notTried = 0;
    for (const Json& one : summary["results"]) {
      const std::string message = one["message"].get<std::string>();
      // rfind with position 0 can match at the start alone, which makes this a prefix test.
      if (message.rfind("not tried: ", 0) == 0) {
        ++notTried;
        EXPECT_EQ(message, "not tried: the password was refused by 2 devices");
      }
    }
    EXPECT_EQ(notTried, c.notTried) << run.out;
    // Puts the shared password back, so that a case added after this one starts with a uniform
    // fleet.
    for (size_t i : c.others) m_fleet[i].SetPassword(kPassword);
  }
}

TEST_F(QhcFleet, BackupWritesOneFilePerDevice) {
  // Device 7 answers this request and loses its link on the next one, in the middle of its backup.
  DropMidRun(7, "QH250_EVT_GET_NETPARAM");
  const std::string folder = File("backups");
  const ChildRun run = Fleet({"--devices", JsonList(), "--jobs", "8", "--json", "backup", folder});
  ExpectAllButDropped(run, kDropped);
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.insert(entry.path().filename());
  // With the check by name below, a count of 19 also rules out stray files, such as a partial one
  // for device 7.
  EXPECT_EQ(files.size(), kCount - 1);
  for (size_t i = 0; i < kCount; ++i) {
    const std::string file = (fs::path(folder) / (Address(i) + ".ini")).string();
    EXPECT_EQ(files.count(Address(i) + ".ini"), i == 7 ? 0u : 1u) << i;
    if (i == 7) continue;
    // Each device's own configuration in its own file.
    qhc::rules::CPrivateProfile ini;
    ASSERT_EQ(ini.Load(file), qhc::rules::CPrivateProfile::LoadResult::kLoaded);
    // The address inside the file must match the one in its name, which shows that parallel jobs
    // did not mix up their devices.
    EXPECT_EQ(ini.Find("TQH250NetParam", "dwIP"), Address(i));
  }
}

TEST_F(QhcFleet, RestoreSendsOneFileToEveryDevice) {
  // The file: device 0 configured by hand, saved by the single-device command.
  m_fleet[0].Edit([](qh250sim::Settings& s) {
    s.modes[1][0].AcFlag = 1;
    s.modes[1][0].AcDelay = 42;
    s.uart.UartSetParam[2].Baud = 115200;
  });
  const std::string file = File("config.ini");
  const ChildRun backup = Qhc({"--ip", Address(0), "--port", std::to_string(m_fleet[0].Port()),
                               "--password-env", "QHC_TEST_PW", "backup", file},
                              {std::string("QHC_TEST_PW=") + kPassword});
  ASSERT_EQ(backup.code, 0) << backup.err;
  // Taken after the backup, this is the state the restored devices are measured against.
  const qh250sim::Settings saved = m_fleet[0].State().settings;

  std::vector<std::vector<std::string>> rows{{"序号", "型号", "IP地址", "端口"}};
  for (size_t i = 0; i < kCount; ++i)
    rows.push_back({std::to_string(i + 1), "QH250", Address(i), std::to_string(m_fleet[i].Port())});
  // This list is a CSV with a port column, so the run also covers that format from the command
  // line to the devices.
  const std::string list = File("devices.csv");
  std::ofstream(list, std::ios::binary) << Csv(rows);

  DropMidRun(12, "QH250_EVT_SET_NETPARAM");
  // Read before the run, to show later that device 12 kept its old modes.
  const std::vector<qh250sim::Settings> before = [&] {
    std::vector<qh250sim::Settings> all;
    for (size_t i = 0; i < kCount; ++i) all.push_back(m_fleet[i].State().settings);
    return all;
  }();
  const ChildRun run =
      Fleet({"--devices", list, "--jobs", "8", "--json", "--yes", "restore", file});
  ExpectAllButDropped(run, kDropped);
  for (size_t i = 0; i < kCount; ++i) {
    const qh250sim::Settings now = m_fleet[i].State().settings;
    // The address is compared too: the file's network settings go out unchanged, so each restored
    // device ends up with device 0's dwIP in its settings.
    const bool restored = std::memcmp(&now.modes, &saved.modes, sizeof now.modes) == 0 &&
                          std::memcmp(&now.uart, &saved.uart, sizeof now.uart) == 0 &&
                          now.net.dwIP == saved.net.dwIP;
    EXPECT_EQ(restored, i != 12) << i;
    // The dropped one got its network settings only: the link went on the next write.
    if (i == 12) {
      EXPECT_EQ(std::memcmp(&now.modes, &before[i].modes, sizeof now.modes), 0);
    }
  }
}

// The job's server has a private copy of the firmware alone and answers the listed devices
// alone: a device asks for what lies beside the file, a host outside the list for the file.
TEST_F(QhcFleet, UpgradeServesOneFileToEveryDevice) {
  const char* version = "V9.2.0.0.0.20250301";
  const std::vector<u8> image = qh250sim::MakeFirmwareImage(version, 30000, 5);
  fs::create_directories(m_dir / "fw");
  const std::string file = (m_dir / "fw" / "qh250.bin").string();
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  // A neighbour of the firmware file that the server must not hand out; the probe below asks for
  // it by name.
  std::ofstream(m_dir / "fw" / "logins.txt") << "secret";
  const fs::path runtime = m_dir / "runtime";
  fs::create_directories(runtime);
  // XDG_RUNTIME_DIR is meant to be accessible to its owner alone, so the folder gets those
  // permissions before qhc is pointed at it.
  fs::permissions(runtime, fs::perms::owner_all);
  std::once_flag once;
  std::vector<std::string> probed;
  m_onFetch = [&](size_t i) {
    std::call_once(once, [&] {
      const u16 port = m_tftpPort;
      probed = {"logins.txt: " + tftpprobe::FirstAnswer(Address(i), port, "logins.txt"),
                "stranger: " + tftpprobe::FirstAnswer("127.0.70.200", port, "qh250.bin", 300),
                "folders: " + std::to_string(std::distance(fs::directory_iterator(runtime),
                                                           fs::directory_iterator()))};
    });
  };
  // Device 3 loses its link on the request after the first update step, so it neither counts the
  // next step nor takes the new version.
  DropMidRun(3, "QH250_EVT_TFTP_UPDATE_FIRST");
  // All at once: one upgrade against the simulator takes about 10 s.
  const ChildRun run =
      Fleet({"--devices", JsonList(), "--jobs", "20", "--json", "--yes", "upgrade", file,
             "--tftp-address", "127.0.0.1", "--tftp-port", std::to_string(m_tftpPort)},
            {"XDG_RUNTIME_DIR=" + runtime.string()});
  // The lambda refers to locals of this test, while the devices keep running until TearDown.
  m_onFetch = nullptr;
  ExpectAllButDropped(run, kDropped);
  EXPECT_NE(run.err.find("note: serving a private copy of " + file + " by TFTP on 127.0.0.1:" +
                         std::to_string(m_tftpPort) + " to the 20 devices only\n"),
            std::string::npos)
      << run.err;
  // TFTP error 1 means file not found: the neighbour is unknown to the server. The stranger gets
  // no answer at all, and the single entry in the runtime folder is the private copy.
  EXPECT_EQ(probed, (std::vector<std::string>{"logins.txt: error 1", "stranger: none", "folders: 1"}));
  EXPECT_TRUE(fs::is_empty(runtime)) << "the private copy outlived the job";
  for (size_t i = 0; i < kCount; ++i) {
    const qh250sim::DeviceState state = m_fleet[i].State();
    // Exactly one is expected from the others, so a step sent twice would fail here as well.
    EXPECT_EQ(state.updateSteps[1], i == 3 ? 0u : 1u) << i;
    if (i != 3) {
      EXPECT_EQ(state.firmwareVersion, version) << i;
    }
  }
  // The one server went with the job: its port can be bound again.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(m_tftpPort);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No address reuse is set on this socket, so bind would fail if a server still held the port.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  close(fd);
}

// New addresses by MAC from 127.0.80.1: 127.0.80.2 answers the search (another device, not in
// the list) and is skipped; a device switched off before the job is not found and takes none.
TEST_F(QhcFleet, SetNetGivesConsecutiveFreeAddressesByMac) {
  // This device shares the search port but is kept out of m_fleet and therefore out of the list;
  // it is there to occupy the second address.
  qh250sim::Config other;
  other.address = "127.0.80.2";
  other.port = 0;
  other.search.port = m_searchPort;
  qh250sim::Device taken(other);
  std::string error;
  ASSERT_TRUE(taken.Start(&error)) << error;
  // The list is written before device 5 stops, so the job still expects that device and has to
  // report it as missing.
  const std::string list = JsonList();
  m_fleet[5].Stop();
  const qh250sim::Settings off = m_fleet[5].State().settings;

  const ChildRun run =
      Fleet({"--devices", list, "--adapters", "lo", "--search-port", std::to_string(m_searchPort),
             "--seconds", "1", "--json", "--yes", "set-net", "--start", "127.0.80.1", "--mask",
             "255.255.255.0", "--gateway", "127.0.80.254"});
  EXPECT_EQ(run.code, 7) << run.err;
  const Json summary = Json::parse(run.out, nullptr, false);
  ASSERT_FALSE(summary.is_discarded()) << run.out << run.err;
  ASSERT_EQ(summary["results"].size(), kCount);
  // Last number of the next address. Device 0 gets .1; device 1 would get .2, which is taken, and
  // moves to .3; devices 2 to 4 get .4 to .6. Device 5 uses up none, so device 6 gets .7 and
  // device 19 ends at .20. Walking the fleet by index relies on the MACs rising in the same order.
  u32 next = 1;
  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const Json& one = summary["results"][i];
    const qh250sim::DeviceState state = m_fleet[i].State();
    if (i == 5) {
      EXPECT_EQ(one["ok"], false);
      EXPECT_EQ(one["message"], "not found by the search");
      // The settings of the stopped device must be the same bytes as before the job.
      EXPECT_EQ(std::memcmp(&state.settings.net, &off.net, sizeof off.net), 0);
      continue;
    }
    if (next == 2) ++next;
    const std::string expected = "127.0.80." + std::to_string(next++);
    EXPECT_EQ(one["ok"], true);
    EXPECT_EQ(one["newAddress"], expected);
    EXPECT_GE(state.searchNetSets, 1u);  // the broadcast and the unicast copy
    EXPECT_EQ(state.searchRefused, 0u);  // the digest held where a challenge was published
    EXPECT_EQ(state.settings.net.dwIP, qhc::AddrFromText(expected.c_str()));
    EXPECT_EQ(state.settings.net.dwSubMask, qhc::AddrFromText("255.255.255.0"));
    EXPECT_EQ(state.settings.net.dwGateway, qhc::AddrFromText("127.0.80.254"));
    // No --mqtt-port was given; the port is expected to be 1883 all the same.
    EXPECT_EQ(state.settings.net.MqttPort, 1883);
  }
  // The device that holds .2 must not have been sent a change itself.
  EXPECT_EQ(taken.State().searchNetSets, 0u);
  taken.Stop();
}

// Refused before any device is asked anything.
TEST_F(QhcFleet, RefusalsTouchNoDevice) {
  const std::string list = JsonList();
  // The bad address is in the last row, after a good one: a single bad line refuses the whole
  // list, and the good device is not contacted either.
  const std::string bad = File("bad.csv");
  std::ofstream(bad) << "address,model\n127.0.70.10,QH250\n127.0.70.300,QH250\n";
  const std::string twice = File("twice.csv");
  std::ofstream(twice) << "address,port\n127.0.70.10,8000\n127.0.70.10,8000\n";
  // The name differs from the expected "qh250.bin" in case alone, which is already enough for a
  // refusal.
  const std::string firmware = File("QH250.BIN");
  std::ofstream(firmware) << "x";
  struct Case {
    std::vector<std::string> args;  // after "fleet --password-env QHC_TEST_PW"
    std::string error;
  };
  const Case cases[] = {
      {{"backup", File("b")},
       "fleet backup: give the devices with --devices FILE or --search, one of them"},
      {{"--devices", list, "--search", "backup", File("b")},
       "fleet backup: give the devices with --devices FILE or --search, one of them"},
      {{"--devices", list, "copy", "x"},
       "fleet: expected one of backup DIR, restore FILE, upgrade FILE, set-net"},
      {{"--devices", list, "backup"}, "fleet backup: usage: fleet backup DIR"},
      {{"--devices", list, "--jobs", "0", "backup", File("b")},
       "--jobs: 1 to 64 devices at a time"},
      {{"--devices", list, "--adapters", "lo", "backup", File("b")},
       "fleet backup: --range, --adapters, --search-port and --seconds go with --search"},
      {{"--devices", list, "restore", File("none.ini"), "--yes"},
       "fleet restore: no such file: " + File("none.ini")},
      {{"--devices", list, "restore", list},
       "fleet restore: no terminal to confirm the job: repeat with --yes"},
      {{"--devices", list, "upgrade", firmware, "--yes"},
       "fleet upgrade: the device fetches \"qh250.bin\"; rename the firmware file to that name"},
      {{"--devices", list, "backup", File("b"), "--tftp-port", "69"},
       "--tftp-port and --tftp-address belong to 'fleet upgrade'"},
      {{"--devices", list, "set-net", "--start", "127.0.80.1", "--mask", "255.255.255.0"},
       "fleet set-net: --start, --mask and --gateway are required"},
      {{"--devices", list, "set-net", "--start", "127.0.80.1", "--mask", "255.255.255", "--gateway",
        "127.0.80.254"},
       "fleet set-net: 本机子网掩码非法"},
      {{"--devices", list, "set-net", "--start", "127.0.80.1", "--mask", "255.255.0.255",
        "--gateway", "127.0.80.254"},
       "fleet set-net: 本机子网掩码不连续"},
      {{"--devices", list, "backup", File("b"), "--start", "127.0.80.1"},
       "--start, --mask, --gateway, --mqtt-ip and --mqtt-port belong to 'fleet set-net'"},
      {{"--devices", bad, "backup", File("b")},
       "--devices " + bad + ": line 3: \"127.0.70.300\" is no IPv4 address"},
      {{"--devices", twice, "backup", File("b")}, "fleet backup: 127.0.70.10:8000 is listed twice"},
      {{"--ip", Address(0), "--devices", list, "backup", File("b")},
       "fleet takes its devices from --devices or --search, not --ip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const ChildRun run = Fleet(c.args);
    // A refusal exits with 2, unlike the 7 of a job that ran with failures. Standard error is
    // compared as a whole, so a progress line or an extra note would fail the case.
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, "qhc: " + c.error + "\n");
    EXPECT_EQ(run.out, "");
  }
  // The reverse mistake: a fleet option given to a single-device command is refused and not
  // silently ignored.
  const ChildRun single =
      Qhc({"--ip", Address(0), "--password-env", "QHC_TEST_PW", "--devices", list, "get", "net"},
          {std::string("QHC_TEST_PW=") + kPassword});
  EXPECT_EQ(single.err, "qhc: --devices, --jobs, --start and --search belong to 'fleet'\n");
  // Several cases name this folder as the backup target, so a refusal that came after its creation
  // would show here.
  EXPECT_FALSE(fs::exists(File("b")));
  // Counted since the simulators started, so this covers the cases above and the single-device
  // command aimed at device 0.
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(m_fleet[i].State().connections, 0u) << i;
}

}  // namespace
