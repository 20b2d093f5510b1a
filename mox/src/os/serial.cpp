// Serial-port wrappers on termios.
//
// Port n ("COMn" on Windows) is /dev/ttyS(n-1). The environment variable
// MOX_SERIAL_DEVICE_PATTERN replaces that with a printf pattern holding exactly one %d, which
// receives n itself (for example "/dev/ttyUSB%d" or "/tmp/ports/tty%d"); a pattern with any
// other conversion is refused and the open fails.
//
// The Windows serial driver has no line discipline, so a port is switched to raw mode when it
// is opened (no echo, no canonical lines, no character translation, 8 data bits, receiver on,
// modem control lines ignored); the speed is kept. MoxSetCommState replaces the settings.
//
// Timeouts (TMoxCommTimeouts, kept per open port; all zero after the open):
// - read: returns when `length` bytes arrived, when readTotalMs (0 = no bound) has run out since
//   the call, or when readIntervalMs (0 = no bound) passed after a byte without the next one.
//   As on Windows, readIntervalMs = 0xFFFFFFFF with readTotalMs = 0 returns at once with what
//   is waiting. A timeout is not an error: the result is TRUE with *got below length.
// - write: returns when all bytes are written or writeTotalMs (0 = no bound) has run out; a
//   timeout gives TRUE with *written below length, as on Windows.
//
// MoxEscapeCommFunction takes the Windows codes SETXOFF 1, SETXON 2 (tcflow output suspend and
// resume), SETRTS 3, CLRRTS 4, SETDTR 5, CLRDTR 6 (modem lines through TIOCMBIS/TIOCMBIC),
// SETBREAK 8, CLRBREAK 9 (TIOCSBRK/TIOCCBRK); other codes give FALSE.
// MoxPurgeComm takes PURGE_TXABORT 1, PURGE_RXABORT 2 (nothing to abort: reads and writes here
// are synchronous), PURGE_TXCLEAR 4 and PURGE_RXCLEAR 8 (tcflush of output / input); zero flags
// or unknown bits give FALSE.
// MoxClearCommError: *status receives the number of bytes waiting in the input queue (the
// cbInQue of the Windows COMSTAT); *errors receives the CE_ bits for line errors counted by the
// driver since the previous call (CE_RXOVER 0x1 buffer overrun, CE_OVERRUN 0x2, CE_RXPARITY 0x4,
// CE_FRAME 0x8, CE_BREAK 0x10), 0 where the driver keeps no such counts (pseudo terminals).
//
// Only handles returned by MoxSerialOpen and not yet closed are accepted.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "mox/log.h"
#include "mox/os.h"

namespace {

constexpr u32 kSetXoff = 1, kSetXon = 2, kSetRts = 3, kClrRts = 4, kSetDtr = 5, kClrDtr = 6,
              kSetBreak = 8, kClrBreak = 9;
constexpr u32 kPurgeTxAbort = 1, kPurgeRxAbort = 2, kPurgeTxClear = 4, kPurgeRxClear = 8;
constexpr u32 kCeRxOver = 0x1, kCeOverrun = 0x2, kCeRxParity = 0x4, kCeFrame = 0x8,
              kCeBreak = 0x10;
constexpr u32 kMaxDword = 0xFFFFFFFFu;

struct Port {
  TMoxCommTimeouts timeouts{};
  struct serial_icounter_struct counts {};
  bool haveCounts = false;
};

std::mutex g_lock;
std::map<int, Port> g_ports;

bool Known(SERIALHANDLE h) {
  std::lock_guard lock(g_lock);
  return g_ports.count(h) != 0;
}

bool GetTimeouts(SERIALHANDLE h, TMoxCommTimeouts* out) {
  std::lock_guard lock(g_lock);
  auto it = g_ports.find(h);
  if (it == g_ports.end()) return false;
  *out = it->second.timeouts;
  return true;
}

// Builds the device path of port n; false for a refused pattern.
bool DevicePath(u8 port, std::string* path) {
  const char* pattern = std::getenv("MOX_SERIAL_DEVICE_PATTERN");
  char buf[512];
  if (pattern == nullptr || *pattern == '\0') {
    if (port == 0) return false;  // there is no COM0
    std::snprintf(buf, sizeof buf, "/dev/ttyS%d", port - 1);
    *path = buf;
    return true;
  }
  int conversions = 0;
  for (const char* p = pattern; *p; ++p) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      ++p;
      continue;
    }
    if (p[1] != 'd') return false;
    ++conversions;
    ++p;
  }
  if (conversions != 1) return false;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::snprintf(buf, sizeof buf, pattern, int(port));
