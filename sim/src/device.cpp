// The device's network side: listener, connections, framing and the fault settings. The
// protocol behaviour lives in protocol.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qhcrules/device.h"
#include "search_hub.h"

namespace qh250sim {

namespace {

constexpr size_t kReadChunk = 65536;

std::string EventName(u32 event) {
  const qhc::EventInfo* info = qhc::FindEvent(event);
  return info ? info->name : "event " + std::to_string(event);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return char(std::tolower(ch)); });
  return out;
}

}  // namespace

const char* ModelName(Model model) {
  switch (model) {
    case Model::QH250:
      return "QH250";
    case Model::QH250L:
      return "QH250-L";
    case Model::OldQH250:
      return "old QH250";
  }
  return "?";
}

std::optional<Model> ParseModel(std::string_view text) {
  const std::string name = Lower(text);
  if (name == "qh250") return Model::QH250;
  if (name == "qh250-l") return Model::QH250L;
  if (name == "old") return Model::OldQH250;
  return std::nullopt;
}

std::string DefaultVersion(Model model) {
  return model == Model::OldQH250 ? "V5.2.0.3.0.20180101" : "V5.3.0.2.0.20200815";
}

u16 DefaultHardwareType(Model model) { return model == Model::QH250L ? 0 : 1; }

bool IsLoopbackAddress(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// ---- Device ------------------------------------------------------------------------------------

Device::Device(Config config)
    : Device(std::move(config), std::make_shared<detail::Loop>(), nullptr) {}

Device::Device(Config config, std::shared_ptr<detail::Loop> loop,
               std::shared_ptr<detail::SearchHub> hub)
    : m_config(std::move(config)) {
  if (m_config.version.empty()) m_config.version = DefaultVersion(m_config.model);
  if (!m_config.hardwareType) m_config.hardwareType = DefaultHardwareType(m_config.model);
  if (!m_config.password) m_config.password = m_config.factoryPassword;
  if (!m_config.settings) m_config.settings = DefaultSettings(m_config.address);
  if (!m_config.updateAgent) m_config.updateAgent = detail::MakeBuiltInUpdater();
  if (!hub) hub = std::make_shared<detail::SearchHub>(loop);
  m_impl = std::make_unique<detail::DeviceImpl>(*this, m_config, std::move(loop), std::move(hub));
}

Device::~Device() { Stop(); }

bool Device::Start(std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = m_config.address + ":" + std::to_string(m_config.port) + ": " + why;
    return false;
  };
  in_addr a{};
  if (inet_pton(AF_INET, m_config.address.c_str(), &a) != 1) return fail("not an IPv4 address");
  if (!m_config.allowAnyAddress && !IsLoopbackAddress(m_config.address))
    return fail("refusing an address outside 127.0.0.0/8 (allow it explicitly)");
  if (m_config.version.size() >= sizeof(TQH250BrdInfo{}.SoftVersion))
    return fail("version text longer than 19 characters");
  const SearchConfig& search = m_config.search;
  if (search.name.size() > 32 || search.serial.size() > 10 ||
      (search.thirdText && search.thirdText->size() > 14))
    return fail("search name, serial or third text too long (32, 10, 14 characters)");
  auto lock = m_impl->loop->Lock();
  if (m_impl->started) return true;
  std::string why;
  if (!m_impl->Listen(&why)) return fail(why);
  if (!m_impl->OpenSearch(&why)) {
    m_impl->CloseListener();
    return fail(why);
  }
  m_impl->started = true;
  m_impl->loop->Start();
  return true;
}

void Device::Stop() {
  std::thread fetcher;
  {
    auto lock = m_impl->loop->Lock();
    m_impl->CloseAll();
    m_impl->CloseListener();
    m_impl->CloseSearch();
    m_impl->DropStagedFirmware();
    m_impl->loop->CancelAll(m_impl.get());
    m_impl->learning.active = false;
    m_impl->rebooting = false;
    m_impl->started = false;
    fetcher = std::move(m_impl->fetcher);
  }
  // A fetch still running needs the lock to finish.
  if (fetcher.joinable()) fetcher.join();
}

