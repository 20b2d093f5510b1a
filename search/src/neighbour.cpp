// The neighbour question over rtnetlink: which interface the kernel routes the device through,
// whether that interface may be used, what its neighbour table holds for the address, and one
// datagram from that interface when the table must first learn the answer.
#include "qhcsearch/neighbour.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "qhcsearch/search.h"
#include "search_internal.h"

namespace qhcsearch {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollPause = std::chrono::milliseconds(50);
constexpr int kNetlinkWaitMs = 1000;  // the kernel answers at once; this only bounds a lost reply
constexpr u16 kDiscardPort = 9;
constexpr u16 kUsableStates = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;

std::string ErrText(int err) {
  const char* text = strerrordesc_np(err);
  return text != nullptr ? text : "error " + std::to_string(err);
}

class Socket {
 public:
  explicit Socket(int fd) : m_fd(fd) {}
  ~Socket() {
    if (m_fd >= 0) SockClose(m_fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int Fd() const { return m_fd; }

 private:
  int m_fd;
};

// One request message: header, family-specific body, attributes.
class Request {
 public:
  template <class Body>
  Body* Start(u16 type, u16 flags) {
    m_head->nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    m_head->nlmsg_type = type;
    m_head->nlmsg_flags = NLM_F_REQUEST | flags;
    return static_cast<Body*>(NLMSG_DATA(m_head));
  }
  void Attr(u16 type, const void* data, size_t len) {
    auto* a = reinterpret_cast<rtattr*>(m_buf + NLMSG_ALIGN(m_head->nlmsg_len));
    a->rta_type = type;
    a->rta_len = u16(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    m_head->nlmsg_len = NLMSG_ALIGN(m_head->nlmsg_len) + RTA_ALIGN(a->rta_len);
  }
  void AttrU32(u16 type, u32 value) { Attr(type, &value, sizeof value); }
  nlmsghdr* Head() { return m_head; }

 private:
  alignas(nlmsghdr) char m_buf[256] = {};
  nlmsghdr* m_head = reinterpret_cast<nlmsghdr*>(m_buf);
};

// The attributes after a body of `bodySize` bytes.
void ForEachAttr(const nlmsghdr& msg, size_t bodySize,
                 const std::function<void(u16, const void*, size_t)>& each) {
  if (msg.nlmsg_len < NLMSG_LENGTH(bodySize)) return;
  auto* a = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(&msg)) +
                                            NLMSG_ALIGN(bodySize));
  int left = int(msg.nlmsg_len - NLMSG_SPACE(bodySize));
  for (; RTA_OK(a, left); a = RTA_NEXT(a, left)) each(a->rta_type, RTA_DATA(a), RTA_PAYLOAD(a));
}

u32 U32Of(const void* data, size_t len) {
  u32 v = 0;
  if (len >= sizeof v) std::memcpy(&v, data, sizeof v);
  return v;
}

class RouteNetlink {
 public:
  RouteNetlink() : m_sock(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (m_sock.Fd() < 0) m_error = errno;
  }
  // 0, or the errno that kept the socket from opening.
  int OpenError() const { return m_error; }

