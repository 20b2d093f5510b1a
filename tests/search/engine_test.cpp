// The engine end to end on loopback: requests go out on "lo" to a test port, sockets of the
// test answer as devices, and the callback receives the decoded records.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <set>
#include <thread>

#include "support/screen_capture.h"
#include "qhcsearch/search.h"
#include "search_test_util.h"

namespace {

using namespace searchtest;
using namespace qhcsearch;

constexpr u8 kLoMac[6] = {};  // loopback has an all-zero hardware address
constexpr u8 kDevMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// A reply as a QH250 with the challenge extension sends it.
Bytes DeviceReply(u32 ip) {
  Bytes ext(180, 0);
  ext[0] = 0xF7, ext[1] = 0xF8;
  std::memcpy(ext.data() + 2, "V5.3.0", 6);
  for (int i = 0; i < 32; ++i) ext[68 + i] = u8(0x40 + i);
  return Reply(kDevMac, ip, 0x0250, 1, 1, 0,
               Cat({Text("Lobby", 33), Text("SN0001", 11), Text("QH250", 33), ext}));
}

class SearchEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every other interface is watched: nothing of these tests may leave through one of them.
    if (struct if_nameindex* names = if_nameindex()) {
      for (auto* n = names; n->if_index != 0; ++n) {
        if (std::strcmp(n->if_name, "lo") == 0) continue;
        auto watch = std::make_unique<PacketWatch>(n->if_name);
        if (watch->Ok()) watches.push_back(std::move(watch));
      }
      if_freenameindex(names);
    }
    SetSearchAdapters("lo");
    port = FreeUdpPort();
    ports.push_back(port);
    SetSearchPort(port);
    SetSweepPauseMs(1);
    ASSERT_TRUE(InitMspSearch());
    Collector::Instance().Clear();
    ASSERT_TRUE(SetMsgAckCB(&Collector::Callback, 7));
  }
  void TearDown() override {
    EXPECT_TRUE(ExitMspSearch());
    SetSearchPort(kDefaultSearchPort);
    SetSweepPauseMs(20);
    for (auto& w : watches) {
      for (const auto& seen : w->Take(ports)) {
        EXPECT_FALSE(seen.outgoing) << "a datagram to port " << seen.port << " left through "
                                    << w->name;
      }
    }
  }

  std::vector<std::unique_ptr<PacketWatch>> watches;
  std::vector<u16> ports;  // every port the test sends to
  u16 port = 0;
  const u32 engineAddr = Ip("127.0.0.1");
  const u32 deviceAddr = Ip("127.0.0.9");
};

TEST_F(SearchEngine, BroadcastDetectionAnswered) {
  UdpSocket broadcast("127.255.255.255", port);
  UdpSocket device("127.0.0.9", port);
  ASSERT_TRUE(broadcast.Bound() && device.Bound());

  moxtest::ScreenCapture screen;
  ASSERT_TRUE(SendDevDetectMsg(1));
  const auto adapters = CurrentSearchAdapters();
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].name, "lo");
  EXPECT_EQ(screen.Count("eth[nIndex = 0] macaddr = 00-00-00-00-00-00 \n"), 1u);
  EXPECT_EQ(screen.Count("IP[n = 0] IPAddr = 127.0.0.1 \n"), 1u);

  const auto request = broadcast.Receive();
  ASSERT_TRUE(request);
  const auto detect = BuildDetectPacket(kLoMac);
  EXPECT_EQ(request->bytes, Bytes(detect.begin(), detect.end()));
  EXPECT_EQ(request->to, Ip("127.255.255.255"));
  EXPECT_EQ(request->from, engineAddr);

  const Bytes reply = DeviceReply(deviceAddr);
  ASSERT_TRUE(device.SendTo(request->from, port, reply));
  const auto got = Collector::Instance().WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, MSG_ACK_DETECT_REPLY);
  EXPECT_EQ(got[0].user, 7);
  const TDevSearchInfo expected = *DecodeDetectReply(reply);
  EXPECT_EQ(got[0].record, Bytes(reinterpret_cast<const u8*>(&expected),
                                 reinterpret_cast<const u8*>(&expected) + sizeof expected));
  const TDevSearchInfo r = AsRecord(got[0].record);
  EXPECT_EQ(+r.dwIP, deviceAddr);
  EXPECT_STREQ(r.DevName, "Lobby");
  EXPECT_EQ(+r.ExtKind, kExtChallenge);

  // Without a refresh the table is used as it is.
  ASSERT_TRUE(SendDevDetectMsg(0));
  EXPECT_TRUE(broadcast.Receive());
}

