#include "qhclib/tcplink.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "qhclib/dispatch.h"
#include "qhclib/eventlog.h"
#include "qhclib/protocol.h"

using Clock = std::chrono::steady_clock;

// Everything one connection keeps. Its two threads hold it until they end, so whatever they
// touch belongs to their own connection, never to a later one. The descriptor is closed only
// when the last holder lets go: a shutdown from Close can never meet a number that was closed
// and handed out again meanwhile.
class CQhcTcpLink::Connection {
 public:
  Connection(int fd, const Timing& timing) : fd(fd), timing(timing), frame(QHC_MAX_MESSAGE) {}
  ~Connection() { close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const int fd;
  const Timing timing;
  std::atomic<u32> awaited{0};  // written by the send/receive thread only
  std::atomic<int> heartbeatMisses{0};

  std::vector<u8> frame;  // the message being read; send/receive thread only

  bool IsOpen() {
    std::lock_guard lock(m_lock);
    return m_open;
  }
  // Marks the connection closed, drops its queue and wakes its threads. True only for the call
  // that closed it.
  bool Close() {
    {
      std::lock_guard lock(m_lock);
      if (!m_open) return false;
      m_open = false;
      m_queue.clear();
      m_heartbeatDue = false;
    }
    m_wake.notify_all();
    return true;
  }
  // False once closed: the message is dropped. Wakes the send/receive thread: a request on an
  // idle link goes out at once.
  bool Enqueue(std::vector<u8>&& message) {
    {
      std::lock_guard lock(m_lock);
      if (!m_open) return false;
      m_queue.push_back(std::move(message));
    }
    m_wake.notify_all();
    return true;
  }
  // A heartbeat is due. It waits behind every queued request: any answer shows the device alive.
  void HeartbeatDue() {
    {
      std::lock_guard lock(m_lock);
      if (!m_open) return;
      m_heartbeatDue = true;
    }
    m_wake.notify_all();
  }
  // The next request to send, the oldest first and a due heartbeat after them, once there is one
  // and `notBefore` has come; nothing once the connection closed.
  std::optional<std::vector<u8>> Next(Clock::time_point notBefore) {
    std::unique_lock lock(m_lock);
    m_wake.wait(lock, [&] { return !m_open || !m_queue.empty() || m_heartbeatDue; });
    m_wake.wait_until(lock, notBefore, [&] { return !m_open; });
    if (!m_open) return std::nullopt;
    if (m_queue.empty()) {
      m_heartbeatDue = false;
      return qhc::BuildMessage(QH250_EVT_SET_HEART_BEAT);
    }
    std::vector<u8> message = std::move(m_queue.front());
    m_queue.pop_front();
    return message;
  }
  size_t Queued() {
    std::lock_guard lock(m_lock);
    return m_queue.size();
  }
  // Sleeps up to ms; returns early when the connection closes.
  void Nap(u32 ms) {
    std::unique_lock lock(m_lock);
    m_wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !m_open; });
  }
  // Runs `fn` only while the connection is open, under the lock its close takes: whatever `fn`
  // posts is in the library's queue ahead of the close's announcement, or not posted at all.
  template <class Fn>
  void WhileOpen(Fn&& fn) {
    std::lock_guard lock(m_lock);
    if (m_open) fn();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_open = true;
  std::deque<std::vector<u8>> m_queue;
  bool m_heartbeatDue = false;
};

