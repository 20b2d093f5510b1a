// The qhc program as a script sees it: started as a child process against a simulated device on
// 127.0.0.1, with the password in a temporary environment variable; exit code, standard output
// and standard error are checked.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qhc_child.h"
#include "qhccli/json_map.h"
#include "sim/device.h"

namespace {

// Standard error holds exactly one line.
void ExpectOneLine(const ChildRun& run, const std::string& text) {
  EXPECT_EQ(run.err, "qhc: " + text + "\n");
}

// One simulated device per test, on 127.0.0.1 with an ephemeral port.
class QhcProgram : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "Right.pw1";

  void StartDevice(qh250sim::Config config = {}) {
    config.address = "127.0.0.1";
    config.port = 0;
    config.lockMs = 60000;
    if (!config.password) config.password = kPassword;
    m_device = std::make_unique<qh250sim::Device>(config);
    std::string why;
    ASSERT_TRUE(m_device->Start(&why)) << why;
  }
  void SetUp() override { StartDevice(); }

  qh250sim::Device& device() { return *m_device; }
  // True once the device is listening again after a restart (within 5 s).
  bool WaitUntilBack() {
    for (int i = 0; i < 500; ++i) {
      const qh250sim::DeviceState state = m_device->State();
      if (!state.rebooting && state.listening) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The common part of every command line: address, port and the password by variable name.
  std::vector<std::string> With(std::vector<std::string> tail, const char* variable = "QHC_TEST_PW") {
    std::vector<std::string> args{"--ip", "127.0.0.1", "--port", std::to_string(m_device->Port()),
                                  "--password-env", variable};
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  }
  std::vector<std::string> Env(const std::string& password = kPassword) { return {"QHC_TEST_PW=" + password}; }

  std::unique_ptr<qh250sim::Device> m_device;
};

TEST_F(QhcProgram, LoginResults) {
  ChildRun ok = Qhc(With({"login"}), Env());
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "login ok: admin@127.0.0.1:" + std::to_string(device().Port()) + "\n");
  EXPECT_EQ(ok.err, "");

  ChildRun wrong = Qhc(With({"login"}), Env("Wrong.pw1"));
  EXPECT_EQ(wrong.code, 4);
  ExpectOneLine(wrong, "login refused: wrong password (wOptRtn 0x8002, 1 of 5 attempts used)");
  wrong = Qhc(With({"--user", "root", "login"}), Env());
  EXPECT_EQ(wrong.code, 4);
  ExpectOneLine(wrong, "login refused: wrong user name (wOptRtn 0x8001, 2 of 5 attempts used)");
  for (int attempt = 3; attempt <= 5; ++attempt) wrong = Qhc(With({"login"}), Env("Wrong.pw1"));
  ExpectOneLine(wrong, "login refused: wrong password, the account is now locked (wOptRtn 0x8002, 5 of 5 attempts used)");
  ChildRun locked = Qhc(With({"login"}), Env());
  EXPECT_EQ(locked.code, 4);
  ExpectOneLine(locked, "login refused: the account is locked, try again later (wOptRtn 0x800B)");
}

TEST_F(QhcProgram, DefaultPasswordAllowsOnlyTheLoginReportAndPasswd) {
  qh250sim::Config config;
  config.password = "admin";  // still the factory password
  StartDevice(config);
  ChildRun login = Qhc(With({"--json", "login"}), Env("admin"));
  EXPECT_EQ(login.code, 0) << login.err;
  const auto json = qhc::cli::Json::parse(login.out);
  EXPECT_EQ(json["wOptRtn"], QHC_RTN_DEFAULT_PASSWORD);
  EXPECT_EQ(json["defaultPassword"], true);
  EXPECT_EQ(login.err, "warning: the device still uses its default password; change it with 'qhc passwd' (wOptRtn 0x800A)\n");

  ChildRun get = Qhc(With({"get", "net"}), Env("admin"));
  EXPECT_EQ(get.code, 4);
  ExpectOneLine(get, "the device still uses its default password: change it first with 'qhc passwd' (wOptRtn 0x800A)");
  EXPECT_EQ(get.out, "");

  ChildRun passwd = Qhc(With({"--new-password-env", "QHC_TEST_NEW", "passwd"}), {"QHC_TEST_PW=admin", "QHC_TEST_NEW=New_pass1"});
  EXPECT_EQ(passwd.code, 0) << passwd.err;
  EXPECT_FALSE(device().State().defaultPassword);
  EXPECT_EQ(Qhc(With({"get", "net"}), Env("New_pass1")).code, 0);
}

TEST_F(QhcProgram, RefusedBeforeAnyConnection) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string port = std::to_string(device().Port());
  const Case cases[] = {
      {{"--password-env", "QHC_TEST_PW", "login"}, "--ip is required: the address of the device"},
      {{"--ip", "127.0.0.1", "--port", port, "--password", "Right.pw1", "login"},
       "refusing a password on the command line (other users can read it): use --password-env VAR or --password-file F"},
      {{"--ip", "127.0.0.1", "--port", port, "--password=Right.pw1", "login"},
       "refusing a password on the command line (other users can read it): use --password-env VAR or --password-file F"},
      {{"--ip", "127.0.0.1", "--port", port, "login"}, "no password: use --password-env VAR or --password-file F"},
      {{"--ip", "127.0.0.1", "--port", port, "--password-env", "QHC_TEST_UNSET", "login"},
       "password: environment variable QHC_TEST_UNSET is not set or empty"},
      {{"--ip", "127.0.0.1", "--port", port, "--password-file", "/nonexistent/pw", "login"},
       "password: cannot read a line from /nonexistent/pw"},
      {{"--ip", "127.0.0.1", "--port", port, "--password-env", "QHC_TEST_PW", "--new-password", "x", "passwd"},
       "refusing a password on the command line (other users can read it): use --new-password-env VAR or --new-password-file F"},
      {With({"get", "workmode", "3"}), "get workmode: the mode is 0, 1 or 2"},
      {With({"set", "debug", "2"}), "set debug: the value is 0, 1, on or off"},
      {With({"get", "net", "--mask", "255.0.0.0"}), "--ip-addr, --mask, --gateway, --mqtt-ip and --mqtt-port belong to 'set net'"},
      {With({"--new-password-env", "QHC_TEST_PW", "passwd"}), "passwd: the new password equals the current one"},
      {With({"frobnicate"}), "unknown command 'frobnicate'"},
      {With({"get", "everything"}),
       "get: expected one of net, board, power, debug, radio, uart, ir, oldworkmode, workmode N"},
      {With({"reboot", "now"}), "'reboot' takes no arguments"},
      {With({"run", "workmode", "1"}), "run workmode: --power on or off is required"},
      {With({"run", "workmode", "3", "--power", "on"}), "run workmode: the mode is 0, 1 or 2"},
      {With({"run", "workmode", "0", "--power", "up"}), "run workmode: --power is on or off"},
      {With({"run", "modes"}), "run: expected one of workmode N --power on|off"},
      {With({"get", "net", "--power", "on"}), "--power belongs to 'run workmode'"},
      {With({"ir", "show"}),
       "ir: expected one of list, learn SLOT NAME, rename SLOT NAME, delete SLOT..., send SLOT --emitter 1|2|both"},
      {With({"ir", "list", "--emitter", "1"}), "--emitter belongs to 'ir send'"},
      {With({"ir", "learn", "3"}), "ir learn: give the slot (0..9) and the name"},
      {With({"ir", "learn", "3", "Tv1"}), "ir learn: 红外指令名称只能为英文字符"},
      {With({"ir", "rename", "10", "Tv"}), "ir rename: 红外指令编号只能为0到9之间"},
      {With({"ir", "delete"}), "ir delete: give the slot (0..9)"},
      {With({"ir", "send", "1", "2", "--emitter", "1"}), "ir send: give one slot (0..9)"},
      {With({"ir", "send", "1"}), "ir send: --emitter 1, 2 or both is required"},
  };
  for (const Case& c : cases) {
    const ChildRun run = Qhc(c.args, Env());
    EXPECT_EQ(run.code, 2) << c.error;
    ExpectOneLine(run, c.error);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(device().State().connections, 0u);
  EXPECT_EQ(device().State().requests, 0u);
}

TEST_F(QhcProgram, PasswordFileFirstLineOnly) {
  char path[] = "/tmp/qhc-pw-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string content = std::string(kPassword) + "\r\nsecond line\n";
  ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
  close(fd);
  ChildRun run = Qhc({"--ip", "127.0.0.1", "--port", std::to_string(device().Port()), "--password-file", path, "login"});
  unlink(path);
  EXPECT_EQ(run.code, 0) << run.err;
}

TEST_F(QhcProgram, NoDeviceOrNoAnswer) {
  // A port nobody listens on: bound once, then closed.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  close(probe);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  ChildRun refused = Qhc({"--ip", "127.0.0.1", "--port", port, "--password-env", "QHC_TEST_PW", "login"}, Env());
  EXPECT_EQ(refused.code, 3);
  ExpectOneLine(refused, "cannot connect to 127.0.0.1:" + port + " (refused, or no answer within 5 s)");

  qh250sim::Faults silent;
  silent.silent = true;
  device().SetFaults(silent);
  ChildRun mute = Qhc(With({"login"}), Env());
  EXPECT_EQ(mute.code, 5);
  ExpectOneLine(mute, "login: no answer from the device within 3 s (wOptRtn 0xFFFF)");
}

TEST_F(QhcProgram, NetworkSettingsRoundTrip) {
  const TQH250NetParam before = device().State().settings.net;
  ChildRun set = Qhc(With({"set", "net", "--ip-addr", "127.0.0.44", "--gateway", "127.0.0.254", "--mqtt-ip", "127.0.0.9",
                      "--mqtt-port", "1884"}),
                Env());
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.err,
            "note: not restarted: the device takes the new network settings when it restarts "
            "('qhc reboot', or 'set net --reboot')\n");
  EXPECT_EQ(device().State().reboots, 0u);
  const TQH250NetParam after = device().State().settings.net;
  EXPECT_EQ(u32(after.dwIP), qhc::AddrFromText("127.0.0.44"));
  EXPECT_EQ(u32(after.dwGateway), qhc::AddrFromText("127.0.0.254"));
  EXPECT_EQ(u32(after.dwMqttIP), qhc::AddrFromText("127.0.0.9"));
  EXPECT_EQ(u16(after.MqttPort), u16(1884));
  EXPECT_EQ(u32(after.dwSubMask), u32(before.dwSubMask));  // not named: kept
  EXPECT_EQ(u16(after.wReserved), u16(before.wReserved));

