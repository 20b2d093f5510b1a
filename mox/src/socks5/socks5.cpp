// SOCKS5 proxy connections: greeting, authentication, CONNECT and UDP ASSOCIATE.
#include "mox/socks5.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "mox/log.h"
#include "mox/node.h"
#include "node/node_internal.h"

namespace {

constexpr u32 kMinConnectMs = 1000;
// Once part of an answer is in, the rest must follow within this time.
constexpr int kAnswerGapMs = 200;

// Collects an answer of `expected` bytes. Returns the byte count (all that arrived, possibly more
// or fewer than expected), 0 when nothing came in time or the proxy closed, -1 on a poll error.
int ReadAnswer(int fd, u8* buf, size_t cap, size_t expected, u32 timeoutMs) {
  size_t got = 0;
  const u64 deadline = MoxTickGet64() + timeoutMs;
  while (got < expected) {
    int wait = -1;
    if (timeoutMs != 0) {
      const u64 now = MoxTickGet64();
      wait = now >= deadline ? 0 : int(std::min<u64>(deadline - now, INT32_MAX));
    }
    if (got != 0) wait = wait < 0 ? kAnswerGapMs : std::min(wait, kAnswerGapMs);
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (ready == 0) break;
    const ssize_t n = recv(fd, buf + got, cap - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
    if (got == cap) break;
  }
  return int(got);
}

bool SendAll(int fd, const u8* data, size_t length) { return SockSend(fd, data, u32(length)); }

bool Offered(const TMoxSock5Proxy& proxy, u8 method) {
  return std::find(proxy.methods, proxy.methods + proxy.methodNum, method) !=
         proxy.methods + proxy.methodNum;
}

}  // namespace

int mox::Sock5MethodReply(const u8* data, size_t size) {
  if (data == nullptr || size != 2 || data[0] != 5) return -1;
  return data[1];
}

bool mox::Sock5AuthReply(const u8* data, size_t size) {
  return data != nullptr && size == 2 && data[0] == 1 && data[1] == 0;
}

bool mox::Sock5CommandReply(const u8* data, size_t size, u32* ip, u16* port) {
  if (data == nullptr || size != 10 || data[0] != 5 || data[1] != 0 || data[2] != 0 ||
      data[3] != 1) {
    return false;
  }
  if (ip != nullptr) std::memcpy(ip, data + 4, 4);
  if (port != nullptr) *port = u16(data[8] << 8 | data[9]);
  return true;
}

MOX_API SOCKHANDLE MoxConnectToSock5Proxy(const TMoxSock5Proxy* proxy, u32 timeoutMs) {
  if (proxy == nullptr || proxy->methodNum == 0) {
    MoxLog(1, "Mox: MoxConnectToSock5Proxy() authenticate method Num incorrect!\n");
    return -1;
  }
  const size_t userLen = strnlen(proxy->userName, sizeof proxy->userName);
  const size_t passLen = strnlen(proxy->password, sizeof proxy->password);
  if (Offered(*proxy, MOX_SOCK5_USER_PASS) &&
      (userLen > MOX_SOCK5_MAX_CREDENTIAL || passLen > MOX_SOCK5_MAX_CREDENTIAL)) {
    MoxLog(1, "Mox: MoxConnectToSock5Proxy() UserName or Password length incorrect!\n");
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    MoxLog(1, "Mox: MoxConnectToSock5Proxy() create socket failed!\n");
    return -1;
  }
  auto fail = [fd](const char* text, int value = 0) {
    MoxLog(1, text, value);
    close(fd);
    return -1;
  };
  char ipText[16];
  mox::IpText(proxy->proxyIp, ipText, sizeof ipText);
  MoxLog(21, "Mox: MoxConnectToSock5Proxy %s@%d, please wait...\n", ipText, proxy->proxyPort);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = proxy->proxyIp;
  addr.sin_port = htons(proxy->proxyPort);
  int sockErr = 0;
  if (mox::ConnectWithin(fd, addr, std::max(timeoutMs, kMinConnectMs), &sockErr) != nullptr) {
    return fail("Mox: MoxConnectToSock5Proxy() connecting failed!\n");
  }
  mox::SetNodeSockOptions(fd);
  MoxLog(21, "Mox: MoxConnectToSock5Proxy %s@%d OK!\n", ipText, proxy->proxyPort);

  u8 msg[3 + 2 * 255];
  msg[0] = 5;
  msg[1] = proxy->methodNum;
  std::memcpy(msg + 2, proxy->methods, proxy->methodNum);
  if (!SendAll(fd, msg, 2u + proxy->methodNum)) {
    return fail("Mox: MoxConnectToSock5Proxy() recv authenticate reply failed! nRet =%d\n", -1);
  }
  u8 answer[64];
  int n = ReadAnswer(fd, answer, sizeof answer, 2, timeoutMs);
  if (n <= 0) {
    if (n < 0) MoxLog(1, "Mox: MoxConnectToSock5Proxy select failed! errno = %d\n", errno);
    return fail("Mox: MoxConnectToSock5Proxy() recv authenticate reply failed! nRet =%d\n", n);
  }
  const int method = mox::Sock5MethodReply(answer, size_t(n));
  if (method < 0) {
    return fail("Mox: MoxConnectToSock5Proxy() authenticate reply message unknown!\n");
  }
  if (method == MOX_SOCK5_NO_AUTH && Offered(*proxy, MOX_SOCK5_NO_AUTH)) {
    MoxLog(21, "Mox: MoxConnectToSock5Proxy() authenticate success!\n\n");
    return fd;
  }
  if (method != MOX_SOCK5_USER_PASS || !Offered(*proxy, MOX_SOCK5_USER_PASS)) {
    return fail("Mox: MoxConnectToSock5Proxy() authenticate be denied!\n");
  }
  if (3 + userLen + passLen > 250) {
    MoxPrintf(TRUE, FALSE, "username[%d] or password[%d] too long in mox sock5 connect\n",
              int(userLen), int(passLen));
    close(fd);
    return -1;
  }
  size_t len = 0;
  msg[len++] = 1;
  msg[len++] = u8(userLen);
  std::memcpy(msg + len, proxy->userName, userLen);
  len += userLen;
  msg[len++] = u8(passLen);
  std::memcpy(msg + len, proxy->password, passLen);
  len += passLen;
  const bool sent = SendAll(fd, msg, len);
  std::memset(msg, 0, sizeof msg);  // no copy of the password stays behind
  n = sent ? ReadAnswer(fd, answer, sizeof answer, 2, timeoutMs) : 0;
  if (!mox::Sock5AuthReply(answer, size_t(std::max(n, 0)))) {
    return fail(
        "Mox: MoxConnectToSock5Proxy() detailed authenticate UserName or Password incorrect!\n");
  }
  MoxLog(21, "Mox: MoxConnectToSock5Proxy() authenticate success!\n\n");
  return fd;
}

namespace {

// Sends a command (1 CONNECT, 3 UDP ASSOCIATE) for ip/port and checks the answer.
enum class Step { kOk, kSendFailed, kNoAnswer, kPollFailed, kRefused };
Step Command(int fd, u8 command, u32 ip, u16 port, u32 timeoutMs, u32* boundIp, u16* boundPort,
             int* count) {
  u8 request[10] = {5, command, 0, 1};
  std::memcpy(request + 4, &ip, 4);
  request[8] = u8(port >> 8);
  request[9] = u8(port);
  if (!SendAll(fd, request, sizeof request)) return Step::kSendFailed;
  u8 answer[512];
  const int n = ReadAnswer(fd, answer, sizeof answer, 10, timeoutMs);
  *count = n;
  if (n < 0) return Step::kPollFailed;
  if (n == 0) return Step::kNoAnswer;
  return mox::Sock5CommandReply(answer, size_t(n), boundIp, boundPort) ? Step::kOk
                                                                         : Step::kRefused;
}

}  // namespace

MOX_API s32 MoxConnectTcpNodeThroughSock5Proxy(const TMoxSock5Proxy* proxy, u32 peerIp,
                                               u16 peerPort, u16 hbTime, u8 hbNum, u32 timeoutMs,
                                               u32* localIp, u16 nodeAppId) {
  const int fd = MoxConnectToSock5Proxy(proxy, timeoutMs);
  if (fd < 0) return 0;
  char peerText[16];
  mox::IpText(peerIp, peerText, sizeof peerText);
  MoxLog(1, "Mox: MoxConnectTcpNodeThroughSock5Proxy to %s@%d, please wait...\n", peerText,
         peerPort);
  int count = 0;
  const Step step = Command(fd, 1, peerIp, peerPort, timeoutMs, nullptr, nullptr, &count);
  if (step != Step::kOk) {
    switch (step) {
      case Step::kSendFailed:
        MoxLog(1, "Mox: MoxConnectTcpNodeThroughSock5Proxy() send connect request failed!\n");
        break;
      case Step::kPollFailed:
        MoxLog(1, "Mox: MoxConnectTcpNodeThroughSock5Proxy select failed! errno = %d\n", errno);
        [[fallthrough]];
      case Step::kNoAnswer:
        MoxLog(1, "Mox: MoxConnectTcpNodeThroughSock5Proxy() recv connect reply failed! nRet =%d\n",
               count);
        break;
      default:
        MoxLog(1, "Mox: MoxConnectTcpNodeThroughSock5Proxy() connect failed!\n");
        break;
    }
    close(fd);
    return -1;
  }
  if (localIp != nullptr) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    *localIp = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0
                   ? local.sin_addr.s_addr
                   : 0;
  }
  const u32 node =
      mox::RegisterNode(std::make_shared<mox::SharedSock>(fd), peerIp, hbTime, hbNum, nodeAppId);
  if (node == 0) {
    MoxLog(1, "Mox: MoxConnectTcpNodeThroughSock5Proxy() regist socket failed, close it.\n");
    return -1;
  }
  MoxLog(1, "Mox: MoxConnectTcpNodeThroughSock5Proxy to %s@%d OK, the nodeid = %d!\n\n", peerText,
         peerPort, node);
  SockChangeNotify();
  return s32(node);
}

