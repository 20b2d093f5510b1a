// Socket wrappers on BSD sockets.
//
// Winsock differences and how they are handled here:
// - There is no library to start: SockInit does nothing and succeeds. Every send passes
//   MSG_NOSIGNAL, so a closed peer is an error (EPIPE) and never a SIGPIPE.
// - "Lack of buffer space" is ENOBUFS, and for non-blocking sockets EAGAIN/EWOULDBLOCK.
// - MoxAddrListGet reads the interface table (getifaddrs) instead of resolving the host name;
//   nothing is sent to find the addresses.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "mox/log.h"
#include "mox/os.h"

namespace {

constexpr int kSendTries = 3;          // tries of one piece that fails for lack of buffer space
constexpr int kSendRetryDelayMs = 50;  // pause before the next try

std::atomic<u32> g_maxRecvMs{0};

bool IsNoBufferError(int err) { return err == ENOBUFS || err == EAGAIN || err == EWOULDBLOCK; }

void NoteRecvTime(u32 ms) {
  u32 seen = g_maxRecvMs.load(std::memory_order_relaxed);
  while (ms > seen && !g_maxRecvMs.compare_exchange_weak(seen, ms, std::memory_order_relaxed)) {
  }
}

// Writes text into out (size bytes) when it fits; null otherwise (errno ENOSPC).
const char* CopyOut(const char* text, char* out, u32 size) {
  size_t len = std::strlen(text);
  if (len + 1 > size) {
    errno = ENOSPC;
    return nullptr;
  }
  std::memcpy(out, text, len + 1);
  return out;
}

}  // namespace

MOX_API BOOL SockInit(void) {
  // Nothing to start. Sends pass MSG_NOSIGNAL, so a closed peer gives EPIPE, never SIGPIPE; the
  // process's signal dispositions are left alone.
  return TRUE;
}

MOX_API int SockCleanup(void) { return 1; }

MOX_API BOOL SockClose(SOCKHANDLE sock) {
  if (sock < 0) return FALSE;
  return close(sock) == 0 ? TRUE : FALSE;
}

MOX_API BOOL SockShutdown(SOCKHANDLE sock, int type) {
  if (sock < 0) return FALSE;
  int how;
  switch (type) {
    case 0: how = SHUT_RD; break;
    case 1: how = SHUT_WR; break;
    case 2: how = SHUT_RDWR; break;
    default: errno = EINVAL; return FALSE;
  }
  return shutdown(sock, how) == 0 ? TRUE : FALSE;
}

MOX_API BOOL SockSend(SOCKHANDLE sock, const void* data, u32 length) {
  if (sock < 0) return FALSE;
  if (length == 0) return TRUE;
  if (data == nullptr) return FALSE;
  const char* p = static_cast<const char*>(data);
  u32 left = length;
  int tries = 0;  // failed tries of the current piece
  while (left > 0) {
    ssize_t n = send(sock, p, left, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      left -= u32(n);
      tries = 0;  // a new piece starts
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && IsNoBufferError(errno)) {
      if (++tries >= kSendTries) return FALSE;
      std::this_thread::sleep_for(std::chrono::milliseconds(kSendRetryDelayMs));
      continue;
    }
    return FALSE;  // any other error (n == 0 cannot happen for left > 0 on a stream socket)
  }
  return TRUE;
}

MOX_API BOOL SockRecv(SOCKHANDLE sock, void* buffer, u32 size, u32* got) {
  if (got) *got = 0;
  if (sock < 0 || buffer == nullptr || size == 0) return FALSE;
  auto start = std::chrono::steady_clock::now();
  ssize_t n;
  do {
    n = recv(sock, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start).count();
  NoteRecvTime(ms > 0xFFFFFFFF ? 0xFFFFFFFFu : u32(ms));
  if (n == 0) {
    MoxPrintf(TRUE, TRUE, "[mox] socket %d peer shutdown send!\n", sock);
    return FALSE;
  }
  if (n < 0) {
    MoxPrintf(TRUE, TRUE, "[Mox]sock receive error, errno %d\n", err);
    errno = err;
    return FALSE;
  }
  if (got) *got = u32(n);
  return TRUE;
}

MOX_API u32 MoxSockMaxRecvMs(void) { return g_maxRecvMs.load(std::memory_order_relaxed); }

MOX_API int MOXGetSockError(void) { return errno; }

MOX_API BOOL MOXSetSockNoBlock(SOCKHANDLE sock) {
  if (sock < 0) return FALSE;
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0) return FALSE;
  return fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0 ? TRUE : FALSE;
}

