// The node table: registration, deletion, disconnect notifications and the per-node settings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "app/app_state.h"
#include "mox/log.h"
#include "node/node_internal.h"

namespace mox {

NodeTable& Nodes() {
  static NodeTable* table = new NodeTable;  // never destroyed: tasks may outlive static teardown
  return *table;
}

SharedSock::~SharedSock() {
  if (m_fd >= 0) close(m_fd);
}

void SharedSock::Shutdown() {
  if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
}

Quad::Quad(u32 ip) {
  const u8* b = reinterpret_cast<const u8*>(&ip);
  a = b[0];
  this->b = b[1];
  c = b[2];
  d = b[3];
}

const char* IpText(u32 ip, char* buf, size_t size) {
  const Quad q(ip);
  std::snprintf(buf, size, "%u.%u.%u.%u", q.a, q.b, q.c, q.d);
  return buf;
}

// Searches from the slot after the last one given out, so a freed id is not reused until the
// search comes round to it. With n=4 and lastNode=3, step 1 tries (3+1-1)%4+1 = 4 and step 2 tries
// 1. Returns 0, which is no valid id, when every slot is taken or the table is empty.
u32 RegisterNode(SockRef sock, u32 peerIp, u16 hbTime, u8 hbNum, u32 nodeAppId) {
  NodeTable& t = Nodes();
  std::lock_guard lock(t.lock);
  const u32 n = u32(t.nodes.size());
  for (u32 step = 1; step <= n; ++step) {
    const u32 id = (t.lastNode + step - 1) % n + 1;
    NodeRecord& r = t.nodes[id - 1];
    if (r.inUse) continue;
    r = NodeRecord{};
    r.inUse = 1;
    r.valid = 1;
    r.ip = peerIp;
    r.sock = sock->fd();
    r.ref = std::move(sock);
    // A node tied to an app from the start gets no heartbeat: HeartbeatStep skips a zero hbTime.
    r.hbTime = nodeAppId != 0 ? 0 : hbTime;
    r.hbNum = hbNum;
    r.checkEnabled = 1;
    // Starting as acknowledged makes the first heartbeat interval send an echo instead of counting
    // a miss.
    r.acked = 1;
    r.nodeAppId = nodeAppId;
    t.lastNode = id;
    return id;
  }
  return 0;
}

// Notifies the registered apps, frees the slot, then shuts the socket down. A caller that worked
// with a particular socket passes it as expected, so that a late failure can't delete a new
// connection which has since taken the same id.
void DeleteNode(u32 node, u32 reason, const SharedSock* expected) {
  NodeTable& t = Nodes();
  SockRef sock;
  {
    std::unique_lock lock(t.lock);
    NodeRecord* r = LiveNode(t, node);
    if (r == nullptr || r->disconnecting) return;
    if (expected != nullptr && r->ref.get() != expected) return;
    if (r->discNum != 0) {
      // While the lock is released below, this flag turns a second DeleteNode away, and inUse
      // stays set so RegisterNode can't give out the slot. The targets are copied because the list
      // may change in that time.
      r->disconnecting = 1;
      std::vector<std::pair<u16, u16>> targets;
      for (u8 i = 0; i < r->discNum; ++i) targets.emplace_back(r->discApp[i], r->discIns[i]);
      lock.unlock();
      for (auto [app, ins] : targets) NodeDiscCallBack(node, app, ins);
      lock.lock();
      r = NodeAt(t, node);
      if (r == nullptr) return;  // the table went away meanwhile (platform stopped)
      r->disconnecting = 0;
    }
    // Moved out so that dropping the last reference, and with it close(), happens after the lock
    // is released.
    sock = std::move(r->ref);
    const u32 keepIp = r->ip;
    *r = NodeRecord{};
    // Kept for MoxNodeLastIpGet, until RegisterNode fills the slot again.
    r->ip = keepIp;
  }
  // Other holders of the reference may still be using the descriptor. Shutdown ends their traffic
  // at once, while the number stays open until the last reference goes, so the system can't reuse
  // it under them.
  if (sock) sock->Shutdown();
  t.deleted.fetch_add(1, std::memory_order_relaxed);
  if (reason >= 1 && reason <= 4) t.deletedBy[reason].fetch_add(1, std::memory_order_relaxed);
  MoxPrintf(TRUE, FALSE, "[mox]: node(%u) discon.reason is %u.\n", node, reason);
  sock.reset();
  SockChangeNotify();
}

}  // namespace mox

using mox::LiveNode;
using mox::NodeAt;
using mox::Nodes;

namespace {

// Ids outside 1..maxNodeNum are reported; the record is returned locked-in by the caller.
bool NodeIdOk(u32 node) {
  mox::NodeTable& t = Nodes();
  if (node == 0 || node > t.nodes.size()) {
    MoxPrintf(TRUE, FALSE, "Mox: Node ID %d invalid.\n", node);
    return false;
  }
  return true;
}

}  // namespace

