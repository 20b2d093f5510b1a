// The node manager (application 122 "MoxNodeMan"): heartbeat of every node and ping.
#include <algorithm>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "mox/log.h"
#include "mox/telnet.h"
#include "node/node_internal.h"

namespace {

constexpr u32 kHeartbeatTimer = 1;
constexpr s32 kHeartbeatStepMs = 1000;
constexpr u32 kNodeMan = MoxGlobalId(MOX_NODEMAN_APP, 1);

// Stays in state 0 until MOX_POWERON starts the timer, then runs one HeartbeatStep per timeout and
// answers echo and ping messages. Echoes go to the same application on the peer, and each answer
// is addressed to the srcid of its request.
class CNodeManInstance : public CInstance {
 public:
  void InstanceEntry(CMessage* msg) override;

 private:
  void HeartbeatStep();
  u32 m_tick = 0;
};

using NodeManApp = zTemplate<CNodeManInstance, 1, CAppNoData, 0>;

NodeManApp*& TheNodeMan() {
  static NodeManApp* app = nullptr;
  return app;
}

u32 NodeIp(u32 node) { return MoxNodeLastIpGet(node); }

// Each call is one tick for every node that is checked. With hbTime=5, hbNum=3 and a silent peer,
// tick 5 sends an echo and clears acked, ticks 10 and 15 raise hbMissed to 1 and 2 and send again,
// and tick 20 makes it 3, so the node is lost. With hbNum 0 or 1 the first unanswered interval is
// enough.
void CNodeManInstance::HeartbeatStep() {
  mox::NodeTable& t = mox::Nodes();
  std::vector<u32> echo;
  std::vector<std::pair<u32, u32>> lost;  // node, ip
  {
    std::lock_guard lock(t.lock);
    for (u32 id = 1; id <= t.nodes.size(); ++id) {
      mox::NodeRecord& r = t.nodes[id - 1];
      if (!r.inUse || r.disconnecting || !r.checkEnabled || r.hbTime == 0 || r.nodeAppId != 0) {
        continue;
      }
      if (++r.hbCount < r.hbTime) continue;
      r.hbCount = 0;
      if (r.acked) {
        r.acked = 0;
        r.hbMissed = 0;
        echo.push_back(id);
      } else if (++r.hbMissed < r.hbNum) {
        echo.push_back(id);
      } else {
        // Only noted here, since DeleteNode takes the same lock and posts to apps. The address is
        // copied because the record may not be read once the lock is gone.
        lost.emplace_back(id, r.ip);
      }
    }
  }
  // Posted after the lock is released: the dispatch mailbox may make a post wait.
  for (u32 node : echo) post(kNodeMan, MOX_NETBRAECHO, nullptr, 0, node);
  for (auto [node, ip] : lost) {
    const mox::Quad q(ip);
    MoxLog(1, "Mox: connection daemon checked node %d (%u.%u.%u.%u) disconnect, delete it.\n",
           node, q.a, q.b, q.c, q.d);
    mox::DeleteNode(node, MOX_NODE_DEL_HEARTBEAT);
  }
}

void CNodeManInstance::InstanceEntry(CMessage* msg) {
  if (CurState() == 0) {
    if (msg->event == MOX_POWERON) {
      m_tick = 0;
      SetTimer(kHeartbeatTimer, kHeartbeatStepMs);
      NextState(1);
    }
    return;
  }
  // For a message from the network this is the local number of the connection, put there by
  // MsgIdChange on receipt.
  const u32 node = msg->srcnode;
  // Timeouts must be sorted out first, since event then holds a timer number that could equal a
  // message event.
  if (msg->type == MOX_MSG_TIMEOUT) {
    if (msg->event == kHeartbeatTimer) {
      ++m_tick;
      HeartbeatStep();
      SetTimer(kHeartbeatTimer, kHeartbeatStepMs);
    }
    return;
  }
  switch (msg->event) {
    case MOX_NETBRAECHO:
      // With checking disabled here the echo goes unanswered, and the peer, if it still checks,
      // counts a miss. The flag is copied so that the post happens outside the lock.
      if (node != 0 && MoxIsValidTcpNode(node)) {
        bool check;
        {
          mox::NodeTable& t = mox::Nodes();
          std::lock_guard lock(t.lock);
          mox::NodeRecord* r = mox::LiveNode(t, node);
          check = r != nullptr && r->checkEnabled;
        }
        if (check) post(msg->srcid, MOX_NETBRAECHOACK, nullptr, 0, node);
      }
      break;
    case MOX_NETBRAECHOACK: {
      mox::NodeTable& t = mox::Nodes();
      std::lock_guard lock(t.lock);
      // Any ack since the last echo is enough, even a late one; HeartbeatStep looks at the flag
      // when the next interval ends.
      if (mox::NodeRecord* r = mox::LiveNode(t, node)) r->acked = 1;
      break;
    }
    case MOX_NETSTATEST:
      if (node != 0) post(msg->srcid, MOX_NETSTATESTACK, nullptr, 0, node);
      break;
    case MOX_NETSTATESTACK: {
      const mox::Quad q(NodeIp(node));
      MoxPrintf(TRUE, FALSE, "Mox: received ping ack message from node %d (%u.%u.%u.%u)\n", node,
                q.a, q.b, q.c, q.d);
      break;
    }
    default:
      break;
  }
}

}  // namespace

