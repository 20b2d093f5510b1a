// The qh250-sim program: flags, one line per device, exit by --duration or a signal.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <set>
#include <sstream>

#include "qhcrules/device.h"
#include "qhcrules/workmode.h"
#include "qhcsearch/search.h"
#include "sim/device.h"
#include "sim_client.h"

extern char** environ;

namespace {

using namespace simtest;

// A child process with its stdout and stderr read through pipes.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    args.insert(args.begin(), QH250_SIM_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    m_out = out[0];
    m_err = err[0];
  }
  ~Program() {
    if (m_pid > 0 && !m_exited) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    close(m_out);
    close(m_err);
  }

  // The next stdout line; empty on time-out or end.
  std::string Line(int timeoutMs = 10000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const size_t nl = m_stdout.find('\n');
      if (nl != std::string::npos) {
        std::string line = m_stdout.substr(0, nl);
        m_stdout.erase(0, nl + 1);
        return line;
      }
      if (!Pump(deadline)) return {};
    }
  }

  // Waits for the exit (draining both pipes); the exit status, or -1 on time-out.
  int Wait(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Pump(deadline)) {
    }
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_exited = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void Signal(int sig) { kill(m_pid, sig); }
  const std::string& err() const { return m_stderr; }
  bool started() const { return m_pid > 0; }

 private:
  // Reads whatever either pipe has; false once both are at their end or the time is up.
  bool Pump(Clock::time_point deadline) {
    pollfd p[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || (m_outDone && m_errDone)) return false;
    if (poll(p, 2, int(left)) <= 0) return false;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0)
        (i == 0 ? m_outDone : m_errDone) = true;
      else
        (i == 0 ? m_stdout : m_stderr).append(buf, size_t(n));
    }
    return true;
  }

  pid_t m_pid = -1;
  bool m_exited = false;
  int m_out = -1, m_err = -1;
  bool m_outDone = false, m_errDone = false;
  std::string m_stdout, m_stderr;
};

struct Started {
  std::string address;
  u16 port;
  std::string version;
  std::string model;
};

Started ParseLine(const std::string& line) {
  Started s{};
  std::istringstream in(line);
  std::string where;
  in >> where >> s.version;
  std::getline(in >> std::ws, s.model);
  const size_t colon = where.rfind(':');
  if (colon == std::string::npos) return s;
  s.address = where.substr(0, colon);
  s.port = u16(std::stoi(where.substr(colon + 1)));
  return s;
}

u16 FreePort() {
  qh250sim::Config c;
  c.port = 0;
  qh250sim::Device probe(c);
  EXPECT_TRUE(probe.Start());
  return probe.Port();  // free again once the probe is gone
}

TEST(SimProgramTest, StartsDevicesOnConsecutiveAddressesAndEndsByDuration) {
  Program p({"--count", "3", "--first-address", "127.0.0.2", "--port", "0", "--model", "qh250,old",
             "--duration", "3", "--quiet"});
  ASSERT_TRUE(p.started());
  const char* models[] = {"QH250", "old QH250", "QH250"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Started s = ParseLine(p.Line());
    EXPECT_EQ(s.address, "127.0.0." + std::to_string(2 + i));
    EXPECT_NE(s.port, 0);
    EXPECT_EQ(s.model, models[i]);
    Client c(s.address, s.port);
    ASSERT_EQ(c.Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);
    const auto board = Body<TQH250BrdInfo>(c.Request(QH250_EVT_GET_BRD_INFO));
    EXPECT_EQ(s.version, board.SoftVersion);
    EXPECT_EQ(qhc::rules::UsesNewWorkModeFormat(board.SoftVersion), i != 1);
  }
  EXPECT_EQ(p.Wait(20000), 0) << p.err();
  EXPECT_TRUE(p.err().empty()) << p.err();  // --quiet
}