MOX_API BOOL MoxUdpAssociateThroughSock5Proxy(SOCKHANDLE sock, u32 localIp, u16 localPort,
                                              u32* relayIp, u16* relayPort, u32 timeoutMs) {
  if (sock < 0) return FALSE;
  char text[16];
  mox::IpText(localIp, text, sizeof text);
  MoxLog(1, "Mox: MoxUdpAssociateThroughSock5Proxy from local %s@%d, please wait...\n", text,
         localPort);
  u32 ip = 0;
  u16 port = 0;
  int count = 0;
  switch (Command(sock, 3, localIp, localPort, timeoutMs, &ip, &port, &count)) {
    case Step::kOk:
      break;
    case Step::kSendFailed:
      MoxLog(1, "Mox: MoxUdpAssociateThroughSock5Proxy() send udp associate request failed!\n");
      return FALSE;
    case Step::kPollFailed:
      MoxLog(1, "Mox: MoxUdpAssociateThroughSock5Proxy select failed! errno = %d\n", errno);
      [[fallthrough]];
    case Step::kNoAnswer:
      MoxLog(1, "Mox: MoxUdpAssociateThroughSock5Proxy() recv udp associate reply failed! nRet =%d\n",
             count);
      return FALSE;
    case Step::kRefused:
      MoxLog(1, "Mox: MoxUdpAssociateThroughSock5Proxy() udp associate failed!\n");
      return FALSE;
  }
  mox::IpText(ip, text, sizeof text);
  MoxLog(1, "Mox: MoxUdpAssociateThroughSock5Proxy to %s@%d OK!\n\n", text, port);
  if (relayIp != nullptr) *relayIp = ip;
  if (relayPort != nullptr) *relayPort = port;
  return TRUE;
}

MOX_API void MoxDisConnectFromSock5Proxy(SOCKHANDLE sock) {
  if (sock >= 0) close(sock);
}