u16 Device::Port() const {
  auto lock = m_impl->loop->Lock();
  return m_impl->port;
}

std::string Device::Version() const {
  auto lock = m_impl->loop->Lock();
  return m_impl->version;
}

bool Device::NewWorkModeFormat() const { return qhc::rules::UsesNewWorkModeFormat(Version().c_str()); }

std::array<u8, 6> Device::Mac() const { return m_impl->mac; }

DeviceState Device::State() const {
  auto lock = m_impl->loop->Lock();
  const detail::DeviceImpl& d = *m_impl;
  DeviceState s;
  s.settings = d.settings;
  s.passwordDigest = d.digest;
  s.defaultPassword = d.digest == d.factoryDigest;
  s.failedLogins = d.failures;
  s.locked = d.failures >= QHC_MAX_TRIES && detail::Clock::now() < d.lockedUntil;
  s.listening = d.listenFd >= 0;
  s.rebooting = d.rebooting;
  s.reboots = d.reboots;
  s.uartInEffect = d.uartInEffect;
  s.connections = d.conns.size();
  for (const auto& [id, c] : d.conns) s.loggedIn += c.loggedIn ? 1 : 0;
  for (int i = 0; i < QHC_IR_SLOTS; ++i) s.irLearned[i] = !d.irCodes[i].empty();
  s.irLearning = d.learning.active;
  s.irSent[0] = d.irSent[0];
  s.irSent[1] = d.irSent[1];
  s.acRelay = d.acRelay;
  s.swRelay = d.swRelay;
  s.executions = d.executions;
  s.workModeWrites = d.workModeWrites;
  s.update = d.update;
  s.updateSteps[0] = d.updateSteps[0];
  s.updateSteps[1] = d.updateSteps[1];
  s.requests = d.requests;
  for (const auto& [id, c] : d.conns) s.requestsInFlight += c.inFlight;
  s.maxRequestsInFlight = d.maxInFlight;
  s.version = d.version;
  s.firmware = d.firmware;
  s.firmwareVersion = d.firmwareVersion;
  s.firmwareStaged = d.firmwareStaged;
  s.mac = d.mac;
  s.challenge = d.challenge;
  s.searchReplies = d.searchReplies;
  s.searchNetSets = d.searchNetSets;
  s.searchRefused = d.searchRefused;
  return s;
}

void Device::Edit(const std::function<void(Settings&)>& change) {
  auto lock = m_impl->loop->Lock();
  change(m_impl->settings);
}

void Device::SetPassword(const std::string& plain) {
  char digest[64];
  qhc::PasswordDigest(plain.c_str(), digest);
  auto lock = m_impl->loop->Lock();
  m_impl->digest = detail::FieldText(digest, sizeof digest);
  m_impl->plainPassword = plain;
}

void Device::SetFaults(const Faults& faults) {
  auto lock = m_impl->loop->Lock();
  m_impl->faults = faults;
  m_impl->faultRng.seed(faults.seed);
}

Faults Device::faults() const {
  auto lock = m_impl->loop->Lock();
  return m_impl->faults;
}

void Device::Reboot() {
  auto lock = m_impl->loop->Lock();
  if (m_impl->started && !m_impl->rebooting) m_impl->BeginReboot();
}

void Device::DropConnections() {
  auto lock = m_impl->loop->Lock();
  m_impl->CloseAll();
}

bool Device::Notify(u32 event, std::span<const u8> wireBody, u16 optRtn) {
  auto lock = m_impl->loop->Lock();
  const qhc::Message message =
      qhc::BuildMessage(event, wireBody.data(), u16(wireBody.size()), optRtn);
  bool any = false;
  for (auto& [id, c] : m_impl->conns) {
    if (!c.loggedIn) continue;
    m_impl->Unsolicited(id, message);
    any = true;
  }
  return any;
}

// ---- connections -------------------------------------------------------------------------------