  ChildRun get = Qhc(With({"--json", "get", "net"}), Env());
  ASSERT_EQ(get.code, 0) << get.err;
  const auto json = qhc::cli::Json::parse(get.out);
  EXPECT_EQ(json["dwIP"], "127.0.0.44");
  EXPECT_EQ(json["dwMqttIP"], "127.0.0.9");
  EXPECT_EQ(json["MqttPort"], 1884);

  // The same record as JSON on standard input, one field edited.
  ChildRun stdinSet = Qhc(With({"set", "net"}), Env(), R"({"dwSubMask":"255.255.0.0"})");
  EXPECT_EQ(stdinSet.code, 0) << stdinSet.err;
  EXPECT_EQ(u32(device().State().settings.net.dwSubMask), qhc::AddrFromText("255.255.0.0"));
  EXPECT_EQ(u32(device().State().settings.net.dwIP), qhc::AddrFromText("127.0.0.44"));

}

// The fields go through the network page's own checks, against the record the device reports;
// a refused field writes nothing.
TEST_F(QhcProgram, SetNetRefusesWhatTheNetworkPageRefuses) {
  struct Case {
    std::vector<std::string> flags;
    const char* input;  // JSON on standard input instead of flags
    std::string error;
  };
  const TQH250NetParam before = device().State().settings.net;
  const Case cases[] = {
      {{"--ip-addr", ""}, nullptr, "本机IP地址不能为空"},
      {{"--ip-addr", "01.2.3.4"}, nullptr, "本机IP地址非法"},
      {{"--mask", "255.255.255"}, nullptr, "本机子网掩码非法"},
      {{"--gateway", ""}, nullptr, "本机网关不能为空"},
      {{"--gateway", "127.0.0.1."}, nullptr, "本机网关非法"},
      {{"--mqtt-ip", "0.0.0.0"}, nullptr, "平台IP地址非法"},
      {{"--mqtt-port", "0"}, nullptr, "端口号在1-65535之间"},
      {{"--mqtt-port", "65536"}, nullptr, "端口号在1-65535之间"},
      {{"--mqtt-port", "0", "--mask", "x"}, nullptr, "本机子网掩码非法"},  // in page order
      // Written well, but the device would be cut off.
      {{"--mask", "255.0.255.0"}, nullptr, "本机子网掩码不连续"},
      {{"--gateway", "10.0.0.1"}, nullptr, "本机网关与本机IP地址不在同一网段"},
      {{"--ip-addr", "127.0.5.1"}, nullptr, "本机网关与本机IP地址不在同一网段"},  // gateway left behind
      {{}, R"({"dwSubMask":"255.255.0.255"})", "本机子网掩码不连续"},
      {{}, R"({"dwIP":"0.0.0.0"})", "本机IP地址不能为空"},
      {{}, R"({"dwGateway":"0.0.0.0","dwSubMask":"0.0.0.0"})", "本机子网掩码不能为空"},
      {{}, R"({"wReserved":7})",
       "wReserved: written back as the device reports it, " + std::to_string(before.wReserved)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"set", "net"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const ChildRun run = Qhc(With(args), Env(), c.input ? c.input : "");
    EXPECT_EQ(run.code, 2) << c.error;
    ExpectOneLine(run, "set net: " + c.error);
    EXPECT_EQ(run.out, "");
  }
  const TQH250NetParam after = device().State().settings.net;
  EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0);

  // The same values in another spelling, and an empty port meaning 1883: nothing to write.
  const ChildRun same = Qhc(With({"set", "net", "--ip-addr", "127.000.000.001", "--mqtt-port", ""}), Env());
  EXPECT_EQ(same.code, 0) << same.err;
  EXPECT_EQ(same.out.rfind("nothing to change; the device reports:\n", 0), 0u) << same.out;
  EXPECT_EQ(same.err, "");
}

