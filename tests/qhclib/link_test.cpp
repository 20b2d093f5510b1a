// The library against a simulated device over loopback: connect, login results, heartbeat,
// other-client login, and every query/set pair through the device's state.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "qhc_env.h"
#include "sim/device.h"

using qhctest::Credentials;
using qhctest::Lib;
using qhctest::Note;

namespace {

constexpr u16 kNoRtn = 0;

// The library behind Lib() and the link behind Instance() are shared by the tests, while each test
// that needs a device starts its own. SetUp and TearDown therefore put the shared parts, the
// timing and the notes, back into a known state, so that no test sees what an earlier one left.
class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    Lib();
    CQhcTcpLink::Timing timing;
    timing.recvTimeoutMs = 1000;  // keeps the no-answer cases short
    CQhcTcpLink::Instance().SetTiming(timing);
    Lib().notes.Clear();
  }
  void TearDown() override {
    // The order matters: the close is waited for while the device is still up, so the library's
    // own disconnect ends the link. The default timing comes back last, when no connection depends
    // on the short one any more. The device is null in a test that never called Start.
    qhctest::DisconnectAndWait();
    if (device) device->Stop();
    CQhcTcpLink::Instance().SetTiming({});
  }

  // Takes the caller's configuration by value and overrides the address, port and delays;
  // password, model and faults stay as given. Port 0 lets the system pick a free port, so tests
  // must ask Port() for the real one. A failed start is an EXPECT because ASSERT cannot be used in
  // a function that returns a value.
  qh250sim::Device& Start(qh250sim::Config config = {}) {
    config.address = "127.0.0.1";
    config.port = 0;
    config.learnMs = 300;
    config.learnProgressMs = 100;
    config.rebootDelayMs = 500;
    device = std::make_unique<qh250sim::Device>(std::move(config));
    std::string error;
    EXPECT_TRUE(device->Start(&error)) << error;
    return *device;
  }

  // Connects and logs in; returns the login notification.
  std::optional<Note> Login(const char* password, const char* user = "admin") {
    EXPECT_EQ(0, Lib().sys.Connect("127.0.0.1", device->Port()));
    // Counted before the login is sent, so an earlier login note cannot be taken for this answer.
    const size_t from = Lib().notes.Count();
    Lib().sys.Login(Credentials(user, password));
    return Lib().notes.WaitFor(QHC_NTF_LOGIN, 8000, from);
  }

  // Sends a request and waits for its notification.
  std::optional<Note> Await(u32 message, const std::function<void()>& request) {
    // The answer arrives on another thread and may be there before WaitFor is entered. Searching
    // from the count taken before the request finds it then too, and skips older notes with the
    // same message.
    const size_t from = Lib().notes.Count();
    request();
    return Lib().notes.WaitFor(message, 8000, from);
  }

  std::unique_ptr<qh250sim::Device> device;
};

// With the simulator's default password a login is answered with QHC_RTN_DEFAULT_PASSWORD and an
// ok flag of 0, so tests that expect a plain success set a password of their own.
qh250sim::Config WithPassword(const char* password) {
  qh250sim::Config c;
  c.password = password;
  return c;
}

TEST_F(Link, LoginSucceedsAndTheLinkStaysUp) {
  Start(WithPassword("s3cret"));
  EXPECT_EQ(Note({QHC_NTF_LOGIN, 1, kNoRtn}), Login("s3cret"));
  EXPECT_TRUE(Lib().sys.IsConnected());
  EXPECT_EQ(1u, device->State().loggedIn);
}

TEST_F(Link, WrongPasswordIsReportedThenTheLinkCloses) {
  Start(WithPassword("s3cret"));
  EXPECT_EQ(Note({QHC_NTF_LOGIN, 0, QHC_RTN_BAD_PASSWORD}), Login("guess"));
  const auto closed = Lib().notes.WaitFor(QHC_NTF_DISCONNECTED);
  EXPECT_EQ(Note({QHC_NTF_DISCONNECTED, 0, 0}), closed);
  TQhcMsgHead rsp{};
  // The response head can still be read after the close. It carries the same code as the note, and
  // a try count of 1 for the first wrong password.
  Lib().sys.GetLoginRsp(&rsp);
  EXPECT_EQ(QHC_RTN_BAD_PASSWORD, rsp.wOptRtn);
  EXPECT_EQ(1, rsp.wTryCount);
  EXPECT_FALSE(Lib().sys.IsConnected());
  // The login notification comes first, the close after it.
  const auto notes = Lib().notes.Notes();
  // Guards the unsigned subtraction below, which would wrap around with fewer than two notes.
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(QHC_NTF_LOGIN, notes[notes.size() - 2].message);
}

