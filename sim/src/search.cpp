// The device's answers to the UDP search protocol: detect replies, set-network-parameters and
// reboot by MAC. The packet layouts are the search library's own (qhcsearch), read from the
// device's side.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include "search_hub.h"

namespace qh250sim {

namespace {

constexpr u32 kLoopbackBroadcast = 0x7FFFFFFFu;  // 127.255.255.255
constexpr u32 kLimitedBroadcast = 0xFFFFFFFFu;
// 16 replies every 4 ms: a fleet of 250 answers within about 60 ms while a searcher that drains
// its socket every 10 ms or so never holds more than a few dozen (its buffer takes ~100).
constexpr size_t kReplyBurst = 16;
constexpr auto kReplyGap = std::chrono::milliseconds(4);
constexpr int kDrainMax = 256;  // datagrams read per wake-up; the rest waits for the next round

u32 HostAddr(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

std::string HostText(u32 host) {
  in_addr a{htonl(host)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

bool IsLoopbackHost(u32 host) { return (host >> 24) == 127; }

// TQH250NetParam keeps a.b.c.d as a + b·2^8 + c·2^16 + d·2^24, the search record as
// a·2^24 + ... + d: the same four bytes in the other order.
u32 Reversed(u32 v) { return __builtin_bswap32(v); }

// The broadcast address of the subnet `host` is configured in (in this thread's namespace).
std::optional<u32> SubnetBroadcast(u32 host) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<u32> found;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET)
      continue;
    const u32 address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    const u32 mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    if (address == host && ~mask > 1) found = host | ~mask;
  }
  freeifaddrs(list);
  return found;
}

void CopyText(char* dst, size_t max, const std::string& text) {
  std::memcpy(dst, text.data(), std::min(max, text.size()));
}

}  // namespace

std::array<u8, 6> DefaultMac(const std::string& address) {
  const u32 a = HostAddr(address);
  return {0x02, 0x50, u8(a >> 24), u8(a >> 16), u8(a >> 8), u8(a)};
}

u32 DefaultTypeCode(Model model) { return model == Model::QH250L ? 0x0251 : 0x0250; }

const char* SearchModelName(Model model) { return model == Model::QH250L ? "QH250-L" : "QH250"; }

InterfaceKind ClassifyInterface(int fd, unsigned ifindex) {
  ifreq req{};
  req.ifr_ifindex = int(ifindex);
  if (ifindex == 0 || ioctl(fd, SIOCGIFNAME, &req) != 0 || ioctl(fd, SIOCGIFFLAGS, &req) != 0)
    return InterfaceKind::Other;
  if ((req.ifr_flags & IFF_LOOPBACK) != 0) return InterfaceKind::Loopback;
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  req.ifr_data = reinterpret_cast<char*>(&info);
  if (ioctl(fd, SIOCETHTOOL, &req) == 0 && std::strcmp(info.driver, "veth") == 0)
    return InterfaceKind::Veth;
  return InterfaceKind::Other;
}

bool AnswersSearchOn(InterfaceKind kind, bool allowAnyAddress) {
  return kind == InterfaceKind::Loopback || (kind == InterfaceKind::Veth && allowAnyAddress);
}

namespace detail {

int OpenSearchSocket(u32 address, u16 port, std::string* error) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("search socket: ") + std::strerror(errno);
    return -1;
  }
  const int one = 1;
  // Devices of other fleets (and the searcher) share the port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *error = "search bind " + HostText(address) + ":" + std::to_string(port) + ": " +
             std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

void DrainSearchSocket(int fd, const std::function<bool(const SearchDatagram&)>& fn) {
  u8 buffer[qhcsearch::kMaxDatagram];
  for (int i = 0; i < kDrainMax; ++i) {
    sockaddr_in from{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec io{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // drained
    }
    if (size_t(n) > sizeof buffer) continue;  // no search packet is that long
    SearchDatagram d;
    d.bytes = std::span<const u8>(buffer, size_t(n));
    d.from = ntohl(from.sin_addr.s_addr);
    unsigned ifindex = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      ifindex = unsigned(info.ipi_ifindex);
    }
    d.arrivedOn = ClassifyInterface(fd, ifindex);
    if (!fn(d)) return;
  }
}

// ---- the hub -----------------------------------------------------------------------------------

SearchHub::~SearchHub() {
  auto lock = m_loop->Lock();
  m_loop->CancelAll(this);
  for (auto& l : m_listeners) {
    m_loop->Unwatch(l->watch);
    close(l->fd);
  }
}

bool SearchHub::Join(DeviceImpl* device, std::string* error) {
  const u16 port = device->config.search.port;
  const u32 host = HostAddr(device->config.address);
  // Searchers broadcast to 255.255.255.255 from a socket held on its adapter, else to the
  // subnet's own broadcast address.
  std::vector<u32> addresses{kLoopbackBroadcast};
  if (!IsLoopbackHost(host)) {
    addresses = {kLimitedBroadcast};
    if (const auto subnet = SubnetBroadcast(host); subnet && *subnet != kLimitedBroadcast)
      addresses.push_back(*subnet);
  }
  for (const u32 address : addresses) {
    auto it = std::find_if(m_listeners.begin(), m_listeners.end(), [&](const auto& l) {
      return l->port == port && l->address == address;
    });
    if (it == m_listeners.end()) {
      auto l = std::make_unique<Listener>();
      l->port = port;
      l->address = address;
      l->fd = OpenSearchSocket(address, port, error);
      if (l->fd < 0) {
        Leave(device);
        return false;
      }
      l->watch =
          m_loop->Watch(l->fd, EPOLLIN, [this, port, address](u32) { OnReadable(port, address); });
      m_listeners.push_back(std::move(l));
      it = std::prev(m_listeners.end());
    }
    (*it)->devices.push_back(device);
  }
  return true;
}

void SearchHub::Leave(DeviceImpl* device) {
  std::erase_if(m_replies, [device](const Pending& p) { return p.device == device; });
  for (auto& l : m_listeners) std::erase(l->devices, device);
  if (m_dispatching) return;  // OnReadable closes what is left empty
  Prune();
}

void SearchHub::Prune() {
  std::erase_if(m_listeners, [this](const std::unique_ptr<Listener>& l) {
    if (!l->devices.empty()) return false;
    m_loop->Unwatch(l->watch);
    close(l->fd);
    return true;
  });
}

void SearchHub::OnReadable(u16 port, u32 address) {
  auto it = std::find_if(m_listeners.begin(), m_listeners.end(), [&](const auto& l) {
    return l->port == port && l->address == address;
  });
  if (it == m_listeners.end()) return;
  Listener& l = **it;
  m_dispatching = true;
  DrainSearchSocket(l.fd, [&l](const SearchDatagram& d) {
    const auto request = qhcsearch::DecodeSearchRequest(d.bytes);
    if (!request) return true;
    // A device may reboot on the request and leave meanwhile: each is looked up again.
    const std::vector<DeviceImpl*> devices = l.devices;
    for (DeviceImpl* device : devices) {
      if (std::find(l.devices.begin(), l.devices.end(), device) != l.devices.end())
        device->OnSearchRequest(d, *request);
    }
    return true;
  });
  m_dispatching = false;
  Prune();
}

void SearchHub::QueueReply(DeviceImpl* device, u32 to) {
  m_replies.push_back({device, to});
  if (m_pacing) return;
  // Everything queued in this round goes out in bursts, starting with the next one.
  m_pacing = true;
  m_loop->After(Clock::duration::zero(), [this] { SendBurst(); }, this);
}

// A burst, then a gap before the next one, even when the next reply is queued only later.
void SearchHub::SendBurst() {
  if (m_replies.empty()) {
    m_pacing = false;
    return;
  }
  for (size_t i = 0; i < kReplyBurst && !m_replies.empty(); ++i) {
    const Pending p = m_replies.front();
    m_replies.pop_front();
    p.device->SendSearchReply(p.to);
  }
  m_loop->After(kReplyGap, [this] { SendBurst(); }, this);
}

// ---- the device's part -------------------------------------------------------------------------

bool DeviceImpl::OpenSearch(std::string* error) {
  if (config.search.port == 0) return true;
  std::random_device entropy;
  for (u8& b : challenge) b = u8(entropy());
  // 127.0.0.1 is where a searcher on loopback sends from and takes its replies: a socket of the
  // device there would take them first. Such a device answers broadcasts only, from any port.
  const u32 address = HostAddr(config.address);
  const bool searcherAddress = address == INADDR_LOOPBACK;
  searchFd = OpenSearchSocket(address, searcherAddress ? 0 : config.search.port, error);
  if (searchFd < 0) return false;
  searchWatch = loop->Watch(searchFd, EPOLLIN, [this](u32) { OnSearchReadable(); });
  if (!hub->Join(this, error)) {
    CloseSearch();
    return false;
  }
  return true;
}

void DeviceImpl::CloseSearch() {
  if (searchFd < 0) return;
  hub->Leave(this);
  loop->Unwatch(searchWatch);
  close(searchFd);
  searchFd = -1;
  searchWatch = 0;
}

void DeviceImpl::OnSearchReadable() {
  const int fd = searchFd;
  DrainSearchSocket(fd, [this, fd](const SearchDatagram& d) {
    if (const auto request = qhcsearch::DecodeSearchRequest(d.bytes)) OnSearchRequest(d, *request);
    return searchFd == fd;  // a reboot closes the socket
  });
}

void DeviceImpl::OnSearchRequest(const SearchDatagram& d, const qhcsearch::TSearchRequest& q) {
  if (!started || rebooting || searchFd < 0) return;
  if (q.id != qhcsearch::kIdDetect && q.id != qhcsearch::kIdSetNetParam &&
      q.id != qhcsearch::kIdReboot) {
    return;  // replies and reports of other devices
  }
  if (!AnswersSearchOn(d.arrivedOn, config.allowAnyAddress) ||
      (!IsLoopbackHost(d.from) && !config.allowAnyAddress)) {
    Log("search: request from " + HostText(d.from) +
        " ignored: only loopback (or a test's veth) is answered");
    return;
  }
  const bool forMe = std::memcmp(q.DstMac, mac.data(), mac.size()) == 0;
  switch (q.id) {
    case qhcsearch::kIdDetect:
      hub->QueueReply(this, d.from);
      return;
    case qhcsearch::kIdSetNetParam:
      if (!forMe) return;
      if (q.payload.size() < qhcsearch::kNetParamSize) {
        Log("search: set-network-parameters without its record ignored");
        return;
      }
      if (Authorized(q, "set-network-parameters"))
        ApplySearchNetParam(q.payload.first(qhcsearch::kNetParamSize));
      return;
    case qhcsearch::kIdReboot:
      if (!forMe || !Authorized(q, "reboot")) return;
      Log("search: reboot by MAC");
      BeginReboot();
      return;
  }
}

bool DeviceImpl::Authorized(const qhcsearch::TSearchRequest& q, const char* what) {
  const bool publishes = config.search.extension == qhcsearch::kExtChallenge;
  auto refuse = [&](const char* why) {
    ++searchRefused;
    Log(std::string("search: ") + what + " refused: " + why);
    return false;
  };
  if (!q.longForm) return publishes ? refuse("no authentication") : true;
  if (!plainPassword) return refuse("the password is known only as its digest");
  static constexpr u8 kNoChallenge[32] = {};
  const std::span<const u8, 32> published(publishes ? challenge.data() : kNoChallenge, 32);
  const TNdtAuth expected =
      qhcsearch::MakeNdtAuth(published, config.user.c_str(), plainPassword->c_str());
  if (FieldText(q.auth.UserName, sizeof q.auth.UserName) !=
          FieldText(expected.UserName, sizeof expected.UserName) ||
      std::memcmp(q.auth.Digest, expected.Digest, sizeof expected.Digest) != 0) {
    return refuse("wrong user or digest");
  }
  return true;
}

void DeviceImpl::ApplySearchNetParam(std::span<const u8> payload) {
  std::array<u8, qhcsearch::kNetParamSize> p;
  std::copy(payload.begin(), payload.end(), p.begin());
  qhcsearch::NetParamFromWire(p);
  u32 ip, mask, gateway, mqtt;
  u16 mqttPort;
  std::memcpy(&ip, p.data() + 0, 4);
  std::memcpy(&mask, p.data() + 6, 4);
  std::memcpy(&gateway, p.data() + 10, 4);
  std::memcpy(&mqtt, p.data() + 14, 4);
  std::memcpy(&mqttPort, p.data() + 88, 2);
  settings.net.dwIP = Reversed(ip);
  settings.net.dwSubMask = Reversed(mask);
  settings.net.dwGateway = Reversed(gateway);
  settings.net.dwMqttIP = Reversed(mqtt);
  settings.net.MqttPort = mqttPort;
  ++searchNetSets;
  const std::string moved = HostText(ip);
  if (config.search.moveOnNetSet && ip != 0 && moved != config.address &&
      (config.allowAnyAddress || IsLoopbackHost(ip))) {
    Log("search: network parameters set by MAC: " + moved + " / " + HostText(mask) +
        ", restarting there");
    device.m_config.address = moved;
    BeginReboot();
    return;
  }
  Log("search: network parameters set by MAC: " + moved + " / " + HostText(mask) +
      ", stored only");
}

TDevSearchInfo DeviceImpl::SearchRecord() const {
  const SearchConfig& s = config.search;
  TDevSearchInfo r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.Mac, mac.data(), mac.size());
  r.dwIP = HostAddr(config.address);
  r.dwValue12 = Reversed(settings.net.dwSubMask);
  r.dwValue16 = Reversed(settings.net.dwGateway);
  r.dwValue20 = Reversed(settings.net.dwMqttIP);
  r.dwDevType = s.typeCode.value_or(DefaultTypeCode(config.model));
  r.wValue98 = port;
  r.HasName = s.nameBlock ? 1 : 0;
  CopyText(r.DevName, 32,
           s.name.empty() ? std::string(SearchModelName(config.model)) + "@" + config.address
                          : s.name);
  if (s.serial.empty()) {
    char serial[11];
    std::snprintf(serial, sizeof serial, "SN%08X", unsigned(r.dwIP));
    CopyText(r.SerialNo, 10, serial);
  } else {
    CopyText(r.SerialNo, 10, s.serial);
  }
  r.HasModel = s.modelBlock ? 1 : 0;
  CopyText(r.ModelName, 32, SearchModelName(config.model));
  r.HasThird = s.thirdText ? 1 : 0;
  if (s.thirdText) CopyText(r.ThirdText, 14, *s.thirdText);
  r.ExtKind = s.extension;
  CopyText(r.SoftVersion, sizeof r.SoftVersion - 1, version);
  if (s.extension == qhcsearch::kExtChallenge)
    std::memcpy(r.Challenge, challenge.data(), challenge.size());
  r.IsNdt2 = s.ndt2 ? 1 : 0;
  return r;
}

void DeviceImpl::SendSearchReply(u32 to) {
  if (searchFd < 0 || (!IsLoopbackHost(to) && !config.allowAnyAddress)) return;
  const std::vector<u8> reply = qhcsearch::EncodeDetectReply(SearchRecord());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(config.search.port);  // where searchers listen for replies
  sa.sin_addr.s_addr = htonl(to);
  if (sendto(searchFd, reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
             sizeof sa) == ssize_t(reply.size())) {
    ++searchReplies;
    Log("search: detect reply to " + HostText(to));
  } else {
    Log("search: detect reply to " + HostText(to) + " failed: " + std::strerror(errno));
  }
}

}  // namespace detail
}  // namespace qh250sim