// A device runs with new network settings only after a restart: the output says whether qhc
// ordered one, and --reboot does.
TEST_F(QhcProgram, SetNetSaysWhetherItRestartedTheDevice) {
  qh250sim::Config config;
  config.rebootDelayMs = 200;
  StartDevice(config);
  const std::string notRestarted =
      "note: not restarted: the device takes the new network settings when it restarts "
      "('qhc reboot', or 'set net --reboot')\n";
  const std::string ordered =
      "reboot ordered: the device restarts with these settings, at 127.0.0.1\n";
  struct Case {
    std::vector<std::string> args;
    u16 port;          // what the device stores afterwards
    bool rebootLine;   // standard output ends with the reboot line
    std::string err;
    u32 reboots;       // in all, afterwards
  };
  const Case cases[] = {
      {{"set", "net", "--mqtt-port", "1885"}, 1885, false, notRestarted, 0},
      {{"set", "net", "--mqtt-port", "1886", "--reboot"}, 1886, true, "", 1},
      // Nothing to change: the restart still puts what was written before into effect.
      {{"set", "net", "--mqtt-port", "1886", "--reboot"}, 1886, true, "", 2},
      {{"set", "net", "--mqtt-port", "1886"}, 1886, false, "", 2},
      // With --json standard output is the record alone; the line goes to standard error.
      {{"--json", "set", "net", "--mqtt-port", "1887", "--reboot"}, 1887, false,
       "note: " + ordered, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + (c.rebootLine ? " rebooted" : ""));
    // The device is back from the restart before: every request is answered.
    ASSERT_TRUE(WaitUntilBack());
    const ChildRun run = Qhc(With(c.args), Env());
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string port = std::to_string(c.port);
    EXPECT_TRUE(run.out.find("MqttPort: " + port + "\n") != std::string::npos ||
                run.out.find("\"MqttPort\": " + port) != std::string::npos)
        << run.out;
    const bool endsOrdered = run.out.size() >= ordered.size() &&
                             run.out.compare(run.out.size() - ordered.size(), ordered.size(),
                                             ordered) == 0;
    EXPECT_EQ(endsOrdered, c.rebootLine) << run.out;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(device().State().settings.net.MqttPort, c.port);
    EXPECT_EQ(device().State().reboots, c.reboots);
  }
  ChildRun other = Qhc(With({"get", "net", "--reboot"}), Env());
  EXPECT_EQ(other.code, 2);
  ExpectOneLine(other, "--reboot belongs to 'set net'");
}