bool mox::NodeManInit(u32 maxNodeNum) {
  NodeManApp*& app = TheNodeMan();
  if (app == nullptr) app = new NodeManApp;  // lives as long as the process
  // The cap comes before the cast: for 40000 nodes 80000 becomes 65535, where a plain cast would
  // wrap to 14464. Below the cap, each node can have an echo and an ack queued at once.
  const u16 depth = u16(std::min<u32>(2 * maxNodeNum, 0xFFFF));
  if (app->CreateApp("MoxNodeMan", MOX_NODEMAN_APP, 50, depth, 204800) != 0) return false;
  // This message takes the instance out of state 0; until it is handled, no heartbeat timer runs.
  return MoxPost(kNodeMan, MOX_POWERON, nullptr, 0, 0, MOX_INS_ALIAS, 0, 2000) == 0;
}

MOX_API void MoxNodeConnTest(u32 node) {
  const u32 max = MoxMaxNodeNum();
  // Sent under the node manager's own id, so the peer's ack returns to InstanceEntry, which prints
  // it; the caller gets no result.
  auto ping = [](u32 n) { MoxPost(kNodeMan, MOX_NETSTATEST, nullptr, 0, n, kNodeMan, 0, 2000); };
  if (node > max) {
    MoxPrintf(TRUE, FALSE, "Mox: this node is not exist, test all!\n");
    for (u32 n = 1; n <= max; ++n) {
      if (!MoxIsValidTcpNode(n)) continue;
      ping(n);
      MoxTaskDelay(50);
    }
    return;
  }
  if (!MoxIsValidTcpNode(node)) {
    MoxPrintf(TRUE, FALSE, "Mox: this node is not an actived node!\n");
    return;
  }
  ping(node);
}

