// What the link does with whatever bytes a device sends: answers split into single bytes,
// several messages in one segment, short, cut or oversized bodies, messages of no protocol event
// and bytes that are no message.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstddef>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "qhc_env.h"
#include "support/screen_capture.h"
#include "qhclib/eventlog.h"

using qhctest::Lib;
using qhctest::Note;

namespace {

// A device that answers heartbeats by itself and hands every other request to a script, which
// returns the bytes to send back and whether to send them one byte per write.
class ScriptedDevice {
 public:
  // The bytes go out exactly as given, so a script can return half a header, two messages or plain
  // noise.
  struct Reply {
    qhc::Message bytes;
    bool byteByByte = false;
  };
  using Script = std::function<Reply(const TQhcMsgHead& request)>;

  // Port 0 lets the system pick a free port, which getsockname reads back for Port(). The socket
  // already listens when the constructor returns, so a connect made at once is queued even if the
  // thread has not reached accept yet.
  explicit ScriptedDevice(Script script) : m_script(std::move(script)) {
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(m_listener, 1);
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~ScriptedDevice() {
    // A shutdown wakes a thread blocked in accept or recv. The descriptors are closed only after
    // the join, so Serve never works on a number the system has meanwhile given to another socket.
    shutdown(m_listener, SHUT_RDWR);
    if (m_client >= 0) shutdown(m_client, SHUT_RDWR);
    m_thread.join();
    close(m_listener);
    if (m_client >= 0) close(m_client);
  }
  u16 Port() const { return m_port; }

 private:
  // Serves a single connection, one request after the other, and ends as soon as a read comes back
  // short or fails.
  void Serve() {
    m_client = accept(m_listener, nullptr, nullptr);
    if (m_client < 0) return;
    const int one = 1;
    // Without TCP_NODELAY the kernel may gather the single-byte writes into larger segments, and
    // the byte-by-byte case would no longer test split reads.
    setsockopt(m_client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<u8> buf(QHC_MAX_MESSAGE);
    for (;;) {
      if (recv(m_client, buf.data(), QHC_HEADER_SIZE, MSG_WAITALL) != ssize_t(QHC_HEADER_SIZE)) return;
      TQhcMsgHead head{};
      qhc::ReadHeader(buf, &head);
      if (head.wBodyLen && recv(m_client, buf.data() + QHC_HEADER_SIZE, head.wBodyLen, MSG_WAITALL) !=
                               ssize_t(head.wBodyLen)) {
        return;
      }
      // Heartbeats never reach the script, so a script that counts its calls counts only the
      // test's own requests, whenever the link happens to send a heartbeat.
      Reply reply = head.dwEvent == QH250_EVT_SET_HEART_BEAT
                        ? Reply{qhc::BuildMessage(QH250_EVT_SET_HEART_BEAT_ACK)}
                        : m_script(head);
      if (!reply.byteByByte) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
        // would end the whole test program. The result is not looked at because the next recv ends
        // the loop.
        send(m_client, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
        continue;
      }
      for (u8 b : reply.bytes) {
        send(m_client, &b, 1, MSG_NOSIGNAL);
        // The pause gives the reader time to pick up each byte on its own; the 32 header bytes
        // alone take about 10 ms this way.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    }
  }

  Script m_script;
  int m_listener = -1;
  int m_client = -1;
  u16 m_port = 0;
  std::thread m_thread;
};

// Puts the messages into one buffer, so they leave in a single send.
qhc::Message Join(std::initializer_list<qhc::Message> parts) {
  qhc::Message all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class Framing : public ::testing::Test {
 protected:
  void SetUp() override {
    Lib();
    CQhcTcpLink::Timing timing;
    // The short and cut answers below have to run into this time-out, and 600 ms keeps those cases
    // quick and far below the 8 s that Await allows.
    timing.recvTimeoutMs = 600;
    CQhcTcpLink::Instance().SetTiming(timing);
    Lib().notes.Clear();
  }
  // Runs after the test's own ScriptedDevice has been destroyed. The default timing and a closed
  // event log are put back because the library object is shared by the tests.
  void TearDown() override {
    qhctest::DisconnectAndWait();
    CQhcTcpLink::Instance().SetTiming({});
    stopprt();
  }
  // ASSERT_EQ leaves only this helper when it fails; the calling test goes on.
  void Connect(const ScriptedDevice& device) {
    ASSERT_EQ(0, Lib().sys.Connect("127.0.0.1", device.Port()));
  }
  // The count is taken before the request is made, so a fast answer is not missed and an older
  // note of the same kind is not taken for it.
  std::optional<Note> Await(u32 message, const std::function<void()>& request) {
    const size_t from = Lib().notes.Count();
    request();
    return Lib().notes.WaitFor(message, 8000, from);
  }
};

TEST_F(Framing, AnAnswerArrivingOneByteAtATimeIsReadOnce) {
  TQH250NetParam net{};
  net.dwIP = qhc::AddrFromText("10.1.2.3");
  // The script reads net by reference from the device's thread, so net must be declared first: the
  // device is then destroyed, and its thread joined, before net goes away.
  ScriptedDevice device([&](const TQhcMsgHead&) {
    return ScriptedDevice::Reply{qhc::BuildMessage(QH250_EVT_GET_NETPARAM_ACK, net), true};
  });
  Connect(device);
  EXPECT_EQ(Note({QHC_NTF_NET_PARAM, 1, 0}),
            Await(QHC_NTF_NET_PARAM, [] { Lib().config.QueryNetParam(); }));
  TQH250NetParam got{};
  Lib().config.GetNetParam(&got);
  EXPECT_EQ(net.dwIP, got.dwIP);
  // A second notification for the same answer would arrive late, so the count is taken only after
  // a pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t count = 0;
  for (const Note& n : Lib().notes.Notes()) count += n.message == QHC_NTF_NET_PARAM;
  EXPECT_EQ(1u, count);
}

// The first message is a notice nobody asked for, the second answers the query. Both must be
// notified, in the order they were sent.
TEST_F(Framing, TwoMessagesInOneSegmentAreBothDelivered) {
  TQH250UpdateNotify notify{};
  std::strcpy(notify.Version, "V5.3.1");
  const u8 debug = 5;
  ScriptedDevice device([&](const TQhcMsgHead&) {
    return ScriptedDevice::Reply{Join({qhc::BuildMessage(QH250_EVT_TFTP_UPDATE_FIRST_NOTIFY, notify),
                                       qhc::BuildMessage(QH250_EVT_GET_DEBUG_MODE_ACK, &debug, 1)})};
  });
  Connect(device);
  const size_t from = Lib().notes.Count();
  Lib().config.QueryDebugMode();
  // Waiting for the later message is enough, as the earlier one is notified before it. The size
  // check then guards the two index accesses.
  ASSERT_TRUE(Lib().notes.WaitFor(QHC_NTF_DEBUG_MODE, 8000, from));
  const auto notes = Lib().notes.Notes();
  ASSERT_GE(notes.size(), from + 2);
  EXPECT_EQ(Note({QHC_NTF_UPDATE_FIRST_NOTIFY, 1, 0}), notes[from]);
  EXPECT_EQ(Note({QHC_NTF_DEBUG_MODE, 1, 0}), notes[from + 1]);
  TQH250UpdateNotify got{};
  Lib().config.GetUpdateNotify(&got);
  EXPECT_STREQ("V5.3.1", got.Version);
}

TEST_F(Framing, BrokenAnswersAreDroppedAndTheLinkCarriesOn) {
  struct Case {
    const char* name;
    qhc::Message bytes;
    const char* line;  // what the log says about it
  };
  // Event 0x5A5A5A5A announcing 0x5A5A body bytes, of which 16 come.
  qhc::Message notAMessage(48, 0x5A);
  // The first case gives 20 of the 32 header bytes, so the read can only end by time-out. In the
  // second the header is complete, but its event has no handler.
  const Case cases[] = {
      {"short header", qhc::Message(20, 0x01), "接受超时！"},
      {"bytes that are no message", notAMessage, "被抛弃,因为没有找到匹配的消息处理器"},
  };
  for (const Case& c : cases) {
    std::atomic<int> requests{0};
    const u8 debug = 9;
    ScriptedDevice device([&](const TQhcMsgHead&) {
      // The first answer is broken, the next one sound.
      if (requests++ == 0) return ScriptedDevice::Reply{c.bytes};
      return ScriptedDevice::Reply{qhc::BuildMessage(QH250_EVT_GET_DEBUG_MODE_ACK, &debug, 1)};
    });
    prtrange(QH250_EVT_LAST, QH250_EVT_FIRST);
    moxtest::ScreenCapture screen;
    Connect(device);
    Lib().config.QueryDebugMode();
    // The query before this one uses up the broken answer. This one gets through only if the link
    // has stayed open and found the start of the next message.
    EXPECT_TRUE(Await(QHC_NTF_DEBUG_MODE, [] { Lib().config.QueryDebugMode(); })) << c.name;
    u8 got = 0;
    Lib().config.GetDebugMode(&got);
    EXPECT_EQ(9, got) << c.name;
    EXPECT_GE(screen.Count(c.line), 1u) << c.name;
    // Closes the link while this case's device still exists, so the next case can connect to its
    // own.
    qhctest::DisconnectAndWait();
  }
}

// An answer is taken as far as it goes and the stream keeps its step: the answer to the next
// request is read in full.
TEST_F(Framing, AnswersAreTakenAsFarAsTheyGo) {
  TQH250BrdInfo board{};
  board.wHardType = 1374;
  std::strcpy(board.SoftVersion, "V5.3.0.2.0.20200815");
  TQH250NetParam net{};
  net.MqttPort = 1883;
  net.dwIP = qhc::AddrFromText("10.1.2.3");
  // The number of body bytes ahead of the version text, so a body of this length ends just before
  // it.
  constexpr u16 kNoVersion = offsetof(TQH250BrdInfo, SoftVersion);
  // The message with `announced` body bytes in its header, of which `sent` are there.
  auto cut = [](qhc::Message m, u16 announced, size_t sent) {
    // The body length sits in header bytes 30 and 31, high byte first: 300 is 0x012C and becomes
    // 0x01, 0x2C.
    m[30] = u8(announced >> 8);
    m[31] = u8(announced);
    // Cuts the body when sent is smaller and pads it with 0xAB when larger. With sizeof net + 12,
    // twelve 0xAB bytes follow the structure, and none of them may show up in the cache.
    m.resize(QHC_HEADER_SIZE + sent, 0xAB);
    return m;
  };
  auto checkBoard = [] {
    TQH250BrdInfo got{};
    Lib().config.GetBoardInfo(&got);
    EXPECT_EQ(1374, got.wHardType);
    EXPECT_STREQ("", got.SoftVersion);
  };
  auto checkNet = [&] {
    TQH250NetParam got{};
    Lib().config.GetNetParam(&got);
    EXPECT_EQ(0, std::memcmp(&net, &got, sizeof got));
  };
  const u8 unknownBody[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    const char* name;
    // A plain function pointer, so the request lambdas cannot capture; check is a std::function
    // because checkNet does.
    void (*request)();
    qhc::Message reply;
    Note expected;
    std::function<void()> check;
    const char* line;  // what the log says about it; null for nothing
  };
  const qhc::Message boardAck = qhc::BuildMessage(QH250_EVT_GET_BRD_INFO_ACK, board);
  const qhc::Message netAck = qhc::BuildMessage(QH250_EVT_GET_NETPARAM_ACK, net);
  // The first case announces the short length and is complete as it stands, so nothing is logged.
  // The second announces the whole structure but sends only part, so the link waits for the
  // time-out and logs the message as incomplete.
  const Case cases[] = {
      {"board information without its version text", [] { Lib().config.QueryBoardInfo(); },
       cut(boardAck, kNoVersion, kNoVersion), {QHC_NTF_BOARD_INFO, 1, 0}, checkBoard, nullptr},
      {"board information cut short before the time-out", [] { Lib().config.QueryBoardInfo(); },
       cut(boardAck, sizeof board, kNoVersion), {QHC_NTF_BOARD_INFO, 1, 0}, checkBoard,
       "消息不完整"},
      {"net parameters with bytes beyond the structure", [] { Lib().config.QueryNetParam(); },
       cut(netAck, sizeof net + 12, sizeof net + 12), {QHC_NTF_NET_PARAM, 1, 0}, checkNet,
       nullptr},
      {"an unknown event ahead of the answer", [] { Lib().config.QueryNetParam(); },
       Join({qhc::BuildMessage(4242, unknownBody, sizeof unknownBody), netAck}),
       {QHC_NTF_NET_PARAM, 1, 0}, checkNet, "[QhcLib]: 消息:(4242)被抛弃,因为没有找到匹配的消息处理器."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> requests{0};
    const u8 debug = 9;
    ScriptedDevice device([&](const TQhcMsgHead&) {
      // Only the first request gets the odd reply. The debug query that follows shows that no
      // leftover bytes are read as the next header.
      if (requests++ == 0) return ScriptedDevice::Reply{c.reply};
      return ScriptedDevice::Reply{qhc::BuildMessage(QH250_EVT_GET_DEBUG_MODE_ACK, &debug, 1)};
    });
    moxtest::ScreenCapture screen;
    Connect(device);
    EXPECT_EQ(c.expected, Await(c.expected.message, c.request));
    c.check();
    EXPECT_EQ(Note({QHC_NTF_DEBUG_MODE, 1, 0}),
              Await(QHC_NTF_DEBUG_MODE, [] { Lib().config.QueryDebugMode(); }));
    u8 got = 0;
    Lib().config.GetDebugMode(&got);
    EXPECT_EQ(9, got);
    if (c.line) {
      EXPECT_EQ(1u, screen.Count(c.line));
    }
    qhctest::DisconnectAndWait();
  }
}

}  // namespace
