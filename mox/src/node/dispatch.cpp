// The dispatch task "MoxDispatchTask" writes outgoing messages to node sockets; node table set-up
// and tear-down.
#include <sys/socket.h>
#include <sys/uio.h>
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

// A record of the dispatch mailbox: the message and the socket it was counted on (null only for
// the stop request).
struct Queued {
  CMessage* msg;
  SockRef* sock;
};

// The rest of a message that the socket took only in part from the posting thread: its bytes as
// they go on the wire, kept in the block behind the record, srcnode = count.
constexpr u16 kWireRest = 0xFFFE;

struct Dispatch {
  std::unique_ptr<MoxMailbox> box;  // kept for the process, so late posts find a shut mailbox
  TASKHANDLE task = nullptr;
  u32 taskId = 0;
  u32 maxMsgWaiting = 0;
  std::atomic<u32> msgIncome{0};
  std::atomic<u32> msgProcessed{0};
  std::atomic<u32> msgWaitingTop{0};
  std::atomic<u32> curNode{0};
};

Dispatch& TheDispatch() {
  static Dispatch* d = new Dispatch;
  return *d;
}

void Release(const Queued& q) {
  MoxFreeMem(q.msg);
  if (q.sock != nullptr) {
    (*q.sock)->queued.fetch_sub(1, std::memory_order_release);
    delete q.sock;
  }
}

void SendToNode(CMessage* msg, const SharedSock* counted, std::vector<u8>& wire) {
  NodeTable& t = Nodes();
  const u32 node = msg->dstnode;
  SockRef sock;
  u32 ip = 0;
  bool inRange = false;
  {
    std::lock_guard lock(t.lock);
    if (NodeRecord* r = NodeAt(t, node)) {
      inRange = true;
      ip = r->ip;
      // A node id taken over by a new connection meanwhile is another node.
      if (r->inUse && (counted == nullptr || r->ref.get() == counted)) sock = r->ref;
    }
  }
  if (!inRange) {
    MoxLog(1, "Mox: system error: internal message to out dispatch queue\n");
    MoxLog(1, "pMsg srcnode(%d) dstnode(%d) dstid(%d) srcid(%d) type(%d) event(%d) length(%d)\n",
           msg->srcnode, msg->dstnode, msg->dstid, msg->srcid, msg->type, msg->event, msg->length);
    return;
  }
  const Quad q(ip);
  if (!sock) {
    t.dispatchNoNode.fetch_add(1, std::memory_order_relaxed);
    MoxLog(255, "Mox: dispatch task to node %d (%u.%u.%u.%u) not exists.\n", node, q.a, q.b, q.c,
           q.d);
    return;
  }
  const bool rest = msg->type == kWireRest;
  if (MoxSendTrcIsOn() && !rest) {
    MoxPrintf(TRUE, FALSE, "Mox : Start Send a massage to node %d\r\n", node);
    char head[64];
    std::snprintf(head, sizeof head, "\nMox: message send to node %d\n", node);
    TraceMessage(TRUE, FALSE, head, msg);
  }
  if (rest) {
    wire.assign(msg->content, msg->content + msg->srcnode);
  } else {
    WirePieces w;
    WireOf(msg, &w);
    wire.resize(w.total);
    size_t at = 0;
    for (int i = 0; i < w.count; ++i) {
      std::memcpy(wire.data() + at, w.base[i], w.len[i]);
      at += w.len[i];
    }
  }
  const u64 start = MoxTickGet64();
  const bool ok = MoxSockSend(sock->fd(), wire.data(), u32(wire.size()), u32(start), node);
  const int err = errno;
  RaiseMax(t.maxSendMs, u32(MoxTickGet64() - start));
  if (ok) {
    if (MoxSendTrcIsOn() && !rest) {
      MoxPrintf(TRUE, FALSE, "Mox : End Send a massage to node %d\r\n", node);
    }
    return;
  }
  MoxLog(1, "Mox:  Dispatchtask send message to node %d (%u.%u.%u.%u) fail:%d.\n", node, q.a, q.b,
         q.c, q.d, err);
  DeleteNode(node, MOX_NODE_DEL_SEND, sock.get());
}