// Local IPv4 addresses in socket-address form (network byte order, as in sockaddr_in). Like
// the host-name lookup it replaces, loopback addresses are reported only when the machine has
// no other IPv4 address.
MOX_API u16 MoxAddrListGet(u32* list, u16 max) {
  if (list == nullptr || max == 0) return 0;
  struct ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return 0;
  u16 count = 0;
  for (int pass = 0; pass < 2 && count == 0; ++pass) {
    bool wantLoopback = pass == 1;
    for (struct ifaddrs* it = ifs; it != nullptr && count < max; it = it->ifa_next) {
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
      if (!(it->ifa_flags & IFF_UP)) continue;
      if (bool(it->ifa_flags & IFF_LOOPBACK) != wantLoopback) continue;
      u32 addr = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
      bool dup = false;
      for (u16 i = 0; i < count; ++i) dup = dup || list[i] == addr;
      if (!dup) list[count++] = addr;
    }
  }
  freeifaddrs(ifs);
  return count;
}

// Returns 1 on success, 0 for text that is no address of the family, -1 for an unknown family
// (errno EAFNOSUPPORT) — the contract of inet_pton.
MOX_API int MoxPton(int family, const char* text, void* out) {
  if (family != AF_INET && family != AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (text == nullptr || out == nullptr) return 0;
  return inet_pton(family, text, out) == 1 ? 1 : 0;
}

// IPv4 as "%d.%d.%d.%d". IPv6 in the usual compressed form, except the embedded-IPv4 forms:
// an IPv4-compatible address (96 zero bits, last 32 bits above 1) as "::%d.%d.%d.%d" and an
// IPv4-mapped address as "::%x:%d.%d.%d.%d" (that is "::ffff:a.b.c.d"). Null when the text
// does not fit into size bytes (errno ENOSPC) or the family is unknown (errno EAFNOSUPPORT).
MOX_API const char* MoxNtop(int family, const void* in, char* text, u32 size) {
  if (in == nullptr || text == nullptr || size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  char buf[INET6_ADDRSTRLEN + 8];
  const unsigned char* b = static_cast<const unsigned char*>(in);
  if (family == AF_INET) {
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return CopyOut(buf, text, size);
  }
  if (family != AF_INET6) {
    errno = EAFNOSUPPORT;
    return nullptr;
  }
  bool zero80 = true;
  for (int i = 0; i < 10; ++i) zero80 = zero80 && b[i] == 0;
  if (zero80) {
    unsigned word5 = unsigned(b[10]) << 8 | b[11];
    u32 v4 = u32(b[12]) << 24 | u32(b[13]) << 16 | u32(b[14]) << 8 | b[15];
    if (word5 == 0 && v4 > 1) {
      std::snprintf(buf, sizeof buf, "::%d.%d.%d.%d", b[12], b[13], b[14], b[15]);
      return CopyOut(buf, text, size);
    }
    if (word5 == 0xFFFF) {
      std::snprintf(buf, sizeof buf, "::%x:%d.%d.%d.%d", word5, b[12], b[13], b[14], b[15]);
      return CopyOut(buf, text, size);
    }
  }
  if (inet_ntop(AF_INET6, in, buf, sizeof buf) == nullptr) return nullptr;
  return CopyOut(buf, text, size);
}

// The adapter records of the Windows build are not available here: no adapters.
MOX_API u32 MoxGetEthernetAdapterInfo(u32 /*index*/, void* /*out*/) { return 0; }
MOX_API u32 MoxGetEthernetAdapterInfoAll(void* /*out*/) { return 0; }
