// 'qhc backup', 'qhc restore' and 'qhc factory-reset' against a simulated device on 127.0.0.1:
// a backup restores what it saved, a file that would not is refused before anything is sent.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qhc_child.h"
#include "qhcrules/profile.h"
#include "sim/device.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "Right.pw1";

template <class T>
bool Same(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Values unlike the defaults on every page, within what the file can hold.
void Configure(qh250sim::Settings& s) {
  s.net.dwIP = qhc::AddrFromText("10.1.2.3");
  s.net.dwSubMask = qhc::AddrFromText("255.255.0.0");
  s.net.dwGateway = qhc::AddrFromText("10.1.0.254");
  s.net.dwMqttIP = qhc::AddrFromText("10.1.0.9");
  s.net.MqttPort = 8883;
  TQH250FuncMod& on = s.modes[2][0];
  on.AcFlag = 1;
  on.AcDelay = 7;
  on.UartFlag = 1;
  on.UartExcOrd[0] = 3;
  TQH250UartModParam& port = on.UartModParam[2];
  port.UartFlag = 1;
  port.UartSndLen = 36;  // a full record: 108 characters in the file
  for (u8 i = 0; i < 36; ++i) port.UartSndDat[i] = u8(0xA0 + i);
  port.UartRevLen = 2;
  port.UartRevDat[0] = 0x0D;
  port.UartRevDat[1] = 0x0A;
  on.IrSend = 1;
  on.IrExcOrd[0] = 1;
  on.IrModParam[0] = {1, 4, 2, 0};
  s.modes[1][1].SwFlag = 1;
  s.modes[1][1].SwDelay = 180;
  s.radio.RfFlag = 1;
  const u8 id[QHC_RADIO_ID_BYTES] = {1, 0xAB, 0xCD, 0xEF, 0x12};
  std::memcpy(s.radio.RfID[3], id, sizeof id);
  for (TQH250UartSetParam& p : s.uart.UartSetParam) p = {8, 0x20000, 256, 0, 4800};  // 7O2
  s.uart.UartSetParam[1].Baud = 115200;
  s.uart.UartSetParam[2].Protocl = 1;
  TQH250OldFuncMod& first = s.oldTable.FuncMod[0];
  first.AcFlag = 1;
  first.AcDelay = 30;
  first.RfFlag = 1;
  std::memcpy(first.RfID[2], id, sizeof id);
  s.oldTable.FuncMod[1].AcDelay = 12;
  s.oldTable.FuncMod[0].Unknown2[5] = 0x55;  // not in the file
}

// Every page changed again, as another installer would leave the device.
void ChangeEverything(qh250sim::Settings& s) {
  s.net.dwIP = qhc::AddrFromText("192.168.9.9");
  s.net.dwGateway = qhc::AddrFromText("192.168.9.1");
  s.net.MqttPort = 1884;
  for (auto& mode : s.modes) {
    for (TQH250FuncMod& half : mode) {
      half = {};
      half.AcFlag = 1;
      half.AcDelay = 99;
    }
  }
  s.radio = {};
  s.uart.UartSetParam[1].Baud = 2400;
  std::strcpy(s.ir.ir_instruct[0].ir_name, "Changed");
  s.oldTable.FuncMod[0].AcDelay = 99;
  s.oldTable.FuncMod[0].RfFlag = 0;
  s.oldTable.FuncMod[1].AcFlag = 1;
  s.oldTable.FuncMod[0].Unknown2[5] = 0x66;
  s.oldTable.FuncMod[3].AcDelay = 3;
}

class QhcBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::path(::testing::TempDir()) / "qhc_backup_XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    m_dir = dir;
    StartDevice(qh250sim::Model::QH250);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  void StartDevice(qh250sim::Model model) {
    m_device.reset();
    m_writes = 0;
    qh250sim::Config config;
    config.model = model;
    config.address = "127.0.0.1";
    config.port = 0;
    config.password = kPassword;
    config.search.port = 0;
    config.rebootDelayMs = 100;
    config.log = [this](std::string_view line) {
      bool drop = false;
      {
        std::lock_guard lock(m_lock);
        const bool set = line.find("<- QH250_EVT_SET_") != std::string_view::npos &&
                         line.find("HEART_BEAT") == std::string_view::npos;
        if (set || line.find("<- QH250_EVT_RESTORE") != std::string_view::npos) ++m_writes;
        drop = !m_dropAfter.empty() && line.find("<- " + m_dropAfter) != std::string_view::npos;
      }
      // The device's lock is held here and may be taken again.
      if (drop) m_device->SetFaults(qh250sim::Faults{.dropNext = true});
    };
    m_device = std::make_unique<qh250sim::Device>(config);
    std::string why;
    ASSERT_TRUE(m_device->Start(&why)) << why;
    m_device->Edit(Configure);
  }

  std::vector<std::string> Args(std::vector<std::string> tail) const {
    std::vector<std::string> args{"--ip", "127.0.0.1", "--port", std::to_string(m_device->Port()),
                                  "--password-env", "QHC_TEST_PW"};
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  }
  static std::vector<std::string> Env() { return {std::string("QHC_TEST_PW=") + kPassword}; }
  ChildRun Qhc(std::vector<std::string> tail) const { return ::Qhc(Args(tail), Env()); }

  // Set and restore requests the device has read.
  int Writes() {
    std::lock_guard lock(m_lock);
    return m_writes;
  }

  std::string File(const char* name) const { return (m_dir / name).string(); }

  // The device drops the link on the request after this one.
  void DropAfter(const std::string& event) {
    std::lock_guard lock(m_lock);
    m_dropAfter = event;
  }

  fs::path m_dir;
  std::unique_ptr<qh250sim::Device> m_device;
  std::mutex m_lock;
  int m_writes = 0;
  std::string m_dropAfter;
};

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Both file variants: the device holds the saved values again, byte for byte per structure;
// the infrared table is saved for reference only and the old table's bytes the file does not
// hold stay as the device has them.
TEST_F(QhcBackup, RestoreBringsBackWhatTheBackupSaved) {
  for (const qh250sim::Model model : {qh250sim::Model::QH250, qh250sim::Model::OldQH250}) {
    SCOPED_TRACE(qh250sim::ModelName(model));
    StartDevice(model);
    const std::string file = File("config.ini");
    const ChildRun backup = Qhc({"backup", file});
    ASSERT_EQ(backup.code, 0) << backup.err;
    EXPECT_EQ(Writes(), 0);
    const qh250sim::Settings saved = m_device->State().settings;

    m_device->Edit(ChangeEverything);
    const qh250sim::Settings changed = m_device->State().settings;
    const ChildRun restore = Qhc({"restore", file, "--yes"});
    ASSERT_EQ(restore.code, 0) << restore.err;
    // The network change side by side: the device's address now, the file's.
    EXPECT_NE(restore.out.find("address   192.168.9.9      10.1.2.3  (changes)\n"),
              std::string::npos)
        << restore.out;
    EXPECT_NE(restore.out.find("mask      255.255.0.0      255.255.0.0\n"), std::string::npos)
        << restore.out;

    const qh250sim::Settings now = m_device->State().settings;
    EXPECT_TRUE(Same(now.net, saved.net));
    EXPECT_TRUE(Same(now.ir, changed.ir));
    if (model == qh250sim::Model::OldQH250) {
      TQH250WorkMode expected = saved.oldTable;
      expected.FuncMod[0].Unknown2[5] = changed.oldTable.FuncMod[0].Unknown2[5];
      expected.FuncMod[3] = changed.oldTable.FuncMod[3];
      EXPECT_TRUE(Same(now.oldTable, expected));
      EXPECT_EQ(Writes(), 2);  // network, table
    } else {
      EXPECT_TRUE(Same(now.modes, saved.modes));
      EXPECT_TRUE(Same(now.radio, saved.radio));
      EXPECT_TRUE(Same(now.uart, saved.uart));
      EXPECT_EQ(Writes(), 6);  // network, three modes, radio, serial
    }
  }
}