TEST_F(QhcProgram, DebugModeAndReboot) {
  ChildRun set = Qhc(With({"set", "debug", "on"}), Env());
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "saved; the device now reports:\nDebugMode: 1\n");
  EXPECT_EQ(device().State().settings.debugMode, 1);
  ChildRun again = Qhc(With({"--json", "set", "debug", "1"}), Env());
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(qhc::cli::Json::parse(again.out)["DebugMode"], 1);
  ChildRun get = Qhc(With({"get", "debug"}), Env());
  EXPECT_EQ(get.out, "DebugMode: 1\n");

  ChildRun reboot = Qhc(With({"reboot"}), Env());
  EXPECT_EQ(reboot.code, 0) << reboot.err;
  EXPECT_EQ(device().State().reboots, 1u);
}

TEST_F(QhcProgram, RecordsFromStandardInput) {
  ChildRun uart = Qhc(With({"set", "uart"}), Env(), R"({"UartSetParam":[{},{},{"Baud":115200,"Protocl":1}]})");
  EXPECT_EQ(uart.code, 0) << uart.err;
  EXPECT_EQ(u32(device().State().settings.uart.UartSetParam[2].Baud), 115200u);
  EXPECT_EQ(u32(device().State().settings.uart.UartSetParam[2].Protocl), 1u);

  ChildRun mode = Qhc(With({"set", "workmode"}), Env(),
                 R"({"Mode":2,"FuncMod":[{"AcFlag":1,"AcDelay":5,"UartFlag":1,"UartExcOrd":[2,0,0],)"
                 R"("UartModParam":[{},{"UartFlag":1,"UartSndLen":2,"UartSndDat":[170,85]},{}]},{}]})");
  EXPECT_EQ(mode.code, 0) << mode.err;
  const qh250sim::Settings s = device().State().settings;
  EXPECT_EQ(s.currMod, 2u);  // saving a mode makes it the active one
  EXPECT_EQ(s.modes[2][0].AcFlag, 1);
  EXPECT_EQ(s.modes[2][0].AcDelay, 5);
  EXPECT_EQ(s.modes[2][0].UartModParam[1].UartSndLen, 2);
  EXPECT_EQ(s.modes[2][0].UartModParam[1].UartSndDat[1], 85);

  ChildRun radio = Qhc(With({"--json", "set", "radio"}), Env(), R"({"RfFlag":1,"RfID":[{"Open":1,"ID":"abcdef12"}]})");
  EXPECT_EQ(radio.code, 0) << radio.err;
  EXPECT_EQ(qhc::cli::Json::parse(radio.out)["RfID"][0]["ID"], "ABCDEF12");
  const u8 id[5] = {1, 0xAB, 0xCD, 0xEF, 0x12};
  EXPECT_EQ(std::memcmp(device().State().settings.radio.RfID[0], id, 5), 0);

  struct Bad {
    std::vector<std::string> command;
    std::string input;
    std::string error;
  };
  const Bad bad[] = {
      {{"set", "uart"}, "{\"UartSetParam\":", "set uart: standard input is no valid JSON"},
      {{"set", "uart"}, "[1]", "set uart: standard input must hold a JSON object"},
      {{"set", "workmode"}, R"({"FuncMod":[{},{}]})", "set workmode: Mode: a work mode 0, 1 or 2 is required"},
      {{"set", "workmode"}, R"({"Mode":0,"FuncMod":[{"SwDelay":181},{}]})",
       "set workmode: FuncMod[0].SwDelay: 181 is out of range 0..180"},
      {{"set", "radio"}, R"({"RfID":[{"Open":1,"ID":"01020304"},{"Open":1,"ID":"01020304"}]})",
       "set radio: RfID[1].ID: 01020304 is already in the list"},
  };
  const qh250sim::Settings kept = device().State().settings;
  for (const Bad& b : bad) {
    const ChildRun run = Qhc(With(b.command), Env(), b.input);
    EXPECT_EQ(run.code, 2) << b.error;
    ExpectOneLine(run, b.error);
  }
  const qh250sim::Settings now = device().State().settings;
  EXPECT_EQ(std::memcmp(&now.modes, &kept.modes, sizeof kept.modes), 0);
  EXPECT_EQ(std::memcmp(&now.radio, &kept.radio, sizeof kept.radio), 0);
}