TEST_F(SearchEngine, UnicastSweepAnswered) {
  UdpSocket device("127.0.0.9", port);
  ASSERT_TRUE(device.Bound());
  ASSERT_TRUE(SendDevDetectMsgByUnicast(1, Ip("127.0.0.5"), Ip("127.0.0.12")));

  const auto request = device.Receive();
  ASSERT_TRUE(request);
  const auto detect = BuildUnicastDetectPacket(kLoMac);
  EXPECT_EQ(request->bytes, Bytes(detect.begin(), detect.end()));
  EXPECT_EQ(request->to, deviceAddr);

  ASSERT_TRUE(device.SendTo(request->from, port, DeviceReply(deviceAddr)));
  const auto got = Collector::Instance().WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(+AsRecord(got[0].record).dwIP, deviceAddr);
}

// The sweep goes to another port than the engine listens on, so one socket sees every probe.
TEST_F(SearchEngine, SweepLimitsAndRefusals) {
  const u16 sweepPort = FreeUdpPort();
  ports.push_back(sweepPort);
  UdpSocket counter("0.0.0.0", sweepPort);
  ASSERT_TRUE(counter.Bound());
  SetSearchPort(sweepPort);
  const u32 a = Ip("127.1.0.0");
  const auto detect = BuildUnicastDetectPacket(kLoMac);

  std::atomic<bool> sent{false};
  std::vector<UdpSocket::Datagram> seen;
  std::thread drain([&] {
    for (;;) {
      const bool last = sent;  // once sending is over, one quiet spell ends the count
      if (auto d = counter.Receive(200)) {
        seen.push_back(std::move(*d));
      } else if (last) {
        break;
      }
    }
  });
  const bool ok = SendDevDetectMsgByUnicast(1, a, a + 1000);
  sent = true;
  drain.join();
  ASSERT_TRUE(ok);
  ASSERT_EQ(seen.size(), size_t(kMaxSweep));
  std::set<u32> targets;
  for (const auto& d : seen) {
    EXPECT_EQ(d.bytes, Bytes(detect.begin(), detect.end()));
    targets.insert(d.to);
  }
  EXPECT_EQ(targets.size(), size_t(kMaxSweep));
  EXPECT_EQ(*targets.begin(), a);
  EXPECT_EQ(*targets.rbegin(), a + kMaxSweep - 1);

  // An empty range and addresses outside the adapter's subnets send nothing; the next probe
  // is the first thing the counter sees.
  moxtest::ScreenCapture screen;
  EXPECT_FALSE(SendDevDetectMsgByUnicast(0, a + 5, a + 4));
  EXPECT_FALSE(SendDevDetectMsgByUnicast(0, Ip("10.99.0.1"), Ip("10.99.0.3")));
  EXPECT_EQ(screen.Count("10.99.0.2 skipped, not in a subnet of adapter lo"), 1u);
  EXPECT_EQ(screen.Count("send to ip = 10.99"), 0u);
  ASSERT_TRUE(SendDevDetectMsgByUnicast(0, a + 7, a + 7));
  EXPECT_EQ(screen.Count("----------[Line="), 1u);
  const auto next = counter.Receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->to, a + 7);
}

