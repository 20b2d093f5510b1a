// Listening, connecting, the internal wake-up pair and the receive task "MoxPostDaemon".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app/app_state.h"
#include "log/log_internal.h"
#include "mox/log.h"
#include "mox/mem.h"
#include "node/node_internal.h"

namespace mox {
namespace {

struct RxSlot {
  SockRef ref;  // the socket the partial message belongs to
  NodeRxAssembler rx;
  std::vector<CMessage*> done;  // messages of the last read, before they are delivered
};

struct PostDaemon {
  TASKHANDLE task = nullptr;
  u32 taskId = 0;
  std::atomic<bool> stop{false};
  std::unique_ptr<RxSlot[]> slots;  // one per node id, touched only by the task
  u32 slotCount = 0;
  std::atomic<u32> maxSetSize{0};
  std::atomic<u32> reads{0};
};

PostDaemon& Daemon() {
  static PostDaemon* d = new PostDaemon;
  return *d;
}

void LogNode(u8 level, const char* format, u32 node, u32 ip) {
  const Quad q(ip);
  MoxLog(level, format, node, q.a, q.b, q.c, q.d);
}

void DeliverReceived(u32 node, u32 ip, u32 nodeAppId, CMessage* msg) {
  const Quad q(ip);
  if (MoxRcvTrcIsOn()) {
    char head[64];
    std::snprintf(head, sizeof head, "\nMox: message received from node %d\n", node);
    TraceMessage(TRUE, FALSE, head, msg);
  }
  if (msg->type == MOX_MSG_GSYNC_ACK) {
    GlobalReplyArrived(msg->reserved, msg->content, msg->length);
    MoxFreeMem(msg);
    return;
  }
  const u16 app = msg->type == MOX_MSG_RAW ? u16(nodeAppId) : MoxAppOf(msg->dstid);
  if (RunOnReader(app, msg)) return;
  switch (EnqueueToApp(app, msg, true, 0)) {
    case Enqueue::kOk:
      return;
    case Enqueue::kFull:
      MoxLog(1, "Mox: node%d (%u.%u.%u.%u) recv msg to app%d dropped\n", node, q.a, q.b, q.c, q.d,
             app);
      break;
    case Enqueue::kWriteFailed:
      MoxLog(1,
             "Mox: NodeMsgRcv, message from node%d (%u.%u.%u.%u) send to app%d failed, discard "
             "it.\n",
             node, q.a, q.b, q.c, q.d, app);
      break;
    case Enqueue::kNoApp: {
      BOOL toScreen, toFile;
      if (TraceWanted(nullptr, TRC_MSG, &toScreen, &toFile)) {
        char head[96];
        std::snprintf(head, sizeof head, "\nMox: node %d (%u.%u.%u.%u) recv msg to unexist app%d\n",
                      node, q.a, q.b, q.c, q.d, app);
        TraceMessage(toScreen, toFile, head, msg);
      }
      break;
    }
  }
  MoxFreeMem(msg);
}

// Bytes taken from a node socket per receive: every whole message in them is delivered before
// the next wait, so a burst costs one wake-up and one read rather than three rounds per message.
constexpr u32 kRxChunk = 65536;

// One receive for the node, then every message the bytes complete; FALSE when the node is gone
// or was deleted here.
bool NodeMsgRcv(u32 node, RxSlot& slot, u8* chunk) {
  NodeTable& t = Nodes();
  u32 ip = 0;
  {
    std::lock_guard lock(t.lock);
    NodeRecord* r = LiveNode(t, node);
    if (r == nullptr || r->ref != slot.ref) {
      // Deleted meanwhile: its socket leaves the set on the next round.
      t.rxNoNode.fetch_add(1, std::memory_order_relaxed);
      if (NodeRecord* old = NodeAt(t, node)) ip = old->ip;
      const Quad q(ip);
      MoxLog(255, "Mox: Node %d (%u.%u.%u.%u) not exist but message received.\n", node, q.a, q.b,
             q.c, q.d);
      return false;
    }
    ip = r->ip;
  }
  NodeRxAssembler& rx = slot.rx;
  u32 got = 0;
  Daemon().reads.fetch_add(1, std::memory_order_relaxed);
  if (!SockRecv(slot.ref->fd(), chunk, kRxChunk, &got)) {
    const int err = errno;
    const bool raw = rx.State() == 2;
    rx.Reset();
    const Quad q(ip);
    MoxLog(1,
           raw ? "Mox: node %d (%u.%u.%u.%u) recv msg fail, will be deleted. SockErr=%d\n"
               : "Mox: node %d (%u.%u.%u.%u) recv msg failed, will be deleted. SockErr=%d\n",
           node, q.a, q.b, q.c, q.d, err);
    DeleteNode(node, MOX_NODE_DEL_RECV, slot.ref.get());
    return false;
  }
  // The assembler asks for no byte past the current message, so each message is cut from the
  // chunk exactly where its length says, checked as the header arrives.
  std::vector<CMessage*>& done = slot.done;
  done.clear();
  u32 pos = 0;
  auto result = NodeRxAssembler::Result::kPartial;
  while (pos < got) {
    const u32 take = std::min(rx.Want(), got - pos);
    std::memcpy(rx.WritePtr(), chunk + pos, take);
    pos += take;
    CMessage* msg = nullptr;
    result = rx.Advance(take, node, &msg);
    if (result == NodeRxAssembler::Result::kComplete) {
      done.push_back(msg);
    } else if (result != NodeRxAssembler::Result::kPartial) {
      break;
    }
  }
  const bool broken = result == NodeRxAssembler::Result::kNoMemory ||
                      result == NodeRxAssembler::Result::kBadHeader;
  u32 nodeAppId = 0;
  {
    std::lock_guard lock(t.lock);
    NodeRecord* r = LiveNode(t, node);
    if (r != nullptr && r->ref == slot.ref) {
      r->acked = 1;
      r->msgRecv += u32(done.size());
      nodeAppId = r->nodeAppId;
    }
  }
  // What came whole before a broken header is delivered, as it would have been one read earlier.
  for (CMessage* msg : done) DeliverReceived(node, ip, nodeAppId, msg);
  done.clear();
  if (broken) {
    LogNode(1,
            result == NodeRxAssembler::Result::kNoMemory
                ? "Mox: Node %d (%u.%u.%u.%u) alloc memory failed.\n"
                : "Mox: Node %d (%u.%u.%u.%u) sent a message of unknown type, will be deleted.\n",
            node, ip);
    DeleteNode(node, MOX_NODE_DEL_RECV, slot.ref.get());
    return false;
  }
  return true;
}

// Reads one packet of the internal pair and forwards it when it names a node.
void NodeMsgDispatch(int fd) {
  static u8 packet[kMoxWireHeader + 65535 + 255];
  ssize_t n;
  do {
    n = recv(fd, packet, sizeof packet, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < ssize_t(kMoxWireHeader)) return;  // a wake-up or nothing
  CMessage head;
  MoxWireDecodeHeader(packet, &head);
  if (head.dstnode == 0) return;
  SockRef sock;
  u32 ip = 0;
  {
    NodeTable& t = Nodes();
    std::lock_guard lock(t.lock);
    if (NodeRecord* r = LiveNode(t, head.dstnode)) sock = r->ref;
    if (NodeRecord* r = NodeAt(t, head.dstnode)) ip = r->ip;
  }
  if (!sock) {
    LogNode(255, "Mox: dstNode %d (%u.%u.%u.%u) not exists.\n", head.dstnode, ip);
    return;
  }
  std::lock_guard send(sock->sendLock);
  if (!SockSend(sock->fd(), packet, u32(n))) {
    DeleteNode(head.dstnode, MOX_NODE_DEL_SEND, sock.get());
  }
}

void Accept(const ListenRecord& slot) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int fd = accept4(slot.ref->fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    MoxLog(1, "Mox : PostDaemon accept sock connect fail, errno %d\n", errno);
    return;
  }
  SetNodeSockOptions(fd);
  char ipText[16];
  IpText(peer.sin_addr.s_addr, ipText, sizeof ipText);
  const u32 node = RegisterNode(std::make_shared<SharedSock>(fd), peer.sin_addr.s_addr, 10, 3, 0);
  if (node == 0) {
    MoxLog(1, "Mox: client %s accepted but regist to node pool failed, will be closed.\n", ipText);
    return;
  }
  if (slot.callback != nullptr) {
    u32 appId = 0;
    if (!slot.callback(node, &appId, peer.sin_addr.s_addr, ntohs(peer.sin_port))) {
      DeleteNode(node, MOX_NODE_DEL_APP);
      MoxPrintf(TRUE, FALSE, "Mox:Close the node\n");
      return;
    }
    if (appId >= 1 && appId <= 4095) {
      NodeTable& t = Nodes();
      std::lock_guard lock(t.lock);
      if (NodeRecord* r = LiveNode(t, node)) {
        r->nodeAppId = appId;
        r->hbTime = 0;  // raw peers do not answer heartbeats
      }
    } else if (appId != 0) {
      MoxPrintf(TRUE, FALSE, "Mox:waid error \n");
    }
  }
  MoxLog(1, "Mox: client %s accepted on port %d, the nodeid = %d\n", ipText, slot.port, node);
}

enum class Kind : u8 { kWake, kListen, kNode };
struct Polled {
  Kind kind;
  u32 id;
  SockRef ref;
  ListenRecord listen;  // copy of the slot for accepts
};

void PostDaemonTask(uintptr_t) {
  PostDaemon& d = Daemon();
  NodeTable& t = Nodes();
  std::vector<pollfd> fds;
  std::vector<Polled> polled;
  const auto chunk = std::make_unique<u8[]>(kRxChunk);
  while (!d.stop.load()) {
    fds.clear();
    polled.clear();
    {
      std::lock_guard lock(t.lock);
      if (t.wakeFd[0] >= 0) {
        fds.push_back({t.wakeFd[0], POLLIN, 0});
        polled.push_back({Kind::kWake, 0, nullptr, {}});
      }
      for (u32 i = 1; i < kListenSlots; ++i) {
        const ListenRecord& l = t.listens[i];
        if (!l.inUse || !l.valid || !l.ref) continue;
        fds.push_back({l.ref->fd(), POLLIN, 0});
        polled.push_back({Kind::kListen, i, l.ref, l});
      }
      const u32 n = std::min<u32>(u32(t.nodes.size()), d.slotCount);
      for (u32 id = 1; id <= n; ++id) {
        const NodeRecord& r = t.nodes[id - 1];
        RxSlot& slot = d.slots[id - 1];
        if (!r.inUse || !r.valid || !r.ref) {
          if (slot.ref) {
            slot.rx.Reset();
            slot.ref.reset();
          }
          continue;
        }
        if (slot.ref != r.ref) {
          slot.rx.Reset();
          slot.ref = r.ref;
        }
        fds.push_back({r.ref->fd(), POLLIN, 0});
        polled.push_back({Kind::kNode, id, r.ref, {}});
      }
    }
    RaiseMax(d.maxSetSize, u32(fds.size()));
    const int ready = poll(fds.data(), fds.size(), -1);
    if (ready <= 0) {
      if (ready < 0 && errno == EINTR) continue;
      MoxTaskDelay(100);
      continue;
    }
    if (d.stop.load()) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Polled& p = polled[i];
      switch (p.kind) {
        case Kind::kWake:
          NodeMsgDispatch(fds[i].fd);
          break;
        case Kind::kListen:
          Accept(p.listen);
          break;
        case Kind::kNode:
          NodeMsgRcv(p.id, d.slots[p.id - 1], chunk.get());
          break;
      }
    }
  }
  for (u32 i = 0; i < d.slotCount; ++i) {
    d.slots[i].rx.Reset();
    d.slots[i].ref.reset();
  }
  MoxTaskRegDel(d.taskId);
}

}  // namespace