TEST_F(QhcProgram, OldFormatDeviceKeepsRadioInItsTable) {
  qh250sim::Config config;
  config.model = qh250sim::Model::OldQH250;
  StartDevice(config);
  device().Edit([](qh250sim::Settings& s) {
    for (size_t i = 0; i < sizeof s.oldTable; ++i) reinterpret_cast<u8*>(&s.oldTable)[i] = u8(i * 7);
    s.oldTable.FuncMod[0].RfFlag = 0;
    std::memset(s.oldTable.FuncMod[0].RfID, 0, sizeof s.oldTable.FuncMod[0].RfID);
  });
  const TQH250WorkMode before = device().State().settings.oldTable;

  ChildRun get = Qhc(With({"get", "workmode", "0"}), Env());
  EXPECT_EQ(get.code, 2);
  EXPECT_NE(get.err.find("speaks the old work-mode format; use 'get oldworkmode'"), std::string::npos) << get.err;

  ChildRun radio = Qhc(With({"set", "radio"}), Env(), R"({"RfFlag":1,"RfID":[{"Open":0,"ID":"01020304"}]})");
  EXPECT_EQ(radio.code, 0) << radio.err;
  TQH250WorkMode expected = before;
  expected.FuncMod[0].RfFlag = 1;
  const u8 id[5] = {0, 1, 2, 3, 4};
  std::memcpy(expected.FuncMod[0].RfID[0], id, 5);
  const TQH250WorkMode after = device().State().settings.oldTable;
  EXPECT_EQ(std::memcmp(&after, &expected, sizeof after), 0) << "every other byte of the table goes back as read";

  ChildRun table = Qhc(With({"--json", "get", "oldworkmode"}), Env());
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(qhc::cli::Json::parse(table.out), qhc::cli::ToJson(after));
}

