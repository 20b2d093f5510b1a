// CBroadcast, the search engine: a receive thread and a processing thread for the replies,
// the adapter table, and the send paths of the exported operations.
//
// Every packet leaves through a socket that belongs to one adapter of the table: bound to one of
// its addresses and to the interface itself (SO_BINDTODEVICE). Broadcasts go to the loopback
// subnet's broadcast address on loopback and to 255.255.255.255 only on a device-bound socket;
// unicasts to addresses outside the adapter's subnets are refused when an explicit adapter list
// is in force (or when the socket could not be bound to the device).
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <utility>

#include "mox/log.h"
#include "mox/os.h"
#include "qhcsearch/search.h"
#include "search_internal.h"

#define SEARCH_PRINT(...) MoxPrintf(TRUE, TRUE, __VA_ARGS__)

namespace qhcsearch {
namespace {

constexpr int kWaitMs = 1000;  // longest wait of the receive thread for data

thread_local bool t_onProcessingThread = false;

const char* ErrText(int err) {
  const char* text = strerrordesc_np(err);
  return text != nullptr ? text : "Unknown error";
}

// A UDP socket kept on one adapter.
class AdapterSocket {
 public:
  AdapterSocket(const TSearchAdapter& adapter, const char* localAddr, bool broadcast) {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
      const int err = errno;
      SEARCH_PRINT("socket init error = %s(errno = %d)\n", ErrText(err), err);
      return;
    }
    const int on = 1;
    if (broadcast && setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
      const int err = errno;
      SEARCH_PRINT("socket set broadcast error = %s(errno = %d)\n", ErrText(err), err);
    }
    // Before bind: an unprivileged process may bind a device only on an unbound socket.
    m_deviceBound = setsockopt(m_fd, SOL_SOCKET, SO_BINDTODEVICE, adapter.name.c_str(),
                               socklen_t(adapter.name.size() + 1)) == 0;
    if (!m_deviceBound) {
      const int err = errno;
      SEARCH_PRINT("bind to device %s error = %s(errno = %d)\n", adapter.name.c_str(),
                   ErrText(err), err);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    u32 host = 0;
    HostAddrFromText(localAddr, &host);  // the table's own texts: they always parse
    local.sin_addr.s_addr = htonl(host);
    if (bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      const int err = errno;
      SEARCH_PRINT("bind error = %s(errno = %d)\n", ErrText(err), err);
    }
  }
  ~AdapterSocket() {
    if (m_fd >= 0) SockClose(m_fd);
  }
  AdapterSocket(const AdapterSocket&) = delete;
  AdapterSocket& operator=(const AdapterSocket&) = delete;

  bool Ok() const { return m_fd >= 0; }
  bool DeviceBound() const { return m_deviceBound; }

  bool SendTo(u32 hostAddr, u16 port, std::span<const u8> data) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(hostAddr);
    if (sendto(m_fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) == ssize_t(data.size())) {
      return true;
    }
    const int err = errno;
    SEARCH_PRINT("socket sendto error = %s(errno = %d)\n", ErrText(err), err);
    return false;
  }

 private:
  int m_fd = -1;
  bool m_deviceBound = false;
};

// Where a broadcast from this address of the adapter goes, if anywhere.
std::optional<u32> BroadcastDest(const TSearchAdapter& adapter, u32 index, bool deviceBound) {
  u32 ip, mask;
  if (!HostAddrFromText(adapter.Addr[index].IpAddr, &ip) ||
      !HostAddrFromText(adapter.Addr[index].IpMask, &mask)) {
    return std::nullopt;
  }
  if (adapter.loopback) return ip | ~mask;
  if (deviceBound) return 0xFFFFFFFFu;
  // Not held on the device: only the subnet's own broadcast stays on it.
  if (~mask >= 3) return ip | ~mask;
  SEARCH_PRINT("search: no broadcast from %s on %s, socket not bound to the device\n",
               adapter.Addr[index].IpAddr, adapter.name.c_str());
  return std::nullopt;
}

bool UnicastAllowed(const TSearchAdapter& adapter, u32 dest, bool deviceBound, bool explicitList) {
  const bool inSubnet = AdapterHasSubnet(adapter, dest);
  if (inSubnet || (deviceBound && !explicitList)) return true;
  SEARCH_PRINT("search: %s skipped, not in a subnet of adapter %s\n", HostAddrToText(dest).c_str(),
               adapter.name.c_str());
  return false;
}

std::string MacText(const u8* mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

}  // namespace

class CBroadcast : public schlck::CLockObject {
 public:
  static CBroadcast& Instance() {
    static CBroadcast engine;
    return engine;
  }