void DispatchTaskEntry(uintptr_t) {
  Dispatch& d = TheDispatch();
  std::vector<u8> wire;
  for (;;) {
    Queued rec{nullptr, nullptr};
    u32 got = 0;
    if (!d.box->Receive(&rec, sizeof rec, &got, -1)) {
      if (d.box->IsShut()) break;
      continue;
    }
    d.msgProcessed.fetch_add(1, std::memory_order_relaxed);
    CMessage* msg = rec.msg;
    if (msg == nullptr) {
      Release(rec);
      continue;
    }
    // Only the platform puts a message without destination node here: the stop request. A
    // MOX_QUIT for an application on another node is an ordinary message.
    if (msg->event == MOX_QUIT && msg->dstnode == 0 && rec.sock == nullptr) {
      Release(rec);
      break;
    }
    d.curNode = msg->dstnode;
    SendToNode(msg, rec.sock != nullptr ? rec.sock->get() : nullptr, wire);
    d.curNode = 0;
    Release(rec);
  }
  MoxTaskRegDel(d.taskId);
}

// Hands msg to the dispatch task behind what is queued for sock already. Called under
// sock->sendLock, so nothing of another poster gets between (and no rest of a message that went
// out in part). Takes the block in every case.
int QueueBehind(CMessage* msg, const SockRef& sock, int timeout) {
  Dispatch& d = TheDispatch();
  const u32 income = d.msgIncome.fetch_add(1, std::memory_order_relaxed) + 1;
  const u32 processed = d.msgProcessed.load(std::memory_order_relaxed);
  if (income > processed) RaiseMax(d.msgWaitingTop, income - processed);
  sock->queued.fetch_add(1, std::memory_order_relaxed);
  Queued rec{msg, new SockRef(sock)};
  if (!d.box->Send(&rec, sizeof rec, timeout)) {
    Release(rec);
    d.msgIncome.fetch_sub(1, std::memory_order_relaxed);
    MoxLog(1, "Mox: send message failed in CDispatchPool::NodeMsgPost().\n");
    return 1;
  }
  return 0;
}

// Writes what the socket takes at once without waiting. The number of bytes written, or -1 when
// it took none (full, or an error that the dispatch task will meet and handle).
ssize_t SendNow(int fd, const WirePieces& w) {
  iovec iov[3];
  for (int i = 0; i < w.count; ++i) iov[i] = {const_cast<void*>(w.base[i]), w.len[i]};
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = size_t(w.count);
  ssize_t n;
  do {
    n = sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? n : -1;
}

// The bytes of w after the first `sent`, as a block for the dispatch task; null without memory.
CMessage* RestOf(const CMessage* msg, const WirePieces& w, size_t sent) {
  const size_t count = w.total - sent;
  auto* rest = static_cast<CMessage*>(MoxAllocMem(u32(sizeof(CMessage) + count)));
  if (rest == nullptr) return nullptr;
  *rest = CMessage{};
  rest->type = kWireRest;
  rest->dstnode = msg->dstnode;
  rest->srcnode = u32(count);
  rest->content = reinterpret_cast<u8*>(rest + 1);
  size_t skip = sent, at = 0;
  for (int i = 0; i < w.count; ++i) {
    const size_t len = w.len[i];
    if (skip >= len) {
      skip -= len;
      continue;
    }
    std::memcpy(rest->content + at, static_cast<const u8*>(w.base[i]) + skip, len - skip);
    at += len - skip;
    skip = 0;
  }
  return rest;
}

}  // namespace

void WireOf(const CMessage* msg, WirePieces* out) {
  WirePieces& w = *out;
  w.count = 0;
  w.total = 0;
  auto add = [&](const void* base, size_t len) {
    if (len == 0) return;
    w.base[w.count] = base;
    w.len[w.count] = len;
    ++w.count;
    w.total += len;
  };
  if (msg->type == MOX_MSG_RAW) {
    MoxWireEncodeRawHeader(msg->srcnode, w.head);
    add(w.head, kMoxRawHeader);
    add(msg->content, msg->srcnode);
  } else {
    MoxWireEncodeHeader(msg, w.head);
    add(w.head, kMoxWireHeader);
    add(msg->content, msg->length);
    add(msg->dstAlias, msg->dstAliasLen);
  }
}