// A port held by a socket without address reuse: the receive thread reports it and ends; the
// next InitMspSearch starts it again.
TEST_F(SearchEngine, ReceivePortBusyThenFree) {
  ASSERT_TRUE(ExitMspSearch());
  // The kernel picks the port as the blocker binds it: a port probed first and bound later
  // may be taken by a test running beside this one in between.
  const int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  ASSERT_EQ(getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const u16 busy = ntohs(a.sin_port);
  ports.push_back(busy);
  SetSearchPort(busy);
  moxtest::ScreenCapture screen;
  ASSERT_TRUE(InitMspSearch());
  EXPECT_EQ(screen.Count("bind error = Address already in use!\n"), 1u);

  close(blocker);
  ASSERT_TRUE(InitMspSearch());
  ASSERT_TRUE(SetMsgAckCB(&Collector::Callback, 7));
  UdpSocket device("127.0.0.9", busy);
  ASSERT_TRUE(device.SendTo(engineAddr, busy, DeviceReply(deviceAddr)));
  const auto got = Collector::Instance().WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(+AsRecord(got[0].record).dwIP, deviceAddr);
}

// Malformed datagrams are dropped; replies reach the callback only while delivery is on, short
// reports always.
TEST_F(SearchEngine, ReceivedDatagramsFilteredAndDelivered) {
  UdpSocket device("127.0.0.9", port);
  ASSERT_TRUE(device.Bound());
  moxtest::ScreenCapture screen;
  const Bytes reply = DeviceReply(deviceAddr);
  const Bytes report = {'N', 'D', 'T', '1', 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0, 0, 0, 0, 0, 0,
                        0x00, 0x04, 0x12, 0x34, 0x56, 0x78};
  Bytes wrongTag = reply;
  wrongTag[3] = '9';
  Bytes otherId = reply;
  otherId[17] = 3;
  Bytes oversized = reply;
  oversized.resize(1025, 0);
  const Bytes dropped[] = {Bytes(reply.begin(), reply.begin() + 17), wrongTag, otherId, oversized,
                           Reply(kDevMac, deviceAddr, 0x0250, 1, 0, 0)};
  for (const auto& d : dropped) ASSERT_TRUE(device.SendTo(engineAddr, port, d));
  ASSERT_TRUE(device.SendTo(engineAddr, port, reply));
  ASSERT_TRUE(device.SendTo(engineAddr, port, report));

  auto got = Collector::Instance().WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, MSG_ACK_DETECT_REPLY);
  EXPECT_EQ(+AsRecord(got[0].record).dwIP, deviceAddr);
  EXPECT_EQ(got[1].type, MSG_ACK_SHORT_REPORT);
  TDevShortReport r;
  std::memcpy(&r, got[1].record.data(), sizeof r);
  EXPECT_EQ(+r.dwValue, 0x12345678u);
  EXPECT_EQ(screen.Count("receive message id = 0x0004, mac = a0:a1:a2:a3:a4:a5\n"), 1u);

  EXPECT_EQ(SetDevDetectCtrl(0), 0);
  ASSERT_TRUE(device.SendTo(engineAddr, port, reply));
  ASSERT_TRUE(device.SendTo(engineAddr, port, report));
  got = Collector::Instance().WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].type, MSG_ACK_SHORT_REPORT);

  EXPECT_EQ(SetDevDetectCtrl(1), 1);
  ASSERT_TRUE(device.SendTo(engineAddr, port, reply));
  got = Collector::Instance().WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].type, MSG_ACK_DETECT_REPLY);
}

// A callback that holds the processing thread from its first detect reply until released.
struct HeldCallback {
  static inline std::mutex lock;
  static inline std::condition_variable changed;
  static inline bool released = false;
  static inline size_t calls = 0;
  static void Callback(int type, const void*, int) {
    if (type != MSG_ACK_DETECT_REPLY) return;
    std::unique_lock hold(lock);
    ++calls;
    changed.notify_all();
    changed.wait(hold, [] { return released; });
  }
  static void Release() {
    std::lock_guard hold(lock);
    released = true;
    changed.notify_all();
  }
  // Waits until `n` calls have come; returns the count.
  static size_t WaitCalls(size_t n, int timeoutMs) {
    std::unique_lock hold(lock);
    changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return calls >= n; });
    return calls;
  }
};

