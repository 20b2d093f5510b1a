// The tftp launcher, run against a stand-in program named tftp that records what it is given.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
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
      {4, "192.168.1.10", Record(4, "192.168.1.10")},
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
  EXPECT_FALSE(AllowTftpPeer("192.168.1.10"));
  ASSERT_TRUE(StartTftpServer());
  const pid_t server = TftpServerPid();
  ASSERT_GT(server, 0);
  EXPECT_EQ(screen.Count("TFTP：创建匿名管道成功!\n"), 1u);
  EXPECT_EQ(screen.Count("TFTP：子进程创建成功!\n"), 1u);

  const std::string long300(300, 'd');
  EXPECT_FALSE(AllowTftpPeer(nullptr));
  ASSERT_TRUE(AllowTftpPeer("192.168.1.10"));
  ASSERT_TRUE(SetTftpRoot("/srv/fw"));
  ASSERT_TRUE(SendTftpCommand3(long300.c_str()));
  const std::string records = WaitForLog(3 * 264);
  const Bytes expected = [&] {
    Bytes all;
    for (const Bytes& r : {Record(4, "192.168.1.10"), Record(2, "/srv/fw"),
                           Record(3, long300.substr(0, 259))})
      all.insert(all.end(), r.begin(), r.end());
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

// ---- the private copy ----

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The folder holds the chosen bytes alone, as a file of its own, where nobody else can reach;
// it goes with the server.
TEST_F(TftpLauncher, PrivateCopyHoldsTheFirmwareAloneAndGoesWithTheServer) {
  const std::string runtime = folder + "/runtime", home = folder + "/home";
  std::filesystem::create_directories(home + "/.ssh");
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const std::string image(70000, 'f');
  std::ofstream(home + "/fw-2.1.bin", std::ios::binary) << image;
  std::ofstream(home + "/.qhc-key", std::ios::binary) << "secret";
  std::filesystem::create_symlink(home + "/fw-2.1.bin", home + "/qh250.bin");
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  TftpCopy copy;
  std::string error;
  ASSERT_TRUE(MakeTftpCopy(home + "/qh250.bin", "qh250.bin", &copy, &error)) << error;
  EXPECT_EQ(copy.size, image.size());
  EXPECT_EQ(TftpCopyFolder(), copy.folder);
  EXPECT_EQ(std::filesystem::path(copy.folder).parent_path(), runtime);
  const struct stat dir = StatOf(copy.folder);
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  EXPECT_EQ(dir.st_uid, geteuid());
  EXPECT_EQ(Entries(copy.folder), std::vector<std::string>{"qh250.bin"});
  // The bytes the link led to, in a regular file of its own: no link, no second name.
  const struct stat file = StatOf(copy.folder + "/qh250.bin");
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_nlink, 1u);
  EXPECT_NE(file.st_ino, StatOf(home + "/fw-2.1.bin").st_ino);
  EXPECT_EQ(ReadFile(copy.folder + "/qh250.bin"), image);

  // A second copy replaces the first; a stop takes it, started server or not.
  TftpCopy second;
  ASSERT_TRUE(MakeTftpCopy(home + "/fw-2.1.bin", "qh250.bin", &second, &error)) << error;
  EXPECT_FALSE(std::filesystem::exists(copy.folder));
  EXPECT_FALSE(StopTftpServer());
  EXPECT_FALSE(std::filesystem::exists(second.folder));
  EXPECT_EQ(TftpCopyFolder(), "");

  SetTftpProgramPath(TFTP_STANDIN_PATH);
  ASSERT_TRUE(StartTftpServer());
  ASSERT_TRUE(MakeTftpCopy(home + "/fw-2.1.bin", "qh250.bin", &copy, &error)) << error;
  ASSERT_TRUE(StartTftpServer());  // a new server: the old one's copy goes with it
  EXPECT_FALSE(std::filesystem::exists(copy.folder));
  ASSERT_TRUE(MakeTftpCopy(home + "/fw-2.1.bin", "qh250.bin", &copy, &error)) << error;
  EXPECT_TRUE(StopTftpServer());
  EXPECT_FALSE(std::filesystem::exists(copy.folder));
  EXPECT_TRUE(Entries(runtime).empty());
  unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(TftpLauncher, PrivateCopyFailuresLeaveNothing) {
  const std::string runtime = folder + "/runtime";
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  std::ofstream(folder + "/qh250.bin") << "image";
  ASSERT_EQ(mkfifo((folder + "/pipe.bin").c_str(), 0600), 0);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const struct {
    std::string file, name;
  } cases[] = {
      {folder + "/missing.bin", "qh250.bin"},
      {folder, "qh250.bin"},
      {folder + "/pipe.bin", "qh250.bin"},  // must not hang waiting for a writer
      {folder + "/qh250.bin", ".qh250.bin"},
      {folder + "/qh250.bin", "sub/qh250.bin"},
      {folder + "/qh250.bin", ""},
  };
  for (const auto& c : cases) {
    TftpCopy copy;
    std::string error;
    EXPECT_FALSE(MakeTftpCopy(c.file, c.name, &copy, &error)) << c.file << " " << c.name;
    EXPECT_FALSE(error.empty()) << c.file << " " << c.name;
    EXPECT_EQ(TftpCopyFolder(), "");
    EXPECT_TRUE(Entries(runtime).empty()) << c.file << " " << c.name;
  }
  // A runtime folder others may write to is passed over for /tmp.
  std::filesystem::permissions(runtime, std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);
  TftpCopy copy;
  std::string error;
  ASSERT_TRUE(MakeTftpCopy(folder + "/qh250.bin", "qh250.bin", &copy, &error)) << error;
  EXPECT_EQ(std::filesystem::path(copy.folder).parent_path(), "/tmp");
  RemoveTftpCopy();
  EXPECT_FALSE(std::filesystem::exists(copy.folder));
  unsetenv("XDG_RUNTIME_DIR");
}

// An interrupted command-line program still takes its copy along, and ends by the signal.
TEST_F(TftpLauncher, PrivateCopyGoesWhenTheProgramIsInterrupted) {
  std::ofstream(folder + "/qh250.bin") << "image";
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=TftpCopyInner.*";
    char* argv[] = {self.data(), filter.data(), nullptr};
    std::vector<std::string> env = {"QHC_TFTP_COPY_INNER=" + folder + "/qh250.bin",
                                    "XDG_RUNTIME_DIR=" + folder};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string said;
    char c;
    while (said.find("copy=") == std::string::npos || said.back() != '\n') {
      if (read(out[0], &c, 1) != 1) break;
      said += c;
    }
    close(out[0]);
    const size_t at = said.find("copy=");
    ASSERT_NE(at, std::string::npos) << said;
    const std::string copy = said.substr(at + 5, said.size() - at - 6);
    EXPECT_TRUE(std::filesystem::exists(copy + "/qh250.bin")) << copy;
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " " << status;
    EXPECT_FALSE(std::filesystem::exists(copy)) << sig;
  }
}

TEST(TftpCopyInner, WaitsForASignal) {
  const char* file = std::getenv("QHC_TFTP_COPY_INNER");
  if (file == nullptr) GTEST_SKIP() << "started by PrivateCopyGoesWhenTheProgramIsInterrupted";
  TftpCopy copy;
  std::string error;
  ASSERT_TRUE(MakeTftpCopy(file, "qh250.bin", &copy, &error)) << error;
  RemoveTftpCopyOnSignals();
  std::printf("copy=%s\n", copy.folder.c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(20));
  ADD_FAILURE() << "no signal came";
}

TEST_F(TftpLauncher, DefaultProgramBesideTheExecutable) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(TftpProgramPath(),
            (std::filesystem::path(std::string(self, size_t(n))).parent_path() / "tftp").string());
}

}  // namespace