int NodeMsgPost(CMessage* msg, int timeout, bool raw) {
  NodeTable& t = Nodes();
  const u32 node = msg->dstnode;
  SockRef sock;
  u32 ip = 0;
  {
    std::lock_guard lock(t.lock);
    if (NodeRecord* r = NodeAt(t, node)) {
      ip = r->ip;
      if (r->inUse) {
        sock = r->ref;
        ++r->msgSend;
      }
    }
  }
  Dispatch& d = TheDispatch();
  if (!sock || !d.box) {
    MoxFreeMem(msg);
    const Quad q(ip);
    MoxLog(255,
           raw ? "Mox: MoxPostRaw failed due to dstNode %d (%u.%u.%u.%u) not exist.\n"
               : "Mox: postmsg failed due to dstNode %d (%u.%u.%u.%u) not exist.\n",
           node, q.a, q.b, q.c, q.d);
    t.postNoNode.fetch_add(1, std::memory_order_relaxed);
    return 1;
  }
  std::unique_lock send(sock->sendLock);
  // The send trace is written by the dispatch task, as the message is sent.
  if (sock->queued.load(std::memory_order_acquire) != 0 || MoxSendTrcIsOn()) {
    return QueueBehind(msg, sock, timeout);
  }
  // Nothing waits for this socket: the posting thread writes, and the round trip saves the
  // dispatch task's wake-up.
  WirePieces w;
  WireOf(msg, &w);
  const ssize_t sent = SendNow(sock->fd(), w);
  if (sent < 0) return QueueBehind(msg, sock, timeout);
  if (size_t(sent) == w.total) {
    MoxFreeMem(msg);
    return 0;
  }
  // Part of it is on the wire: the rest must follow before anything else.
  CMessage* rest = RestOf(msg, w, size_t(sent));
  if (rest == nullptr) {
    // Without a block for the rest, finish here rather than break the stream.
    const u8* tail = nullptr;
    size_t skip = size_t(sent);
    bool ok = true;
    for (int i = 0; i < w.count && ok; ++i) {
      if (skip >= w.len[i]) {
        skip -= w.len[i];
        continue;
      }
      tail = static_cast<const u8*>(w.base[i]) + skip;
      ok = SockSend(sock->fd(), tail, u32(w.len[i] - skip)) != FALSE;
      skip = 0;
    }
    MoxFreeMem(msg);
    return ok ? 0 : 1;
  }
  MoxFreeMem(msg);
  if (QueueBehind(rest, sock, timeout) == 0) return 0;
  send.unlock();
  DeleteNode(node, MOX_NODE_DEL_SEND, sock.get());  // half a message went out
  return 1;
}

u32 DispatchMsgIncome() { return TheDispatch().msgIncome.load(std::memory_order_relaxed); }

bool NodeSysInit(u32 maxNodeNum, u32 maxDispatchMsg) {
  NodeTable& t = Nodes();
  std::lock_guard lock(t.lock);
  t.nodes.assign(maxNodeNum, NodeRecord{});
  t.lastNode = 0;
  for (auto& l : t.listens) l = ListenRecord{};
  t.lastListen = 0;
  t.defaultRawApp = 0;
  TheDispatch().maxMsgWaiting = maxDispatchMsg;
  return true;
}

// The internal pair: a local datagram-preserving socket pair instead of a TCP connection over a
// fixed port range, so nothing listens for it and parallel processes cannot collide.
bool InternalPairInit() {
  NodeTable& t = Nodes();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    return false;
  }
  std::lock_guard lock(t.lock);
  t.wakeFd[0] = pair[0];
  t.wakeFd[1] = pair[1];
  return true;
}

void NodeSysExit() {
  PostDaemonStop();
  DispatchSysExit();
  NodeTable& t = Nodes();
  std::vector<SockRef> socks;
  {
    std::lock_guard lock(t.lock);
    for (auto& r : t.nodes) {
      if (r.ref) socks.push_back(std::move(r.ref));
    }
    t.nodes.clear();
    t.nodes.shrink_to_fit();
    for (auto& l : t.listens) {
      if (l.ref) socks.push_back(std::move(l.ref));
      l = ListenRecord{};
    }
    for (int& fd : t.wakeFd) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
  for (auto& s : socks) s->Shutdown();
}

}  // namespace mox

