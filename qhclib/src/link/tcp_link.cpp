#include "qhclib/tcplink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "qhclib/dispatch.h"
#include "qhclib/eventlog.h"
#include "qhclib/protocol.h"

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

// Reads exactly n bytes: n on success, 0 when the peer closed before the first byte, -1 on an
// error, a time-out or a close in the middle.
ssize_t ReadExact(int sock, u8* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(sock, buf + got, n - got, 0);
    if (r == 0) return got == 0 ? 0 : -1;
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    got += size_t(r);
  }
  return ssize_t(n);
}

// Throws away whatever the device has sent so far, to find the start of a message again.
void DiscardPending(int sock) {
  u8 scratch[4096];
  while (recv(sock, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
}

bool IsDeviceEvent(u32 event) { return event >= QH250_EVT_FIRST && event <= QH250_EVT_LAST; }

}  // namespace

CQhcTcpLink& CQhcTcpLink::Instance() {
  static CQhcTcpLink* link = new CQhcTcpLink;  // its threads may outlive static destruction
  return *link;
}

void CQhcTcpLink::SetAddress(const char* ip) {
  if (ip == nullptr) return;
  std::strncpy(m_address, ip, 16);
  m_address[16] = '\0';
}

u8 CQhcTcpLink::Open() {
  if (m_connected) Close();
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return 104;
  SetTimeouts(sock, m_timing.recvTimeoutMs);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(m_port);
  bool ok = inet_pton(AF_INET, m_address, &addr.sin_addr) == 1 && SetBlocking(sock, false);
  if (ok && connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ok = errno == EINPROGRESS;
    if (ok) {
      pollfd pfd{sock, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      ok = poll(&pfd, 1, int(m_timing.connectTimeoutMs)) == 1 &&
           getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  if (!ok || !SetBlocking(sock, true)) {
    close(sock);
    return 255;
  }
  const int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const u64 generation = ++m_generation;
  m_socket = sock;
  m_awaited = 0;
  m_connected = true;
  std::thread([this, sock, generation] { SendReceiveLoop(sock, generation); }).detach();
  m_heartbeatMisses = 0;
  m_heartbeatRunning = true;
  std::thread([this, generation] { HeartbeatLoop(generation); }).detach();
  return 0;
}

void CQhcTcpLink::Close() {
  if (!m_connected.exchange(false)) return;  // already closed: announced once only
  {
    std::lock_guard lock(m_queueLock);
    m_queue.clear();
  }
  m_awaited = 0;
  // The send/receive thread owns the descriptor and closes it; this wakes its pending read.
  shutdown(m_socket.load(), SHUT_RDWR);
  m_heartbeatRunning = false;
  m_heartbeatMisses = 0;
  {
    std::lock_guard lock(m_napLock);
  }
  m_napCv.notify_all();
  QhcPostToLib(QHC_EVT_LINK_CLOSED, nullptr, 0);
  QhcPlainLog("关闭 Scoket...");
}

void CQhcTcpLink::Enqueue(std::vector<u8> message) {
  std::lock_guard lock(m_queueLock);
  // A request made while the link is down would otherwise go out first on the next connection,
  // ahead of its login.
  if (!m_connected) {
    TQhcMsgHead head{};
    qhc::ReadHeader(message, &head);
    QhcEventLog(head.dwEvent, QhcDir::Send, "链路未连接,丢弃请求");
    return;
  }
  m_queue.push_back(std::move(message));
}

size_t CQhcTcpLink::QueuedCount() {
  std::lock_guard lock(m_queueLock);
  return m_queue.size();
}

void CQhcTcpLink::Nap(u32 ms, u64 generation) {
  std::unique_lock lock(m_napLock);
  m_napCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !Live(generation); });
}

void CQhcTcpLink::SendReceiveLoop(int sock, u64 generation) {
  while (Live(generation)) {
    ServiceStep(sock);
    Nap(m_timing.servicePeriodMs, generation);
  }
  close(sock);
}

void CQhcTcpLink::ServiceStep(int sock) {
  if (const u32 awaited = m_awaited; awaited != 0) {
    QhcEventLog(awaited, QhcDir::Send, "等待回应中,拒绝发送...");
    return;
  }
  std::vector<u8> message;
  {
    std::lock_guard lock(m_queueLock);
    if (m_queue.empty()) return;
    message = std::move(m_queue.front());
    m_queue.pop_front();
  }
  TQhcMsgHead head{};
  if (!qhc::ReadHeader(message, &head)) return;
  m_awaited = head.dwEvent + 1;
  const u64 generation = m_generation;
  if (send(sock, message.data(), message.size(), MSG_NOSIGNAL) != ssize_t(message.size())) {
    QhcEventLog(head.dwEvent, QhcDir::Send, "发送超时！");
  }
  while (m_awaited != 0 && Live(generation)) ReceiveStep(sock);
}

void CQhcTcpLink::ReceiveStep(int sock) {
  std::vector<u8> buf(QHC_MAX_MESSAGE);
  auto timedOut = [&] {
    QhcEventLog(m_awaited, QhcDir::Recv, "接受超时！");
    if (m_awaited == QH250_EVT_LOGIN_ACK) {
      // No answer to a login still has to reach the user as a failed login.
      const qhc::Message substitute =
          qhc::BuildMessage(QH250_EVT_LOGIN_ACK, nullptr, 0, QHC_RTN_NO_ANSWER);
      QhcPostToLib(QH250_EVT_LOGIN_ACK, substitute.data(), u16(substitute.size()));
    }
    m_awaited = 0;
  };
  auto peerClosed = [&] {
    m_awaited = 0;
    Close();
  };

  ssize_t r = ReadExact(sock, buf.data(), QHC_HEADER_SIZE);
  if (r == 0) return peerClosed();
  if (r < 0) {
    if (m_connected) timedOut();
    return;
  }
  TQhcMsgHead head{};
  qhc::ReadHeader(buf, &head);
  if (!IsDeviceEvent(head.dwEvent) || QHC_HEADER_SIZE + head.wBodyLen > QHC_MAX_MESSAGE) {
    QhcPlainLog("[QhcLib]: 丢弃无效数据 event=%u bodyLen=%u\n", head.dwEvent, head.wBodyLen);
    DiscardPending(sock);
    return;
  }
  if (head.wBodyLen != 0) {
    r = ReadExact(sock, buf.data() + QHC_HEADER_SIZE, head.wBodyLen);
    if (r <= 0) {
      QhcPlainLog("[QhcLib]: 消息不完整 event=%u bodyLen=%u\n", head.dwEvent, head.wBodyLen);
      if (r == 0) return peerClosed();
      if (m_connected) timedOut();
      return;
    }
  }
  if (head.dwEvent == m_awaited) m_awaited = 0;
  if (head.dwEvent == QH250_EVT_SET_HEART_BEAT_ACK) {
    m_heartbeatMisses = 0;
    QhcEventLog(QH250_EVT_SET_HEART_BEAT_ACK, QhcDir::Recv, "收到心跳包...");
    return;
  }
  QhcPostToLib(u16(head.dwEvent), buf.data(), u16(QHC_HEADER_SIZE + head.wBodyLen));
}

void CQhcTcpLink::HeartbeatLoop(u64 generation) {
  while (m_heartbeatRunning && m_generation == generation) {
    if (++m_heartbeatMisses > m_timing.heartbeatMisses) {
      QhcEventLog(QHC_EVT_LINK_CLOSED, QhcDir::Recv, "断链关闭...");
      Close();
      return;
    }
    QhcEventLog(QH250_EVT_SET_HEART_BEAT, QhcDir::Send, "发送心跳包...");
    Enqueue(qhc::BuildMessage(QH250_EVT_SET_HEART_BEAT));
    Nap(m_timing.heartbeatPeriodMs, generation);
  }
}