bool SetNodeSockOptions(int fd) {
  const int on = 1;
  const int buf = int(kSockBufBytes);
  const timeval sendTimeout{5, 0};
  bool ok = true;
  auto set = [&](int level, int name, const void* value, socklen_t size) {
    if (setsockopt(fd, level, name, value, size) != 0) {
      MoxLog(1, "\nMox: ConnectTcp: set sock option fail  %d\n", errno);
      ok = false;
    }
  };
  set(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  set(SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  set(SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  set(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // A peer that stops reading must not hold the dispatch task for ever.
  set(SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  return ok;
}

bool PostDaemonStart() {
  PostDaemon& d = Daemon();
  NodeTable& t = Nodes();
  {
    std::lock_guard lock(t.lock);
    d.slotCount = u32(t.nodes.size());
  }
  d.slots = std::make_unique<RxSlot[]>(d.slotCount);
  d.stop = false;
  d.task = MoxTaskCreate(PostDaemonTask, "MoxPostDaemon", 70, 819200, 0, 0, &d.taskId);
  if (d.task == nullptr) return false;
  MoxTaskRegAdd(d.task, d.taskId, "MoxPostDaemon");
  return true;
}

void PostDaemonStop() {
  PostDaemon& d = Daemon();
  if (d.task == nullptr) return;
  d.stop = true;
  SockChangeNotify();
  MoxTaskWait(d.task, 5000);
  MoxTaskHandleClose(d.task);
  d.task = nullptr;
  d.taskId = 0;
  d.slots.reset();
  d.slotCount = 0;
}

u32 PostDaemonMaxSet() { return Daemon().maxSetSize.load(); }
u32 PostDaemonReads() { return Daemon().reads.load(std::memory_order_relaxed); }

}  // namespace mox

using mox::Nodes;

MOX_API void SockChangeNotify(void) {
  mox::NodeTable& t = Nodes();
  int fd;
  {
    std::lock_guard lock(t.lock);
    fd = t.wakeFd[1];
    if (fd < 0) return;
    // A full pair means the task has wake-ups pending already.
    static const u8 wake[kMoxWireHeader] = {};
    (void)!send(fd, wake, sizeof wake, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

MOX_API SOCKHANDLE CreateTcpNodeNoRegist(u32 ip, u16 port, BOOL reuseAddr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    MoxLog(1, "\nMox: Tcp server can't create socket!\n");
    return -1;
  }
  if (reuseAddr) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = ip;
  addr.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    MoxLog(1, "\nMox: PassiveTcp: bind error!\n");
    close(fd);
    return -1;
  }
  if (listen(fd, 15) != 0) {
    MoxLog(1, "\nMox: PassiveTcp can't listen on port = %d!\n", port);
    close(fd);
    return -1;
  }
  return fd;
}

MOX_API SOCKHANDLE MoxCreateTcpNode(u32 ip, u16 port, BOOL reuseAddr,
                                    MOXACCEPTCALLBACK callback) {
  const mox::Quad q(ip);
  MoxLog(1, "[MOX] MoxCreateTcpNode creating node %u.%u.%u.%u@%d, please wait...\n", q.a, q.b, q.c,
         q.d, port);
  const int fd = CreateTcpNodeNoRegist(ip, port, reuseAddr);
  if (fd < 0) return -1;
  mox::NodeTable& t = Nodes();
  u32 slotIndex = 0;
  {
    std::lock_guard lock(t.lock);
    if (!t.nodes.empty()) {
      for (u32 step = 1; step < mox::kListenSlots; ++step) {
        const u32 i = (t.lastListen + step - 1) % (mox::kListenSlots - 1) + 1;
        mox::ListenRecord& l = t.listens[i];
        if (l.inUse) continue;
        l = mox::ListenRecord{1, 1, ip, port, fd, std::make_shared<mox::SharedSock>(fd), callback};
        t.lastListen = i;
        slotIndex = i;
        break;
      }
    }
  }
  if (slotIndex == 0) {
    close(fd);
    MoxLog(1, "\nMox: MoxCreateTcpNode() regist socket failed, close it.\n");
    return -1;
  }
  MoxLog(1, "[MOX] MoxCreateTcpNode listen %u.%u.%u.%u@%d OK, RegIndex=%d, nSockFd=%d! \n", q.a, q.b,
         q.c, q.d, port, slotIndex, fd);
  SockChangeNotify();
  return fd;
}

MOX_API BOOL MoxCloseTcpNode(SOCKHANDLE sock) {
  if (sock < 0) return FALSE;
  MoxLog(1, "[MOX] MoxCloseTcpNode close socket fd %d .\n", sock);
  mox::SockRef ref;
  {
    mox::NodeTable& t = Nodes();
    std::lock_guard lock(t.lock);
    for (u32 i = 1; i < mox::kListenSlots; ++i) {
      mox::ListenRecord& l = t.listens[i];
      if (l.inUse && l.sock == sock) {
        ref = std::move(l.ref);
        l = mox::ListenRecord{};
        break;
      }
    }
  }
  if (!ref) return FALSE;
  MoxLog(1, "[MOX] CNodePool::UnRegListenSock close socket fd %d .\n", sock);
  ref->Shutdown();
  ref.reset();
  SockChangeNotify();
  return TRUE;
}

namespace {

u32 Connect(u32 ip, u16 port, u16 hbTime, u8 hbNum, u32 timeoutMs, u32* localIp, bool ranged,
            u16 minPort, u16 maxPort, u16 nodeAppId) {
  if (ranged && minPort > maxPort) {
    MoxPrintf(TRUE, FALSE,
              "[_MoxConnectTcpNodeEx]argument error:wMinPort should not be bigger than "
              "wMaxPort!\n");
    return 0;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    MoxLog(1, "Mox: MoxConnectTcpNode() create socket failed!\n");
    return 0;
  }
  auto sock = std::make_shared<mox::SharedSock>(fd);  // closes on every failure path
  char ipText[16];
  mox::IpText(ip, ipText, sizeof ipText);
  MoxLog(1, "Mox: connecting to %s@%d, please wait...\n", ipText, port);
  if (ranged) {
    bool bound = false;
    for (u32 p = std::max<u32>(minPort, 1); p <= maxPort && !bound; ++p) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(u16(p));
      if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
        MoxPrintf(TRUE, FALSE, "MoxConnectTcpNodeEx:bind to local port[%d]\n", p);
        bound = true;
      }
    }
    if (!bound) {
      MoxPrintf(TRUE, FALSE, "MoxConnectTcpNodeEx:bind error! errno=%d\n", errno);
      return 0;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = ip;
  addr.sin_port = htons(port);
  int sockErr = 0;
  if (const char* failure = mox::ConnectWithin(fd, addr, timeoutMs, &sockErr)) {
    MoxLog(1, failure, sockErr);
    return 0;
  }
  if (localIp != nullptr) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    *localIp = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0
                   ? local.sin_addr.s_addr
                   : 0;
  }
  mox::SetNodeSockOptions(fd);
  const u32 node = mox::RegisterNode(std::move(sock), ip, hbTime, hbNum, nodeAppId);
  if (node == 0) {
    MoxLog(1, "\nMox: MoxConnectTcpNode() regist socket failed, close it.\n");
    return 0;
  }
  MoxLog(1, "Mox: connect to %s@%d OK, the nodeid = %d!\n", ipText, port, node);
  SockChangeNotify();
  return node;
}

}  // namespace

// Non-blocking connect bounded by timeoutMs (0 = no limit). Returns 0 or the failure's log text.
const char* mox::ConnectWithin(int fd, const sockaddr_in& addr, u32 timeoutMs, int* sockErr) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return "\nMox: MoxConnectTcpNode() Set Socket NonBlock Failed!\n";
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return "\nMox: MoxConnectTcpNode() Connecting Failed!\n";
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&p, 1, timeoutMs == 0 ? -1 : int(std::min<u32>(timeoutMs, INT32_MAX)));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return "\nMox: MoxConnectTcpNode() Connect TimeOut!\n";
    if (ready < 0) return "\nMox: MoxConnectTcpNode() Connecting Failed!\n";
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      return "\nMox: MoxConnectTcpNode() Get Socket Error !\n";
    }
    if (err != 0) {
      *sockErr = err;
      return "\nMox: MoxConnectTcpNode() Socket Error %d !\n";
    }
  }
  if (fcntl(fd, F_SETFL, flags) != 0) {
    return "\nMox: MoxConnectTcpNode() Set Socket NonBlock Failed!\n";
  }
  return nullptr;
}

