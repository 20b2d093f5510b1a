#include "udp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tftp::detail {

std::optional<sockaddr_in> MakeAddress(const std::string& text, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (text.empty())
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  else if (inet_pton(AF_INET, text.c_str(), &addr.sin_addr) != 1)
    return std::nullopt;
  return addr;
}

std::string ToString(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

uint16_t PortOf(const sockaddr_in& addr) { return ntohs(addr.sin_port); }

Fd OpenUdp(const sockaddr_in& local, std::string& error) {
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = std::string("socket: ") + std::strerror(errno);
    return fd;
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    error = "bind " + ToString(local) + ": " + std::strerror(errno);
    fd.reset();
  }
  return fd;
}

void GrowReceiveBuffer(int fd, size_t bytes) {
  int size = 0;
  socklen_t len = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 && size_t(size) >= bytes) return;
  const int want = int(std::min<size_t>(bytes, 64u << 20));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
}

Wait WaitReadable(int fd, int stopFd, Clock::time_point deadline) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::Timeout;
    const int n = poll(p, stopFd >= 0 ? 2 : 1, int(std::min<long long>(left, 60'000)));
    if (n < 0 && errno != EINTR) return Wait::Stopped;
    if (n <= 0) continue;
    if (stopFd >= 0 && p[1].revents) return Wait::Stopped;
    if (p[0].revents) return Wait::Ready;
  }
}

void SetReceiveTimeout(int fd, std::chrono::microseconds timeout) {
  timeval tv{};
  tv.tv_sec = time_t(timeout.count() / 1'000'000);
  tv.tv_usec = suseconds_t(timeout.count() % 1'000'000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

ssize_t Receive(int fd, std::span<uint8_t> buffer, sockaddr_in& from, bool wait) {
  socklen_t len = sizeof from;
  for (;;) {
    const ssize_t n =
        recvfrom(fd, buffer.data(), buffer.size(), (wait ? 0 : MSG_DONTWAIT) | MSG_TRUNC,
                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool SendTo(int fd, std::span<const uint8_t> bytes, const sockaddr_in& to) {
  for (;;) {
    const ssize_t n = sendto(fd, bytes.data(), bytes.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) return size_t(n) == bytes.size();
    if (errno != EINTR) return false;
  }
}

Inbox::Inbox(size_t slots, size_t slotSize)
    : m_slotSize(slotSize), m_buffer(slots * slotSize), m_iov(slots), m_from(slots), m_msgs(slots) {
  for (size_t i = 0; i < slots; ++i) {
    m_iov[i] = {m_buffer.data() + i * slotSize, slotSize};
    m_msgs[i].msg_hdr.msg_iov = &m_iov[i];
    m_msgs[i].msg_hdr.msg_iovlen = 1;
    m_msgs[i].msg_hdr.msg_name = &m_from[i];
  }
}

bool Inbox::Next(int fd, bool read, std::span<const uint8_t>& packet, sockaddr_in& from) {
  if (m_at == m_count) {
    if (!read) return false;
    for (auto& m : m_msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
    int n;
    do n = recvmmsg(fd, m_msgs.data(), unsigned(m_msgs.size()), MSG_DONTWAIT, nullptr);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    m_count = size_t(n);
    m_at = 0;
  }
  const size_t i = m_at++;
  packet = std::span<const uint8_t>(m_buffer.data() + i * m_slotSize, m_msgs[i].msg_len);
  from = m_from[i];
  return true;
}

bool SendBatch(int fd, std::span<const std::span<const uint8_t>> packets, const sockaddr_in& to) {
  if (packets.size() == 1) return SendTo(fd, packets[0], to);
  std::vector<iovec> iov(packets.size());
  std::vector<mmsghdr> msgs(packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    iov[i] = {const_cast<uint8_t*>(packets[i].data()), packets[i].size()};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
    msgs[i].msg_hdr.msg_namelen = sizeof to;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (size_t done = 0; done < msgs.size();) {
    const int n = sendmmsg(fd, msgs.data() + done, unsigned(msgs.size() - done), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

}  // namespace tftp::detail