  // Sends the request and hands each answer to `each` (all parts of a dump); 0 or an errno.
  int Ask(Request& request, const std::function<void(const nlmsghdr&)>& each) {
    nlmsghdr* head = request.Head();
    head->nlmsg_seq = ++m_seq;
    const bool dump = (head->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(m_sock.Fd(), head, head->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
      return errno;
    }
    std::vector<char> buf(64 * 1024);
    for (;;) {
      pollfd p{m_sock.Fd(), POLLIN, 0};
      if (poll(&p, 1, kNetlinkWaitMs) <= 0) return ETIMEDOUT;
      const ssize_t n = recv(m_sock.Fd(), buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      int left = int(n);
      // NLMSG_OK, written out: the macro compares the unsigned length with the signed rest.
      const auto fits = [](const nlmsghdr* m, int rest) {
        return rest >= int(sizeof(nlmsghdr)) && m->nlmsg_len >= sizeof(nlmsghdr) &&
               m->nlmsg_len <= unsigned(rest);
      };
      for (auto* m = reinterpret_cast<const nlmsghdr*>(buf.data()); fits(m, left);
           m = NLMSG_NEXT(m, left)) {
        if (m->nlmsg_seq != m_seq) continue;  // left over from an earlier, abandoned question
        if (m->nlmsg_type == NLMSG_DONE) return 0;
        if (m->nlmsg_type == NLMSG_ERROR) {
          if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
          return e->error == 0 ? 0 : -e->error;
        }
        each(*m);
        if (!dump) return 0;
      }
    }
  }

 private:
  Socket m_sock;
  int m_error = 0;
  u32 m_seq = 0;
};

struct Route {
  u8 type = RTN_UNSPEC;
  int oif = 0;
  u32 source = 0;  // the interface's address the kernel would send from, network order
};

// The kernel's route to `dst` (network order) as a socket bound to `src` and, when oif is set,
// to that interface would get it.
int AskRoute(RouteNetlink& nl, u32 dst, u32 src, int oif, Route* route) {
  Request req;
  auto* rt = req.Start<rtmsg>(RTM_GETROUTE, 0);
  rt->rtm_family = AF_INET;
  rt->rtm_dst_len = 32;
  req.AttrU32(RTA_DST, dst);
  if (src != 0) {
    rt->rtm_src_len = 32;
    req.AttrU32(RTA_SRC, src);
  }
  if (oif != 0) req.AttrU32(RTA_OIF, u32(oif));
  return nl.Ask(req, [&](const nlmsghdr& m) {
    if (m.nlmsg_type != RTM_NEWROUTE || m.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    route->type = static_cast<const rtmsg*>(NLMSG_DATA(&m))->rtm_type;
    ForEachAttr(m, sizeof(rtmsg), [&](u16 type, const void* data, size_t len) {
      if (type == RTA_OIF) route->oif = int(U32Of(data, len));
      if (type == RTA_PREFSRC) route->source = U32Of(data, len);
    });
  });
}

struct Link {
  std::string name;
  u16 type = 0;
  u32 flags = 0;
};

int AskLink(RouteNetlink& nl, int index, Link* link) {
  Request req;
  auto* ifi = req.Start<ifinfomsg>(RTM_GETLINK, 0);
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  return nl.Ask(req, [&](const nlmsghdr& m) {
    if (m.nlmsg_type != RTM_NEWLINK || m.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&m));
    link->type = info->ifi_type;
    link->flags = info->ifi_flags;
    ForEachAttr(m, sizeof(ifinfomsg), [&](u16 type, const void* data, size_t len) {
      if (type == IFLA_IFNAME)
        link->name.assign(static_cast<const char*>(data),
                          strnlen(static_cast<const char*>(data), len));
    });
  });
}

struct Entry {
  bool present = false;
  u16 state = 0;
  std::optional<HardwareAddress> hardware;
};

// What the neighbour table of interface `index` holds for `dst` (network order).
int AskEntry(RouteNetlink& nl, int index, u32 dst, Entry* entry) {
  Request req;
  auto* nd = req.Start<ndmsg>(RTM_GETNEIGH, NLM_F_DUMP);
  nd->ndm_family = AF_INET;
  *entry = {};
  return nl.Ask(req, [&](const nlmsghdr& m) {
    if (m.nlmsg_type != RTM_NEWNEIGH || m.nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return;
    const auto* n = static_cast<const ndmsg*>(NLMSG_DATA(&m));
    if (n->ndm_ifindex != index || (n->ndm_flags & NTF_PROXY)) return;
    bool match = false;
    std::optional<HardwareAddress> hardware;
    ForEachAttr(m, sizeof(ndmsg), [&](u16 type, const void* data, size_t len) {
      if (type == NDA_DST) match = len == sizeof dst && U32Of(data, len) == dst;
      if (type == NDA_LLADDR && len == sizeof(HardwareAddress)) {
        hardware.emplace();
        std::memcpy(hardware->data(), data, len);
      }
    });
    if (!match) return;
    entry->present = true;
    entry->state = n->ndm_state;
    entry->hardware = hardware;
  });
}

std::optional<HardwareAddress> UsableAnswer(const Entry& e) {
  if (e.present && (e.state & kUsableStates) != 0) return e.hardware;
  return std::nullopt;
}

NeighbourAnswer Refused(std::string why) { return {std::nullopt, std::move(why)}; }

// Sends one empty datagram to `dst` from the adapter so that the kernel resolves it there. False
// when it would leave through another interface, which is then left alone.
bool StartResolution(RouteNetlink& nl, int index, const Link& link, u32 dst) {
  Route viaAdapter;
  if (AskRoute(nl, dst, 0, index, &viaAdapter) != 0 || viaAdapter.type != RTN_UNICAST ||
      viaAdapter.oif != index || viaAdapter.source == 0) {
    return false;  // an address the machine holds, a broadcast address, a blackhole...
  }
  const Socket sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.Fd() < 0) return false;
  // Unprivileged processes may tie an unbound socket to a device (Linux 5.7 and later).
  const bool deviceBound = setsockopt(sock.Fd(), SOL_SOCKET, SO_BINDTODEVICE, link.name.c_str(),
                                      socklen_t(link.name.size() + 1)) == 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = viaAdapter.source;
  if (bind(sock.Fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return false;
  if (!deviceBound) {
    // Only the bound source steers the datagram: it must still take this interface.
    Route bySource;
    if (AskRoute(nl, dst, viaAdapter.source, 0, &bySource) != 0 || bySource.type != RTN_UNICAST ||
        bySource.oif != index) {
      return false;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDiscardPort);
  to.sin_addr.s_addr = dst;
  return sendto(sock.Fd(), nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL,
                reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

// Tells when the kernel's neighbour table changed, so a wait for an answer ends when it comes.
// Without the notifications (the socket could not be made), the wait looks again every
// kPollPause instead.
class NeighbourChanges {
 public:
  NeighbourChanges()
      : m_sock(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)) {
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_NEIGH;
    m_ok = m_sock.Fd() >= 0 &&
           bind(m_sock.Fd(), reinterpret_cast<const sockaddr*>(&groups), sizeof groups) == 0;
  }
  // Waits for a change, or until `until`; what the notifications say is read again by asking.
  void Wait(Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    if (!m_ok) {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
          std::chrono::duration_cast<std::chrono::milliseconds>(kPollPause), left));
      return;
    }
    pollfd p{m_sock.Fd(), POLLIN, 0};
    if (poll(&p, 1, int(std::min<long long>(left.count(), 60000))) <= 0) return;
    char drain[8192];
    while (recv(m_sock.Fd(), drain, sizeof drain, 0) > 0) {
    }
  }

 private:
  Socket m_sock;
  bool m_ok = false;
};

}  // namespace

NeighbourAnswer AskNeighbour(u32 address, u32 device, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string deviceText = HostAddrToText(device);
  RouteNetlink nl;
  if (nl.OpenError() != 0) return Refused("no netlink socket: " + ErrText(nl.OpenError()));

  Route toDevice;
  if (const int err = AskRoute(nl, htonl(device), 0, 0, &toDevice); err != 0)
    return Refused("no route to the device " + deviceText + ": " + ErrText(err));
  Link link;
  if (const int err = AskLink(nl, toDevice.oif, &link); err != 0 || link.name.empty())
    return Refused("the interface towards " + deviceText + " is unknown: " + ErrText(err));

  const auto listed = SearchAdapterList();
  const auto adapters = EnumerateSearchAdapters(listed);
  const auto adapter = std::find_if(adapters.begin(), adapters.end(),
                                    [&](const TSearchAdapter& a) { return a.name == link.name; });
  if (adapter == adapters.end()) {
    const std::string via = "the device " + deviceText + " is reached through " + link.name;
    if (!listed) return Refused(via + ", which is no physical adapter with an IPv4 address");
    if (std::find(listed->begin(), listed->end(), link.name) == listed->end())
      return Refused(via + ", which is not on the adapter list");
    return Refused(via + ", which has no IPv4 address");
  }

  // Only stations on the device's own link count, and only where addresses are resolved.
  if (!AdapterHasSubnet(*adapter, address) || link.type != ARPHRD_ETHER ||
      (link.flags & (IFF_NOARP | IFF_LOOPBACK)) != 0) {
    return {};
  }
  // This machine answers for its own addresses: an address the adapter holds is taken.
  for (u32 i = 0; i < adapter->dwAddrCount; ++i) {
    u32 held = 0;
    if (HostAddrFromText(adapter->Addr[i].IpAddr, &held) && held == address) {
      HardwareAddress own;
      std::copy(std::begin(adapter->Mac), std::end(adapter->Mac), own.begin());
      return {own, {}};
    }
  }
  const u32 dst = htonl(address);
  Entry entry;
  if (const int err = AskEntry(nl, toDevice.oif, dst, &entry); err != 0)
    return Refused("the neighbour table cannot be read: " + ErrText(err));
  if (auto known = UsableAnswer(entry)) return {known, {}};
  NeighbourChanges changes;  // listening before the resolution starts, so no change is missed
  if (!StartResolution(nl, toDevice.oif, link, dst)) return {};
  for (;;) {
    if (Clock::now() >= deadline) return {};
    changes.Wait(deadline);
    if (const int err = AskEntry(nl, toDevice.oif, dst, &entry); err != 0)
      return Refused("the neighbour table cannot be read: " + ErrText(err));
    if (auto known = UsableAnswer(entry)) return {known, {}};
    if (entry.present && (entry.state & NUD_FAILED) != 0) return {};
  }
}

}  // namespace qhcsearch