// While the processing thread is busy, replies wait in a queue of bounded length; what comes
// beyond it is dropped and counted, so a flood cannot grow the engine's memory.
TEST_F(SearchEngine, AFloodWaitsInABoundedQueueAndTheRestIsCounted) {
  ASSERT_TRUE(SetMsgAckCB(&HeldCallback::Callback, 0));
  struct ReleaseAtEnd {
    ~ReleaseAtEnd() { HeldCallback::Release(); }
  } releaseAtEnd;
  UdpSocket device("127.0.0.9", 0);
  ASSERT_TRUE(device.Bound());
  const Bytes reply = DeviceReply(deviceAddr);
  const TSearchReceiveStats before = SearchReceiveStats();
  ASSERT_TRUE(device.SendTo(engineAddr, port, reply));
  ASSERT_EQ(HeldCallback::WaitCalls(1, 5000), 1u);

  // Paced to what the receive thread takes per round, so that the socket's buffer holds them.
  for (size_t i = 0; i < 3 * kMaxQueuedPackets; ++i) {
    device.SendTo(engineAddr, port, reply);
    if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  TSearchReceiveStats now = SearchReceiveStats();
  for (int quiet = 0; quiet < 10;) {  // until the receive thread has taken in everything
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const TSearchReceiveStats later = SearchReceiveStats();
    quiet = later.accepted == now.accepted ? quiet + 1 : 0;
    now = later;
  }
  const u64 accepted = now.accepted - before.accepted;
  const u64 dropped = now.dropped - before.dropped;
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(accepted - dropped, 1 + kMaxQueuedPackets);  // the one held and a full queue

  HeldCallback::Release();
  EXPECT_EQ(HeldCallback::WaitCalls(1 + kMaxQueuedPackets, 10000), 1 + kMaxQueuedPackets);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(HeldCallback::WaitCalls(0, 0), 1 + kMaxQueuedPackets);
}

TEST_F(SearchEngine, SetAndRebootByMac) {
  UdpSocket broadcast("127.255.255.255", port);
  UdpSocket device("127.0.0.9", port);
  ASSERT_TRUE(broadcast.Bound() && device.Bound());
  moxtest::ScreenCapture screen;

  const u8 zero[6] = {};
  EXPECT_FALSE(SendRebootMsg(deviceAddr, zero, nullptr, "admin", "123456"));
  EXPECT_FALSE(SendRebootMsg(deviceAddr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(screen.Count("]send unicast package dest mac addr is invalid!\n"), 2u);

  // A record with the challenge extension: long form, sent as broadcast and to its address.
  TDevSearchInfo dev = *DecodeDetectReply(DeviceReply(deviceAddr));
  Bytes param(98);
  for (size_t i = 0; i < param.size(); ++i) param[i] = u8(3 * i);
  Bytes wire = param;
  NetParamToWire(std::span<u8, 98>(wire.data(), 98));
  ASSERT_TRUE(SendNetPrmMsgS(&dev, "admin", "123456", param.data()));
  EXPECT_EQ(param, wire);  // the caller's record, converted in place
  const TNdtAuth auth = MakeNdtAuth(dev.Challenge, "admin", "123456");
  const Bytes longForm = BuildSetNetParamPacket(kLoMac, kDevMac, &auth,
                                                std::span<const u8, 98>(wire.data(), 98));
  auto b = broadcast.Receive();
  auto u = device.Receive();
  ASSERT_TRUE(b && u);  // the failed reboots sent nothing before these
  EXPECT_EQ(b->bytes, longForm);
  EXPECT_EQ(u->bytes, longForm);
  EXPECT_EQ(u->to, deviceAddr);
  EXPECT_EQ(screen.Count("]dest mac: 00-11-22-33-44-55 \n"), 1u);
  EXPECT_EQ(screen.Count("]local ipaddr = 127.0.0.1\n"), 1u);

  // Without it: short form, whatever credentials are given.
  dev.ExtKind = kExtVersion;
  Bytes again = param;
  ASSERT_TRUE(SendNetPrmMsgS(&dev, "admin", "123456", again.data()));
  b = broadcast.Receive();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes.size(), 18u + 98u + 16u);
  EXPECT_EQ(b->bytes[17], kIdSetNetParam);
  EXPECT_TRUE(device.Receive());

  // A device address outside loopback's subnet: broadcast only.
  ASSERT_TRUE(SendRebootMsg(Ip("10.1.2.3"), kDevMac, dev.Challenge, "admin", "pw"));
  b = broadcast.Receive();
  ASSERT_TRUE(b);
  const TNdtAuth rebootAuth = MakeNdtAuth(dev.Challenge, "admin", "pw");
  EXPECT_EQ(b->bytes, BuildRebootPacket(kLoMac, kDevMac, &rebootAuth));
  EXPECT_EQ(screen.Count("10.1.2.3 skipped, not in a subnet of adapter lo"), 1u);

  // With the address the device sits on, and without credentials: short form both ways.
  ASSERT_TRUE(SendRebootMsg(deviceAddr, kDevMac, nullptr, nullptr, nullptr));
  const Bytes reboot = BuildRebootPacket(kLoMac, kDevMac, nullptr);
  b = broadcast.Receive();
  u = device.Receive();
  ASSERT_TRUE(b && u);
  EXPECT_EQ(b->bytes, reboot);
  EXPECT_EQ(u->bytes, reboot);
}

}  // namespace
