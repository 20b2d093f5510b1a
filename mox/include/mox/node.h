// TCP nodes: connections to other Mox processes (or raw peers), the dispatch task that writes
// outgoing messages, the receive task that reads incoming ones, and the node manager
// (application 122) with heartbeat and ping.
#pragma once

#include "mox/os.h"
#include "mox/types.h"

constexpr u16 MOX_NODEMAN_APP = 122;
constexpr u32 MOX_NODE_DISC_MAX = 31;  // disconnect notifications per node

// Deletion reasons.
constexpr u32 MOX_NODE_DEL_HEARTBEAT = 1;
constexpr u32 MOX_NODE_DEL_SEND = 2;
constexpr u32 MOX_NODE_DEL_RECV = 3;
constexpr u32 MOX_NODE_DEL_APP = 4;

// Results of the disconnect-notification calls.
constexpr int MOX_DISC_OK = 0;
constexpr int MOX_DISC_REFUSED = 1;
constexpr int MOX_DISC_NODE_ABSENT = 7;
constexpr int MOX_DISC_BAD_ARG = 8;

// Accept callback: (node id, out: raw application of the node, peer address (network order),
// peer port). FALSE deletes the node at once.
typedef BOOL (*MOXACCEPTCALLBACK)(u32 nodeId, u32* nodeAppIdOut, u32 peerIp, u16 peerPort);

typedef struct {
  u32 localIp;   // network order
  u32 peerIp;    // network order
  u16 localPort; // host order
  u16 peerPort;  // host order
} TMoxNodeAddr;

// Listening. ip in network order, 0 = all local addresses. Returns the listening socket or -1.
MOX_API SOCKHANDLE MoxCreateTcpNode(u32 ip, u16 port, BOOL reuseAddr, MOXACCEPTCALLBACK callback);
MOX_API SOCKHANDLE CreateTcpNodeNoRegist(u32 ip, u16 port, BOOL reuseAddr);
MOX_API BOOL MoxCloseTcpNode(SOCKHANDLE sock);

// Connecting. Returns the node id, 0 on failure. timeoutMs 0 waits without limit.
MOX_API u32 MoxConnectTcpNode(u32 ip, u16 port, u16 hbTime, u8 hbNum, u32 timeoutMs, u32* localIp,
                              u16 nodeAppId);
MOX_API u32 MoxConnectTcpNodeEx(u32 ip, u16 port, u16 hbTime, u8 hbNum, u32 timeoutMs,
                                u32* localIp, u16 minPort, u16 maxPort, u16 nodeAppId);
MOX_API BOOL MoxDisconnectTcpNode(u32 node);
MOX_API BOOL MoxIsValidTcpNode(u32 node);

MOX_API BOOL MoxSetNodeAppId(u32 node, u16 app);
MOX_API u32 MoxNodeIpGet(u32 node);
MOX_API u32 MoxNodeLastIpGet(u32 node);
MOX_API u32 MoxNodeLocalIpGet(u32 node);
MOX_API BOOL MoxGetNodeAddr(u32 node, TMoxNodeAddr* out);

MOX_API BOOL MoxSetHBParam(u32 node, u16 hbTime, u8 hbNum);
MOX_API void MoxEnableNodeCheck(u32 node);
MOX_API void MoxDisableNodeCheck(u32 node);
MOX_API BOOL MoxIsNodeCheckEnable(u32 node);

MOX_API int MoxNodeDiscCBReg(u32 node, u16 app, u16 ins);
MOX_API int MoxNodeDiscCBRegQ(u32 node, u16 app, u16 ins);
MOX_API int MoxNodeDelDiscCB(u32 node, u16 app, u16 ins);
MOX_API void NodeDiscCallBack(u32 node, u16 app, u16 ins);

MOX_API void MoxNodeConnTest(u32 node);

// Raw data: to node >= 1 with the "pomrilk" framing, to node 0 as a type 6 message for the
// default raw application (MoxSetNodeAppId(0, app)).
MOX_API int MoxPostRaw(s32 node, const void* data, u32 length);

// Sends everything (see SockSend); logs errors other than a reset connection.
MOX_API BOOL MoxSockSend(SOCKHANDLE sock, const void* data, u32 length, u32 tick, u32 node);
MOX_API BOOL MoxSockRecv(SOCKHANDLE sock, void* buffer, u32 size, u32* got);

// Wakes the receive task so that it rebuilds its socket set.
MOX_API void SockChangeNotify(void);

MOX_API BOOL DispatchSysInit(void);
MOX_API void DispatchSysExit(void);

// Views.
MOX_API void MoxNodeShow(void);
MOX_API void MoxDispatchShow(void);

// Counters (views and tests).
typedef struct {
  u32 deleted;          // node deletions in total
  u32 deletedBy[5];     // by reason 1..4 (index 0 unused)
  u32 dispatchNoNode;   // dispatches to absent nodes
  u32 postNoNode;       // posts to absent nodes
  u32 rxNoNode;         // receptions on sockets of absent nodes
  u32 maxSendMs;        // longest send to a node
} TMoxNodeStats;
MOX_API void MoxNodeStats(TMoxNodeStats* out);
MOX_API u32 MoxMaxNodeNum(void);
// msgSend / msgRecv of a node (0 for an absent node).
MOX_API u32 MoxNodeMsgSend(u32 node);
MOX_API u32 MoxNodeMsgRecv(u32 node);
