// The tftp launcher, run against a stand-in program named tftp that records what it is given.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/screen_capture.h"
#include "qhcsearch/tftp_launcher.h"

extern char** environ;

namespace {

using namespace qhcsearch;
using Bytes = std::vector<u8>;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The state letter of a process from /proc ('Z' for a zombie), or 0 when it is gone.
char ProcessState(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

Bytes Record(u32 code, const std::string& path) {
  Bytes r(264, 0);
  r[0] = u8(code);
  std::copy(path.begin(), path.end(), r.begin() + 4);
  return r;
}

class TftpLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qhcsearch-tftp-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    folder = dir;
    log = folder + "/records";
    setenv("TFTP_STANDIN_LOG", log.c_str(), 1);
  }
  void TearDown() override {
    StopTftpServer();
    SetTftpProgramPath("");
    SetTftpProgramArgs({});
    unsetenv("TFTP_STANDIN_LOG");
    std::filesystem::remove_all(folder);
  }

  // What the stand-in has written to its log once it holds `size` bytes.
  std::string WaitForLog(size_t size) {
    std::string text;
    for (int i = 0; i < 500 && (text = ReadFile(log)).size() < size; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return text;
  }

  std::string folder, log;
};

TEST_F(TftpLauncher, RecordLayout) {
  const std::string long300(300, 'p');
  const struct {
    u32 code;
    const char* path;
    Bytes expected;
  } cases[] = {
      {2, "/srv/fw", Record(2, "/srv/fw")},
      {3, long300.c_str(), Record(3, long300.substr(0, 259))},
      {2, "", Record(2, "")},
      {3, nullptr, Record(3, "")},
      {0x04030201, "x", [] {
         Bytes r = Record(1, "x");
         r[1] = 2, r[2] = 3, r[3] = 4;
         return r;
       }()},
  };
  for (const auto& c : cases) {
    const auto r = BuildTftpCommand(c.code, c.path);
    EXPECT_EQ(Bytes(r.begin(), r.end()), c.expected) << c.code;
  }
}

TEST_F(TftpLauncher, StartCommandsAndStopOnlyOurServer) {
  SetTftpProgramPath(TFTP_STANDIN_PATH);
  moxtest::ScreenCapture screen;
  EXPECT_FALSE(SetTftpRoot("/srv/fw"));  // nothing started yet
  ASSERT_TRUE(StartTftpServer());
  const pid_t server = TftpServerPid();
  ASSERT_GT(server, 0);
  EXPECT_EQ(screen.Count("TFTP：创建匿名管道成功!\n"), 1u);
  EXPECT_EQ(screen.Count("TFTP：子进程创建成功!\n"), 1u);

  const std::string long300(300, 'd');
  ASSERT_TRUE(SetTftpRoot("/srv/fw"));
  ASSERT_TRUE(SendTftpCommand3(long300.c_str()));
  const std::string records = WaitForLog(528);
  const Bytes expected = [&] {
    Bytes all = Record(2, "/srv/fw");
    const Bytes second = Record(3, long300.substr(0, 259));
    all.insert(all.end(), second.begin(), second.end());
    return all;
  }();
  EXPECT_EQ(Bytes(records.begin(), records.end()), expected);

  const std::string started = ReadFile(log + ".args");
  EXPECT_NE(started.find("args=-producetest\n"), std::string::npos) << started;
  EXPECT_NE(started.find("stdout=/dev/null\n"), std::string::npos) << started;
  // Our end of the command pipe is not inherited (else the server would never see its input
  // end): no other descriptor of the server leads to that pipe.
  const size_t stdinAt = started.find("stdin=pipe:[");
  ASSERT_NE(stdinAt, std::string::npos) << started;
  const std::string pipe = started.substr(stdinAt + 6, started.find('\n', stdinAt) - stdinAt - 6);
  EXPECT_EQ(started.find(pipe, started.find("extra=")), std::string::npos) << started;

  // Another process of the same name, not started by the launcher.
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  std::string program = TFTP_STANDIN_PATH;
  char* argv[] = {program.data(), nullptr};
  setenv("TFTP_STANDIN_LOG", (folder + "/other").c_str(), 1);
  pid_t other = 0;
  ASSERT_EQ(posix_spawn(&other, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);

  EXPECT_TRUE(StopTftpServer());
  EXPECT_EQ(TftpServerPid(), 0);
  EXPECT_EQ(ProcessState(server), 0);  // ended and reaped
  EXPECT_NE(ProcessState(other), 0);
  EXPECT_NE(ProcessState(other), 'Z');
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0);

  EXPECT_FALSE(SetTftpRoot("/srv/fw"));
  EXPECT_FALSE(StopTftpServer());

  close(in[1]);  // the other one ends on its own when its input ends
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A second start replaces the first server; a server that died makes writes fail, not the tool.
TEST_F(TftpLauncher, ExtraArgumentsFollowTheFixedOne) {
  SetTftpProgramPath(TFTP_STANDIN_PATH);
  SetTftpProgramArgs({"--port", "6969", "--address", "127.0.0.1"});
  ASSERT_TRUE(StartTftpServer());
  std::string started;
  for (int i = 0;
       i < 500 && (started = ReadFile(log + ".args")).find("extra=") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(started.find("args=-producetest --port 6969 --address 127.0.0.1\n"), std::string::npos)
      << started;
}

TEST_F(TftpLauncher, RestartAndDeadServer) {
  SetTftpProgramPath(TFTP_STANDIN_PATH);
  ASSERT_TRUE(StartTftpServer());
  const pid_t first = TftpServerPid();
  ASSERT_TRUE(StartTftpServer());
  const pid_t second = TftpServerPid();
  EXPECT_NE(second, first);
  EXPECT_EQ(ProcessState(first), 0);

  ASSERT_EQ(kill(second, SIGKILL), 0);
  for (int i = 0; i < 500 && ProcessState(second) != 'Z'; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(ProcessState(second), 'Z');
  EXPECT_FALSE(SetTftpRoot("/srv/fw"));  // EPIPE, and this process lives on
  EXPECT_TRUE(StopTftpServer());
  EXPECT_EQ(ProcessState(second), 0);
}

TEST_F(TftpLauncher, MissingProgram) {
  SetTftpProgramPath(folder + "/tftp");
  moxtest::ScreenCapture screen;
  EXPECT_FALSE(StartTftpServer());
  EXPECT_EQ(screen.Count("TFTP：创建匿名管道成功!\n"), 1u);
  EXPECT_EQ(screen.Count("TFTP：子进程创建失败\n"), 1u);
  EXPECT_EQ(TftpServerPid(), 0);
  EXPECT_FALSE(SetTftpRoot("/srv/fw"));
  EXPECT_FALSE(StopTftpServer());
}

TEST_F(TftpLauncher, DefaultProgramBesideTheExecutable) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(TftpProgramPath(),
            (std::filesystem::path(std::string(self, size_t(n))).parent_path() / "tftp").string());
}

}  // namespace