MOX_API void NodeDiscCallBack(u32 node, u16 app, u16 ins) {
  MoxPrintf(TRUE, FALSE, "Mox: post MOX_DISCONNECT message to apps: %d,%d for node: %d\n", app, ins,
            node);
  MoxPost(MoxGlobalId(app, ins), MOX_DISCONNECT, &node, u16(sizeof node), 0, 0, 0, 2000);
}

namespace {

// Common part of the two registrations; `replace` empties the list first.
int DiscRegister(u32 node, u16 app, u16 ins, bool replace) {
  mox::NodeTable& t = Nodes();
  bool absent = false;
  {
    std::lock_guard lock(t.lock);
    if (node == 0 || node > t.nodes.size() || app == 0 || app > MOX_MAX_APP_ID) {
      return MOX_DISC_BAD_ARG;
    }
    mox::NodeRecord& r = t.nodes[node - 1];
    if (!r.inUse || r.disconnecting) {
      absent = true;
    } else if (replace) {
      r.discNum = 1;
      r.discApp[0] = app;
      r.discIns[0] = ins;
      for (u32 i = 1; i <= MOX_NODE_DISC_MAX; ++i) r.discIns[i] = MOX_INS_ALIAS;
      return MOX_DISC_OK;
    } else {
      for (u8 i = 0; i < r.discNum; ++i) {
        if (r.discApp[i] == app && r.discIns[i] == ins) {
          MoxPrintf(TRUE, FALSE, "Mox: curr inst(%d:%d) has already been registered.\n", app, ins);
          return MOX_DISC_REFUSED;
        }
      }
      if (r.discNum >= MOX_NODE_DISC_MAX) {
        MoxPrintf(TRUE, FALSE, "Mox: Callback instance number has reached maximum.\n");
        return MOX_DISC_REFUSED;
      }
      r.discApp[r.discNum] = app;
      r.discIns[r.discNum] = ins;
      ++r.discNum;
      return MOX_DISC_OK;
    }
  }
  // A node that is gone or going no longer has its list read, so the caller is sent the disconnect
  // message here, once the lock is released. An app that registers just too late is thus still
  // told.
  if (absent) {
    MoxPost(MoxGlobalId(app, ins), MOX_DISCONNECT, &node, u16(sizeof node), 0, MOX_INS_ALIAS, 0,
            2000);
  }
  return MOX_DISC_NODE_ABSENT;
}

}  // namespace

// Makes this instance the sole one notified, dropping earlier registrations; MoxNodeDiscCBRegQ
// adds to them instead.
MOX_API int MoxNodeDiscCBReg(u32 node, u16 app, u16 ins) {
  return DiscRegister(node, app, ins, true);
}

MOX_API int MoxNodeDiscCBRegQ(u32 node, u16 app, u16 ins) {
  return DiscRegister(node, app, ins, false);
}

MOX_API int MoxNodeDelDiscCB(u32 node, u16 app, u16 ins) {
  mox::NodeTable& t = Nodes();
  std::lock_guard lock(t.lock);
  if (node == 0 || node > t.nodes.size() || app == 0 || app > MOX_MAX_APP_ID) {
    return MOX_DISC_BAD_ARG;
  }
  mox::NodeRecord& r = t.nodes[node - 1];
  for (u8 i = 0; i < r.discNum; ++i) {
    if (r.discApp[i] != app || r.discIns[i] != ins) continue;
    // Closes the gap so entries 0..discNum-1 stay contiguous and in order: removing B from A, B, C
    // moves C to index 1, and index 2 is then cleared.
    for (u8 j = i; j + 1 < r.discNum; ++j) {
      r.discApp[j] = r.discApp[j + 1];
      r.discIns[j] = r.discIns[j + 1];
    }
    --r.discNum;
    r.discApp[r.discNum] = 0;
    r.discIns[r.discNum] = MOX_INS_ALIAS;
    return MOX_DISC_OK;
  }
  return MOX_DISC_REFUSED;
}

MOX_API BOOL MoxDisconnectTcpNode(u32 node) {
  u32 ip = 0;
  {
    mox::NodeTable& t = Nodes();
    std::lock_guard lock(t.lock);
    mox::NodeRecord* r = LiveNode(t, node);
    if (r == nullptr) return FALSE;
    // Copied for the log line, because the lock must be left before DeleteNode, which takes it
    // itself.
    ip = r->ip;
  }
  const mox::Quad q(ip);
  MoxLog(1, "Mox: node%d (%u.%u.%u.%u) disconnected by app.\n", node, q.a, q.b, q.c, q.d);
  mox::DeleteNode(node, MOX_NODE_DEL_APP);
  return TRUE;
}

MOX_API BOOL MoxIsValidTcpNode(u32 node) {
  mox::NodeTable& t = Nodes();
  std::lock_guard lock(t.lock);
  return LiveNode(t, node) != nullptr ? TRUE : FALSE;
}

MOX_API BOOL MoxSetNodeAppId(u32 node, u16 app) {
  if (app == 0 || app > MOX_MAX_APP_ID) return FALSE;
  mox::NodeTable& t = Nodes();
  std::lock_guard lock(t.lock);
  if (node == 0) {
    t.defaultRawApp = app;
    return TRUE;
  }
  mox::NodeRecord* r = LiveNode(t, node);
  if (r == nullptr) return FALSE;
  // A nonzero app id also takes the node out of the heartbeat, since HeartbeatStep skips it.
  r->nodeAppId = app;
  return TRUE;
}

