#include "app/crashdump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Written before the handler is installed, only read by it; empty: standard error.
char g_dumpPath[PATH_MAX];

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (IsAbsolute(home)) return home;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      IsAbsolute(found->pw_dir)) {
    return found->pw_dir;
  }
  return {};
}

// The XDG state folder; a relative XDG_STATE_HOME is invalid and ignored.
std::string StateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (IsAbsolute(state)) return state;
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/.local/state";
}

std::string Why(const std::string& what) { return what + ": " + strerror(errno); }

// Makes `folder` and every missing folder above it with mode 0700; folders that exist keep
// theirs. Empty, or why the dump cannot go there.
std::string MakeFolders(const std::string& folder) {
  for (size_t end = 1; end <= folder.size(); ++end) {
    if (end < folder.size() && folder[end] != '/') continue;
    const std::string part = folder.substr(0, end);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Why("cannot make " + part);
  }
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) return Why("cannot make " + folder);
  if (!S_ISDIR(info.st_mode)) return folder + " is not a folder";
  if (access(folder.c_str(), W_OK | X_OK) != 0) return Why("cannot write into " + folder);
  return {};
}

CrashDumpPlace ChoosePlace() {
  const std::string state = StateFolder();
  if (state.empty()) return {{}, "no home folder for the crash dump"};
  const std::string folder = state + "/qhc100";
  if (std::string problem = MakeFolders(folder); !problem.empty()) return {{}, problem};
  const std::string path = folder + "/Exception.dmp";
  if (path.size() >= sizeof g_dumpPath) return {{}, "the crash dump's path is too long: " + path};
  return {path, {}};
}

void WriteText(int fd, const char* text) {
  ssize_t ignored = write(fd, text, strlen(text));
  (void)ignored;
}

void WriteNumber(int fd, long value) {
  char digits[24];
  char* p = digits + sizeof digits;
  *--p = '\0';
  bool negative = value < 0;
  unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : value;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) *--p = '-';
  WriteText(fd, p);
}

void OnFatalSignal(int signo, siginfo_t* info, void*) {
  // Only async-signal-safe calls (backtrace was warmed up at install time). A dump that cannot be
  // opened now (its folder removed meanwhile) still reaches standard error.
  int fd = -1;
  if (g_dumpPath[0] != '\0') fd = open(g_dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fd = STDERR_FILENO;
  WriteText(fd, "signal ");
  WriteNumber(fd, signo);
  WriteText(fd, " (");
  WriteText(fd, sigabbrev_np(signo) != nullptr ? sigabbrev_np(signo) : "?");
  WriteText(fd, ")\naddress 0x");
  char hex[2 * sizeof(void*) + 1];
  auto addr = reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr);
  for (int i = static_cast<int>(sizeof hex) - 2; i >= 0; --i, addr >>= 4) {
    hex[i] = "0123456789abcdef"[addr & 0xF];
  }
  hex[sizeof hex - 1] = '\0';
  WriteText(fd, hex);
  WriteText(fd, "\nprocess ");
  WriteNumber(fd, getpid());
  WriteText(fd, "\nthread ");
  WriteNumber(fd, static_cast<long>(syscall(SYS_gettid)));
  WriteText(fd, "\nstack:\n");
  void* frames[64];
  int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, fd);
  if (fd != STDERR_FILENO) close(fd);
  signal(signo, SIG_DFL);
  raise(signo);
}

}  // namespace

CrashDumpPlace InstallCrashDumpWriter() {
  RemoveCrashDumpWriter();  // the handler never sees the path half-written
  const CrashDumpPlace place = ChoosePlace();
  memcpy(g_dumpPath, place.path.c_str(), place.path.size() + 1);
  void* warmup[1];
  backtrace(warmup, 1);  // loads the unwinder now, not inside the handler
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) sigaction(s, &action, nullptr);
  return place;
}

void RemoveCrashDumpWriter() {
  for (int s : kSignals) signal(s, SIG_DFL);
}