// qhc and qhc-soak leave through exit(), so that the exit handlers run (a sanitizer build's leak
// check is one), with or without the library started and with its threads running until then.
// The dynamic loader's log (LD_DEBUG=files) shows the finalisers it calls on that way out.
TEST_F(QhcProgram, LeavesThroughTheExitHandlers) {
  namespace fs = std::filesystem;
  std::string scratch = (fs::path(::testing::TempDir()) / "qhc_exit_XXXXXX").string();
  ASSERT_NE(mkdtemp(scratch.data()), nullptr);
  struct Case {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    const char* password;
    int code;
  };
  const Case cases[] = {
      {"help", QHC_BINARY, {"--help"}, kPassword, 0},
      {"usage error", QHC_BINARY, {"login"}, kPassword, 2},
      {"a command over the link", QHC_BINARY, With({"get", "net"}), kPassword, 0},
      {"a refused login", QHC_BINARY, With({"login"}), "Wrong.pw1", 4},
      {"qhc-soak", QHC_SOAK_BINARY, {"--requests", "5", "--fault-rate", "0", "--quiet"}, kPassword, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = fs::path(scratch) / std::to_string(n++);
    fs::create_directory(folder);
    const ChildRun run =
        RunProgram(c.program, c.args,
                   {std::string("QHC_TEST_PW=") + c.password, "LD_DEBUG=files",
                    "LD_DEBUG_OUTPUT=" + (folder / "loader").string()});
    EXPECT_EQ(run.code, c.code) << run.err;
    std::string log;
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::ostringstream text;
      text << std::ifstream(entry.path()).rdbuf();
      log += text.str();
    }
    EXPECT_NE(log.find("calling fini:"), std::string::npos) << "no finaliser ran";
  }
  fs::remove_all(scratch);
}

TEST_F(QhcProgram, PasswordChange) {
  ChildRun weak = Qhc(With({"--new-password-env", "QHC_TEST_NEW", "passwd"}), {"QHC_TEST_PW=Right.pw1", "QHC_TEST_NEW=letters"});
  EXPECT_EQ(weak.code, 2);
  ExpectOneLine(weak, "passwd: the new password needs at least 8 characters");

  ChildRun ok = Qhc(With({"--new-password-env", "QHC_TEST_NEW", "passwd"}), {"QHC_TEST_PW=Right.pw1", "QHC_TEST_NEW=Other_pw2"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "password changed\n");
  EXPECT_EQ(Qhc(With({"login"}), Env("Other_pw2")).code, 0);
  EXPECT_EQ(Qhc(With({"login"}), Env()).code, 4);
}

}  // namespace