// A backup that cannot read everything leaves no file, and an earlier file as it was.
TEST_F(QhcBackup, BackupOnADroppedLinkWritesNothing) {
  const std::pair<qh250sim::Model, const char*> cases[] = {
      {qh250sim::Model::QH250, "QH250_EVT_GET_RADIO"},  // the serial read is lost
      {qh250sim::Model::OldQH250, "QH250_EVT_GET_NETPARAM"},  // the table read is lost
  };
  for (const auto& [model, event] : cases) {
    SCOPED_TRACE(event);
    StartDevice(model);
    const std::string file = File("kept.ini");
    ASSERT_EQ(Qhc({"backup", file}).code, 0);
    const std::string before = Bytes(file);
    ASSERT_FALSE(before.empty());
    m_device->Edit(ChangeEverything);
    DropAfter(event);
    for (const std::string& target : {file, File("new.ini")}) {
      const ChildRun run = Qhc({"backup", target});
      EXPECT_EQ(run.code, 5);
      EXPECT_NE(run.err.find("the connection to the device closed"), std::string::npos) << run.err;
      EXPECT_EQ(run.out, "");
    }
    DropAfter("");
    EXPECT_EQ(Bytes(file), before);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(m_dir)) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{file});
  }
}

// Refused before any write: a damaged or foreign file, or no way to ask.
TEST_F(QhcBackup, RefusalsSendNothing) {
  const std::string good = File("good.ini");
  ASSERT_EQ(Qhc({"backup", good}).code, 0);
  const auto variant = [&](const char* name, const char* section, const char* key,
                           const char* value) {
    qhc::rules::CPrivateProfile ini;
    EXPECT_EQ(ini.Load(good), qhc::rules::CPrivateProfile::LoadResult::kLoaded);
    EXPECT_TRUE(ini.SetString(section, key, value));
    EXPECT_TRUE(ini.Save(File(name)));
    return File(name);
  };
  const std::string noAddress = variant("zero.ini", "TQH250NetParam", "dwIP", "0.0.0.0");
  const std::string badDelay =
      variant("delay.ini", "TQH250SigleMode1", "FuncMod[1].SwDelay", "181");
  const std::string otherModel = variant("model.ini", "CONFIGINFO", "MODEL", "QH250-L");
  // Written well, but the device would be cut off (it is at 10.1.2.3/16).
  const std::string holedMask = variant("mask.ini", "TQH250NetParam", "dwSubMask", "255.0.255.0");
  const std::string farGateway = variant("gateway.ini", "TQH250NetParam", "dwGateway", "10.2.0.1");
  // The good file, which a long comment line (UTF-16LE, as the file) made 2.2 MB.
  const std::string large = File("large.ini");
  {
    std::string bytes = Bytes(good) + std::string("\r\0\n\0;\0", 6);
    while (bytes.size() < 2306866) bytes += std::string("-\0", 2);
    std::ofstream(large, std::ios::binary) << bytes;
  }
  struct Case {
    std::vector<std::string> tail;
    int code;
    std::string error;  // part of standard error
  };
  const Case cases[] = {
      // The device's address 0.0.0.0 would cut it off the network.
      {{"restore", noAddress, "--yes"},
       2,
       "restore: " + noAddress + ": 配置文件地址错误：[TQH250NetParam] dwIP\n"},
      {{"restore", badDelay, "--yes"}, 2, "[TQH250SigleMode1] FuncMod[1].SwDelay\n"},
      {{"restore", holedMask, "--yes"},
       2,
       "restore: " + holedMask + ": 配置文件的网络设置不可用：本机子网掩码不连续\n"},
      {{"restore", farGateway, "--yes"},
       2,
       "restore: " + farGateway + ": 配置文件的网络设置不可用：本机网关与本机IP地址不在同一网段\n"},
      {{"restore", otherModel, "--yes"},
       5,
       "configuration of a \"QH250-L\", the device is a \"QH250\""},
      {{"restore", File("none.ini"), "--yes"}, 2, "restore: no such file: "},
      {{"restore", large, "--yes"},
       2,
       "qhc: restore: " + large +
           " is too large for a configuration file (2.2 MB; at most 1024 KB)\n"},
      {{"restore", good}, 2, "restore: no terminal to confirm the restore: repeat with --yes"},
      {{"factory-reset"}, 2, "factory-reset: no terminal to confirm the reset: repeat with --yes"},
      {{"restore"}, 2, "restore: give the configuration file: restore FILE [--yes]"},
      {{"backup", good, "--yes"}, 2, "--yes belongs to 'upgrade', 'restore' and 'factory-reset'"},
  };
  const qh250sim::Settings before = m_device->State().settings;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const ChildRun run = Qhc(c.tail);
    EXPECT_EQ(run.code, c.code);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
  EXPECT_EQ(Writes(), 0);
  EXPECT_TRUE(Same(m_device->State().settings, before));
}