namespace {

void SetTimeouts(int sock, u32 ms) {
  timeval tv{time_t(ms / 1000), suseconds_t((ms % 1000) * 1000)};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool SetBlocking(int sock, bool blocking) {
  const int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(sock, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

enum class ReadEnd { Full, Closed, Failed, Late };

// Reads until *have reaches n, into buf or thrown away when buf is null, waiting no later than
// `deadline`: a device that sends a byte now and then cannot stretch the wait.
ReadEnd ReadUntil(int sock, u8* buf, size_t n, size_t* have, Clock::time_point deadline) {
  u8 scratch[4096];
  while (*have < n) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ReadEnd::Late;
    pollfd pfd{sock, POLLIN, 0};
    const int ready = poll(&pfd, 1, int(std::min<long long>(left.count(), 60000)));
    if (ready < 0 && errno != EINTR) return ReadEnd::Failed;
    if (ready <= 0) continue;
    u8* into = buf != nullptr ? buf + *have : scratch;
    const size_t want = buf != nullptr ? n - *have : std::min(n - *have, sizeof scratch);
    const ssize_t r = recv(sock, into, want, MSG_DONTWAIT);
    if (r == 0) return ReadEnd::Closed;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return ReadEnd::Failed;
    }
    *have += size_t(r);
  }
  return ReadEnd::Full;
}

bool IsDeviceEvent(u32 event) { return event >= QH250_EVT_FIRST && event <= QH250_EVT_LAST; }

}  // namespace

CQhcTcpLink& CQhcTcpLink::Instance() {
  static CQhcTcpLink* link = new CQhcTcpLink;  // its threads may outlive static destruction
  return *link;
}

void CQhcTcpLink::SetTiming(const Timing& timing) {
  std::lock_guard lock(m_lock);
  m_timing = timing;
}

CQhcTcpLink::Timing CQhcTcpLink::GetTiming() {
  std::lock_guard lock(m_lock);
  return m_timing;
}

void CQhcTcpLink::SetAddress(const char* ip) {
  if (ip == nullptr) return;
  std::lock_guard lock(m_lock);
  std::strncpy(m_address, ip, 16);
  m_address[16] = '\0';
}

void CQhcTcpLink::SetPort(u16 port) {
  std::lock_guard lock(m_lock);
  m_port = port;
}

std::shared_ptr<CQhcTcpLink::Connection> CQhcTcpLink::Current() {
  std::lock_guard lock(m_lock);
  return m_current;
}

u8 CQhcTcpLink::Open() {
  std::lock_guard opening(m_openLock);
  Close();
  Timing timing;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  bool ok;
  {
    std::lock_guard lock(m_lock);
    timing = m_timing;
    addr.sin_port = htons(m_port);
    ok = inet_pton(AF_INET, m_address, &addr.sin_addr) == 1;
  }
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return 104;
  SetTimeouts(sock, timing.recvTimeoutMs);
  ok = ok && SetBlocking(sock, false);
  if (ok && connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ok = errno == EINPROGRESS;
    if (ok) {
      pollfd pfd{sock, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      ok = poll(&pfd, 1, int(timing.connectTimeoutMs)) == 1 &&
           getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  if (!ok || !SetBlocking(sock, true)) {
    close(sock);
    return 255;
  }
  const int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  auto conn = std::make_shared<Connection>(sock, timing);
  {
    std::lock_guard lock(m_lock);
    m_current = conn;
  }
  std::thread([this, conn] { SendReceiveLoop(conn); }).detach();
  std::thread([this, conn] { HeartbeatLoop(conn); }).detach();
  return 0;
}

void CQhcTcpLink::Close() {
  if (const std::shared_ptr<Connection> conn = Current()) CloseConnection(*conn);
}

void CQhcTcpLink::CloseConnection(Connection& conn) {
  {
    std::lock_guard lock(m_lock);
    if (m_current.get() == &conn) m_current.reset();
  }
  if (!conn.Close()) return;  // already closed: announced once only
  // Wakes a pending read at once; the descriptor itself stays open until its threads let go.
  shutdown(conn.fd, SHUT_RDWR);
  QhcPostToLib(QHC_EVT_LINK_CLOSED, nullptr, 0);
  QhcPlainLog("关闭 Scoket...");
}

void CQhcTcpLink::Enqueue(std::vector<u8> message) {
  TQhcMsgHead head{};
  qhc::ReadHeader(message, &head);
  // A request made while the link is down would otherwise go out first on the next connection,
  // ahead of its login.
  const std::shared_ptr<Connection> conn = Current();
  if (conn == nullptr || !conn->Enqueue(std::move(message))) {
    QhcEventLog(head.dwEvent, QhcDir::Send, "链路未连接,丢弃请求");
  }
}

bool CQhcTcpLink::IsConnected() { return Current() != nullptr; }

u32 CQhcTcpLink::AwaitedEvent() {
  const std::shared_ptr<Connection> conn = Current();
  return conn != nullptr ? conn->awaited.load() : 0;
}

size_t CQhcTcpLink::QueuedCount() {
  const std::shared_ptr<Connection> conn = Current();
  return conn != nullptr ? conn->Queued() : 0;
}

void CQhcTcpLink::SendReceiveLoop(const std::shared_ptr<Connection>& conn) {
  // The first request goes out at once; then the device gets the service period of rest after
  // each exchange before the next request, however many wait.
  Clock::time_point notBefore = Clock::now();
  while (std::optional<std::vector<u8>> message = conn->Next(notBefore)) {
    Exchange(*conn, *message);
    notBefore = Clock::now() + std::chrono::milliseconds(conn->timing.servicePeriodMs);
  }
}

void CQhcTcpLink::Exchange(Connection& conn, const std::vector<u8>& message) {
  TQhcMsgHead head{};
  if (!qhc::ReadHeader(message, &head)) return;
  conn.awaited = head.dwEvent + 1;
  // One time limit for the whole answer, however the device spreads its bytes or what it sends
  // meanwhile.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(conn.timing.recvTimeoutMs);
  if (send(conn.fd, message.data(), message.size(), MSG_NOSIGNAL) != ssize_t(message.size())) {
    QhcEventLog(head.dwEvent, QhcDir::Send, "发送超时！");
  }
  while (conn.awaited != 0 && conn.IsOpen()) ReceiveStep(conn, deadline);
}

void CQhcTcpLink::TimedOut(Connection& conn) {
  const u32 awaited = conn.awaited;
  conn.WhileOpen([&] {
    QhcEventLog(awaited, QhcDir::Recv, "接受超时！");
    if (awaited == QH250_EVT_LOGIN_ACK) {
      // No answer to a login still has to reach the user as a failed login.
      const qhc::Message substitute =
          qhc::BuildMessage(QH250_EVT_LOGIN_ACK, nullptr, 0, QHC_RTN_NO_ANSWER);
      QhcPostToLib(QH250_EVT_LOGIN_ACK, substitute.data(), u16(substitute.size()));
    }
  });
  conn.awaited = 0;
}

// One message: the header, then exactly wBodyLen bytes, so that whatever follows stays in the
// socket for the next step. Only a whole message is handed on. A message cut short ends the link:
// by the device's close, or by the answer's time running out halfway, after which no one can
// tell where the next message starts.
void CQhcTcpLink::ReceiveStep(Connection& conn, Clock::time_point deadline) {
  std::vector<u8>& buf = conn.frame;
  size_t have = 0;
  ReadEnd end = ReadUntil(conn.fd, buf.data(), QHC_HEADER_SIZE, &have, deadline);
  if (end != ReadEnd::Full) return EndOfRead(conn, end == ReadEnd::Late, have > 0, nullptr);
  TQhcMsgHead head{};
  qhc::ReadHeader(buf, &head);
  // No handler can take another event: its body is stepped over. Bytes beyond the 64 KiB buffer
  // are read and dropped: no structure reaches that far.
  const size_t kept = IsDeviceEvent(head.dwEvent)
                          ? std::min<size_t>(head.wBodyLen, QHC_MAX_MESSAGE - QHC_HEADER_SIZE)
                          : 0;
  have = 0;
  end = ReadUntil(conn.fd, buf.data() + QHC_HEADER_SIZE, kept, &have, deadline);
  if (end == ReadEnd::Full) end = ReadUntil(conn.fd, nullptr, head.wBodyLen, &have, deadline);
  if (end != ReadEnd::Full) return EndOfRead(conn, end == ReadEnd::Late, true, &head);

  if (!IsDeviceEvent(head.dwEvent)) return QhcLogUnhandled(head.dwEvent);
  if (head.dwEvent == conn.awaited) conn.awaited = 0;
  // A whole answer shows the device alive as a heartbeat's would: requests go ahead of the
  // heartbeat, so a busy link may send none for a while.
  conn.heartbeatMisses = 0;
  if (head.dwEvent == QH250_EVT_SET_HEART_BEAT_ACK) {
    QhcEventLog(QH250_EVT_SET_HEART_BEAT_ACK, QhcDir::Recv, "收到心跳包...");
    return;
  }
  conn.WhileOpen(
      [&] { QhcPostToLib(u16(head.dwEvent), buf.data(), u16(QHC_HEADER_SIZE + kept)); });
}

void CQhcTcpLink::EndOfRead(Connection& conn, bool timeUp, bool partial, const TQhcMsgHead* head) {
  if (timeUp) TimedOut(conn);
  if (timeUp && !partial) return;
  if (head != nullptr) {
    QhcPlainLog("[QhcLib]: 消息不完整 event=%u bodyLen=%u, 已丢弃\n", head->dwEvent,
                head->wBodyLen);
  } else if (partial) {
    QhcPlainLog("[QhcLib]: 消息头不完整, 已丢弃\n");
  }
  conn.awaited = 0;
  CloseConnection(conn);
}

void CQhcTcpLink::HeartbeatLoop(const std::shared_ptr<Connection>& conn) {
  // The request that follows the connect (the login) must not wait behind a heartbeat, and its
  // answer shows the device alive: the first heartbeat is due one period later. The count of
  // periods without an answer starts at the connect all the same.
  for (bool first = true; conn->IsOpen(); first = false) {
    if (++conn->heartbeatMisses > conn->timing.heartbeatMisses) {
      QhcEventLog(QHC_EVT_LINK_CLOSED, QhcDir::Recv, "断链关闭...");
      CloseConnection(*conn);
      return;
    }
    if (!first) {
      QhcEventLog(QH250_EVT_SET_HEART_BEAT, QhcDir::Send, "发送心跳包...");
      conn->HeartbeatDue();
    }
    conn->Nap(conn->timing.heartbeatPeriodMs);
  }
}