MOX_API u32 MoxConnectTcpNode(u32 ip, u16 port, u16 hbTime, u8 hbNum, u32 timeoutMs, u32* localIp,
                              u16 nodeAppId) {
  return Connect(ip, port, hbTime, hbNum, timeoutMs, localIp, false, 0, 0, nodeAppId);
}

MOX_API u32 MoxConnectTcpNodeEx(u32 ip, u16 port, u16 hbTime, u8 hbNum, u32 timeoutMs,
                                u32* localIp, u16 minPort, u16 maxPort, u16 nodeAppId) {
  const bool ranged = minPort != 0 || maxPort != 0;
  return Connect(ip, port, hbTime, hbNum, timeoutMs, localIp, ranged, minPort, maxPort,
                 nodeAppId);
}

MOX_API BOOL MoxSockRecv(SOCKHANDLE sock, void* buffer, u32 size, u32* got) {
  return SockRecv(sock, buffer, size, got);
}

MOX_API BOOL MoxSockSend(SOCKHANDLE sock, const void* data, u32 length, u32 tick, u32 node) {
  if (SockSend(sock, data, length)) return TRUE;
  const int err = errno;
  if (err != ECONNRESET && err != EPIPE) {
    MoxLog(1, "Mox: node(%d) sock send error, currtick:%u errno %d\n", node, tick, err);
  }
  errno = err;
  return FALSE;
}
