// UDP over IPv4 for the server and the client: descriptors, addresses, waiting.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tftp::detail {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};

// Dotted IPv4 text; empty means every local address.
std::optional<sockaddr_in> MakeAddress(const std::string& text, uint16_t port);
std::string ToString(const sockaddr_in& addr);
bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b);
uint16_t PortOf(const sockaddr_in& addr);

// A UDP socket bound to `local` (port 0 = any free one); empty with `error` on failure.
Fd OpenUdp(const sockaddr_in& local, std::string& error);
// Asks for `bytes` of receive buffer; the system may give less.
void GrowReceiveBuffer(int fd, size_t bytes);

enum class Wait { Ready, Timeout, Stopped };
// Waits until `fd` has a datagram, `stopFd` (-1 = none) becomes readable or `deadline` passes.
Wait WaitReadable(int fd, int stopFd, Clock::time_point deadline);

// Blocking reads of `fd` give up after `timeout` (see Receive).
void SetReceiveTimeout(int fd, std::chrono::microseconds timeout);
// One datagram; waits up to the socket's receive timeout when `wait`, else not at all. -1 when
// none came. `from` receives the sender. A result larger than the buffer is the length of a
// datagram that did not fit.
ssize_t Receive(int fd, std::span<uint8_t> buffer, sockaddr_in& from, bool wait);
bool SendTo(int fd, std::span<const uint8_t> bytes, const sockaddr_in& to);

// Datagrams read a batch per system call and handed out one at a time.
class Inbox {
 public:
  // `slotSize` bytes per datagram; longer ones arrive cut to that size.
  Inbox(size_t slots, size_t slotSize);
  // The next datagram: one read before, or - when `read` - one waiting in the socket. False
  // when there is none; never blocks. `packet` stays valid until the next call.
  bool Next(int fd, bool read, std::span<const uint8_t>& packet, sockaddr_in& from);

 private:
  size_t m_slotSize;
  std::vector<uint8_t> m_buffer;
  std::vector<iovec> m_iov;
  std::vector<sockaddr_in> m_from;
  std::vector<mmsghdr> m_msgs;
  size_t m_count = 0, m_at = 0;
};

// Several datagrams to one peer with as few system calls as the kernel allows.
bool SendBatch(int fd, std::span<const std::span<const uint8_t>> packets, const sockaddr_in& to);

}  // namespace tftp::detail
