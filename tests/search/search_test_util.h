// Support for the search tests: a free UDP port, sockets that play a device on loopback, a
// collector for the engine's callback, and detect replies built field by field.
#pragma once

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qhcsearch/search.h"

namespace searchtest {

using Bytes = std::vector<u8>;

inline u32 Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// A UDP socket that shares a port with the engine (address reuse), bound to addr:port and,
// when device is given, to that interface.
class UdpSocket {
 public:
  UdpSocket(const char* addr, u16 port, const char* device = nullptr) {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(m_fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    if (device != nullptr)
      setsockopt(m_fd, SOL_SOCKET, SO_BINDTODEVICE, device, socklen_t(std::strlen(device) + 1));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(Ip(addr));
    m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~UdpSocket() { close(m_fd); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool Bound() const { return m_bound; }
  u16 Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  struct Datagram {
    Bytes bytes;
    u32 from = 0;  // host order
    u32 to = 0;    // destination address, host order
  };
  // The next datagram, or nothing within timeoutMs.
  std::optional<Datagram> Receive(int timeoutMs = 3000) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    Datagram d;
    d.bytes.resize(2048);
    sockaddr_in from{};
    char control[256];
    iovec io{d.bytes.data(), d.bytes.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(m_fd, &msg, 0);
    if (n < 0) return std::nullopt;
    d.bytes.resize(size_t(n));
    d.from = ntohl(from.sin_addr.s_addr);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.to = ntohl(info.ipi_addr.s_addr);
      }
    }
    return d;
  }
  bool SendTo(u32 hostAddr, u16 port, const Bytes& bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(hostAddr);
    return sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           ssize_t(bytes.size());
  }

 private:
  int m_fd = -1;
  bool m_bound = false;
};

// Watches one interface (receive only) for UDP datagrams: what arrives and what leaves.
class PacketWatch {
 public:
  explicit PacketWatch(const char* ifname) : name(ifname) {
    m_fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_IP));
    if (m_fd < 0) return;
    const int size = 8 << 20;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_IP);
    ll.sll_ifindex = int(if_nametoindex(ifname));
    if (ll.sll_ifindex == 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
      close(m_fd);
      m_fd = -1;
    }
  }
  ~PacketWatch() {
    if (m_fd >= 0) close(m_fd);
  }
  PacketWatch(const PacketWatch&) = delete;
  PacketWatch& operator=(const PacketWatch&) = delete;

  bool Ok() const { return m_fd >= 0; }

  struct Seen {
    bool outgoing;
    u32 from, to;  // host order
    u16 port;      // destination port
    Bytes payload;
  };
  // The UDP datagrams to one of ports seen so far; waits up to waitMs for at least `want`.
  std::vector<Seen> Take(const std::vector<u16>& ports, size_t want = 0, int waitMs = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      u8 frame[2048];
      sockaddr_ll ll{};
      socklen_t len = sizeof ll;
      const ssize_t n =
          recvfrom(m_fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&ll), &len);
      if (n > 0) {
        Keep(frame, size_t(n), ll.sll_pkttype == PACKET_OUTGOING, ports);
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()).count();
      if (m_seen.size() >= want || left <= 0) break;
      pollfd p{m_fd, POLLIN, 0};
      poll(&p, 1, int(left));
    }
    return std::exchange(m_seen, {});
  }

  std::string name;

 private:
  void Keep(const u8* f, size_t n, bool outgoing, const std::vector<u16>& ports) {
    if (n < sizeof(iphdr)) return;
    iphdr ip;
    std::memcpy(&ip, f, sizeof ip);
    const size_t ihl = size_t(ip.ihl) * 4;
    if (ip.version != 4 || ip.protocol != IPPROTO_UDP || n < ihl + sizeof(udphdr)) return;
    udphdr udp;
    std::memcpy(&udp, f + ihl, sizeof udp);
    const u16 port = ntohs(udp.dest);
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) return;
    m_seen.push_back({outgoing, ntohl(ip.saddr), ntohl(ip.daddr), port,
                      Bytes(f + ihl + sizeof udp, f + n)});
  }

  int m_fd = -1;
  std::vector<Seen> m_seen;
};

// A port no socket uses right now.
inline u16 FreeUdpPort() {
  UdpSocket probe("0.0.0.0", 0);
  return probe.Port();
}

// What the engine handed to its callback, in order.
struct Delivery {
  int type;
  Bytes record;
  int user;
};

class Collector {
 public:
  static Collector& Instance() {
    static Collector c;
    return c;
  }
  static void Callback(int type, const void* record, int user) {
    const size_t size = type == MSG_ACK_DETECT_REPLY ? sizeof(TDevSearchInfo)
                        : type == MSG_ACK_SHORT_REPORT ? sizeof(TDevShortReport)
                                                       : 0;
    const auto* p = static_cast<const u8*>(record);
    Instance().Add({type, Bytes(p, p + size), user});
  }
  void Add(Delivery d) {
    {
      std::lock_guard lock(m_lock);
      m_items.push_back(std::move(d));
    }
    m_cv.notify_all();
  }
  // Waits until n deliveries are there; returns all of them.
  std::vector<Delivery> WaitFor(size_t n, int timeoutMs = 5000) {
    std::unique_lock lock(m_lock);
    m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_items.size() >= n; });
    return m_items;
  }
  void Clear() {
    std::lock_guard lock(m_lock);
    m_items.clear();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<Delivery> m_items;
};

inline TDevSearchInfo AsRecord(const Bytes& b) {
  TDevSearchInfo r;
  std::memcpy(&r, b.data(), sizeof r);
  return r;
}

// A detect reply: the fixed 120 bytes, then the given tail (blocks and extension).
inline Bytes Reply(const u8 (&mac)[6], u32 ip, u32 type, u8 flagA, u8 flagB, u8 flagC,
                   const Bytes& tail = {}, const char* tag = "NDT1") {
  Bytes p(120, 0);
  std::memcpy(p.data(), tag, 4);
  std::memcpy(p.data() + 4, mac, 6);
  p[17] = 2;
  for (int i = 0; i < 4; ++i) {
    p[20 + i] = u8(ip >> (24 - 8 * i));
    p[36 + i] = u8(type >> (24 - 8 * i));
  }
  p[112] = flagA;
  p[113] = flagB;
  p[115] = flagC;
  p.insert(p.end(), tail.begin(), tail.end());
  return p;
}

// n bytes holding text, zero-filled.
inline Bytes Text(const std::string& text, size_t n) {
  Bytes b(n, 0);
  std::memcpy(b.data(), text.data(), std::min(n, text.size()));
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace searchtest
