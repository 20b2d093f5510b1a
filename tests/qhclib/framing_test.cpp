// What the link does with whatever bytes a device sends: answers split into single bytes,
// several messages in one segment, short, cut or oversized bodies, messages of no protocol event,
// bytes that are no message, and devices that drip bytes or heartbeats instead of answering.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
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
  struct Reply {
    qhc::Message bytes;
    bool byteByByte = false;
    u32 gapMs = 0;          // pause between bytes (byte by byte) or between repeats
    bool endless = false;   // the bytes again and again until the link ends
    bool thenClose = false;  // the device closes the connection after sending
  };
  using Script = std::function<Reply(const TQhcMsgHead& request)>;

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
    shutdown(m_listener, SHUT_RDWR);
    if (m_client >= 0) shutdown(m_client, SHUT_RDWR);
    m_thread.join();
    close(m_listener);
    if (m_client >= 0) close(m_client);
  }
  u16 Port() const { return m_port; }
  // When each request arrived (heartbeats included) and when its answer went out.
  struct Exchange {
    u32 event;
    std::chrono::steady_clock::time_point arrived, answered;
  };
  std::vector<Exchange> Exchanges() {
    std::lock_guard lock(m_logLock);
    return m_log;
  }

 private:
  void Serve() {
    m_client = accept(m_listener, nullptr, nullptr);
    if (m_client < 0) return;
    const int one = 1;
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
      const auto arrived = std::chrono::steady_clock::now();
      Reply reply = head.dwEvent == QH250_EVT_SET_HEART_BEAT
                        ? Reply{qhc::BuildMessage(QH250_EVT_SET_HEART_BEAT_ACK)}
                        : m_script(head);
      {
        std::lock_guard lock(m_logLock);
        m_log.push_back({head.dwEvent, arrived, std::chrono::steady_clock::now()});
      }
      do {
        if (!Send(reply)) return;
        if (reply.endless) std::this_thread::sleep_for(std::chrono::milliseconds(reply.gapMs));
      } while (reply.endless);
      if (reply.thenClose) {
        shutdown(m_client, SHUT_RDWR);
        return;
      }
    }
  }

  // False once the link is gone.
  bool Send(const Reply& reply) {
    if (!reply.byteByByte) {
      return send(m_client, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL) ==
             ssize_t(reply.bytes.size());
    }
    for (u8 b : reply.bytes) {
      if (send(m_client, &b, 1, MSG_NOSIGNAL) != 1) return false;
      if (reply.gapMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.gapMs));
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    }
    return true;
  }

  Script m_script;
  std::mutex m_logLock;
  std::vector<Exchange> m_log;
  int m_listener = -1;
  int m_client = -1;
  u16 m_port = 0;
  std::thread m_thread;
};