MOX_API u32 MoxNodeIpGet(u32 node) {
  mox::NodeTable& t = Nodes();
  std::lock_guard lock(t.lock);
  mox::NodeRecord* r = LiveNode(t, node);
  return r != nullptr ? r->ip : 0;
}

// Uses NodeAt where MoxNodeIpGet uses LiveNode, so the address can still be read after DeleteNode
// has freed the slot.
MOX_API u32 MoxNodeLastIpGet(u32 node) {
  mox::NodeTable& t = Nodes();
  std::lock_guard lock(t.lock);
  mox::NodeRecord* r = NodeAt(t, node);
  return r != nullptr ? r->ip : 0;
}

MOX_API BOOL MoxGetNodeAddr(u32 node, TMoxNodeAddr* out) {
  if (out == nullptr) return FALSE;
  mox::SockRef sock;
  {
    mox::NodeTable& t = Nodes();
    std::lock_guard lock(t.lock);
    mox::NodeRecord* r = LiveNode(t, node);
    if (r == nullptr) return FALSE;
    // The copied reference keeps the descriptor open during the two system calls, which then need
    // no lock.
    sock = r->ref;
  }
  sockaddr_in local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (getsockname(sock->fd(), reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      getpeername(sock->fd(), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
    return FALSE;
  }
  // Addresses stay in network byte order, as Quad expects, while ports are turned to host order.
  out->localIp = local.sin_addr.s_addr;
  out->peerIp = peer.sin_addr.s_addr;
  out->localPort = ntohs(local.sin_port);
  out->peerPort = ntohs(peer.sin_port);
  return TRUE;
}

// Tells two failures apart: 0 means no live node, 0xFFFFFFFF means the socket could not be queried
// or the node went away between the two lookups.
MOX_API u32 MoxNodeLocalIpGet(u32 node) {
  {
    mox::NodeTable& t = Nodes();
    std::lock_guard lock(t.lock);
    if (LiveNode(t, node) == nullptr) return 0;
  }
  TMoxNodeAddr addr;
  return MoxGetNodeAddr(node, &addr) ? addr.localIp : u32(-1);
}

MOX_API BOOL MoxSetHBParam(u32 node, u16 hbTime, u8 hbNum) {
  if (!NodeIdOk(node)) return FALSE;
  mox::NodeTable& t = Nodes();
  std::lock_guard lock(t.lock);
  mox::NodeRecord* r = LiveNode(t, node);
  if (r == nullptr) return FALSE;
  r->hbTime = hbTime;
  r->hbNum = hbNum;
  // Counts made under the old settings don't carry over, but acked is left alone, so an echo still
  // open stays unanswered.
  r->hbCount = 0;
  r->hbMissed = 0;
  return TRUE;
}

namespace {

void SetCheck(u32 node, u32 on) {
  if (!NodeIdOk(node)) return;
  mox::NodeTable& t = Nodes();
  std::lock_guard lock(t.lock);
  if (mox::NodeRecord* r = LiveNode(t, node)) r->checkEnabled = on;
}

}  // namespace

MOX_API void MoxEnableNodeCheck(u32 node) { SetCheck(node, 1); }
MOX_API void MoxDisableNodeCheck(u32 node) { SetCheck(node, 0); }

MOX_API BOOL MoxIsNodeCheckEnable(u32 node) {
  if (!NodeIdOk(node)) return FALSE;
  mox::NodeTable& t = Nodes();
  std::lock_guard lock(t.lock);
  mox::NodeRecord* r = LiveNode(t, node);
  return r != nullptr && r->checkEnabled ? TRUE : FALSE;
}

MOX_API void MoxNodeStats(TMoxNodeStats* out) {
  if (out == nullptr) return;
  mox::NodeTable& t = Nodes();
  out->deleted = t.deleted.load();
  for (int i = 0; i < 5; ++i) out->deletedBy[i] = t.deletedBy[i].load();
  out->dispatchNoNode = t.dispatchNoNode.load();
  out->postNoNode = t.postNoNode.load();
  out->rxNoNode = t.rxNoNode.load();
  out->maxSendMs = t.maxSendMs.load();
}

MOX_API u32 MoxMaxNodeNum(void) {
  mox::NodeTable& t = Nodes();
  std::lock_guard lock(t.lock);
  return u32(t.nodes.size());
}

MOX_API u32 MoxNodeMsgSend(u32 node) {
  mox::NodeTable& t = Nodes();
  std::lock_guard lock(t.lock);
  mox::NodeRecord* r = LiveNode(t, node);
  return r != nullptr ? r->msgSend : 0;
}

MOX_API u32 MoxNodeMsgRecv(u32 node) {
  mox::NodeTable& t = Nodes();
  std::lock_guard lock(t.lock);
  mox::NodeRecord* r = LiveNode(t, node);
  return r != nullptr ? r->msgRecv : 0;
}