TEST_F(Link, DefaultPasswordKeepsTheLink) {
  Start();
  EXPECT_EQ(Note({QHC_NTF_LOGIN, 0, QHC_RTN_DEFAULT_PASSWORD}), Login("admin"));
  // Longer than the 1000 ms receive time-out from SetUp, so a close caused by the refusal or by a
  // missing answer would have shown by now. That is why the wait for a close below needs just 10
  // ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(Lib().sys.IsConnected());
  EXPECT_FALSE(Lib().notes.WaitFor(QHC_NTF_DISCONNECTED, 10));
}

TEST_F(Link, MissingLoginAnswerBecomesAFailedLogin) {
  qh250sim::Config c;
  // The device reads the login but does not answer it. The login note must then come from the
  // library itself once the 1000 ms time-out has run out, with its own code QHC_RTN_NO_ANSWER.
  c.faults.silent = true;
  Start(c);
  EXPECT_EQ(Note({QHC_NTF_LOGIN, 0, QHC_RTN_NO_ANSWER}), Login("admin"));
  EXPECT_TRUE(Lib().notes.WaitFor(QHC_NTF_DISCONNECTED));
}

TEST_F(Link, ConnectFailureIsReturned) {
  // A port that was free a moment ago: nothing listens there.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port makes bind choose a free port, which getsockname then reads back. The
  // socket never listens and is closed again, so a connect to that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  EXPECT_EQ(255, Lib().sys.Connect("127.0.0.1", ntohs(a.sin_port)));
  EXPECT_EQ(255, Lib().sys.Connect("not an address", 8000));
  EXPECT_FALSE(Lib().sys.IsConnected());
  // Requests made while closed are not kept for the next connection.
  Lib().config.QueryNetParam();
  EXPECT_EQ(0u, CQhcTcpLink::Instance().QueuedCount());
  // The failure is told by the return value 255 alone: neither a disconnect note nor a failed
  // answer for the query follows.
  EXPECT_EQ(0u, Lib().notes.Count());
}

TEST_F(Link, DeadDeviceIsNoticedByTheHeartbeat) {
  CQhcTcpLink::Instance().SetTiming({});  // the device's own 5 s heartbeat and 3 s time-out
  Start(WithPassword("pw"));
  ASSERT_EQ(Note({QHC_NTF_LOGIN, 1, kNoRtn}), Login("pw"));
  qh250sim::Faults silent;
  silent.silent = true;
  const auto start = std::chrono::steady_clock::now();
  device->SetFaults(silent);
  const auto closed = Lib().notes.WaitFor(QHC_NTF_DISCONNECTED, 20000);
  const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(Note({QHC_NTF_DISCONNECTED, 0, 0}), closed);
  // One heartbeat at most 5 s away plus one 3 s time-out makes 8 s. A close at 9 s or later
  // therefore shows that a single missed answer does not yet end the link.
  EXPECT_GE(secs, 9.0);
  EXPECT_LE(secs, 20.0);  // 10-15 s by the timing, with room for a loaded machine
  EXPECT_EQ(0u, CQhcTcpLink::Instance().QueuedCount());
}