// Polls `holds` for up to `ms` milliseconds.
bool Eventually(const std::function<bool()>& holds, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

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

// An answer counts only when the whole structure came. Anything less is a failure the caller
// sees, and what the cache holds stays as it was: a failed notification when the message itself
// was whole, the link's end when it was cut short, since nothing can tell where the next one
// would start.
TEST_F(Framing, ABrokenAnswerIsAFailureAndNeverARead) {
  TQH250BrdInfo board{};
  board.wHardType = 1374;
  std::strcpy(board.SoftVersion, "V5.3.0.2.0.20200815");
  constexpr u16 kNoVersion = offsetof(TQH250BrdInfo, SoftVersion);
  const qhc::Message boardAck = qhc::BuildMessage(QH250_EVT_GET_BRD_INFO_ACK, board);
  // The answer with `announced` body bytes in its header, of which `sent` are there.
  auto cut = [&](u16 announced, size_t sent) {
    qhc::Message m = boardAck;
    m[30] = u8(announced >> 8);
    m[31] = u8(announced);
    m.resize(QHC_HEADER_SIZE + sent, 0xAB);
    return m;
  };
  const u8 unknownBody[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Event 0x5A5A5A5A announcing 0x5A5A body bytes, of which 16 come.
  const qhc::Message notAMessage(48, 0x5A);
  using Reply = ScriptedDevice::Reply;
  enum class Then { CarriesOn, Closes };
  struct Case {
    const char* name;
    Reply reply;
    std::optional<Note> note;  // the board notification, if any
    Then then;
    const char* line;  // what the log says about it; null for nothing in particular
  };
  const Case cases[] = {
      {"a body announced shorter than the structure", {cut(kNoVersion, kNoVersion)},
       Note{QHC_NTF_BOARD_INFO, 0, QHC_RTN_INCOMPLETE}, Then::CarriesOn, "应答不完整"},
      {"an acknowledgement without a body", {qhc::BuildMessage(QH250_EVT_GET_BRD_INFO_ACK)},
       Note{QHC_NTF_BOARD_INFO, 0, QHC_RTN_INCOMPLETE}, Then::CarriesOn, "应答不完整"},
      {"a refusal without a body",
       {qhc::BuildMessage(QH250_EVT_GET_BRD_INFO_ACK, nullptr, 0, QHC_RTN_BAD_USER)},
       Note{QHC_NTF_BOARD_INFO, 0, QHC_RTN_BAD_USER}, Then::CarriesOn, nullptr},
      {"bytes beyond the structure", {cut(sizeof board + 12, sizeof board + 12)},
       Note{QHC_NTF_BOARD_INFO, 1, 0}, Then::CarriesOn, nullptr},
      {"a whole message of no protocol event ahead of the answer",
       {Join({qhc::BuildMessage(4242, unknownBody, sizeof unknownBody), boardAck})},
       Note{QHC_NTF_BOARD_INFO, 1, 0}, Then::CarriesOn, "消息:(4242)被抛弃"},
      {"a body cut short by the device's close", {cut(sizeof board, kNoVersion), false, 0, false, true},
       std::nullopt, Then::Closes, "消息不完整"},
      {"a body cut short, then silence", {cut(sizeof board, kNoVersion)}, std::nullopt,
       Then::Closes, "接受超时！"},
      {"a header cut short, then silence", {qhc::Message(20, 0x01)}, std::nullopt, Then::Closes,
       "接受超时！"},
      {"bytes of no protocol event announcing more than comes", {notAMessage}, std::nullopt,
       Then::Closes, "接受超时！"},
      {"the answer a byte every 50 ms", {boardAck, true, 50}, std::nullopt, Then::Closes,
       "接受超时！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> requests{0};
    const u8 debug = 9;
    ScriptedDevice device([&](const TQhcMsgHead&) {
      if (requests++ == 0) return c.reply;
      return Reply{qhc::BuildMessage(QH250_EVT_GET_DEBUG_MODE_ACK, &debug, 1)};
    });
    prtrange(QH250_EVT_LAST, QH250_EVT_FIRST);
    moxtest::ScreenCapture screen;
    Connect(device);
    const size_t from = Lib().notes.Count();
    Lib().config.QueryBoardInfo();
    if (c.then == Then::Closes) {
      EXPECT_TRUE(Lib().notes.WaitFor(QHC_NTF_DISCONNECTED, 8000, from));
      for (const Note& n : Lib().notes.Notes()) EXPECT_NE(QHC_NTF_BOARD_INFO, n.message);
    } else {
      EXPECT_EQ(c.note, Lib().notes.WaitFor(QHC_NTF_BOARD_INFO, 8000, from));
      TQH250BrdInfo got{};
      Lib().config.GetBoardInfo(&got);
      EXPECT_EQ(c.note->wParam == 1 ? 1374 : 0, got.wHardType);
      EXPECT_EQ(Note({QHC_NTF_DEBUG_MODE, 1, 0}),
                Await(QHC_NTF_DEBUG_MODE, [] { Lib().config.QueryDebugMode(); }));
    }
    if (c.line) {
      EXPECT_GE(screen.Count(c.line), 1u);
    }
    qhctest::DisconnectAndWait();
    Lib().notes.Clear();
  }
}

// The time for an answer runs from its request: heartbeat acknowledgements or other messages
// arriving meanwhile do not stretch it.
TEST_F(Framing, HeartbeatsArrivingMeanwhileDoNotStretchTheWait) {
  ScriptedDevice device([&](const TQhcMsgHead&) {
    return ScriptedDevice::Reply{qhc::BuildMessage(QH250_EVT_SET_HEART_BEAT_ACK), false, 100, true};
  });
  prtrange(QH250_EVT_LAST, QH250_EVT_FIRST);
  moxtest::ScreenCapture screen;
  Connect(device);
  Lib().config.QueryBoardInfo();
  bool timedOut = false;
  for (int i = 0; i < 80 && !timedOut; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const std::string& line : screen.With("接受超时！")) {
      timedOut = timedOut || line.find("GET_BRD_INFO") != std::string::npos;
    }
  }
  EXPECT_TRUE(timedOut);
  // The heartbeats it sends are real ones: the link stays up.
  EXPECT_TRUE(Lib().sys.IsConnected());
}

// A request on an idle link goes out at once (the login right after the connect too: no
// heartbeat goes ahead of it); the device rests one service period after each exchange however
// many requests wait; and a due heartbeat waits behind them.
TEST_F(Framing, RequestsGoOutAtOnceYetOnePeriodApartWithTheHeartbeatLast) {
  using std::chrono::milliseconds;
  constexpr u32 kPeriodMs = 1500;  // long beside any thread wake-up, so only the order counts
  const u8 debug = 1;
  ScriptedDevice device([&](const TQhcMsgHead&) {
    return ScriptedDevice::Reply{qhc::BuildMessage(QH250_EVT_GET_DEBUG_MODE_ACK, &debug, 1)};
  });
  CQhcTcpLink::Timing timing = CQhcTcpLink::Instance().GetTiming();
  timing.servicePeriodMs = kPeriodMs;
  timing.heartbeatPeriodMs = 1200;  // falls due during the rest after the first request
  timing.heartbeatMisses = 5;
  CQhcTcpLink::Instance().SetTiming(timing);
  const auto connected = std::chrono::steady_clock::now();
  Connect(device);
  std::this_thread::sleep_until(connected + milliseconds(200));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(Await(QHC_NTF_DEBUG_MODE, [] { Lib().config.QueryDebugMode(); }));
  std::vector<ScriptedDevice::Exchange> seen = device.Exchanges();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].event, u32(QH250_EVT_GET_DEBUG_MODE));
  EXPECT_LT(seen[0].arrived - asked, milliseconds(kPeriodMs / 2));

  // Three at once during the rest, after the heartbeat fell due: the three first, each a period
  // after the answer before.
  std::this_thread::sleep_until(connected + milliseconds(timing.heartbeatPeriodMs + 200));
  ASSERT_EQ(device.Exchanges().size(), 1u);
  for (int i = 0; i < 3; ++i) Lib().config.QueryDebugMode();
  ASSERT_TRUE(Eventually([&] { return device.Exchanges().size() >= 5; }, int(6 * kPeriodMs)));
  seen = device.Exchanges();
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].event, u32(QH250_EVT_GET_DEBUG_MODE));
    EXPECT_GE(seen[i].arrived - seen[i - 1].answered, milliseconds(kPeriodMs));
  }
  EXPECT_EQ(seen[4].event, u32(QH250_EVT_SET_HEART_BEAT));
  EXPECT_GE(seen[4].arrived - seen[3].answered, milliseconds(kPeriodMs));
  EXPECT_TRUE(Lib().sys.IsConnected());
}

}  // namespace