namespace detail {

DeviceImpl::DeviceImpl(Device& d, const Config& c, std::shared_ptr<Loop> l,
                       std::shared_ptr<SearchHub> h)
    : device(d),
      config(c),
      loop(std::move(l)),
      hub(std::move(h)),
      faults(c.faults),
      faultRng(c.faults.seed),
      valueRng(c.faults.seed ^ 0x9E3779B97F4A7C15ull) {
  InitState();
  mac = c.search.mac.value_or(DefaultMac(c.address));
  version = c.version;
  plainPassword = c.password;
}

void DeviceImpl::Log(const std::string& line) {
  if (config.log) config.log(config.address + ":" + std::to_string(port) + " " + line);
}

bool DeviceImpl::Listen(std::string* error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  // The same port must be bindable again right after a reboot.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port != 0 ? port : config.port);
  inet_pton(AF_INET, config.address.c_str(), &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
    *error = std::string("bind: ") + std::strerror(errno);
    close(fd);
    return false;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  listenFd = fd;
  listenWatch = loop->Watch(fd, EPOLLIN, [this](u32) { OnAccept(); });
  return true;
}

void DeviceImpl::CloseListener() {
  if (listenFd < 0) return;
  loop->Unwatch(listenWatch);
  close(listenFd);
  listenFd = -1;
  listenWatch = 0;
}

void DeviceImpl::OnAccept() {
  for (;;) {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a client that gave up meanwhile
    const int one = 1;
    // Every message leaves in its own write at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const u64 id = nextConn++;
    Conn& c = conns[id];
    c.id = id;
    c.fd = fd;
    c.watch = loop->Watch(fd, EPOLLIN | EPOLLRDHUP, [this, id](u32 events) { OnIo(id, events); });
    if (c.watch == 0) {
      close(fd);
      conns.erase(id);
      continue;
    }
    Log("connection " + std::to_string(id) + " opened");
  }
}

Conn* DeviceImpl::FindConn(u64 id) {
  auto it = conns.find(id);
  return it == conns.end() ? nullptr : &it->second;
}

void DeviceImpl::OnIo(u64 id, u32 events) {
  Conn* c = FindConn(id);
  if (c && (events & EPOLLOUT)) Flush(*c);
  if (FindConn(id) && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) OnBytes(id);
}

void DeviceImpl::OnBytes(u64 id) {
  std::vector<u8> chunk(kReadChunk);
  for (;;) {
    Conn* c = FindConn(id);
    if (!c) return;
    const ssize_t n = recv(c->fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Log("connection " + std::to_string(id) + " closed by the client");
      CloseConn(id);
      return;
    }
    c->in.insert(c->in.end(), chunk.begin(), chunk.begin() + n);
    // Header first, then exactly wBodyLen bytes; a segment may hold parts of several messages.
    for (;;) {
      c = FindConn(id);
      if (!c) return;
      TQhcMsgHead head;
      if (!qhc::ReadHeader(c->in, &head)) break;
      const size_t total = QHC_HEADER_SIZE + head.wBodyLen;
      if (head.dwEvent < QH250_EVT_FIRST || head.dwEvent > QH250_EVT_LAST) {
        // Not a message of this protocol: the framing is lost for good.
        Log("connection " + std::to_string(id) + ": event " + std::to_string(head.dwEvent) +
            " is no protocol event, closing");
        CloseConn(id);
        return;
      }
      if (c->in.size() < total) break;
      qhc::Message message(c->in.begin(), c->in.begin() + total);
      c->in.erase(c->in.begin(), c->in.begin() + total);
      OnRequest(id, std::move(message));
    }
  }
}

void DeviceImpl::OnRequest(u64 id, qhc::Message message) {
  ++requests;
  Conn* c = FindConn(id);
  maxInFlight = std::max(maxInFlight, ++c->inFlight);
  TQhcMsgHead head;
  qhc::ReadHeader(message, &head);
  const std::string name = EventName(head.dwEvent);
  if (faults.silent) {
    Log("<- " + name + " (silent: not answered)");
    return Settled(id);
  }
  RequestFault fault;
  Clock::duration delay = std::chrono::milliseconds(faults.slowMs);
  bool drop = false;
  if (faults.dropNext) {
    faults.dropNext = false;
    drop = true;
  } else if (Chance(faults.dropProbability)) {
    drop = true;
  }
  if (!drop && faults.mix) {
    const double r = Unit();
    if (r < 0.05) {
      Log("<- " + name + " (mix: not answered)");
      return Settled(id);
    }
    if (r < 0.08)
      drop = true;
    else if (r < 0.15)
      fault.garbage = true;
    else if (r < 0.18)
      fault.garbage = fault.garbageInstead = true;
    else if (r < 0.38)
      delay += std::chrono::milliseconds(faultRng() % (u64(faults.mixMaxDelayMs) + 1));
  }
  if (drop) {
    Log("<- " + name + " (dropping the link)");
    CloseConn(id);
    return;
  }
  const auto now = Clock::now();
  const auto when = std::max(now + delay, c->readyAt);
  if (when <= now) {
    Process(id, message, fault);
    return;
  }
  c->readyAt = when;
  loop->At(
      when, [this, id, message = std::move(message), fault] { Process(id, message, fault); }, this);
}

void DeviceImpl::Process(u64 id, const qhc::Message& message, RequestFault fault) {
  Conn* c = FindConn(id);
  if (!c) return;
  TQhcMsgHead head;
  qhc::ReadHeader(message, &head);
  Log("<- " + EventName(head.dwEvent) +
      (head.wBodyLen ? " (" + std::to_string(head.wBodyLen) + " body bytes)" : std::string()));
  current = fault;
  Handle(*c, head, message);
  current = {};
  Settled(id);
}

void DeviceImpl::Settled(u64 id) {
  if (Conn* c = FindConn(id); c != nullptr && c->inFlight > 0) --c->inFlight;
}

void DeviceImpl::Answer(Conn& c, qhc::Message message) {
  TQhcMsgHead head;
  qhc::ReadHeader(message, &head);
  char rtn[16];
  std::snprintf(rtn, sizeof rtn, "0x%04X", head.wOptRtn);
  Log("-> " + EventName(head.dwEvent) + " wOptRtn=" + rtn);
  bool garbage = current.garbage;
  bool instead = current.garbageInstead;
  if (!garbage && Chance(faults.garbageProbability)) {
    garbage = true;
    instead = faults.garbageInstead;
  }
  if (garbage) {
    Log(instead ? "   (garbage instead)" : "   (garbage first)");
    Send(c, Garbage());
    if (instead) return;
  }
  if (Break(c, message)) return;
  Send(c, std::move(message));
}

bool DeviceImpl::Break(Conn& c, const qhc::Message& message) {
  using Broken = Faults::Broken;
  TQhcMsgHead head;
  qhc::ReadHeader(message, &head);
  if (faults.broken == Broken::None || head.dwEvent == QH250_EVT_LOGIN_ACK ||
      head.dwEvent == QH250_EVT_SET_HEART_BEAT_ACK) {
    return false;
  }
  auto announce = [](qhc::Message& m, u16 bodyLen) {
    m[30] = u8(bodyLen >> 8);
    m[31] = u8(bodyLen);
  };
  qhc::Message broken = message;
  switch (faults.broken) {
    case Broken::None:
      return false;
    case Broken::CutThenClose:
      Log("   (cut short, then closing)");
      broken.resize(QHC_HEADER_SIZE + head.wBodyLen / 2);
      Send(c, std::move(broken));
      CloseAfterFlush(c);
      return true;
    case Broken::EmptyBody:
      Log("   (without its body)");
      broken.resize(QHC_HEADER_SIZE);
      announce(broken, 0);
      Send(c, std::move(broken));
      return true;
    case Broken::ShortBody:
      Log("   (half its body)");
      broken.resize(QHC_HEADER_SIZE + head.wBodyLen / 2);
      announce(broken, u16(head.wBodyLen / 2));
      Send(c, std::move(broken));
      return true;
    case Broken::ByteDrip:
      Log("   (dripping)");
      c.dripMs = faults.dripMs > 0 ? faults.dripMs : 2000;
      return false;
    case Broken::HeartbeatDrip:
      Log("   (not answered; heartbeats instead)");
      if (!c.heartbeatDrip) {
        c.heartbeatDrip = true;
        DripHeartbeat(c.id);
      }
      return true;
  }
  return false;
}

void DeviceImpl::DripHeartbeat(u64 id) {
  Conn* c = FindConn(id);
  if (c == nullptr) return;
  Send(*c, qhc::BuildMessage(QH250_EVT_SET_HEART_BEAT_ACK));
  loop->After(std::chrono::milliseconds(faults.dripMs > 0 ? faults.dripMs : 1000),
              [this, id] { DripHeartbeat(id); }, this);
}

void DeviceImpl::Unsolicited(u64 id, qhc::Message message) {
  if (faults.silent) return;
  if (Conn* c = FindConn(id)) Send(*c, std::move(message));
}

void DeviceImpl::Send(Conn& c, qhc::Message message) {
  if (c.closeWhenFlushed) return;  // the link is going down; nothing more goes out
  c.out.push_back(std::move(message));
  if (c.out.size() == 1) Flush(c);
}

void DeviceImpl::Flush(Conn& c) {
  const u64 id = c.id;
  if (c.dripDue) return;  // the next byte has its time
  while (!c.out.empty()) {
    const qhc::Message& m = c.out.front();
    const size_t want = c.dripMs > 0 ? 1 : m.size() - c.outOffset;
    const ssize_t n = send(c.fd, m.data() + c.outOffset, want, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!c.writeWatched) {
          c.writeWatched = true;
          loop->Rewatch(c.watch, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
        }
        return;
      }
      CloseConn(id);  // the peer is gone; reading will not tell more
      return;
    }
    c.outOffset += size_t(n);
    if (c.outOffset == m.size()) {
      c.out.pop_front();
      c.outOffset = 0;
    }
    if (c.dripMs > 0 && !c.out.empty()) {
      c.dripDue = true;
      loop->After(
          std::chrono::milliseconds(c.dripMs),
          [this, id] {
            if (Conn* later = FindConn(id)) {
              later->dripDue = false;
              Flush(*later);
            }
          },
          this);
      return;
    }
  }
  if (c.writeWatched) {
    c.writeWatched = false;
    loop->Rewatch(c.watch, EPOLLIN | EPOLLRDHUP);
  }
  if (c.closeWhenFlushed) CloseConn(id);
}

void DeviceImpl::CloseAfterFlush(Conn& c) {
  if (c.out.empty()) {
    CloseConn(c.id);
    return;
  }
  c.closeWhenFlushed = true;
}

void DeviceImpl::CloseConn(u64 id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  loop->Unwatch(it->second.watch);
  close(it->second.fd);
  conns.erase(it);
  Log("connection " + std::to_string(id) + " closed");
}

void DeviceImpl::CloseAll() {
  while (!conns.empty()) CloseConn(conns.begin()->first);
}

// ---- faults ------------------------------------------------------------------------------------

double DeviceImpl::Unit() { return double(faultRng() >> 11) * 0x1.0p-53; }

bool DeviceImpl::Chance(double p) {
  if (p <= 0) return false;
  if (p >= 1) return true;
  return Unit() < p;
}

qhc::Message DeviceImpl::Garbage() {
  const size_t bodyLen = faultRng() % 64;
  qhc::Message bytes(QHC_HEADER_SIZE + bodyLen);
  for (u8& b : bytes) b = u8(faultRng());
  // The event field's top byte is never zero, so no reader can take this for a protocol event.
  bytes[20] = u8(0xA0 | (bytes[20] & 0x0F));
  bytes[30] = 0;
  bytes[31] = u8(bodyLen);
  return bytes;
}

}  // namespace detail
}  // namespace qh250sim