TEST(SimProgramTest, GivenPortFlagsAndSignalStop) {
  const u16 port = FreePort();
  Program p({"--count", "2", "--first-address", "127.0.0.7", "--port", std::to_string(port),
             "--user", "root", "--password", "pw", "--factory-password", "fac", "--version",
             "V5.2.0.4.0.20181227", "--slow", "200"});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Started s = ParseLine(p.Line());
    EXPECT_EQ(s.address, "127.0.0." + std::to_string(7 + i));
    EXPECT_EQ(s.port, port);
    EXPECT_EQ(s.version, "V5.2.0.4.0.20181227");
    Client c(s.address, s.port);
    const auto start = Clock::now();
    EXPECT_EQ(c.Login("root", "pw"), QHC_RTN_OK);  // not the factory password
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20000), 0);
  EXPECT_NE(p.err().find("QH250_EVT_LOGIN"), std::string::npos);  // logged without --quiet
}

TEST(SimProgramTest, SearchFlagsShapeTheReplies) {
  const u16 port = Searcher::FreePort();
  Searcher searcher("127.0.0.1", port);
  Program p({"--count", "2", "--first-address", "127.0.0.91", "--port", "0", "--search-port",
             std::to_string(port), "--search-tag", "ndt2", "--search-ext", "f7f7",
             "--no-model-block", "--third-text", "T3", "--quiet"});
  std::set<std::string> started;
  for (int i = 0; i < 2; ++i) started.insert(ParseLine(p.Line()).address);
  ASSERT_EQ(started, (std::set<std::string>{"127.0.0.91", "127.0.0.92"}));

  const auto detect = qhcsearch::BuildDetectPacket(std::array<u8, 6>{0, 1, 2, 3, 4, 5});
  searcher.Send("127.255.255.255", detect);
  std::set<std::string> answered;
  for (const auto& d : searcher.ReceiveAll()) {
    const auto r = qhcsearch::DecodeDetectReply(d.bytes);
    ASSERT_TRUE(r.has_value());
    answered.insert(d.from);
    EXPECT_EQ(+r->IsNdt2, 1u);
    EXPECT_EQ(+r->ExtKind, 0xF7F7);
    EXPECT_EQ(+r->HasName, 1);
    EXPECT_EQ(+r->HasModel, 0);
    EXPECT_STREQ(r->ThirdText, "T3");
    EXPECT_STREQ(r->SoftVersion, qh250sim::DefaultVersion(qh250sim::Model::QH250).c_str());
  }
  EXPECT_EQ(answered, started);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20000), 0);
}

// --time-scale makes a run with a 180 s delay short enough to watch; --serial-answer sets what
// the equipment on a port answers.
TEST(SimProgramTest, TimeScaleAndSerialAnswerShapeAWorkModeRun) {
  Program p({"--port", "0", "--search-port", "0", "--time-scale", "0.01", "--serial-answer",
             "2=aa 56", "--quiet"});
  const Started st = ParseLine(p.Line());
  Client c(st.address, st.port);
  ASSERT_EQ(c.Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);

  TQH250SigleMode run{};
  run.ModeOperate = qhc::rules::kModeSimulateOpen;
  TQH250FuncMod& on = run.FuncMod[0];
  on.AcFlag = 1;  // at once
  on.UartFlag = 1;
  on.UartExcOrd[0] = 2;
  on.UartModParam[1] = {1, 1, 2, 180, {0x01}, {0xAA, 0x55}};
  run.FuncMod[1].AcFlag = 1;
  run.FuncMod[1].AcDelay = 100;

  // Polls until the final report; the result bytes of every report, in arrival order.
  const auto runUntilFinal = [&](const TQH250SigleMode& request) {
    std::vector<TQH250SigleMode> reports;
    EXPECT_TRUE(Eventually(
        [&] {
          reports.push_back(Body<TQH250SigleMode>(c.Request(QH250_EVT_SET_WORK_MODE, request)));
          if (reports.back().ModeOperate == qhc::rules::kModeFinalReport) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return false;
        },
        30000));
    return reports;
  };
  const auto powerOn = runUntilFinal(run);
  const bool partial = std::any_of(powerOn.begin(), powerOn.end(), [](const TQH250SigleMode& r) {
    return r.ModeOperate == qhc::rules::kModeProgressReport && r.ACFlag == 2 && r.Uart1Send == 1;
  });
  EXPECT_TRUE(partial) << "no intermediate report with the relay on and COM2 not sent yet";
  const TQH250SigleMode& last = powerOn.back();
  EXPECT_EQ(last.ACFlag, 2);
  EXPECT_EQ(last.Uart1Send, 2);
  EXPECT_EQ(last.Uart1Feedback, 1);  // AA 56 is not the expected AA 55

  // Power-off: the relay starts on and ends off.
  run.ModeOperate = qhc::rules::kModeSimulateClose;
  const auto powerOff = runUntilFinal(run);
  EXPECT_EQ(powerOff.front().ModeOperate, qhc::rules::kModeProgressReport);
  EXPECT_EQ(powerOff.front().ACFlag, 2);
  EXPECT_EQ(powerOff.back().ACFlag, 1);
  EXPECT_EQ(powerOff.back().Uart1Send, 0);  // nothing on that port at power-off
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20000), 0);
}

