// The tftp server launcher.
//
// The server's standard input is the read end of a pipe whose write end only this process holds
// (close-on-exec, non-blocking: a record either goes in whole or the write fails at once). Its
// standard output is /dev/null so it can never block on a full pipe; standard error is ours.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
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
  std::string copyFolder, copyFile;  // the private copy; empty when none
};

Launcher& TheLauncher() {
  static Launcher l;
  return l;
}

// The copy's paths once more, for a signal handler, which may neither lock nor allocate.
char g_signalFolder[PATH_MAX];
char g_signalFile[PATH_MAX];
volatile sig_atomic_t g_signalCopy = 0;

void SignalPaths(const std::string& folder, const std::string& file) {
  g_signalCopy = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (folder.size() >= sizeof g_signalFolder || file.size() >= sizeof g_signalFile) return;
  std::memcpy(g_signalFolder, folder.c_str(), folder.size() + 1);
  std::memcpy(g_signalFile, file.c_str(), file.size() + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_signalCopy = !folder.empty();
}

void RemoveCopyLocked(Launcher& l) {
  SignalPaths({}, {});
  if (!l.copyFile.empty()) unlink(l.copyFile.c_str());
  if (!l.copyFolder.empty()) rmdir(l.copyFolder.c_str());
  l.copyFolder.clear();
  l.copyFile.clear();
}

void RemoveCopyAndEnd(int sig) {
  if (g_signalCopy) {
    unlink(g_signalFile);
    rmdir(g_signalFolder);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// Where the private folder goes: the per-user runtime folder when nobody else may write to it
// (there nobody can swap our folder for one of theirs), else /tmp, whose sticky bit keeps
// others from renaming what we made.
std::string CopyBase() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (runtime != nullptr && runtime[0] == '/' && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return runtime;
  return "/tmp";
}

bool WriteAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= size_t(n);
  }
  return true;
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
  RemoveCopyLocked(l);
  if (l.pid <= 0) return;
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
  StopLocked(l);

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

bool AllowTftpPeer(const char* address) { return WriteCommand(kTftpAllowPeer, address); }

bool StopTftpServer() {
  Launcher& l = TheLauncher();
  std::lock_guard lock(l.lock);
  const bool running = l.pid > 0;
  StopLocked(l);
  return running;
}

bool MakeTftpCopy(const std::string& file, const std::string& name, TftpCopy* copy,
                  std::string* error) {
  Launcher& l = TheLauncher();
  std::lock_guard lock(l.lock);
  RemoveCopyLocked(l);
  std::string why;
  auto fail = [&](std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
  };
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
    return fail("\"" + name + "\" is no name the server serves");

  // The bytes the user chose, read through one descriptor: what was checked is what is copied.
  const int source = open(file.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (source < 0) return fail(file + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(source);
    return fail(file + " is no regular file");
  }
  fcntl(source, F_SETFL, fcntl(source, F_GETFL) & ~O_NONBLOCK);

  std::string folder = CopyBase() + "/qhc-tftp-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    const int e = errno;
    close(source);
    return fail("no private folder in " + CopyBase() + ": " + std::strerror(e));
  }
  const std::string target = folder + "/" + name;
  // Made by us, of mode 0700 (mkdtemp), and written through descriptors that follow no link.
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int out = dir < 0 ? -1
                          : openat(dir, name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  u64 size = 0;
  bool ok = out >= 0;
  if (!ok) why = std::string("cannot create the copy: ") + std::strerror(errno);
  char buffer[64 * 1024];
  while (ok) {
    const ssize_t n = read(source, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = file + ": " + std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (size + u64(n) > 0xFFFFFFFFu) {
      why = file + " is larger than 4 GiB";  // more than the device is told
      ok = false;
    } else if (!WriteAll(out, buffer, size_t(n))) {
      why = std::string("cannot write the copy: ") + std::strerror(errno);
      ok = false;
    } else {
      size += u64(n);
    }
  }
  close(source);
  if (out >= 0 && close(out) != 0 && ok) {
    why = std::string("cannot write the copy: ") + std::strerror(errno);
    ok = false;
  }
  if (dir >= 0) close(dir);
  if (!ok) {
    unlink(target.c_str());
    rmdir(folder.c_str());
    return fail(why);
  }
  l.copyFolder = folder;
  l.copyFile = target;
  SignalPaths(folder, target);
  if (copy != nullptr) *copy = {folder, size};
  return true;
}

void RemoveTftpCopy() {
  Launcher& l = TheLauncher();
  std::lock_guard lock(l.lock);
  RemoveCopyLocked(l);
}

std::string TftpCopyFolder() {
  Launcher& l = TheLauncher();
  std::lock_guard lock(l.lock);
  return l.copyFolder;
}

void RemoveTftpCopyOnSignals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
    struct sigaction act {};
    act.sa_handler = RemoveCopyAndEnd;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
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
