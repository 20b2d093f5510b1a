#include "app/crashdump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>

#include <cstdint>
#include <sys/syscall.h>
#include <unistd.h>


namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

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
  // Only async-signal-safe calls (backtrace was warmed up at install time).
  int fd = open("Exception.dmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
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
    close(fd);
  }
  signal(signo, SIG_DFL);
  raise(signo);
}

}  // namespace

void InstallCrashDumpWriter() {
  void* warmup[1];
  backtrace(warmup, 1);  // loads the unwinder now, not inside the handler
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) sigaction(s, &action, nullptr);
}

void RemoveCrashDumpWriter() {
  for (int s : kSignals) signal(s, SIG_DFL);
}
