// Node table, listen table and dispatch record shared by the node sources.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "mox/app.h"
#include "mox/node.h"
#include "mox/wire.h"

namespace mox {

// A socket shared by the table and whoever uses it at the moment (receive task, dispatch task).
// Deleting a node shuts the socket down at once, which wakes and fails every user; the
// descriptor is closed when the last holder lets go, so its number is never reused under a
// thread that still works with it.
class SharedSock {
 public:
  explicit SharedSock(int fd) : m_fd(fd) {}
  ~SharedSock();
  SharedSock(const SharedSock&) = delete;
  SharedSock& operator=(const SharedSock&) = delete;
  int fd() const { return m_fd; }
  void Shutdown();

  // Writers of the socket: a poster writes at once under sendLock while nothing of this socket
  // waits in the dispatch queue (queued == 0); otherwise it queues behind, so the bytes of two
  // messages never interleave and their order is kept. The dispatch task writes only what was
  // counted in queued, and counts it off once written or dropped.
  std::mutex sendLock;
  std::atomic<u32> queued{0};

 private:
  int m_fd;
};
using SockRef = std::shared_ptr<SharedSock>;

struct NodeRecord {
  u32 inUse = 0;
  u32 disconnecting = 0;
  u32 valid = 0;
  u32 ip = 0;  // peer, network order; kept after deletion
  s32 sock = -1;
  SockRef ref;
  u16 discApp[MOX_NODE_DISC_MAX + 1] = {};
  u16 discIns[MOX_NODE_DISC_MAX + 1] = {};
  u8 discNum = 0;
  u32 msgRecv = 0;
  u32 msgSend = 0;
  u16 hbTime = 1;
  u16 hbCount = 0;
  u32 checkEnabled = 1;
  u32 acked = 0;
  u8 hbNum = 3;
  u8 hbMissed = 0;
  u32 nodeAppId = 0;
};

struct ListenRecord {
  u32 inUse = 0;
  u32 valid = 0;
  u32 ip = 0;
  u16 port = 0;
  s32 sock = -1;
  SockRef ref;
  MOXACCEPTCALLBACK callback = nullptr;
};

constexpr u32 kListenSlots = 16;  // slot 0 is never used
constexpr u32 kSockBufBytes = 2097152;

struct NodeTable {
  std::mutex lock;  // guards every node and listen record
  std::vector<NodeRecord> nodes;  // node k is nodes[k - 1]; empty while the platform is down
  u32 lastNode = 0;
  ListenRecord listens[kListenSlots];
  u32 lastListen = 0;
  u16 defaultRawApp = 0;

  // Internal wake-up pair: the receive task reads [0], SockChangeNotify writes [1].
  int wakeFd[2] = {-1, -1};

  std::atomic<u32> deleted{0};
  std::atomic<u32> deletedBy[5] = {};
  std::atomic<u32> dispatchNoNode{0};
  std::atomic<u32> postNoNode{0};
  std::atomic<u32> rxNoNode{0};
  std::atomic<u32> maxSendMs{0};
};
NodeTable& Nodes();

// Valid ids are 1..nodes.size(); call with the lock held.
inline NodeRecord* NodeAt(NodeTable& t, u32 node) {
  if (node == 0 || node > t.nodes.size()) return nullptr;
  return &t.nodes[node - 1];
}
inline NodeRecord* LiveNode(NodeTable& t, u32 node) {
  NodeRecord* r = NodeAt(t, node);
  return r != nullptr && r->inUse ? r : nullptr;
}

// Socket options of a node connection (TCP_NODELAY, 2 MB buffers, keep-alive, 5 s send timeout).
// FALSE when one of them was refused.
bool SetNodeSockOptions(int fd);

// Non-blocking connect bounded by timeoutMs (0 = no limit), then back to blocking. Null on
// success, otherwise the log text of the failure (a "%d" in it takes *sockErr).
const char* ConnectWithin(int fd, const sockaddr_in& addr, u32 timeoutMs, int* sockErr);

// Puts the socket into the table. 0 when no record is free.
u32 RegisterNode(SockRef sock, u32 peerIp, u16 hbTime, u8 hbNum, u32 nodeAppId);
// Deletes the node when it still uses `expected` (any socket when null). Posts the disconnect
// notifications, shuts the socket down and wakes the receive task.
void DeleteNode(u32 node, u32 reason, const SharedSock* expected = nullptr);

// Node table, internal pair, dispatch task, receive task and node manager.
bool NodeSysInit(u32 maxNodeNum, u32 maxDispatchMsg);
// The internal wake-up pair of the receive task.
bool InternalPairInit();
// Stops the node manager's peers: the receive and dispatch tasks, closes every socket, frees
// the table. Applications (including the node manager) must have ended before.
void NodeSysExit();
// Creates the node manager application and posts MOX_POWERON to it.
bool NodeManInit(u32 maxNodeNum);
void NodeManRelease();

// Sends a message to node msg->dstnode: from the calling thread when the socket takes all of it
// at once, otherwise through the dispatch task (takes the block in every case).
int NodeMsgPost(CMessage* msg, int timeout, bool raw);

// The wire form of a message (header, content, alias; or the raw header and data) as at most
// three pieces; `head` holds the header. Returns the number of pieces.
struct WirePieces {
  u8 head[kMoxWireHeader];
  const void* base[3];
  size_t len[3];
  int count = 0;
  size_t total = 0;
};
void WireOf(const CMessage* msg, WirePieces* out);

// Receive task.
bool PostDaemonStart();
void PostDaemonStop();
u32 PostDaemonMaxSet();  // largest socket set waited on so far
u32 PostDaemonReads();   // receives from node sockets so far
// Messages handed to the dispatch task so far (the others went out from the posting thread).
u32 DispatchMsgIncome();

// Formats an IPv4 address (network order) as four numbers for the log texts.
struct Quad {
  explicit Quad(u32 ip);
  unsigned a, b, c, d;
};
// Dotted text of an address in network order.
const char* IpText(u32 ip, char* buf, size_t size);

}  // namespace mox