// --learn-fails and --refuse-infrared reach the devices' faults.
TEST(SimProgramTest, InfraredFaultFlags) {
  TIrinstructItem study{};
  study.Irstudy = 1;
  study.IrIndex = 3;
  std::strcpy(study.ir_name, "Tv");
  {
    Program p({"--port", "0", "--search-port", "0", "--learn-time", "200", "--learn-fails",
               "--quiet"});
    const Started st = ParseLine(p.Line());
    Client c(st.address, st.port);
    ASSERT_EQ(c.Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);
    EXPECT_EQ(Head(c.Request(QH250_EVT_SET_INFRARED, study)).wOptRtn, QHC_RTN_OK);
    const auto report = c.Read(3000);  // learning shorter than a progress period: the end only
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(Body<TIrinstructItem>(*report).IrStudytimeout, 1);
  }
  Program p({"--port", "0", "--search-port", "0", "--refuse-infrared", "--quiet"});
  const Started st = ParseLine(p.Line());
  Client c(st.address, st.port);
  ASSERT_EQ(c.Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);
  EXPECT_NE(Head(c.Request(QH250_EVT_SET_INFRARED, study)).wOptRtn, QHC_RTN_OK);
}

TEST(SimProgramTest, RefusesBadFlagsAndBindFailures) {
  qh250sim::Config occupied;
  occupied.address = "127.0.0.9";
  occupied.port = 0;
  qh250sim::Device holder(occupied);
  ASSERT_TRUE(holder.Start());

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"--count", "0"}, 2, "--count"},
      {{"--model", "qh300"}, 2, "--model"},
      {{"--drop", "1.5"}, 2, "--drop"},
      {{"--slow", "soon"}, 2, "--slow"},
      {{"--bogus"}, 2, "--bogus"},
      {{"--port"}, 2, "--port"},
      {{"--search-ext", "f7f9"}, 2, "--search-ext"},
      {{"--search-tag", "ndt3"}, 2, "--search-tag"},
      {{"--third-text", "fifteen chars.."}, 2, "--third-text"},
      {{"--tftp-port", "0"}, 2, "--tftp-port"},
      {{"--time-scale", "0"}, 2, "--time-scale"},
      {{"--time-scale", "10.5"}, 2, "--time-scale"},
      {{"--serial-answer", "4=00"}, 2, "--serial-answer"},
      {{"--serial-answer", "1=0x12"}, 2, "--serial-answer"},
      {{"--first-address", "10.0.0.1"}, 2, "127.0.0.0/8"},
      {{"--first-address", "127.255.255.255", "--count", "2"}, 2, "127.0.0.0/8"},
      {{"--first-address", "127.0.0.9", "--port", std::to_string(holder.Port())}, 1, "bind"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args[0] + (k.args.size() > 1 ? " " + k.args[1] : ""));
    std::vector<std::string> args = k.args;
    args.push_back("--duration");
    args.push_back("5");
    Program p(args);
    EXPECT_EQ(p.Wait(20000), k.status);
    EXPECT_NE(p.err().find(k.message), std::string::npos) << p.err();
  }
}

}  // namespace