#pragma GCC diagnostic pop
  if (n < 0 || size_t(n) >= sizeof buf) return false;
  *path = buf;
  return true;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline (0 when passed).
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : int(left);
}

}  // namespace

MOX_API SERIALHANDLE MoxSerialOpen(u8 port) {
  std::string path;
  if (!DevicePath(port, &path)) {
    MoxLog(1, "Mox: MoxSerialOpen no device for port %d (check MOX_SERIAL_DEVICE_PATTERN)\n", port);
    return -1;
  }
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    MoxLog(20, "Mox: MoxSerialOpen open %s failed, errno %d\n", path.c_str(), errno);
    return -1;
  }
  struct termios tio {};
  if (!isatty(fd) || tcgetattr(fd, &tio) != 0) {
    MoxLog(20, "Mox: MoxSerialOpen %s is no serial port\n", path.c_str());
    close(fd);
    return -1;
  }
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    close(fd);
    return -1;
  }
  // Reads and writes wait in poll(); the descriptor itself stays non-blocking so that a
  // timeout can never be overrun by a read or write that blocks.
  Port state;
  state.haveCounts = ioctl(fd, TIOCGICOUNT, &state.counts) == 0;  // line errors count from here
  std::lock_guard lock(g_lock);
  g_ports[fd] = state;
  return fd;
}

MOX_API void MoxSerialClose(SERIALHANDLE h) {
  {
    std::lock_guard lock(g_lock);
    if (g_ports.erase(h) == 0) return;
  }
  close(h);
}

