// TCP nodes: a second process, byte streams from a plain socket, heartbeat and notifications.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mox_env.h"
#include "node/node_internal.h"
#include "support/net_support.h"
#include "node_peer.h"
#include "support/screen_capture.h"

namespace {

using moxtest::Loopback;
using moxtest::Received;
using moxtest::RecorderApp;
using moxtest::Socket;
using moxtest::WaitUntil;

constexpr u16 kPeerApp = 200;

std::vector<Received> For(u16 app, const std::vector<Received>& all) {
  std::vector<Received> out;
  for (const auto& r : all) {
    if (r.appId == app) out.push_back(r);
  }
  return out;
}

// Waits until app has n journal entries and returns them.
std::vector<Received> WaitApp(u16 app, size_t n, int ms = 5000) {
  std::vector<Received> got;
  WaitUntil([&] { return (got = For(app, moxtest::Recorder::Journal().Items())).size() >= n; }, ms);
  return got;
}

std::string Text(const Received& r) { return std::string(r.content.begin(), r.content.end()); }

std::vector<u8> WireMessage(u32 dstid, u16 event, const std::string& content, u32 srcid = 0,
                            u16 type = MOX_MSG_ASYNC) {
  CMessage m{};
  m.dstid = dstid;
  m.srcid = srcid;
  m.event = event;
  m.type = type;
  m.length = u16(content.size());
  std::vector<u8> wire(kMoxWireHeader);
  MoxWireEncodeHeader(&m, wire.data());
  wire.insert(wire.end(), content.begin(), content.end());
  return wire;
}

std::vector<u8> RawMessage(const std::string& data) {
  std::vector<u8> wire(kMoxRawHeader);
  MoxWireEncodeRawHeader(u32(data.size()), wire.data());
  wire.insert(wire.end(), data.begin(), data.end());
  return wire;
}

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override { moxtest::Recorder::Journal().Clear(); }
};

// ---- two processes ----------------------------------------------------------------------------