// Each connection is on its own: the threads of a closed one never close the next, clear what it
// waits for or report a failed login for it.
TEST_F(Link, ReconnectingWithARequestInFlightLeavesTheNewConnectionAlone) {
  CQhcTcpLink::Timing timing;
  // Far above the 15 ms the device takes to answer, so no login fails here through an ordinary
  // time-out. A failed login note would have to stem from a closed connection.
  timing.recvTimeoutMs = 2000;
  timing.servicePeriodMs = 2;
  CQhcTcpLink::Instance().SetTiming(timing);
  qh250sim::Config c = WithPassword("pw");
  c.faults.slowMs = 15;  // every answer is late: the request is still in flight at the close
  auto& dev = Start(c);
  CQhcTcpLink& link = CQhcTcpLink::Instance();
  auto& notes = Lib().notes;

  constexpr int kCycles = 200;
  const size_t from = notes.Count();
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_EQ(0, Lib().sys.Connect("127.0.0.1", dev.Port())) << i;
    // A login or a query (the first heartbeat may go ahead of it), waited for until it is sent.
    u32 awaited = QH250_EVT_GET_NETPARAM_ACK;
    if (i % 2 == 0) {
      awaited = QH250_EVT_LOGIN_ACK;
      Lib().sys.Login(Credentials("admin", "pw"));
    } else {
      Lib().config.QueryNetParam();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // AwaitedEvent names the acknowledgement waited for, not the request. It stays set for about
    // the 15 ms the device delays its answer, so the poll every 200 microseconds is fine enough to
    // catch it.
    while (link.AwaitedEvent() != awaited && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(awaited, link.AwaitedEvent()) << "cycle " << i << ": the request never went out";
    // Deliberately not DisconnectAndWait: the next round connects at once, while the closed
    // connection's threads may still be finishing. Waiting for the close here would remove the
    // overlap this test is about.
    Lib().sys.Disconnect();
  }
  // Connection number 201 is not closed by the test, so exactly 200 closes are expected.
  ASSERT_EQ(0, Lib().sys.Connect("127.0.0.1", dev.Port()));

  // One close announced per disconnect, none more; the last connection stays up.
  auto closesSoFar = [&] {
    size_t n = 0;
    const auto all = notes.Notes();
    for (size_t i = from; i < all.size(); ++i) n += all[i].message == QHC_NTF_DISCONNECTED;
    return n;
  };
  // Waits up to 20 s (1000 times 20 ms) for the closes to be announced.
  for (int i = 0; i < 1000 && closesSoFar() < size_t(kCycles); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop above stops as soon as 200 closes are there; this pause gives a surplus one time to
  // appear and fail the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto all = notes.Notes();
  size_t closes = 0;
  for (size_t i = from; i < all.size(); ++i) {
    // Closes are counted exactly, logins are not: a disconnect usually overtakes the login's
    // answer, so there may be no note for it. One that does come must report success.
    if (all[i].message == QHC_NTF_DISCONNECTED) {
      ++closes;
      EXPECT_EQ(Note({QHC_NTF_DISCONNECTED, 0, 0}), all[i]);
    } else if (all[i].message == QHC_NTF_LOGIN) {
      EXPECT_EQ(Note({QHC_NTF_LOGIN, 1, kNoRtn}), all[i]) << "a login answer nobody got";
    }
  }
  EXPECT_EQ(size_t(kCycles), closes);
  EXPECT_TRUE(Lib().sys.IsConnected());
  // The device never saw a second request on a connection before it answered the first.
  const qh250sim::DeviceState state = dev.State();
  EXPECT_EQ(1u, state.maxRequestsInFlight);
}

TEST_F(Link, AnotherClientLoggingInEndsThisSession) {
  Start(WithPassword("pw"));
  ASSERT_EQ(Note({QHC_NTF_LOGIN, 1, kNoRtn}), Login("pw"));
  // A second client logs in on its own connection.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  // The library has a single link, so the second client is a plain socket that builds its login
  // message by hand.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(device->Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
  TQH250LoginInfo info = Credentials("admin", "");
  // The device compares digests, not text, so the password field is filled with the digest before
  // the message is built.
  qhc::PasswordDigest("pw", info.Password);
  const qhc::Message login = qhc::BuildMessage(QH250_EVT_LOGIN, info);
  ASSERT_EQ(ssize_t(login.size()), send(s, login.data(), login.size(), 0));

  const auto first = Lib().notes.WaitFor(QHC_NTF_DISCONNECTED, 15000);
  EXPECT_EQ(Note({QHC_NTF_DISCONNECTED, 1, 0}), first);
  // Leaves time for the plain close that follows the first note, and for a third one that should
  // not come.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto notes = Lib().notes.Notes();
  std::vector<Note> closes;
  for (const Note& n : notes) {
    if (n.message == QHC_NTF_DISCONNECTED) closes.push_back(n);
  }
  // Comparing the whole list checks order and number at once: first the note with 1 for the other
  // client's login, then the ordinary close with 0.
  EXPECT_EQ((std::vector<Note>{{QHC_NTF_DISCONNECTED, 1, 0}, {QHC_NTF_DISCONNECTED, 0, 0}}), closes);
  close(s);
}

TEST_F(Link, GetSetPairsRoundTripThroughTheDevice) {
  auto& dev = Start(WithPassword("pw"));
  ASSERT_EQ(Note({QHC_NTF_LOGIN, 1, kNoRtn}), Login("pw"));
  CQhcConfigCtrl& cfg = Lib().config;

  TQH250NetParam net{};
  // Set to a non-zero value so that the comparison of the whole structure shows this field is
  // carried too.
  net.wReserved = 0x1234;
  net.MqttPort = 1883;
  net.dwIP = qhc::AddrFromText("192.168.1.2");
  net.dwSubMask = qhc::AddrFromText("255.255.255.0");
  net.dwGateway = qhc::AddrFromText("192.168.1.1");
  net.dwMqttIP = qhc::AddrFromText("192.168.1.10");
  EXPECT_EQ(Note({QHC_NTF_SET_NET_PARAM, 1, 0}), Await(QHC_NTF_SET_NET_PARAM, [&] { cfg.SetNetParam(net); }));
  // Looks into the device itself, so that a value merely kept in the library's cache would not
  // pass as written.
  EXPECT_EQ(net.dwIP, dev.State().settings.net.dwIP);
  EXPECT_EQ(Note({QHC_NTF_NET_PARAM, 1, 0}), Await(QHC_NTF_NET_PARAM, [&] { cfg.QueryNetParam(); }));
  TQH250NetParam gotNet{};
  cfg.GetNetParam(&gotNet);
  EXPECT_EQ(0, std::memcmp(&net, &gotNet, sizeof net));

  // This checks that a note arrived, not that it reports success; the value read back below proves
  // the write.
  EXPECT_TRUE(Await(QHC_NTF_SET_DEBUG_MODE, [&] { cfg.SetDebugMode(3); }));
  EXPECT_TRUE(Await(QHC_NTF_DEBUG_MODE, [&] { cfg.QueryDebugMode(); }));
  u8 debug = 0;
  cfg.GetDebugMode(&debug);
  EXPECT_EQ(3, debug);

  TQH250RadioSet radio{};
  radio.RfFlag = 1;
  radio.RfID[2][0] = 1;
  radio.RfID[2][1] = 0xDE;
  radio.RfID[2][4] = 0xEF;
  EXPECT_TRUE(Await(QHC_NTF_SET_RADIO, [&] { cfg.SetRadioSet(radio); }));
  EXPECT_TRUE(Await(QHC_NTF_RADIO, [&] { cfg.QueryRadioSet(); }));
  TQH250RadioSet gotRadio{};
  cfg.GetRadioSet(&gotRadio);
  EXPECT_EQ(0, std::memcmp(&radio, &gotRadio, sizeof radio));

  TQH250UartSet uart{};
  // Each entry differs, with rates of 115200, 57600 and 28800, so entries that change places are
  // noticed.
  for (int i = 0; i < 3; ++i) uart.UartSetParam[i] = {u32(i), 8, 1, 0, 115200u >> i};
  EXPECT_TRUE(Await(QHC_NTF_SET_UART, [&] { cfg.SetUartSet(uart); }));
  EXPECT_TRUE(Await(QHC_NTF_UART, [&] { cfg.QueryUartSet(); }));
  TQH250UartSet gotUart{};
  cfg.GetUartSet(&gotUart);
  EXPECT_EQ(0, std::memcmp(&uart, &gotUart, sizeof uart));

  EXPECT_TRUE(Await(QHC_NTF_BOARD_INFO, [&] { cfg.QueryBoardInfo(); }));
  TQH250BrdInfo board{};
  cfg.GetBoardInfo(&board);
  EXPECT_EQ(dev.Version(), std::string(board.SoftVersion));
  EXPECT_EQ(qh250sim::DefaultHardwareType(dev.model()), board.wHardType);

  EXPECT_EQ(Note({QHC_NTF_POWER, 1, 0}), Await(QHC_NTF_POWER, [&] { cfg.QueryPower(); }));
  EXPECT_TRUE(Await(QHC_NTF_INFRARED, [&] { cfg.QueryIrInstruct(); }));
  TIrinstruct ir{};
  cfg.GetIrInstruct(&ir);
  // A named copy, because the comparison needs the address of an object that outlives the call.
  const qh250sim::DeviceState state = dev.State();
  EXPECT_EQ(0, std::memcmp(&ir, &state.settings.ir, sizeof ir));
}

TEST_F(Link, NewFormatWorkModes) {
  auto& dev = Start(WithPassword("pw"));
  ASSERT_TRUE(dev.NewWorkModeFormat());
  ASSERT_EQ(Note({QHC_NTF_LOGIN, 1, kNoRtn}), Login("pw"));
  CQhcConfigCtrl& cfg = Lib().config;
  // The library must be told the format before any work-mode call, as it decides how answers are
  // read and which cache they fill. Closing the link resets it.
  cfg.SetExtendedModel(1);

  TQH250SigleMode mode{};
  mode.Mode = 1;
  mode.ModeOperate = 1;  // save
  mode.FuncMod[0].AcFlag = 1;
  mode.FuncMod[0].AcDelay = 0;
  mode.FuncMod[0].SwDelay = 7;
  mode.FuncMod[1].UartExcOrd[0] = 3;
  EXPECT_EQ(Note({QHC_NTF_SET_WORK_MODE, 1, 0}), Await(QHC_NTF_SET_WORK_MODE, [&] { cfg.SetWorkMode(mode); }));
  EXPECT_EQ(Note({QHC_NTF_WORK_MODE, 1, 1}), Await(QHC_NTF_WORK_MODE, [&] { cfg.QueryWorkMode(1); }));
  TQH250SigleMode got{};
  // Mode is an input here: it selects which of the cached modes GetWorkMode copies out.
  got.Mode = 1;
  cfg.GetWorkMode(&got);
  EXPECT_EQ(0, std::memcmp(&mode.FuncMod, &got.FuncMod, sizeof mode.FuncMod));
  // The first index is the mode, the second the entry of FuncMod.
  EXPECT_EQ(7, dev.State().settings.modes[1][0].SwDelay);

  // Simulating a power-on makes the device report what it switched (5 = done, 6 = running).
  mode.ModeOperate = 2;
  const auto report = Await(QHC_NTF_WORK_MODE_REPORT, [&] { cfg.SetWorkMode(mode); });
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->lParam == 5 || report->lParam == 6) << report->lParam;
  TQH250SigleMode cached{};
  cfg.GetWorkModeReport(&cached);
  EXPECT_EQ(report->lParam, cached.ModeOperate);
  EXPECT_EQ(1, cached.ACFlag);

  // After the link closes every cache is empty and the format is the old one again.
  const size_t from = Lib().notes.Count();
  Lib().sys.Disconnect();
  ASSERT_TRUE(Lib().notes.WaitFor(QHC_NTF_DISCONNECTED, 8000, from));
  // The system control notifies first; the configuration control resets right after it.
  for (int i = 0; i < 500 && cfg.IsExtendedModel(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(cfg.IsExtendedModel());
  cfg.GetWorkMode(&got);
  EXPECT_EQ(0, got.FuncMod[0].AcDelay);
}

TEST_F(Link, OldFormatTableComesBackByteForByte) {
  qh250sim::Config c = WithPassword("pw");
  c.model = qh250sim::Model::OldQH250;
  auto& dev = Start(c);
  ASSERT_FALSE(dev.NewWorkModeFormat());
  dev.Edit([](qh250sim::Settings& s) {
    // Gives the bytes 0, 7, 14 and so on, wrapping at 256 (byte 37 is 259 - 256 = 3). Neighbours
    // differ and the pattern repeats only after 256 bytes, so a shifted, swapped or dropped byte
    // shows.
    for (size_t i = 0; i < sizeof s.oldTable; ++i) reinterpret_cast<u8*>(&s.oldTable)[i] = u8(i * 7);
  });
  ASSERT_EQ(Note({QHC_NTF_LOGIN, 1, kNoRtn}), Login("pw"));
  CQhcConfigCtrl& cfg = Lib().config;
  EXPECT_EQ(Note({QHC_NTF_WORK_MODE, 1, 0}), Await(QHC_NTF_WORK_MODE, [&] { cfg.QueryOldWorkMode(); }));
  TQH250WorkMode table{};
  cfg.GetOldWorkMode(&table);
  const qh250sim::DeviceState before = dev.State();
  EXPECT_EQ(0, std::memcmp(&table, &before.settings.oldTable, sizeof table));
  // One field changes; the other bytes still hold the pattern and must survive the write as they
  // are.
  table.FuncMod[0].AcDelay = 99;
  EXPECT_TRUE(Await(QHC_NTF_SET_WORK_MODE, [&] { cfg.SetOldWorkMode(table); }));
  const qh250sim::DeviceState after = dev.State();
  EXPECT_EQ(0, std::memcmp(&table, &after.settings.oldTable, sizeof table));
}

TEST_F(Link, InfraredLearnSendAndSave) {
  auto& dev = Start(WithPassword("pw"));
  ASSERT_EQ(Note({QHC_NTF_LOGIN, 1, kNoRtn}), Login("pw"));
  CQhcConfigCtrl& cfg = Lib().config;
  auto& notes = Lib().notes;

  size_t from = notes.Count();
  TIrinstructItem learn{};
  learn.IrIndex = 4;
  learn.Irstudy = 1;
  cfg.SetIrInstruct(learn);
  // Progress and completion share one message and differ in wParam, so WaitFor would return the
  // first progress note for both. WaitForExact compares the whole note.
  EXPECT_TRUE(notes.WaitForExact({QHC_NTF_IR_LEARNING, 0, 0}, 8000, from));  // progress first
  EXPECT_TRUE(notes.WaitForExact({QHC_NTF_IR_LEARNING, 1, 0}, 8000, from));
  EXPECT_TRUE(dev.State().irLearned[4]);

  TIrinstructItem send{};
  send.IrIndex = 4;
  send.Irsend = 1;
  send.Ir2Open = 1;
  EXPECT_EQ(Note({QHC_NTF_IR_SENT, 0, 0}), Await(QHC_NTF_IR_SENT, [&] { cfg.SetIrInstruct(send); }));
  // Ir2Open is counted at index 1, as the device counts its outputs from 0.
  EXPECT_EQ(1u, dev.State().irSent[1]);

  TIrinstructItem save{};
  save.IrIndex = 4;
  save.IrSave = 1;
  // The name matters: a save with an empty name counts as a delete.
  std::strcpy(save.ir_name, "TV power");
  from = notes.Count();
  cfg.SetIrInstruct(save);
  EXPECT_TRUE(notes.WaitForExact({QHC_NTF_IR_SAVED, 0, 0}, 8000, from));
  EXPECT_TRUE(notes.WaitFor(QHC_NTF_INFRARED, 8000, from));  // the table is read again
  TIrinstruct table{};
  cfg.GetIrInstruct(&table);
  EXPECT_STREQ("TV power", table.ir_instruct[4].ir_name);
}

TEST_F(Link, PasswordChangeRestoreAndReboot) {
  auto& dev = Start();
  // The ok flag is 0, yet the session is usable: the password change below runs on it.
  ASSERT_EQ(Note({QHC_NTF_LOGIN, 0, QHC_RTN_DEFAULT_PASSWORD}), Login("admin"));
  TQH250LoginInfo change = Credentials("admin", "n3w-pass");
  EXPECT_EQ(Note({QHC_NTF_SET_PASSWORD, 1, 0}),
            Await(QHC_NTF_SET_PASSWORD, [&] { Lib().sys.ModifyPassword(change); }));
  EXPECT_STREQ("n3w-pass", change.Password);  // the caller's copy keeps its text
  EXPECT_FALSE(dev.State().defaultPassword);

  // A restore is guarded by the password digest the caller puts in.
  TQH250LoginInfo restore = Credentials("admin", "");
  // With a wrong digest the restore is refused, so the new password stays in force for the login
  // at the end.
  qhc::PasswordDigest("wrong", restore.Password);
  EXPECT_EQ(Note({QHC_NTF_RESTORE, 0, QHC_RTN_BAD_PASSWORD}),
            Await(QHC_NTF_RESTORE, [&] { Lib().config.Restore(restore); }));

  EXPECT_EQ(Note({QHC_NTF_REBOOT, 1, 0}), Await(QHC_NTF_REBOOT, [&] { Lib().config.Reboot(); }));
  EXPECT_TRUE(Lib().notes.WaitFor(QHC_NTF_DISCONNECTED, 15000));
  // Back after the reboot delay, with the new password.
  for (int i = 0; i < 50 && !dev.State().listening; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A plain success instead of QHC_RTN_DEFAULT_PASSWORD shows that the changed password outlived
  // both the refused restore and the reboot.
  EXPECT_EQ(Note({QHC_NTF_LOGIN, 1, kNoRtn}), Login("n3w-pass"));
}

}  // namespace