  bool Init();
  bool Exit();
  bool SetCallback(MSGACKCB callback, int user);
  u8 SetDeliver(u8 on) {
    m_deliver = on;
    return on;
  }
  bool SendDetect(u8 refresh);
  bool SendUnicastSweep(u8 refresh, u32 first, u32 last);
  bool SendToDevice(u16 id, u32 ip, const u8* mac, const TNdtAuth* auth, u8* param98);
  std::vector<TSearchAdapter> Adapters() {
    schlck::CLock lock(*this);
    return m_adapters;
  }
  TSearchReceiveStats ReceiveStats() const { return {m_accepted.load(), m_dropped.load()}; }

 private:
  struct ThreadCtl {
    std::binary_semaphore started{0};
    std::thread thread;
    std::atomic<u32> threadId{0};
    std::atomic<bool> alive{false};
  };
  // Starts the thread unless it runs; waits until it is ready.
  bool Start(ThreadCtl& t, void (CBroadcast::*loop)());

  CBroadcast() = default;
  ~CBroadcast() { Exit(); }

  void RefreshAdapters();
  void ReceiveLoop();
  void ProcessLoop();
  void Deliver(const std::vector<u8>& packet);

  std::mutex m_lifeLock;  // Init and Exit
  std::atomic<u8> m_running{0};
  std::atomic<u8> m_stop{0};
  std::atomic<u8> m_deliver{1};
  // Guarded by the engine lock.
  u32 m_adapterCount = 0;
  std::vector<TSearchAdapter> m_adapters;
  // Replies on their way from the receive thread to the processing thread, which waits on
  // m_packetReady for them (or for the stop).
  std::mutex m_packetLock;
  std::condition_variable m_packetReady;
  std::deque<std::vector<u8>> m_packets;  // at most kMaxQueuedPackets, whatever the rate
  bool m_dropNoted = false;                // the first drop of a run is printed
  std::atomic<u64> m_accepted{0};
  std::atomic<u64> m_dropped{0};
  // The callback runs under m_cbLock, so clearing it waits for a call in progress.
  std::mutex m_cbLock;
  MSGACKCB m_callback = nullptr;
  int m_user = 0;
  ThreadCtl m_recv;
  ThreadCtl m_proc;
  int m_wakeFd = -1;
};

bool CBroadcast::Init() {
  if (t_onProcessingThread) return false;
  std::lock_guard life(m_lifeLock);
  m_running = 1;
  m_stop = 0;
  m_deliver = 1;
  SetCallback(nullptr, 0);
  if (m_wakeFd < 0) m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Ready means the receive socket is bound, so replies to a request sent next are not missed.
  return Start(m_recv, &CBroadcast::ReceiveLoop) && Start(m_proc, &CBroadcast::ProcessLoop);
}

bool CBroadcast::Start(ThreadCtl& t, void (CBroadcast::*loop)()) {
  if (t.alive) return true;
  if (t.thread.joinable()) t.thread.join();  // ended early (its socket could not be set up)
  t.alive = true;
  try {
    t.thread = std::thread([this, &t, loop] {
      t.threadId = MoxTaskSelfID();
      (this->*loop)();
      t.alive = false;
    });
  } catch (const std::system_error&) {
    t.alive = false;
    return false;
  }
  t.started.acquire();
  return true;
}

bool CBroadcast::Exit() {
  if (t_onProcessingThread) return false;  // it cannot wait for itself
  std::lock_guard life(m_lifeLock);
  {
    std::lock_guard packets(m_packetLock);  // the processing thread is waiting, or sees it next
    m_stop = 1;
  }
  m_packetReady.notify_all();
  m_running = 0;
  SetCallback(nullptr, 0);
  if (m_wakeFd >= 0) {
    const u64 one = 1;
    [[maybe_unused]] ssize_t n = write(m_wakeFd, &one, sizeof one);
  }
  for (ThreadCtl* t : {&m_recv, &m_proc}) {
    if (t->thread.joinable()) t->thread.join();
    t->threadId = 0;
  }
  if (m_wakeFd >= 0) {
    close(m_wakeFd);
    m_wakeFd = -1;
  }
  std::lock_guard packets(m_packetLock);
  m_packets.clear();
  return true;
}

bool CBroadcast::SetCallback(MSGACKCB callback, int user) {
  // From inside the callback the lock is already held by this very thread.
  std::unique_lock<std::mutex> hold;
  if (!t_onProcessingThread) hold = std::unique_lock(m_cbLock);
  m_callback = callback;
  m_user = user;
  return true;
}

void CBroadcast::RefreshAdapters() {
  const auto names = SearchAdapterList();
  auto table = EnumerateSearchAdapters(names);
  if (names) {
    for (const auto& n : *names) {
      if (std::none_of(table.begin(), table.end(), [&](const auto& a) { return a.name == n; }))
        SEARCH_PRINT("search: adapter %s not found or without IPv4 address\n", n.c_str());
    }
  }
  for (size_t i = 0; i < table.size(); ++i) {
    const u8* m = table[i].Mac;
    SEARCH_PRINT("eth[nIndex = %d] macaddr = %02x-%02x-%02x-%02x-%02x-%02x \n", int(i), m[0], m[1],
                 m[2], m[3], m[4], m[5]);
    for (u32 n = 0; n < table[i].dwAddrCount; ++n)
      SEARCH_PRINT("IP[n = %d] IPAddr = %s \n", int(n), table[i].Addr[n].IpAddr);
  }
  schlck::CLock lock(*this);
  m_adapters = std::move(table);
  m_adapterCount = u32(m_adapters.size());
}

bool CBroadcast::SendDetect(u8 refresh) {
  if (refresh != 0) RefreshAdapters();
  const auto adapters = Adapters();
  const u16 port = SearchPort();
  bool result = false;
  for (const auto& a : adapters) {
    const auto packet = BuildDetectPacket(std::span<const u8, 6>(a.Mac, 6));
    for (u32 i = 0; i < a.dwAddrCount; ++i) {
      AdapterSocket sock(a, a.Addr[i].IpAddr, true);
      if (!sock.Ok()) continue;
      const auto dest = BroadcastDest(a, i, sock.DeviceBound());
      if (dest) result = sock.SendTo(*dest, port, packet);
    }
  }
  return result;
}

bool CBroadcast::SendUnicastSweep(u8 refresh, u32 first, u32 last) {
  if (refresh != 0) RefreshAdapters();
  if (last < first) return false;
  const auto adapters = Adapters();
  const bool explicitList = SearchAdapterList().has_value();
  const u16 port = SearchPort();
  const u64 end = std::min<u64>(last, u64(first) + kMaxSweep - 1);
  bool any = false;
  for (const auto& a : adapters) {
    if (a.dwAddrCount == 0) continue;
    AdapterSocket sock(a, a.Addr[0].IpAddr, false);
    if (!sock.Ok()) continue;
    const auto packet = BuildUnicastDetectPacket(std::span<const u8, 6>(a.Mac, 6));
    for (u64 addr = first; addr <= end; ++addr) {
      if (!UnicastAllowed(a, u32(addr), sock.DeviceBound(), explicitList)) continue;
      any |= sock.SendTo(u32(addr), port, packet);
      SEARCH_PRINT("----------[Line=%d] send to ip = %s\n", __LINE__,
                   HostAddrToText(u32(addr)).c_str());
      if (const u32 pause = SweepPauseMs()) MoxTaskDelay(pause);
    }
  }
  return any;
}

bool CBroadcast::SendToDevice(u16 id, u32 ip, const u8* mac, const TNdtAuth* auth, u8* param98) {
  static constexpr u8 kZeroMac[6] = {};
  if (mac == nullptr || std::memcmp(mac, kZeroMac, 6) == 0) {
    SEARCH_PRINT("--------------[Line:%d]send unicast package dest mac addr is invalid!\n",
                 __LINE__);
    return false;
  }
  if (id == kIdSetNetParam) {
    if (param98 == nullptr) return false;
    NetParamToWire(std::span<u8, kNetParamSize>(param98, kNetParamSize));
  }
  RefreshAdapters();
  const auto adapters = Adapters();
  const bool explicitList = SearchAdapterList().has_value();
  const u16 port = SearchPort();
  const std::span<const u8, 6> dst(mac, 6);
  bool any = false;
  for (const auto& a : adapters) {
    const std::span<const u8, 6> src(a.Mac, 6);
    const auto packet =
        id == kIdSetNetParam
            ? BuildSetNetParamPacket(src, dst, auth,
                                     std::span<const u8, kNetParamSize>(param98, kNetParamSize))
            : BuildRebootPacket(src, dst, auth);
    for (u32 i = 0; i < a.dwAddrCount; ++i) {
      SEARCH_PRINT("----------[Line:%d]local ipaddr = %s\n", __LINE__, a.Addr[i].IpAddr);
      AdapterSocket sock(a, a.Addr[i].IpAddr, true);
      if (!sock.Ok()) continue;
      if (const auto dest = BroadcastDest(a, i, sock.DeviceBound()))
        any |= sock.SendTo(*dest, port, packet);
      if (ip != 0 && UnicastAllowed(a, ip, sock.DeviceBound(), explicitList)) {
        SEARCH_PRINT("----------[Line:%d]unicast to %s, dest mac: %s, src mac: %s\n", __LINE__,
                     HostAddrToText(ip).c_str(), MacText(mac).c_str(), MacText(a.Mac).c_str());
        any |= sock.SendTo(ip, port, packet);
      }
    }
  }
  return any;
}

void CBroadcast::ReceiveLoop() {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const char* failure = nullptr;
  int err = 0;
  const int on = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(SearchPort());
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (sock < 0) {
    failure = "MsgProc: Socket error = %s!\n";
  } else if (!MOXSetSockNoBlock(sock)) {
    failure = "set mode error = %s!\n";
  } else if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    failure = "set reuse addr error = %s!\n";
  } else if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    failure = "bind error = %s!\n";
  }
  if (failure != nullptr) {
    err = MOXGetSockError();
    SEARCH_PRINT(failure, ErrText(err));
    if (sock >= 0) SockClose(sock);
    m_recv.started.release();
    return;
  }
  m_recv.started.release();
  {
    std::lock_guard packets(m_packetLock);
    m_dropNoted = false;
  }

  u8 buffer[kMaxDatagram];
  while (m_stop == 0) {
    // Woken by a datagram or by the stop (the wake descriptor), never by a clock.
    pollfd fds[2] = {{sock, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    if (poll(fds, 2, kWaitMs) <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    // Everything that is waiting, so a burst of replies does not overflow the socket buffer.
    bool queued = false;
    for (;;) {
      const ssize_t n = recv(sock, buffer, sizeof buffer, MSG_TRUNC);
      if (n < 0) break;
      if (size_t(n) > sizeof buffer || !AcceptDatagram({buffer, size_t(n)})) continue;
      m_accepted.fetch_add(1, std::memory_order_relaxed);
      bool noteDrop = false;
      {
        std::lock_guard packets(m_packetLock);
        if (m_packets.size() < kMaxQueuedPackets) {
          m_packets.emplace_back(buffer, buffer + n);
          queued = true;
          continue;
        }
        noteDrop = !std::exchange(m_dropNoted, true);
      }
      // A flood: the newest datagrams go, so memory stays bounded whatever the rate.
      m_dropped.fetch_add(1, std::memory_order_relaxed);
      if (noteDrop) {
        SEARCH_PRINT("search: %zu replies wait to be processed, further ones are dropped\n",
                     kMaxQueuedPackets);
      }
    }
    if (queued) m_packetReady.notify_one();
  }
  SockClose(sock);
}

void CBroadcast::ProcessLoop() {
  t_onProcessingThread = true;
  m_proc.started.release();
  for (;;) {
    std::vector<u8> packet;
    {
      std::unique_lock packets(m_packetLock);
      m_packetReady.wait(packets, [this] { return m_stop != 0 || !m_packets.empty(); });
      if (m_stop != 0) return;
      packet = std::move(m_packets.front());
      m_packets.pop_front();
    }
    Deliver(packet);
  }
}

void CBroadcast::Deliver(const std::vector<u8>& packet) {
  const u16 id = u16(packet[16] << 8 | packet[17]);
  if (id == kIdDetectReply) {
    const auto record = DecodeDetectReply(packet);
    std::lock_guard hold(m_cbLock);
    if (record && m_callback != nullptr && m_deliver == 1)
      m_callback(MSG_ACK_DETECT_REPLY, &*record, m_user);
  } else if (id == kIdShortReport) {
    const auto report = DecodeShortReport(packet);
    if (!report) return;
    const u8* m = report->Mac;
    SEARCH_PRINT("receive message id = 0x%04x, mac = %02x:%02x:%02x:%02x:%02x:%02x\n", id, m[0],
                 m[1], m[2], m[3], m[4], m[5]);
    std::lock_guard hold(m_cbLock);
    if (m_callback != nullptr) m_callback(MSG_ACK_SHORT_REPORT, &*report, m_user);
  }
}

}  // namespace qhcsearch

using qhcsearch::CBroadcast;

namespace {

// The block is built only for a request that carries both credentials.
std::optional<TNdtAuth> AuthFor(const u8* challenge, const char* user, const char* password) {
  if (user == nullptr || password == nullptr) return std::nullopt;
  static constexpr u8 kNoChallenge[32] = {};
  return qhcsearch::MakeNdtAuth(
      std::span<const u8, 32>(challenge != nullptr ? challenge : kNoChallenge, 32), user, password);
}

void PrintDestMac(int line, const u8* mac) {
  if (mac == nullptr) return;
  SEARCH_PRINT("---------[Line=%d]dest mac: %02x-%02x-%02x-%02x-%02x-%02x \n", line, mac[0], mac[1],
               mac[2], mac[3], mac[4], mac[5]);
}

}  // namespace

MOX_API bool InitMspSearch(void) { return CBroadcast::Instance().Init(); }

MOX_API bool ExitMspSearch(void) { return CBroadcast::Instance().Exit(); }

MOX_API bool SetMsgAckCB(MSGACKCB callback, int user) {
  return CBroadcast::Instance().SetCallback(callback, user);
}

MOX_API u8 SetDevDetectCtrl(u8 on) { return CBroadcast::Instance().SetDeliver(on); }

MOX_API bool SendDevDetectMsg(u8 refresh) { return CBroadcast::Instance().SendDetect(refresh); }

MOX_API bool SendDevDetectMsgByUnicast(u8 refresh, u32 first, u32 last) {
  return CBroadcast::Instance().SendUnicastSweep(refresh, first, last);
}

MOX_API bool SendNetPrmMsg(u32 ip, const u8* mac, const u8* challenge, const char* user,
                           const char* password, u8* param98) {
  PrintDestMac(__LINE__, mac);
  const auto auth = AuthFor(challenge, user, password);
  return CBroadcast::Instance().SendToDevice(qhcsearch::kIdSetNetParam, ip, mac,
                                             auth ? &*auth : nullptr, param98);
}

MOX_API bool SendNetPrmMsgS(const TDevSearchInfo* dev, const char* user, const char* password,
                            u8* param98) {
  if (dev == nullptr) return false;
  PrintDestMac(__LINE__, dev->Mac);
  const auto auth = dev->ExtKind == qhcsearch::kExtChallenge
                        ? AuthFor(dev->Challenge, user, password)
                        : std::nullopt;
  return CBroadcast::Instance().SendToDevice(qhcsearch::kIdSetNetParam, dev->dwIP, dev->Mac,
                                             auth ? &*auth : nullptr, param98);
}

MOX_API bool SendRebootMsg(u32 ip, const u8* mac, const u8* challenge, const char* user,
                           const char* password) {
  const auto auth = AuthFor(challenge, user, password);
  return CBroadcast::Instance().SendToDevice(qhcsearch::kIdReboot, ip, mac,
                                             auth ? &*auth : nullptr, nullptr);
}

namespace qhcsearch {

std::vector<TSearchAdapter> CurrentSearchAdapters() { return CBroadcast::Instance().Adapters(); }

TSearchReceiveStats SearchReceiveStats() { return CBroadcast::Instance().ReceiveStats(); }

}  // namespace qhcsearch
