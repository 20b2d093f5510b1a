// A tiny blocking client for the simulator tests: its own framing, independent of the library's
// link code.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "qhclib/protocol.h"
#include "sim/device.h"

namespace simtest {

using qhc::Message;
using Clock = std::chrono::steady_clock;

inline TQhcMsgHead Head(const Message& m) {
  TQhcMsgHead h{};
  qhc::ReadHeader(m, &h);
  return h;
}

template <class T>
T Body(const Message& m) {
  T v{};
  qhc::ReadBody(m, &v);
  return v;
}

inline TQH250LoginInfo LoginInfo(const std::string& user, const std::string& password) {
  TQH250LoginInfo info{};
  std::strncpy(info.UserName, user.c_str(), sizeof info.UserName - 1);
  qhc::PasswordDigest(password.c_str(), info.Password);
  return info;
}

// Fast timings so that the tests do not wait for device-scale delays.
inline qh250sim::Config FastConfig(qh250sim::Model model = qh250sim::Model::QH250) {
  qh250sim::Config c;
  c.address = "127.0.0.1";
  c.port = 0;
  c.model = model;
  c.rebootDelayMs = 400;
  c.lockMs = 400;
  c.learnMs = 400;
  c.learnProgressMs = 100;
  c.evictMs = 100;
  c.execDelayUnitMs = 20;
  c.execStepMs = 60;
  return c;
}

class Client {
 public:
  Client(const std::string& address, u16 port) { Connect(address, port); }
  explicit Client(const qh250sim::Device& d) { Connect(d.Address(), d.Port()); }
  ~Client() {
    if (m_fd >= 0) close(m_fd);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return m_fd >= 0; }

  void SendRaw(const void* data, size_t size) {
    const u8* p = static_cast<const u8*>(data);
    while (size > 0) {
      const ssize_t n = send(m_fd, p, size, MSG_NOSIGNAL);
      if (n <= 0) return;
      p += n;
      size -= size_t(n);
    }
  }
  void Send(const Message& m) { SendRaw(m.data(), m.size()); }

  // One message (header, then exactly wBodyLen bytes); none on time-out or close.
  std::optional<Message> Read(int timeoutMs = 3000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (m_buffer.size() >= QHC_HEADER_SIZE) {
        const size_t total = QHC_HEADER_SIZE + Head(m_buffer).wBodyLen;
        if (m_buffer.size() >= total) {
          Message m(m_buffer.begin(), m_buffer.begin() + long(total));
          m_buffer.erase(m_buffer.begin(), m_buffer.begin() + long(total));
          return m;
        }
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  Message Request(const Message& m, int timeoutMs = 3000) {
    Send(m);
    auto answer = Read(timeoutMs);
    return answer ? *answer : Message{};
  }
  Message Request(u32 event) { return Request(qhc::BuildMessage(event)); }
  template <class T>
  Message Request(u32 event, const T& body) {
    return Request(qhc::BuildMessage(event, body));
  }

  u16 Login(const std::string& user, const std::string& password, u16* tries = nullptr) {
    const Message m = Request(QH250_EVT_LOGIN, LoginInfo(user, password));
    if (m.empty()) return 0xDEAD;
    if (tries) *tries = Head(m).wTryCount;
    return Head(m).wOptRtn;
  }

  // Every byte that arrives until the line has been quiet for quietMs (or it closed), or until
  // what arrived ends with `last`.
  std::vector<u8> ReadRaw(int quietMs, const Message& last = {}) {
    std::vector<u8> out = std::move(m_buffer);
    m_buffer.clear();
    auto done = [&] {
      return !last.empty() && out.size() >= last.size() &&
             std::equal(last.begin(), last.end(), out.end() - long(last.size()));
    };
    while (!done() && Fill(Clock::now() + std::chrono::milliseconds(quietMs))) {
      out.insert(out.end(), m_buffer.begin(), m_buffer.end());
      m_buffer.clear();
    }
    return out;
  }

  // True when the device closes the connection within timeoutMs (anything still sent is skipped).
  bool ClosedWithin(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Fill(deadline)) m_buffer.clear();
    return m_closed;
  }

  bool closed() const { return m_closed; }

 private:
  void Connect(const std::string& address, u16 port) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(m_fd);
      m_fd = -1;
      return;
    }
    const int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  // Reads what is there before the deadline; false on time-out or close.
  bool Fill(Clock::time_point deadline) {
    if (m_fd < 0 || m_closed) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, int(std::max<long>(0, left))) <= 0) return false;
    u8 chunk[65536];
    const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      m_closed = true;
      return false;
    }
    m_buffer.insert(m_buffer.end(), chunk, chunk + n);
    return true;
  }

  int m_fd = -1;
  bool m_closed = false;
  std::vector<u8> m_buffer;
};

// Plays the searcher of the UDP search protocol: a socket on address:port (shared with the
// devices, address reuse) that sends requests and reads the replies the devices send to it.
class Searcher {
 public:
  Searcher(const std::string& address, u16 port) {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in a = Sockaddr(address, port);
    m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
  }
  ~Searcher() { close(m_fd); }
  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;

  bool bound() const { return m_bound; }
  u16 port() const { return m_port; }

  void Send(const std::string& to, std::span<const u8> bytes) {
    const sockaddr_in a = Sockaddr(to, m_port);
    sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }

  struct Datagram {
    std::vector<u8> bytes;
    std::string from;
  };
  // The next datagram within timeoutMs.
  std::optional<Datagram> Receive(int timeoutMs = 3000) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    Datagram d;
    d.bytes.resize(2048);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(m_fd, d.bytes.data(), d.bytes.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    d.bytes.resize(size_t(n));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    d.from = text;
    return d;
  }
  // Everything that arrives until the line has been quiet for quietMs.
  std::vector<Datagram> ReceiveAll(int quietMs = 300) {
    std::vector<Datagram> all;
    while (auto d = Receive(quietMs)) all.push_back(std::move(*d));
    return all;
  }

  // A port no socket uses right now.
  static u16 FreePort() { return Searcher("127.0.0.1", 0).port(); }

 private:
  static sockaddr_in Sockaddr(const std::string& address, u16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
  }

  int m_fd = -1;
  bool m_bound = false;
  u16 m_port = 0;
};

// Waits until pred() holds or the time is up; returns pred().
template <class Pred>
bool Eventually(Pred pred, int timeoutMs = 5000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace simtest