TEST_F(NodeTest, TwoProcessesExchangeAsyncSyncAndAliasMessages) {
  moxtest::Peer peer;
  ASSERT_NE(0, peer.nodePort) << "mox_node_peer did not start";
  RecorderApp<2> app;
  constexpr u16 kApp = 230;
  ASSERT_EQ(0, app.CreateApp("NodePair", kApp, 100, 100, 0));

  u32 localIp = 0;
  const u32 node = MoxConnectTcpNode(Loopback(), peer.nodePort, 10, 3, 3000, &localIp, 0);
  ASSERT_NE(0u, node);
  EXPECT_EQ(Loopback(), localIp);
  EXPECT_EQ(Loopback(), MoxNodeIpGet(node));
  TMoxNodeAddr addr{};
  ASSERT_TRUE(MoxGetNodeAddr(node, &addr));
  EXPECT_EQ(peer.nodePort, addr.peerPort);

  // Asynchronous: by id and by alias; the peer echoes event + 1 to the sender.
  const std::string big(60000, 'b');
  ASSERT_EQ(0, MoxPost(MoxGlobalId(kPeerApp, 1), 100, "hello", 5, node, MoxGlobalId(kApp, 1), 0,
                       2000));
  ASSERT_EQ(0, MoxPostAlias("echo3", 5, kPeerApp, node, 110, "alias", 5, MoxGlobalId(kApp, 2), 0,
                            2000));
  ASSERT_EQ(0, MoxPost(MoxGlobalId(kPeerApp, 2), 120, big.data(), u16(big.size()), node,
                       MoxGlobalId(kApp, 1), 0, 2000));
  auto got = WaitApp(kApp, 3);
  ASSERT_EQ(3u, got.size());
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.event < b.event; });
  EXPECT_EQ(101, got[0].event);
  EXPECT_EQ("hello", Text(got[0]));
  EXPECT_EQ(MoxGlobalId(kPeerApp, 1), got[0].srcid);
  EXPECT_EQ(111, got[1].event);
  EXPECT_EQ(2, got[1].insId);
  EXPECT_EQ(MoxGlobalId(kPeerApp, 3), got[1].srcid);  // the alias found instance 3 over there
  EXPECT_EQ(121, got[2].event);
  EXPECT_EQ(big, Text(got[2]));

  // Synchronous from an instance (types 1/2) and from plain code (types 3/4).
  std::promise<std::pair<int, std::string>> instanceSend;
  moxtest::SetHook(app, [&](moxtest::Recorder& self, CMessage* msg) {
    if (msg->event != 7) return;
    char buf[32] = {};
    u16 len = 0;
    const int r = self.send(MoxGlobalId(kPeerApp, 1), 300, "sync", 4, node, buf, sizeof buf, &len,
                            3000);
    instanceSend.set_value({r, std::string(buf, len)});
  });
  MoxPost(MoxGlobalId(kApp, 1), 7, nullptr, 0, 0, 0, 0, 2000);
  auto fut = instanceSend.get_future();
  ASSERT_EQ(std::future_status::ready, fut.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(std::make_pair(0, std::string("sync")), fut.get());

  char buf[32] = {};
  u16 len = 0;
  EXPECT_EQ(0, MoxSend(MoxGlobalId(kPeerApp, 2), 301, "global", 6, node, 0, 0, buf, sizeof buf,
                       &len, 3000));
  EXPECT_EQ("global", std::string(buf, len));
  EXPECT_EQ(0, MoxSendAlias("echo4", 5, kPeerApp, node, 302, nullptr, 0, 0, 0, buf, sizeof buf,
                            &len, 3000));
  EXPECT_EQ("ok", std::string(buf, len));

  // MOX_QUIT for an application over there is an ordinary message: the dispatch task goes on.
  moxtest::Recorder::Journal().Clear();
  EXPECT_EQ(0, MoxPost(MoxGlobalId(4000, 1), MOX_QUIT, nullptr, 0, node, 0, 0, 2000));
  EXPECT_EQ(0, MoxPost(MoxGlobalId(kPeerApp, 1), 130, "after", 5, node, MoxGlobalId(kApp, 1), 0,
                       2000));
  got = WaitApp(kApp, 1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(131, got[0].event);

  // The peer drops the node: the registered instances hear of it.
  moxtest::Recorder::Journal().Clear();
  ASSERT_EQ(MOX_DISC_OK, MoxNodeDiscCBReg(node, kApp, 1));
  ASSERT_EQ(MOX_DISC_OK, MoxNodeDiscCBRegQ(node, kApp, 2));
  MoxPost(MoxGlobalId(kPeerApp, 1), 50, nullptr, 0, node, 0, 0, 2000);
  got = WaitApp(kApp, 2);
  ASSERT_EQ(2u, got.size());
  for (const auto& r : got) {
    EXPECT_EQ(MOX_DISCONNECT, r.event);
    ASSERT_EQ(4u, r.content.size());
    u32 id;
    std::memcpy(&id, r.content.data(), 4);
    EXPECT_EQ(node, id);
  }
  EXPECT_FALSE(MoxIsValidTcpNode(node));
  EXPECT_EQ(Loopback(), MoxNodeLastIpGet(node));
  EXPECT_EQ(0, peer.process.Stop());
}

// ---- byte streams from a plain socket -------------------------------------------------------

std::promise<u32>* g_accepted = nullptr;
u32 g_rawApp = 0;

BOOL OnAccept(u32 node, u32* appOut, u32 peerIp, u16) {
  if (peerIp != Loopback()) return FALSE;
  *appOut = g_rawApp;
  if (g_accepted != nullptr) g_accepted->set_value(node);
  return TRUE;
}

struct Accepted {
  int listenSock = -1;
  Socket client;
  u32 node = 0;
  ~Accepted() {
    if (listenSock >= 0) MoxCloseTcpNode(listenSock);
  }
};

// A node accepted from a plain client; rawApp becomes its raw application.
void AcceptPlain(Accepted& a, u32 rawApp) {
  std::promise<u32> accepted;
  g_accepted = &accepted;
  g_rawApp = rawApp;
  a.listenSock = MoxCreateTcpNode(Loopback(), 0, TRUE, &OnAccept);
  ASSERT_GE(a.listenSock, 0);
  a.client = Socket::Connect(moxtest::LocalPort(a.listenSock));
  ASSERT_TRUE(a.client.ok());
  auto fut = accepted.get_future();
  ASSERT_EQ(std::future_status::ready, fut.wait_for(std::chrono::seconds(5)));
  a.node = fut.get();
  g_accepted = nullptr;
}

TEST_F(NodeTest, SplitAndCoalescedSegmentsAreDeliveredOnceEach) {
  RecorderApp<1> app;
  constexpr u16 kApp = 231;
  ASSERT_EQ(0, app.CreateApp("NodeStream", kApp, 100, 100, 0));
  Accepted a;
  AcceptPlain(a, 0);
  ASSERT_NE(0u, a.node);

  // One message, one byte per segment.
  const auto split = WireMessage(MoxGlobalId(kApp, 1), 41, "split-up", 0x00070001);
  for (u8 b : split) {
    ASSERT_TRUE(a.client.Send(&b, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto got = WaitApp(kApp, 1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(41, got[0].event);
  EXPECT_EQ("split-up", Text(got[0]));
  EXPECT_EQ(0x00070001u, got[0].srcid);

  // Two messages (one with an alias-less empty body) in one segment.
  auto both = WireMessage(MoxGlobalId(kApp, 1), 42, "first");
  const auto second = WireMessage(MoxGlobalId(kApp, 1), 43, "");
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(a.client.Send(both));
  got = WaitApp(kApp, 3);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(42, got[1].event);
  EXPECT_EQ("first", Text(got[1]));
  EXPECT_EQ(43, got[2].event);
  EXPECT_TRUE(got[2].content.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(3u, For(kApp, moxtest::Recorder::Journal().Items()).size());
  EXPECT_EQ(3u, MoxNodeMsgRecv(a.node));

  // What goes out is the wire header exactly as laid down, in network order.
  ASSERT_EQ(0, MoxPostAlias("ab", 2, 0x0102, a.node, 0x0304, "xyz", 3, 0x0A0B0C0D, 0, 2000));
  const std::vector<u8> expected = {
      0, 0, 0, 0,                                  // srcnode: local
      u8(a.node >> 24), u8(a.node >> 16), u8(a.node >> 8), u8(a.node),  // dstnode
      0x01, 0x02, 0xFF, 0xFB,                      // dstid: app 0x0102, alias instance
      0x0A, 0x0B, 0x0C, 0x0D,                      // srcid
      0, 0, 0x03, 0x04, 0, 3,                      // type, event, length
      0, 0, 0, 0, 0, 0, 0, 0,                      // content and output slots
      0, 0, 0, 0,                                  // outlen, reserved
      0, 0, 0, 0, 2,                               // alias slot, alias length
      'x', 'y', 'z', 'a', 'b'};
  EXPECT_EQ(expected, a.client.Read(expected.size()));

  // A header with a type no peer may send puts the stream out of step: the node goes.
  ASSERT_TRUE(a.client.Send(WireMessage(MoxGlobalId(kApp, 1), 44, "", 0, MOX_MSG_RAW)));
  EXPECT_TRUE(WaitUntil([&] { return !MoxIsValidTcpNode(a.node); }));
  EXPECT_TRUE(a.client.ClosedByPeer());
}

// Reads one Mox message from a plain socket: the header, then its content.
bool ReadWire(const Socket& s, CMessage* head, std::vector<u8>* content) {
  const std::vector<u8> h = s.Read(kMoxWireHeader);
  if (h.size() != kMoxWireHeader) return false;
  MoxWireDecodeHeader(h.data(), head);
  *content = s.Read(head->length);
  return content->size() == head->length;
}

TEST_F(NodeTest, ABurstIsReadAtOnceAndAMessageCutAtItsEndWaitsForTheRest) {
  RecorderApp<1> app;
  constexpr u16 kApp = 235;
  ASSERT_EQ(0, app.CreateApp("NodeBurst", kApp, 100, 100, 0));
  Accepted a;
  AcceptPlain(a, 0);
  ASSERT_NE(0u, a.node);
  constexpr int kBurst = 20;
  std::vector<u8> burst;
  for (int i = 0; i < kBurst; ++i) {
    const auto m = WireMessage(MoxGlobalId(kApp, 1), u16(100 + i), std::string(size_t(i), 'b'));
    burst.insert(burst.end(), m.begin(), m.end());
  }
  // One more whose body is cut in half: it must wait for its rest, however the bytes fall.
  const auto cut = WireMessage(MoxGlobalId(kApp, 1), 200, "0123456789");
  burst.insert(burst.end(), cut.begin(), cut.begin() + kMoxWireHeader + 5);
  const u32 readsBefore = mox::PostDaemonReads();
  ASSERT_TRUE(a.client.Send(burst));
  auto got = WaitApp(kApp, kBurst);
  ASSERT_EQ(size_t(kBurst), got.size());
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ(100 + i, got[size_t(i)].event);
    EXPECT_EQ(std::string(size_t(i), 'b'), Text(got[size_t(i)]));
  }
  // Every whole message of a segment comes out of one read, not three rounds per message.
  EXPECT_LE(mox::PostDaemonReads() - readsBefore, 2u);
  ASSERT_TRUE(a.client.Send(cut.data() + kMoxWireHeader + 5, cut.size() - kMoxWireHeader - 5));
  got = WaitApp(kApp, kBurst + 1);
  ASSERT_EQ(size_t(kBurst + 1), got.size());
  EXPECT_EQ(200, got.back().event);
  EXPECT_EQ("0123456789", Text(got.back()));
  EXPECT_EQ(u32(kBurst + 1), MoxNodeMsgRecv(a.node));
}

TEST_F(NodeTest, AnIdleSocketIsWrittenByThePosterAndAFullOneQueuesInOrder) {
  Accepted a;
  AcceptPlain(a, 0);
  ASSERT_NE(0u, a.node);
  const u32 queuedBefore = mox::DispatchMsgIncome();
  for (u16 i = 0; i < 3; ++i) {
    ASSERT_EQ(0, MoxPost(MoxGlobalId(0x0102, 1), u16(60 + i), "m", 1, a.node, 0, 0, 2000));
  }
  CMessage head;
  std::vector<u8> content;
  for (u16 i = 0; i < 3; ++i) {
    ASSERT_TRUE(ReadWire(a.client, &head, &content));
    EXPECT_EQ(60 + i, head.event);
  }
  EXPECT_EQ(queuedBefore, mox::DispatchMsgIncome()) << "no hand-off while the socket takes it";

  // The peer reads nothing meanwhile: far more than both socket buffers hold. Posts go on without
  // waiting for the peer; whatever the socket did not take queues behind, including the rest of
  // a message it took in part.
  constexpr int kCount = 400;
  constexpr u16 kSize = 30000;
  std::vector<u8> body(kSize);
  for (int i = 0; i < kCount; ++i) {
    std::fill(body.begin(), body.end(), u8(i));
    ASSERT_EQ(0, MoxPost(MoxGlobalId(0x0102, 1), u16(1000 + i), body.data(), kSize, a.node, 0, 0,
                         2000))
        << i;
  }
  EXPECT_GT(mox::DispatchMsgIncome(), queuedBefore);
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(ReadWire(a.client, &head, &content)) << i;
    ASSERT_EQ(u16(1000 + i), head.event);
    ASSERT_EQ(kSize, content.size());
    ASSERT_EQ(std::vector<u8>(kSize, u8(i)), content) << i;
  }
  EXPECT_TRUE(MoxIsValidTcpNode(a.node));
}

TEST_F(NodeTest, RunOnReaderKeepsOneMessageAtATimeInOrder) {
  RecorderApp<1> app;
  constexpr u16 kApp = 236;
  ASSERT_EQ(0, app.CreateApp("NodeOnReader", kApp, 100, 100, 0));
  app.SetRunOnReader(TRUE);
  std::mutex lock;
  std::vector<std::pair<u16, std::thread::id>> seen;
  std::atomic<int> inside{0}, most{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  moxtest::SetHook(app, [&](moxtest::Recorder&, CMessage* msg) {
    const int now = ++inside;
    int top = most.load();
    while (now > top && !most.compare_exchange_weak(top, now)) {
    }
    {
      std::lock_guard g(lock);
      seen.emplace_back(msg->event, std::this_thread::get_id());
    }
    if (msg->event == 80) {
      busy.set_value();
      released.wait_for(std::chrono::seconds(5));
    }
    --inside;
  });
  Accepted a;
  AcceptPlain(a, 0);
  ASSERT_NE(0u, a.node);

  // The application task is busy with a local message: what the node sends meanwhile queues
  // behind it rather than running beside it.
  ASSERT_EQ(0, MoxPost(MoxGlobalId(kApp, 1), 80, nullptr, 0, 0, 0, 0, 2000));
  ASSERT_EQ(std::future_status::ready, busy.get_future().wait_for(std::chrono::seconds(5)));
  std::vector<u8> segment;
  for (u16 e = 71; e <= 75; ++e) {
    const auto m = WireMessage(MoxGlobalId(kApp, 1), e, "q");
    segment.insert(segment.end(), m.begin(), m.end());
  }
  ASSERT_TRUE(a.client.Send(segment));
  ASSERT_TRUE(WaitUntil([&] { return app.GetMsgWaitingNum() == 5; }));
  release.set_value();
  ASSERT_EQ(6u, WaitApp(kApp, 6).size());

  // Idle: the receive task runs the message itself. Without the opt-in it goes to the task.
  ASSERT_TRUE(a.client.Send(WireMessage(MoxGlobalId(kApp, 1), 76, "r")));
  ASSERT_EQ(7u, WaitApp(kApp, 7).size());
  app.SetRunOnReader(FALSE);
  ASSERT_TRUE(a.client.Send(WireMessage(MoxGlobalId(kApp, 1), 77, "t")));
  ASSERT_EQ(8u, WaitApp(kApp, 8).size());

  std::lock_guard g(lock);
  ASSERT_EQ(8u, seen.size());
  const std::vector<u16> order = {80, 71, 72, 73, 74, 75, 76, 77};
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], seen[i].first) << i;
  EXPECT_EQ(1, most.load());
  const std::thread::id task = seen[0].second;
  EXPECT_NE(task, seen[6].second) << "an idle application runs a node message on the reader";
  EXPECT_EQ(task, seen[7].second) << "without the opt-in messages run on the application task";
  EXPECT_EQ(8u, app.MsgProcessed());
}

// Our own peers echo the tag of a synchronous send in the reply; a peer process that leaves the
// reserved field at 0 must still be able to answer.
TEST_F(NodeTest, APeerThatDoesNotEchoTheSendTagStillAnswersTheSend) {
  Accepted a;
  AcceptPlain(a, 0);
  ASSERT_NE(0u, a.node);
  auto sent = std::async(std::launch::async, [&] {
    char ack[16] = {};
    u16 len = 0;
    const int r = MoxSend(MoxGlobalId(0x0102, 1), 50, "ping", 4, a.node, 0, 0, ack, sizeof ack,
                          &len, 5000);
    return std::make_pair(r, std::string(ack, len));
  });
  const std::vector<u8> request = a.client.Read(kMoxWireHeader + 4);
  ASSERT_EQ(kMoxWireHeader + 4, request.size());
  EXPECT_EQ(MOX_MSG_GSYNC, request[16] << 8 | request[17]);
  EXPECT_NE(0, request[32] << 8 | request[33]) << "the request carries its send tag";
  ASSERT_TRUE(a.client.Send(WireMessage(0, 51, "pong", 0, MOX_MSG_GSYNC_ACK)));
  const auto [result, reply] = sent.get();
  EXPECT_EQ(MOX_SEND_OK, result);
  EXPECT_EQ("pong", reply);
}

std::promise<std::string>* g_raw = nullptr;
std::atomic<s32> g_rawNode{0};

void OnRaw(uintptr_t, s32 node, const char* data, u32 length) {
  g_rawNode = node;
  if (g_raw != nullptr) g_raw->set_value(std::string(data ? data : "", length));
}

std::string NextRaw(const std::function<void()>& send) {
  std::promise<std::string> p;
  g_raw = &p;
  send();
  auto fut = p.get_future();
  std::string out = fut.wait_for(std::chrono::seconds(5)) == std::future_status::ready
                        ? fut.get()
                        : std::string("<nothing>");
  g_raw = nullptr;
  return out;
}

TEST_F(NodeTest, RawDataTravelsWithItsOwnFraming) {
  RecorderApp<1> rawApp;
  constexpr u16 kRawApp = 232;
  ASSERT_EQ(0, rawApp.CreateApp("NodeRaw", kRawApp, 100, 100, 0));
  rawApp.SetAppCallBack(&OnRaw, 0);
  Accepted a;
  AcceptPlain(a, kRawApp);
  ASSERT_NE(0u, a.node);

  EXPECT_EQ("", NextRaw([&] { a.client.Send(RawMessage("")); }));  // count 0: empty type 6
  EXPECT_EQ(s32(a.node), g_rawNode.load());
  const std::string binary("abc\0def", 7);
  EXPECT_EQ(binary, NextRaw([&] { a.client.Send(RawMessage(binary)); }));
  // Raw and Mox messages may alternate on one connection.
  ASSERT_TRUE(a.client.Send(WireMessage(MoxGlobalId(kRawApp, 1), 45, "mox")));
  const auto got = WaitApp(kRawApp, 1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("mox", Text(got[0]));

  // Outgoing raw data: "pomrilk", count, data.
  ASSERT_EQ(0, MoxPostRaw(s32(a.node), "hi!", 3));
  const std::vector<u8> expected = {'p', 'o', 'm', 'r', 'i', 'l', 'k', 0, 0, 0, 3, 'h', 'i', '!'};
  EXPECT_EQ(expected, a.client.Read(expected.size()));

  // Node 0 is the default raw application of this process.
  ASSERT_TRUE(MoxSetNodeAppId(0, kRawApp));
  EXPECT_EQ("local", NextRaw([] { EXPECT_EQ(0, MoxPostRaw(0, "local", 5)); }));
  EXPECT_EQ(0, g_rawNode.load());
  EXPECT_EQ(1, MoxPostRaw(-1, "x", 1));
}

// ---- heartbeat and notification bookkeeping --------------------------------------------------

TEST_F(NodeTest, SilentPeerIsDeletedByHeartbeatAndEveryRegisteredInstanceHears) {
  RecorderApp<4> app;
  constexpr u16 kApp = 233;
  ASSERT_EQ(0, app.CreateApp("NodeHb", kApp, 100, 100, 0));
  Socket silent = Socket::Listen();  // completes the connection from its backlog, never answers
  ASSERT_TRUE(silent.ok());
  const auto start = std::chrono::steady_clock::now();
  const u32 node = MoxConnectTcpNode(Loopback(), silent.port(), 1, 1, 3000, nullptr, 0);
  ASSERT_NE(0u, node);

  for (u16 ins = 1; ins <= MOX_NODE_DISC_MAX; ++ins) {
    ASSERT_EQ(MOX_DISC_OK, MoxNodeDiscCBRegQ(node, kApp, ins)) << ins;
  }
  EXPECT_EQ(MOX_DISC_REFUSED, MoxNodeDiscCBRegQ(node, kApp, 32));  // the 32nd
  EXPECT_EQ(MOX_DISC_REFUSED, MoxNodeDiscCBRegQ(node, kApp, 1));   // duplicate
  EXPECT_EQ(MOX_DISC_OK, MoxNodeDelDiscCB(node, kApp, 31));
  EXPECT_EQ(MOX_DISC_REFUSED, MoxNodeDelDiscCB(node, kApp, 31));
  EXPECT_EQ(MOX_DISC_BAD_ARG, MoxNodeDiscCBRegQ(node, 0, 1));
  EXPECT_EQ(MOX_DISC_BAD_ARG, MoxNodeDiscCBRegQ(MoxMaxNodeNum() + 1, kApp, 1));

  // hbTime 1 s, hbNum 1: deleted after hbTime x (hbNum + 1) = 2 s of silence, counted on the
  // node manager's 1 s steps (so between 1 and 2 s after the connect).
  const auto got = WaitApp(kApp, 4, 15000);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(4u, got.size());
  for (const auto& r : got) {
    EXPECT_EQ(MOX_DISCONNECT, r.event);
    u32 id = 0;
    ASSERT_EQ(4u, r.content.size());
    std::memcpy(&id, r.content.data(), 4);
    EXPECT_EQ(node, id);
  }
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  // The notifications go out before the node is deleted and the deletion counted.
  TMoxNodeStats stats{};
  EXPECT_TRUE(WaitUntil([&] {
    MoxNodeStats(&stats);
    return stats.deletedBy[MOX_NODE_DEL_HEARTBEAT] >= 1;
  }));
  EXPECT_FALSE(MoxIsValidTcpNode(node));
}

TEST_F(NodeTest, RefusalsOfAbsentNodesAndBadArguments) {
  RecorderApp<1> app;
  constexpr u16 kApp = 234;
  ASSERT_EQ(0, app.CreateApp("NodeRefuse", kApp, 100, 100, 0));
  const u32 absent = MoxMaxNodeNum();  // the last id is not handed out this early
  ASSERT_FALSE(MoxIsValidTcpNode(absent));

  // An absent node: the notification comes at once.
  EXPECT_EQ(MOX_DISC_NODE_ABSENT, MoxNodeDiscCBRegQ(absent, kApp, 1));
  const auto got = WaitApp(kApp, 1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(MOX_DISCONNECT, got[0].event);

  TMoxNodeStats before{}, after{};
  MoxNodeStats(&before);
  EXPECT_EQ(1, MoxPost(MoxGlobalId(kApp, 1), 1, "x", 1, absent, 0, 0, 2000));
  EXPECT_EQ(1, MoxPostRaw(s32(absent), "x", 1));
  MoxNodeStats(&after);
  EXPECT_EQ(before.postNoNode + 2, after.postNoNode);

  Socket target = Socket::Listen();
  moxtest::ScreenCapture screen;
  EXPECT_EQ(0u, MoxConnectTcpNodeEx(Loopback(), target.port(), 10, 3, 1000, nullptr, 5000, 4000,
                                    0));
  EXPECT_EQ(1u, screen.Count("wMinPort should not be bigger than wMaxPort"));
  Socket closed = Socket::Listen();
  const u16 closedPort = closed.port();
  closed.Close();
  EXPECT_EQ(0u, MoxConnectTcpNode(Loopback(), closedPort, 10, 3, 1000, nullptr, 0));
  EXPECT_FALSE(MoxDisconnectTcpNode(absent));
  EXPECT_FALSE(MoxCloseTcpNode(12345));
}

TEST_F(NodeTest, PortRangeBindsTheLocalEndAndADisconnectedNodeRefusesPosts) {
  Socket target = Socket::Listen();
  // A free local port to use as a one-port range.
  Socket probe = Socket::Listen();
  const u16 local = probe.port();
  probe.Close();
  const u32 node =
      MoxConnectTcpNodeEx(Loopback(), target.port(), 10, 3, 2000, nullptr, local, local, 0);
  ASSERT_NE(0u, node);
  TMoxNodeAddr addr{};
  ASSERT_TRUE(MoxGetNodeAddr(node, &addr));
  EXPECT_EQ(local, addr.localPort);
  Socket peer = target.Accept();
  ASSERT_TRUE(peer.ok());

  ASSERT_TRUE(MoxDisconnectTcpNode(node));
  EXPECT_TRUE(peer.ClosedByPeer());
  EXPECT_EQ(1, MoxPost(MoxGlobalId(kPeerApp, 1), 1, nullptr, 0, node, 0, 0, 2000));
}

// ---- the receive state machine on its own ------------------------------------------------------

TEST(NodeWire, AssemblerTakesOnlyTheBytesOfTheCurrentMessage) {
  CMessage m{};
  m.dstid = MoxGlobalId(9, 2);
  m.srcid = MoxGlobalId(8, 1);
  m.event = 77;
  m.length = 4;
  m.dstAliasLen = 2;
  std::vector<u8> stream(kMoxWireHeader);
  MoxWireEncodeHeader(&m, stream.data());
  for (char c : std::string("datazz")) stream.push_back(u8(c));
  const auto raw = RawMessage("");
  stream.insert(stream.end(), raw.begin(), raw.end());

  mox::NodeRxAssembler rx;
  std::vector<CMessage*> out;
  size_t pos = 0;
  while (pos < stream.size()) {
    const u32 take = std::min<u32>(rx.Want(), 5);  // never past the message
    std::memcpy(rx.WritePtr(), stream.data() + pos, take);
    pos += take;
    CMessage* msg = nullptr;
    ASSERT_NE(mox::NodeRxAssembler::Result::kNoMemory, rx.Advance(take, 6, &msg));
    if (msg != nullptr) out.push_back(msg);
  }
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(6u, out[0]->srcnode);
  EXPECT_EQ(0u, out[0]->dstnode);
  EXPECT_EQ(MoxGlobalId(9, 2), out[0]->dstid);
  EXPECT_EQ("data", std::string(reinterpret_cast<char*>(out[0]->content), 4));
  EXPECT_EQ("zz", std::string(reinterpret_cast<char*>(out[0]->dstAlias), 2));
  EXPECT_EQ(MOX_MSG_RAW, out[1]->type);
  EXPECT_EQ(0u, out[1]->srcnode);  // byte count
  EXPECT_EQ(6u, out[1]->dstnode);
  EXPECT_EQ(nullptr, out[1]->content);
  for (CMessage* msg : out) MoxFreeMem(msg);
  EXPECT_FALSE(rx.Busy());
}

}  // namespace

namespace {

size_t Count(const char* dir, bool socketsOnly) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!socketsOnly) {
      ++n;
      continue;
    }
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

TEST(NodeLifecycle, QuitLeavesNoSocketsOrThreadsBehind) {
  MoxQuit();
  const size_t sockets = Count("/proc/self/fd", true);
  const size_t threads = Count("/proc/self/task", false);
  ASSERT_TRUE(MoxInit(FALSE, 0, "moxtest", 512, 1024));
  const int listenSock = MoxCreateTcpNode(Loopback(), 0, TRUE, nullptr);
  ASSERT_GE(listenSock, 0);
  ASSERT_NE(0u, MoxConnectTcpNode(Loopback(), moxtest::LocalPort(listenSock), 10, 3, 2000,
                                  nullptr, 0));
  moxtest::Socket shell = moxtest::Socket::Connect(u16(MoxGetTelServerPort()));
  ASSERT_TRUE(shell.ok());
  // Both ends of the connection are nodes of this process.
  EXPECT_TRUE(WaitUntil([] { return MoxIsValidTcpNode(1) && MoxIsValidTcpNode(2); }));
  EXPECT_GT(Count("/proc/self/fd", true), sockets + 3);
  MoxQuit();
  shell.Close();
  EXPECT_EQ(sockets, Count("/proc/self/fd", true));
  // Threads of earlier tests may end meanwhile; none of the platform's may stay.
  EXPECT_TRUE(WaitUntil([&] { return Count("/proc/self/task", false) <= threads; }))
      << Count("/proc/self/task", false) << " threads, " << threads << " before";
  EXPECT_EQ(0u, MoxTaskRegCount());
  ASSERT_TRUE(MoxInit(FALSE, 0, "moxtest", 512, 1024));
}

}  // namespace