MOX_API BOOL MoxSerialRead(SERIALHANDLE h, void* buffer, u32 length, u32* got) {
  if (got) *got = 0;
  if (buffer == nullptr || length == 0) return FALSE;
  TMoxCommTimeouts to;
  if (!GetTimeouts(h, &to)) return FALSE;
  unsigned char* p = static_cast<unsigned char*>(buffer);
  u32 done = 0;
  const bool immediate = to.readIntervalMs == kMaxDword && to.readTotalMs == 0;
  const bool haveTotal = to.readTotalMs != 0 && !immediate;
  const bool haveInterval = to.readIntervalMs != 0 && !immediate;
  const auto deadline = Clock::now() + std::chrono::milliseconds(to.readTotalMs);
  while (done < length) {
    int wait = -1;
    if (immediate) wait = 0;
    if (haveTotal) wait = MsLeft(deadline);
    if (haveInterval && done > 0) {
      int gap = to.readIntervalMs > 0x7FFFFFFF ? 0x7FFFFFFF : int(to.readIntervalMs);
      wait = wait < 0 ? gap : std::min(wait, gap);
    }
    struct pollfd pfd {h, POLLIN, 0};
    int r = poll(&pfd, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;  // timeout: TRUE with what arrived
    ssize_t n = read(h, p + done, length - done);
    if (n > 0) {
      done += u32(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got) *got = done;
    // End of file or a hang-up (EIO on a terminal whose other side closed).
    return done > 0 ? TRUE : FALSE;
  }
  if (got) *got = done;
  return TRUE;
}

MOX_API BOOL MoxSerialWrite(SERIALHANDLE h, const void* data, u32 length, u32* written) {
  if (written) *written = 0;
  if (data == nullptr || length == 0) return FALSE;
  TMoxCommTimeouts to;
  if (!GetTimeouts(h, &to)) return FALSE;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  u32 done = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(to.writeTotalMs);
  BOOL ok = TRUE;
  while (done < length) {
    ssize_t n = write(h, p + done, length - done);
    if (n > 0) {
      done += u32(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      ok = FALSE;
      break;
    }
    int wait = to.writeTotalMs != 0 ? MsLeft(deadline) : -1;
    if (wait == 0) break;  // timeout: TRUE with what was written
    struct pollfd pfd {h, POLLOUT, 0};
    int r = poll(&pfd, 1, wait);
    if (r < 0 && errno != EINTR) {
      ok = FALSE;
      break;
    }
    if (r == 0) break;
    if (r > 0 && (pfd.revents & (POLLERR | POLLNVAL))) {
      ok = FALSE;
      break;
    }
  }
  if (written) *written = done;
  return ok;
}

MOX_API BOOL MoxGetCommState(SERIALHANDLE h, struct termios* settings) {
  if (settings == nullptr || !Known(h)) return FALSE;
  return tcgetattr(h, settings) == 0 ? TRUE : FALSE;
}

MOX_API BOOL MoxSetCommState(SERIALHANDLE h, const struct termios* settings) {
  if (settings == nullptr || !Known(h)) return FALSE;
  return tcsetattr(h, TCSANOW, settings) == 0 ? TRUE : FALSE;
}

MOX_API BOOL MoxGetCommTimeouts(SERIALHANDLE h, TMoxCommTimeouts* timeouts) {
  if (timeouts == nullptr) return FALSE;
  return GetTimeouts(h, timeouts) ? TRUE : FALSE;
}

MOX_API BOOL MoxSetCommTimeouts(SERIALHANDLE h, const TMoxCommTimeouts* timeouts) {
  if (timeouts == nullptr) return FALSE;
  std::lock_guard lock(g_lock);
  auto it = g_ports.find(h);
  if (it == g_ports.end()) return FALSE;
  it->second.timeouts = *timeouts;
  return TRUE;
}

MOX_API BOOL MoxEscapeCommFunction(SERIALHANDLE h, u32 function) {
  if (!Known(h)) return FALSE;
  int bits = 0;
  int r;
  switch (function) {
    case kSetXoff: r = tcflow(h, TCOOFF); break;
    case kSetXon: r = tcflow(h, TCOON); break;
    case kSetRts: bits = TIOCM_RTS; r = ioctl(h, TIOCMBIS, &bits); break;
    case kClrRts: bits = TIOCM_RTS; r = ioctl(h, TIOCMBIC, &bits); break;
    case kSetDtr: bits = TIOCM_DTR; r = ioctl(h, TIOCMBIS, &bits); break;
    case kClrDtr: bits = TIOCM_DTR; r = ioctl(h, TIOCMBIC, &bits); break;
    case kSetBreak: r = ioctl(h, TIOCSBRK); break;
    case kClrBreak: r = ioctl(h, TIOCCBRK); break;
    default: errno = EINVAL; return FALSE;
  }
  return r == 0 ? TRUE : FALSE;
}

MOX_API BOOL MoxPurgeComm(SERIALHANDLE h, u32 flags) {
  const u32 all = kPurgeTxAbort | kPurgeRxAbort | kPurgeTxClear | kPurgeRxClear;
  if (flags == 0 || (flags & ~all) != 0 || !Known(h)) return FALSE;
  bool tx = flags & kPurgeTxClear, rx = flags & kPurgeRxClear;
  if (!tx && !rx) return TRUE;  // only aborts: nothing is pending
  int queue = tx && rx ? TCIOFLUSH : tx ? TCOFLUSH : TCIFLUSH;
  return tcflush(h, queue) == 0 ? TRUE : FALSE;
}

MOX_API BOOL MoxClearCommError(SERIALHANDLE h, u32* errors, u32* status) {
  if (errors == nullptr || status == nullptr) return FALSE;
  std::lock_guard lock(g_lock);
  auto it = g_ports.find(h);
  if (it == g_ports.end()) return FALSE;
  int waiting = 0;
  if (ioctl(h, FIONREAD, &waiting) != 0) return FALSE;
  u32 err = 0;
  struct serial_icounter_struct now {};
  if (ioctl(h, TIOCGICOUNT, &now) == 0) {
    Port& port = it->second;
    if (port.haveCounts) {
      const auto& was = port.counts;
      if (now.buf_overrun != was.buf_overrun) err |= kCeRxOver;
      if (now.overrun != was.overrun) err |= kCeOverrun;
      if (now.parity != was.parity) err |= kCeRxParity;
      if (now.frame != was.frame) err |= kCeFrame;
      if (now.brk != was.brk) err |= kCeBreak;
    }
    port.counts = now;
    port.haveCounts = true;
  }
  *errors = err;
  *status = waiting < 0 ? 0 : u32(waiting);
  return TRUE;
}