MOX_API void MoxNodeShow(void) {
  mox::NodeTable& t = mox::Nodes();
  TMoxNodeStats stats;
  MoxNodeStats(&stats);
  MoxPrintf(TRUE, FALSE, "current max message waiting %d\n", MoxMaxMsgWaiting());
  MoxPrintf(TRUE, FALSE, "current max send interval %d\n", stats.maxSendMs);
  MoxPrintf(TRUE, FALSE, "current max recv interval %d\n", MoxSockMaxRecvMs());
  MoxPrintf(TRUE, FALSE, "current max instance interval %d\n", MoxMaxHandleMs());
  // Called before the locked block below, because MoxMaxNodeNum takes the table lock itself.
  MoxPrintf(TRUE, FALSE, "current max node num = %d\n", MoxMaxNodeNum());
  MoxPrintf(TRUE, FALSE, "current max fdset size = %d\n", mox::PostDaemonMaxSet());

  // A copy of what is printed for one node. The records are gathered under the lock and printed
  // after it, so that slow output and the pauses don't hold up the node table.
  struct Line {
    u32 id;
    s32 sock;
    u32 msgSend, msgRecv;
    u8 discNum;
    u16 hbTime;
    u8 hbNum;
    std::vector<std::pair<u16, u16>> disc;
  };
  std::vector<Line> nodes;
  std::vector<mox::ListenRecord> listens;
  std::vector<u32> listenIdx;
  int wake[2];
  {
    std::lock_guard lock(t.lock);
    for (u32 i = 1; i < mox::kListenSlots; ++i) {
      if (!t.listens[i].inUse) continue;
      listens.push_back(t.listens[i]);
      listenIdx.push_back(i);
    }
    for (u32 id = 1; id <= t.nodes.size(); ++id) {
      const mox::NodeRecord& r = t.nodes[id - 1];
      if (!r.inUse) continue;
      Line l{id, r.sock, r.msgSend, r.msgRecv, r.discNum, r.hbTime, r.hbNum, {}};
      for (u8 i = 0; i < r.discNum; ++i) l.disc.emplace_back(r.discApp[i], r.discIns[i]);
      nodes.push_back(std::move(l));
    }
    wake[0] = t.wakeFd[0];
    wake[1] = t.wakeFd[1];
  }
  for (size_t i = 0; i < listens.size(); ++i) {
    const mox::Quad q(listens[i].ip);
    MoxPrintf(TRUE, FALSE, "index=%d, sock=%d \n", listenIdx[i], listens[i].sock);
    MoxPrintf(TRUE, FALSE, "\t listen address: %u.%u.%u.%u@%d \n", q.a, q.b, q.c, q.d,
              listens[i].port);
  }
  MoxPrintf(TRUE, FALSE, "Total listen socket count = %d \n", int(listens.size()));
  MoxPrintf(TRUE, FALSE, "internal sockets: recv=%d, send=%d\n", wake[0], wake[1]);
  MoxPrintf(TRUE, FALSE, "telnet server port: %d\n", MoxGetTelServerPort());
  u32 lines = 0;
  auto pace = [&lines] {
    // Pauses after every 20th line, so 45 lines give two pauses.
    if (++lines % 20 == 0) MoxTaskDelay(100);
  };
  for (const Line& l : nodes) {
    TMoxNodeAddr addr{};
    MoxGetNodeAddr(l.id, &addr);
    char local[16], peer[16];
    mox::IpText(addr.localIp, local, sizeof local);
    mox::IpText(addr.peerIp, peer, sizeof peer);
    MoxPrintf(TRUE, FALSE, "node=%d,sock=%d,", l.id, l.sock);
    MoxPrintf(TRUE, FALSE, "localAddr(%s@%d),", local, addr.localPort);
    MoxPrintf(TRUE, FALSE, "peerAddr(%s@%d)\n", peer, addr.peerPort);
    MoxPrintf(TRUE, FALSE, "\tmsgSend=%d,msgRecv=%d,discCBNum=%d,discTime=%d,discHBs=%d\n",
              l.msgSend, l.msgRecv, l.discNum, l.hbTime, l.hbNum);
    pace();
    for (auto [app, ins] : l.disc) {
      MoxPrintf(TRUE, FALSE, "\t\tdisconnect notify app=%d, ins=%d\n", app, ins);
      pace();
    }
  }
  MoxPrintf(TRUE, FALSE,
            "node deleted: total=%u, heartbeat=%u, by app=%u, send fail=%u, recv fail=%u\n",
            stats.deleted, stats.deletedBy[MOX_NODE_DEL_HEARTBEAT],
            stats.deletedBy[MOX_NODE_DEL_APP], stats.deletedBy[MOX_NODE_DEL_SEND],
            stats.deletedBy[MOX_NODE_DEL_RECV]);
  MoxPrintf(TRUE, FALSE, "failed dispatch to absent nodes=%u, failed posts to absent nodes=%u\n",
            stats.dispatchNoNode, stats.postNoNode);
}
