// The tftp server launcher.
//
// The server's standard input is the read end of a pipe whose write end only this process holds
// (close-on-exec, non-blocking: a record either goes in whole or the write fails at once). Its
// standard output is /dev/null so it can never block on a full pipe; standard error is ours.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "mox/log.h"
#include "mox/os.h"
#include "qhcsearch/tftp_launcher.h"

#include "tftp/command.h"

extern char** environ;

namespace qhcsearch {
namespace {

constexpr u32 kStopGraceMs = 2000;
constexpr u32 kStopPollMs = 10;

struct Launcher {
  std::mutex lock;
  std::string program;  // empty = beside the executable
  std::vector<std::string> args;  // after "-producetest"
  pid_t pid = 0;
  int pidfd = -1;  // signals reach exactly our child even if its id were reused
  int writeFd = -1;
};

Launcher& TheLauncher() {
  static Launcher l;
  return l;
}

std::string DefaultProgram() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "tftp";
  std::string dir(path, size_t(n));
  dir.resize(dir.rfind('/') + 1);
  return dir + "tftp";
}

// Keeps a pipe end off the standard descriptors, where the child's dup2 would not clear
// close-on-exec.
int AboveStdio(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

void Signal(const Launcher& l, int sig) {
  if (l.pidfd >= 0) {
    syscall(SYS_pidfd_send_signal, l.pidfd, sig, nullptr, 0);
  } else {
    kill(l.pid, sig);
  }
}

// True once the child is reaped (or was reaped elsewhere).
bool Reaped(pid_t pid, bool block) {
  for (;;) {
    const pid_t r = waitpid(pid, nullptr, block ? 0 : WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return r < 0;  // ECHILD: nothing left to wait for
  }
}

void StopLocked(Launcher& l) {
  if (l.writeFd >= 0) close(l.writeFd);  // end of input also ends the server
  l.writeFd = -1;
  Signal(l, SIGTERM);
  bool gone = false;
  for (u32 waited = 0; !(gone = Reaped(l.pid, false)) && waited < kStopGraceMs;
       waited += kStopPollMs) {
    MoxTaskDelay(kStopPollMs);
  }
  if (!gone) {
    Signal(l, SIGKILL);
    Reaped(l.pid, true);
  }
  if (l.pidfd >= 0) close(l.pidfd);
  l.pidfd = -1;
  l.pid = 0;
}

bool WriteCommand(u32 code, const char* path) {
  if (path == nullptr) return false;
  Launcher& l = TheLauncher();
  std::lock_guard lock(l.lock);
  if (l.writeFd < 0) return false;
  const auto record = BuildTftpCommand(code, path);
  // A server that has gone away makes the write fail with EPIPE; the signal that comes with it
  // is held back for this thread and taken off again instead of ending the tool.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n;
  do {
    n = write(l.writeFd, record.data(), record.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE && !wasPending) {
    const timespec none{};
    sigtimedwait(&pipeSet, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n == ssize_t(record.size());
}

}  // namespace

std::array<u8, kTftpCommandSize> BuildTftpCommand(u32 code, const char* path) {
  static_assert(kTftpCommandSize == tftp::kCommandSize);
  return tftp::EncodeCommand(code, path != nullptr ? path : "");
}

bool StartTftpServer() {
  Launcher& l = TheLauncher();
  std::lock_guard lock(l.lock);
  if (l.pid > 0) StopLocked(l);

  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) == 0) {
    fds[0] = AboveStdio(fds[0]);
    fds[1] = AboveStdio(fds[1]);
  }
  if (fds[0] < 0 || fds[1] < 0) {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
    MoxPrintf(TRUE, TRUE, "TFTP：创建匿名管道失败!\n");
    return false;
  }
  MoxPrintf(TRUE, TRUE, "TFTP：创建匿名管道成功!\n");

  std::string program = l.program.empty() ? DefaultProgram() : l.program;
  std::string option = "-producetest";
  std::vector<std::string> args = l.args;
  std::vector<char*> argv = {program.data(), option.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The server starts with default signal handling whatever this process or thread set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    MoxPrintf(TRUE, TRUE, "TFTP：子进程创建失败\n");
    return false;
  }
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  l.pid = pid;
  l.pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  l.writeFd = fds[1];
  MoxPrintf(TRUE, TRUE, "TFTP：子进程创建成功!\n");
  return true;
}

bool SetTftpRoot(const char* folder) { return WriteCommand(kTftpServeFolder, folder); }

bool SendTftpCommand3(const char* path) { return WriteCommand(kTftpCommand3, path); }

bool StopTftpServer() {
  Launcher& l = TheLauncher();
  std::lock_guard lock(l.lock);
  if (l.pid <= 0) return false;
  StopLocked(l);
  return true;
}

void SetTftpProgramPath(std::string path) {
  Launcher& l = TheLauncher();
  std::lock_guard lock(l.lock);
  l.program = std::move(path);
}

void SetTftpProgramArgs(std::vector<std::string> args) {
  Launcher& l = TheLauncher();
  std::lock_guard lock(l.lock);
  l.args = std::move(args);
}

std::string TftpProgramPath() {
  Launcher& l = TheLauncher();
  std::lock_guard lock(l.lock);
  return l.program.empty() ? DefaultProgram() : l.program;
}

int TftpServerPid() {
  Launcher& l = TheLauncher();
  std::lock_guard lock(l.lock);
  return l.pid;
}

}  // namespace qhcsearch