MOX_API BOOL DispatchSysInit(void) {
  mox::Dispatch& d = mox::TheDispatch();
  if (d.task != nullptr) return FALSE;
  const u32 depth = std::max<u32>(d.maxMsgWaiting, 1);
  if (!d.box) {
    d.box = std::make_unique<MoxMailbox>(depth, u32(sizeof(mox::Queued)));
  } else {
    d.box->Reopen(depth);
  }
  d.msgIncome = 0;
  d.msgProcessed = 0;
  d.msgWaitingTop = 0;
  d.curNode = 0;
  d.task = MoxTaskCreate(mox::DispatchTaskEntry, "MoxDispatchTask", 50, 409600, 0, 0, &d.taskId);
  if (d.task == nullptr) {
    d.box->Shut();
    return FALSE;
  }
  MoxTaskRegAdd(d.task, d.taskId, "MoxDispatchTask");
  return TRUE;
}

MOX_API void DispatchSysExit(void) {
  mox::Dispatch& d = mox::TheDispatch();
  if (d.task == nullptr) return;
  CMessage* quit =
      mox::NewMessage(0, MOX_QUIT, nullptr, 0, 0, MOX_INS_ALIAS, 0, MOX_MSG_ASYNC, nullptr, 0);
  const mox::Queued stop{quit, nullptr};
  if (quit == nullptr || !d.box->Send(&stop, sizeof stop, 2000)) MoxFreeMem(quit);
  if (!MoxTaskWait(d.task, 5000)) {
    MoxLog(1, "Mox: Wait task %s exit failed, terminate it.\n", "MoxDispatchTask");
    MoxTaskTerminate(d.task);
    MoxTaskRegDel(d.taskId);
  }
  d.box->Shut();
  d.box->WaitIdle();
  d.box->Drain([](const void* record) {
    mox::Queued rec;
    std::memcpy(&rec, record, sizeof rec);
    mox::Release(rec);
  });
  MoxTaskHandleClose(d.task);
  d.task = nullptr;
  d.taskId = 0;
}

MOX_API int MoxPostRaw(s32 node, const void* data, u32 length) {
  if (node < 0 || (data == nullptr && length != 0) || length > kMoxRawMax) {
    MoxLog(255, "Mox: MoxPostRaw error param:%d %x %u", node, unsigned(uintptr_t(data)), length);
    return 1;
  }
  auto* msg = static_cast<CMessage*>(MoxAllocMem(u32(sizeof(CMessage)) + length));
  if (msg == nullptr) {
    MoxPrintf(TRUE, FALSE, "malloc %ubytes memory for MoxPostMsg failed\n", length);
    return 1;
  }
  *msg = CMessage{};
  msg->type = MOX_MSG_RAW;
  msg->srcnode = length;
  msg->dstnode = u32(node);
  if (length != 0) {
    msg->content = reinterpret_cast<u8*>(msg + 1);
    std::memcpy(msg->content, data, length);
  }
  if (node != 0) return mox::NodeMsgPost(msg, 2000, true);
  u16 app;
  {
    mox::NodeTable& t = mox::Nodes();
    std::lock_guard lock(t.lock);
    app = t.defaultRawApp;
  }
  switch (mox::EnqueueToApp(app, msg, true, 2000)) {
    case mox::Enqueue::kOk:
      return 0;
    case mox::Enqueue::kNoApp:
      MoxLog(255, "Mox: postmsg, app%d not exists\n", app);
      break;
    default:
      MoxPrintf(TRUE, FALSE, "Mox: MoxPostRaw, app %d's message  dropped\n", app);
      break;
  }
  MoxFreeMem(msg);
  return 1;
}

MOX_API void MoxDispatchShow(void) {
  mox::Dispatch& d = mox::TheDispatch();
  const u32 income = d.msgIncome.load(), processed = d.msgProcessed.load();
  MoxPrintf(TRUE, FALSE,
            "dispatch: maxMsgWaiting=%u, msgIncome=%u, msgProcessed=%u, waiting=%u, "
            "msgWaitingTop=%u, curNode=%u\n",
            d.maxMsgWaiting, income, processed, income > processed ? income - processed : 0,
            d.msgWaitingTop.load(), d.curNode.load());
}