TEST_F(QhcBackup, FactoryResetChecksThePasswordOnTheDevice) {
  // The password changed on the device after the login: the reset is refused with 0x8002.
  const ChildRun wrong = QhcAtTerminal(
      Args({"factory-reset"}), Env(), "[y/N] ", [&] { m_device->SetPassword("Other.pw2"); },
      "y\n");
  EXPECT_EQ(wrong.code, 5);
  EXPECT_EQ(wrong.err.substr(wrong.err.find("qhc: ")),
            "qhc: factory-reset: wrong password: the device refused the reset (wOptRtn 0x8002)\n");
  EXPECT_EQ(m_device->State().reboots, 0u);
  EXPECT_EQ(m_device->State().settings.net.dwIP, qhc::AddrFromText("10.1.2.3"));

  m_device->SetPassword(kPassword);
  const ChildRun reset = Qhc({"factory-reset", "--yes"});
  EXPECT_EQ(reset.code, 0) << reset.err;
  EXPECT_EQ(reset.out, "factory settings restored; the device restarts\n");
  const qh250sim::DeviceState state = m_device->State();
  EXPECT_EQ(state.reboots, 1u);
  EXPECT_TRUE(state.defaultPassword);
  EXPECT_TRUE(Same(state.settings, qh250sim::DefaultSettings("127.0.0.1")));
}

}  // namespace
