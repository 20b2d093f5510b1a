// The controls' handlers, fed with acknowledgements posted straight to the library application
// (no device, no link): notifications, caches and the event-log filter.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qhc_env.h"
#include "qhclib/dispatch.h"
#include "qhclib/eventlog.h"
#include "sim/device.h"
#include "support/screen_capture.h"

using qhctest::Lib;
using qhctest::Note;

namespace {

// Handlers run on the library's own task, so a test posts a message and then waits, either for its
// notification or with Drain when none is expected.
class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    Lib();
    Settle();
    Lib().notes.Clear();
  }
  void TearDown() override { stopprt(); }

  // A fresh start: caches cleared by a link-closed event, no notes.
  static void Settle() {
    // Old notes go first, or the wait below could be met by an earlier disconnect.
    Lib().notes.Clear();
    Deliver(QHC_EVT_LINK_CLOSED, qhc::Message{});
    // The disconnect note must be in before Drain takes its count, because Drain accepts exactly
    // one new note, its own.
    Lib().notes.WaitFor(QHC_NTF_DISCONNECTED);
    // The configuration control resets after the system control has announced the close.
    Drain();
    Lib().notes.Clear();
  }
  // Returns once everything posted before has been handled (a login acknowledgement passes
  // through the library task behind it); its own note is removed again.
  static void Drain() {
    const size_t before = Lib().notes.Count();
    AckNoBody(QH250_EVT_LOGIN_ACK);
    ASSERT_TRUE(Lib().notes.WaitFor(QHC_NTF_LOGIN, 8000, before));
    // Also proves that nothing posted before has notified late. The login note stays in the list,
    // so a test that cleared the notes beforehand finds a count of 1 afterwards.
    ASSERT_EQ(before + 1, Lib().notes.Count());
  }
  // An empty message is posted as a null pointer with length 0, which is how the link-closed event
  // is sent here.
  static void Deliver(u16 event, const qhc::Message& m) {
    ASSERT_EQ(0, QhcPostToLib(event, m.empty() ? nullptr : m.data(), u16(m.size())));
  }
  template <class T>
  static void Ack(u16 event, const T& body, u16 rtn = 0) {
    Deliver(event, qhc::BuildMessage(event, body, rtn));
  }
  // Posts a header with no body, for acknowledgements that carry nothing but a return code.
  static void AckNoBody(u16 event, u16 rtn = 0) {
    Deliver(event, qhc::BuildMessage(event, nullptr, 0, rtn));
  }
};

TEST_F(Handlers, LinkClosedNotifiesThenClearsEveryCache) {
  CQhcConfigCtrl& cfg = Lib().config;
  TQH250NetParam net{};
  net.dwIP = qhc::AddrFromText("10.0.0.7");
  TQH250Power power{1500, 42};
  Ack(QH250_EVT_GET_NETPARAM_ACK, net);
  Ack(QH250_EVT_GET_POWER_ACK, power);
  cfg.SetExtendedModel(1);
  // Messages are handled in the order they are posted, so once the power note is in, the net
  // parameters sent before it are cached as well.
  ASSERT_TRUE(Lib().notes.WaitFor(QHC_NTF_POWER));
  TQH250NetParam gotNet{};
  cfg.GetNetParam(&gotNet);
  EXPECT_EQ(net.dwIP, gotNet.dwIP);

  Lib().notes.Clear();
  Deliver(QHC_EVT_LINK_CLOSED, {});
  EXPECT_EQ(Note({QHC_NTF_DISCONNECTED, 0, 0}), Lib().notes.WaitFor(QHC_NTF_DISCONNECTED));
  Drain();  // the system control notifies before the configuration control resets
  // Starts from ones, so the zero checked below must have been written by GetPower.
  TQH250Power gotPower{1, 1};
  cfg.GetNetParam(&gotNet);
  cfg.GetPower(&gotPower);
  EXPECT_EQ(0u, gotNet.dwIP);
  EXPECT_EQ(0u, gotPower.dwCurrent);
  EXPECT_FALSE(cfg.IsExtendedModel());
}

TEST_F(Handlers, AcknowledgementsNotifyWithOkAndCode) {
  struct Case {
    u16 event;
    u16 rtn;
    Note expected;
  };
  const Case cases[] = {
      {QH250_EVT_REBOOT_ACK, 0, {QHC_NTF_REBOOT, 1, 0}},
      {QH250_EVT_RESTORE_ACK, 0x8002, {QHC_NTF_RESTORE, 0, 0x8002}},
      {QH250_EVT_SET_RADIO_ACK, 0, {QHC_NTF_SET_RADIO, 1, 0}},
      {QH250_EVT_SET_NETPARAM_ACK, 7, {QHC_NTF_SET_NET_PARAM, 0, 0}},
      {QH250_EVT_SET_DEBUG_MODE_ACK, 0, {QHC_NTF_SET_DEBUG_MODE, 1, 0}},
      {QH250_EVT_SET_UART_ACK, 0, {QHC_NTF_SET_UART, 1, 0}},
      {QH250_EVT_SET_PASSWORD_ACK, 0x8001, {QHC_NTF_SET_PASSWORD, 0, 0x8001}},
      {QH250_EVT_TFTP_UPDATE_FIRST_ACK, 0, {QHC_NTF_UPDATE_FIRST, 1, 0}},
      {QH250_EVT_TFTP_UPDATE_SECOND_NOTIFY, 3, {QHC_NTF_UPDATE_SECOND_NOTIFY, 0, 3}},
      // A read that brings no structure is no success, whatever the code says.
      {QH250_EVT_GET_NETPARAM_ACK, 0, {QHC_NTF_NET_PARAM, 0, QHC_RTN_INCOMPLETE}},
      {QH250_EVT_GET_RADIO_ACK, 0, {QHC_NTF_RADIO, 0, QHC_RTN_INCOMPLETE}},
      {QH250_EVT_GET_POWER_ACK, 0, {QHC_NTF_POWER, 0, QHC_RTN_INCOMPLETE}},
      {QH250_EVT_GET_UART_ACK, 0x8001, {QHC_NTF_UART, 0, 0x8001}},
  };
  for (const Case& c : cases) {
    Lib().notes.Clear();
    AckNoBody(c.event, c.rtn);
    EXPECT_EQ(c.expected, Lib().notes.WaitFor(c.expected.message)) << c.event;
  }
  // Acknowledgements that only log.
  Lib().notes.Clear();
  AckNoBody(QH250_EVT_TFTP_UPDATE_SECOND_ACK);
  Drain();
  EXPECT_EQ(1u, Lib().notes.Count());  // the marker only
}

// A read is taken only whole: a body one byte short of its structure is a failure, and the cache
// keeps what the last whole answer brought. Status reports need their status bytes.
TEST_F(Handlers, ShortBodiesAreFailuresAndLeaveTheCacheAsItWas) {
  CQhcConfigCtrl& cfg = Lib().config;
  TQH250BrdInfo board{};
  board.wHardType = 1374;
  std::strcpy(board.SoftVersion, "V5.3");
  TQH250NetParam net{};
  net.dwIP = qhc::AddrFromText("10.0.0.7");
  TQH250RadioSet radio{};
  radio.RfFlag = 1;
  TQH250Power power{1500, 42};
  const u8 debug = 1;
  TIrinstruct ir{};
  std::strcpy(ir.ir_instruct[3].ir_name, "tv");
  TQH250UartSet uart{};
  uart.UartSetParam[1].Baud = 4800;
  TQH250WorkMode table{};
  table.FuncMod[2].AcDelay = 5;
  TQH250SigleMode mode{};
  mode.Mode = 2;
  mode.FuncMod[1].SwDelay = 8;
  TQH250UpdateNotify update{};
  std::strcpy(update.Version, "V5.3.1");
  // The cache a read fills, as bytes.
  auto bytesOf = [](const auto& v) {
    const u8* p = reinterpret_cast<const u8*>(&v);
    return std::vector<u8>(p, p + sizeof v);
  };
  struct Case {
    const char* what;
    qhc::Message whole;
    u32 notification;
    bool newFormat;
    std::function<std::vector<u8>()> cache;
  };
  const Case cases[] = {
      {"board information", qhc::BuildMessage(QH250_EVT_GET_BRD_INFO_ACK, board),
       QHC_NTF_BOARD_INFO, false, [&] { TQH250BrdInfo v{}; cfg.GetBoardInfo(&v); return bytesOf(v); }},
      {"network settings", qhc::BuildMessage(QH250_EVT_GET_NETPARAM_ACK, net), QHC_NTF_NET_PARAM,
       false, [&] { TQH250NetParam v{}; cfg.GetNetParam(&v); return bytesOf(v); }},
      {"radio settings", qhc::BuildMessage(QH250_EVT_GET_RADIO_ACK, radio), QHC_NTF_RADIO, false,
       [&] { TQH250RadioSet v{}; cfg.GetRadioSet(&v); return bytesOf(v); }},
      {"power", qhc::BuildMessage(QH250_EVT_GET_POWER_ACK, power), QHC_NTF_POWER, false,
       [&] { TQH250Power v{}; cfg.GetPower(&v); return bytesOf(v); }},
      {"debug mode", qhc::BuildMessage(QH250_EVT_GET_DEBUG_MODE_ACK, &debug, 1),
       QHC_NTF_DEBUG_MODE, false, [&] { u8 v = 0; cfg.GetDebugMode(&v); return bytesOf(v); }},
      {"infrared table", qhc::BuildMessage(QH250_EVT_GET_INFRARED_ACK, ir), QHC_NTF_INFRARED,
       false, [&] { TIrinstruct v{}; cfg.GetIrInstruct(&v); return bytesOf(v); }},
      {"serial settings", qhc::BuildMessage(QH250_EVT_GET_UART_ACK, uart), QHC_NTF_UART, false,
       [&] { TQH250UartSet v{}; cfg.GetUartSet(&v); return bytesOf(v); }},
      {"old work-mode table", qhc::BuildMessage(QH250_EVT_GET_WORK_MODE_ACK, table),
       QHC_NTF_WORK_MODE, false,
       [&] { TQH250WorkMode v{}; cfg.GetOldWorkMode(&v); return bytesOf(v); }},
      {"new-format work mode", qhc::BuildMessage(QH250_EVT_GET_WORK_MODE_ACK, mode),
       QHC_NTF_WORK_MODE, true,
       [&] { TQH250SigleMode v{}; v.Mode = 2; cfg.GetWorkMode(&v); return bytesOf(v); }},
      {"fetched firmware's version", qhc::BuildMessage(QH250_EVT_TFTP_UPDATE_FIRST_NOTIFY, update),
       QHC_NTF_UPDATE_FIRST_NOTIFY, false,
       [&] { TQH250UpdateNotify v{}; cfg.GetUpdateNotify(&v); return bytesOf(v); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settle();
    cfg.SetExtendedModel(c.newFormat ? 1 : 0);
    TQhcMsgHead head{};
    qhc::ReadHeader(c.whole, &head);
    Deliver(u16(head.dwEvent), c.whole);
    const std::optional<Note> first = Lib().notes.WaitFor(c.notification);
    ASSERT_TRUE(first);
    EXPECT_EQ(1u, first->wParam);
    const std::vector<u8> read = c.cache();
    // The same answer again, one byte short: announced so, and cut off after the header.
    for (const u16 bodyLen : {u16(head.wBodyLen - 1), u16(0)}) {
      Lib().notes.Clear();
      qhc::Message shortAck = c.whole;
      shortAck.resize(QHC_HEADER_SIZE + bodyLen);
      shortAck[30] = u8(bodyLen >> 8);
      shortAck[31] = u8(bodyLen);
      Deliver(u16(head.dwEvent), shortAck);
      const std::optional<Note> failed = Lib().notes.WaitFor(c.notification);
      ASSERT_TRUE(failed) << bodyLen;
      EXPECT_EQ(0u, failed->wParam) << bodyLen;
      EXPECT_EQ(QHC_RTN_INCOMPLETE, failed->lParam) << bodyLen;
      EXPECT_EQ(read, c.cache()) << bodyLen;
    }
  }
  cfg.SetExtendedModel(0);

  // An infrared report of four bytes cannot tell how an operation went: the table is read again
  // instead of reporting the sending finished.
  Settle();
  TIrinstructItem sent{};
  sent.Ir1Open = 2;
  qhc::Message report = qhc::BuildMessage(QH250_EVT_SET_INFRARED_ACK, sent);
  report.resize(QHC_HEADER_SIZE + 4);
  report[31] = 4;
  Deliver(QH250_EVT_SET_INFRARED_ACK, report);
  Drain();
  for (const Note& n : Lib().notes.Notes()) EXPECT_NE(QHC_NTF_IR_SENT, n.message);
}

// GetWorkMode takes the wanted mode from the Mode field of the structure it fills. The cache has
// entries for modes 0 to 2, and a report for mode 3 is notified but stored nowhere.
TEST_F(Handlers, NewFormatWorkModeFillsOnlyItsModeAndIgnoresModeThree) {
  CQhcConfigCtrl& cfg = Lib().config;
  cfg.SetExtendedModel(1);
  TQH250SigleMode mode{};
  mode.Mode = 1;
  mode.CurrMod = 1;
  mode.FuncMod[0].AcFlag = 1;
  mode.FuncMod[0].AcDelay = 9;
  Ack(QH250_EVT_GET_WORK_MODE_ACK, mode);
  EXPECT_EQ(Note({QHC_NTF_WORK_MODE, 1, 1}), Lib().notes.WaitFor(QHC_NTF_WORK_MODE));
  for (u32 m : {0u, 1u, 2u}) {
    TQH250SigleMode got{};
    got.Mode = m;
    cfg.GetWorkMode(&got);
    // Only mode 1 was reported, so only it returns the delay of 9; modes 0 and 2 still hold the
    // zeros left by the reset in SetUp.
    EXPECT_EQ(m == 1 ? 9 : 0, got.FuncMod[0].AcDelay) << m;
  }
  Lib().notes.Clear();
  mode.Mode = 3;
  mode.FuncMod[0].AcDelay = 33;
  Ack(QH250_EVT_GET_WORK_MODE_ACK, mode);
  EXPECT_EQ(Note({QHC_NTF_WORK_MODE, 1, 3}), Lib().notes.WaitFor(QHC_NTF_WORK_MODE));
  for (u32 m : {0u, 1u, 2u, 3u}) {
    TQH250SigleMode got{};
    got.Mode = m;
    // A marker that differs from both the cached values and the rejected 33, so the check can tell
    // an untouched structure from one that was filled.
    got.FuncMod[0].AcDelay = 77;
    cfg.GetWorkMode(&got);
    EXPECT_NE(33, got.FuncMod[0].AcDelay) << m;
    if (m == 3) {
      EXPECT_EQ(77, got.FuncMod[0].AcDelay);  // out of range: untouched
    }
  }
}

// In the new format ModeOperate decides what an acknowledgement means: 4 gives the plain set
// notification, 6 a work mode report, and 9 no notification at all.
TEST_F(Handlers, SetWorkModeAcknowledgementByOperation) {
  CQhcConfigCtrl& cfg = Lib().config;
  cfg.SetExtendedModel(1);
  TQH250SigleMode report{};
  report.ModeOperate = 4;
  Ack(QH250_EVT_SET_WORK_MODE_ACK, report);
  EXPECT_EQ(Note({QHC_NTF_SET_WORK_MODE, 1, 0}), Lib().notes.WaitFor(QHC_NTF_SET_WORK_MODE));

  Lib().notes.Clear();
  report.ModeOperate = 6;
  report.ACFlag = 1;
  report.Uart1Send = 12;
  Ack(QH250_EVT_SET_WORK_MODE_ACK, report);
  auto note = Lib().notes.WaitFor(QHC_NTF_WORK_MODE_REPORT);
  ASSERT_TRUE(note);
  EXPECT_EQ(6u, note->lParam);
  // For a report wParam holds the address of the structure, not a value, so it is cast back before
  // reading. GetWorkModeReport must give the same content.
  const auto* cached = reinterpret_cast<const TQH250SigleMode*>(note->wParam);
  EXPECT_EQ(12, cached->Uart1Send);
  TQH250SigleMode got{};
  cfg.GetWorkModeReport(&got);
  EXPECT_EQ(0, std::memcmp(&got, &report, sizeof got));

  Lib().notes.Clear();
  report.ModeOperate = 9;  // neither accepted nor executed: logged only
  Ack(QH250_EVT_SET_WORK_MODE_ACK, report);
  Drain();
  // The one note is the login marker from Drain, so operation 9 has notified nothing.
  EXPECT_EQ(1u, Lib().notes.Count());
  // Without the extended model the body is not needed, and an empty acknowledgement gives the set
  // notification.
  cfg.SetExtendedModel(0);
  AckNoBody(QH250_EVT_SET_WORK_MODE_ACK);  // old format: always notifies
  EXPECT_EQ(Note({QHC_NTF_SET_WORK_MODE, 1, 0}), Lib().notes.WaitFor(QHC_NTF_SET_WORK_MODE));
}

// A 2 in either output's byte means sent, and failing that a 2 in the save byte means saved.
// Everything else counts as learning, with the study-end byte passed on in wParam.
TEST_F(Handlers, InfraredProgressIsClassifiedByItsStatusBytes) {
  struct Case {
    u8 ir1, ir2, save, studyEnd;
    Note expected;
  };
  const Case cases[] = {
      {2, 0, 2, 0, {QHC_NTF_IR_SENT, 0, 0}},  // sending wins over saving
      {0, 2, 0, 0, {QHC_NTF_IR_SENT, 0, 0}},
      {0, 0, 2, 0, {QHC_NTF_IR_SAVED, 0, 0}},
      {0, 0, 0, 1, {QHC_NTF_IR_LEARNING, 1, 0}},
      {0, 0, 0, 0, {QHC_NTF_IR_LEARNING, 0, 0}},
  };
  for (const Case& c : cases) {
    Lib().notes.Clear();
    TIrinstructItem item{};
    item.Ir1Open = c.ir1;
    item.Ir2Open = c.ir2;
    item.IrSave = c.save;
    item.IrStudyEnd = c.studyEnd;
    Ack(QH250_EVT_SET_INFRARED_ACK, item);
    const auto note = Lib().notes.WaitFor(c.expected.message);
    EXPECT_EQ(c.expected, note);
  }
}

// The infrared writes a test makes reach a device that reads them and never answers, so that
// they are really sent; the answers are fed to the library as the device would send them.
class InfraredAnswers : public Handlers {
 protected:
  void SetUp() override {
    Handlers::SetUp();
    CQhcTcpLink::Timing timing;
    timing.heartbeatPeriodMs = 60000;  // the silent device must not be dropped meanwhile
    CQhcTcpLink::Instance().SetTiming(timing);
    qh250sim::Config config;
    config.address = "127.0.0.1";
    config.port = 0;
    config.faults.silent = true;
    device = std::make_unique<qh250sim::Device>(std::move(config));
    std::string error;
    ASSERT_TRUE(device->Start(&error)) << error;
    Connect();
  }
  void TearDown() override {
    qhctest::DisconnectAndWait();
    device->Stop();
    CQhcTcpLink::Instance().SetTiming({});
    Handlers::TearDown();
  }
  void Connect() {
    ASSERT_EQ(0, Lib().sys.Connect("127.0.0.1", device->Port()));
    Settle();
  }

  struct Answer {
    u16 rtn;
    bool body;
    u8 ir1, save, studyEnd, studyTimeout;
  };
  static void Feed(const Answer& a) {
    if (!a.body) return AckNoBody(QH250_EVT_SET_INFRARED_ACK, a.rtn);
    TIrinstructItem reply{};
    reply.Ir1Open = a.ir1;
    reply.IrSave = a.save;
    reply.IrStudyEnd = a.studyEnd;
    reply.IrStudytimeout = a.studyTimeout;
    Ack(QH250_EVT_SET_INFRARED_ACK, reply, a.rtn);
  }
  // The notes the answers caused: the library handles its messages in order, so they all came
  // before the login note behind them.
  static std::vector<Note> NotesOfAnswers() {
    AckNoBody(QH250_EVT_LOGIN_ACK);
    EXPECT_TRUE(Lib().notes.WaitFor(QHC_NTF_LOGIN));
    std::vector<Note> notes;
    for (const Note& n : Lib().notes.Notes()) {
      if (n.message != QHC_NTF_LOGIN) notes.push_back(n);
    }
    return notes;
  }

  std::unique_ptr<qh250sim::Device> device;
};

TIrinstructItem IrItem(u8 study, u8 save, u8 send, const char* name) {
  TIrinstructItem i{};
  i.Irstudy = study;
  i.IrIndex = 3;
  i.Irsend = send;
  i.Ir1Open = send;
  i.IrSave = save;
  std::strncpy(i.ir_name, name, sizeof i.ir_name);
  return i;
}

// The link keeps one request in flight, so the answers come in the order of the writes: each
// refusal is reported with the write it answers, however many are outstanding. The learning's
// ticks and its time-out item keep or end the learning; the learning's own reports, asked for
// or not, settle no other write.
TEST_F(InfraredAnswers, EachRefusalIsReportedWithTheWriteItAnswers) {
  const TIrinstructItem learn = IrItem(1, 0, 0, "Tv"), save = IrItem(0, 1, 0, "Tv"),
                        erase = IrItem(0, 1, 0, ""), send = IrItem(0, 0, 1, "Tv"), tick{};
  TIrinstructItem timeout{};
  timeout.IrStudytimeout = 1;
  const Answer progress{0, true, 0, 0, 0, 0}, sent{0, true, 2, 0, 0, 0},
      saved{0, true, 0, 2, 0, 0};
  auto refused = [](u16 rtn, bool body = true) { return Answer{rtn, body, 0, 0, 0, 0}; };
  const Note learning{QHC_NTF_IR_LEARNING, 0, 0};
  struct Case {
    const char* what;
    std::vector<TIrinstructItem> written;
    std::vector<Answer> answers;
    std::vector<Note> expected;
  };
  const Case cases[] = {
      {"two refusals in write order", {save, send}, {refused(5, false), refused(7)},
       {{QHC_NTF_IR_REFUSED, kIrSave, 5}, {QHC_NTF_IR_REFUSED, kIrSend, 7}}},
      {"a delete, then a learning", {erase, learn}, {refused(9), refused(3)},
       {{QHC_NTF_IR_REFUSED, kIrDelete, 9}, {QHC_NTF_IR_REFUSED, kIrLearn, 3}}},
      {"a refusal before a success", {send, save}, {refused(1), saved},
       {{QHC_NTF_IR_REFUSED, kIrSend, 1}, {QHC_NTF_IR_SAVED, 0, 0}}},
      {"a success before a refusal", {save, send}, {saved, refused(7)},
       {{QHC_NTF_IR_SAVED, 0, 0}, {QHC_NTF_IR_REFUSED, kIrSend, 7}}},
      // A save whose answer never came is passed over by the answer of the send behind it.
      {"an answer that never came", {save, send, erase}, {sent, refused(9)},
       {{QHC_NTF_IR_SENT, 0, 0}, {QHC_NTF_IR_REFUSED, kIrDelete, 9}}},
      {"reports of a learning settle nothing else", {learn, send, save},
       {progress, progress, progress, refused(7), refused(5)},
       {learning, learning, learning, {QHC_NTF_IR_REFUSED, kIrSend, 7},
        {QHC_NTF_IR_REFUSED, kIrSave, 5}}},
      {"ticks and time-out before the learning's answer", {learn, tick, timeout}, {refused(1)},
       {{QHC_NTF_IR_REFUSED, kIrLearn, 1}}},
      {"a refused tick fails the learning", {learn, tick}, {progress, refused(1)},
       {learning, {QHC_NTF_IR_REFUSED, kIrLearn, 1}}},
      {"the device's own time-out", {learn, tick}, {progress, {0, true, 0, 0, 0, 1}},
       {learning, {QHC_NTF_IR_REFUSED, kIrLearn, 0}}},
      {"the device takes the cancel", {learn, tick, timeout},
       {progress, progress, {0, true, 0, 0, 0, 1}},
       {learning, learning, {QHC_NTF_IR_REFUSED, kIrCancel, 0}}},
      // Reports the device sent unasked are read late: the answer to a cancel may come only after
      // the next learning has begun, which it does not end.
      {"a cancel answered late", {learn, timeout, learn},
       {progress, progress, {0, true, 0, 0, 0, 1}, progress, refused(3)},
       {learning, learning, {QHC_NTF_IR_REFUSED, kIrCancel, 0}, learning,
        {QHC_NTF_IR_REFUSED, kIrLearn, 3}}},
      {"a refusal with nothing written", {}, {refused(3)}, {}},
      {"a refusal after the learning ended", {learn}, {progress, {0, true, 0, 0, 1, 0}, refused(3)},
       {learning, {QHC_NTF_IR_LEARNING, 1, 0}}},
      {"learned", {learn}, {{0, true, 0, 0, 1, 0}}, {{QHC_NTF_IR_LEARNING, 1, 0}}},
      {"deleted", {erase}, {saved}, {{QHC_NTF_IR_SAVED, 0, 0}}},
      {"sent", {send}, {sent}, {{QHC_NTF_IR_SENT, 0, 0}}},
  };
  CQhcConfigCtrl& cfg = Lib().config;
  for (const Case& c : cases) {
    Settle();
    for (const TIrinstructItem& w : c.written) cfg.SetIrInstruct(w);
    for (const Answer& a : c.answers) Feed(a);
    EXPECT_EQ(c.expected, NotesOfAnswers()) << c.what;
  }
}

// A write the link drops because it is closed is never answered: a later refusal is not its.
TEST_F(InfraredAnswers, AWriteWhileTheLinkIsDownIsNotWaitedFor) {
  qhctest::DisconnectAndWait();
  Lib().config.SetIrInstruct(IrItem(0, 1, 0, "Tv"));
  // Connected again as a page would find it: no close comes between the write and the answer.
  ASSERT_EQ(0, Lib().sys.Connect("127.0.0.1", device->Port()));
  Lib().notes.Clear();
  Feed({5, false, 0, 0, 0, 0});
  EXPECT_EQ(std::vector<Note>{}, NotesOfAnswers());
}

TEST_F(Handlers, UnknownEventsAreDroppedWithALine) {
  moxtest::ScreenCapture screen;
  // This id belongs to a request and has no handler on the library side, so it serves as the
  // unknown event.
  AckNoBody(QH250_EVT_SET_BRD_INFO);
  Drain();
  EXPECT_EQ(1u, screen.Count("[QhcLib]: 消息:QH250_EVT_SET_BRD_INFO(2506)被抛弃,因为没有找到匹配的消息处理器."));
}

TEST_F(Handlers, NoTargetMeansNoNotificationButCachesStillFill) {
  CQhcConfigCtrl& cfg = Lib().config;
  cfg.m_notify = nullptr;
  TQH250UartSet uart{};
  uart.UartSetParam[2].Baud = 115200;
  Ack(QH250_EVT_GET_UART_ACK, uart);
  // Waits until the acknowledgement has been handled with no target set; if the target came back
  // earlier, the handler might still notify.
  Drain();  // the system control still has its target
  cfg.m_notify = &Lib().notes;
  EXPECT_EQ(1u, Lib().notes.Count());
  TQH250UartSet got{};
  cfg.GetUartSet(&got);
  EXPECT_EQ(115200u, got.UartSetParam[2].Baud);
}

TEST_F(Handlers, EventLogFilter) {
  struct Case {
    const char* name;
    void (*setup)();
    bool login;      // 2501 printed
    bool heartbeat;  // 2525 printed
  };
  // Login and heartbeat are logged at different levels, so level 2 lets only the login through and
  // level 3 both. prtrange takes its upper bound first.
  const Case cases[] = {
      {"nothing by default", [] {}, false, false},
      {"prt: level 2 only", [] { prt(); }, true, false},
      {"prtlevel 3", [] { prtlevel(3); }, true, true},
      {"prtid 2501", [] { prtid(2501); }, true, false},
      {"prtrange all", [] { prtrange(2546, 2500); }, true, true},
  };
  for (const Case& c : cases) {
    // Closes the filter of the preceding case, so each row shows the effect of its own call alone.
    stopprt();
    c.setup();
    EXPECT_EQ(c.login, QhcEventLogWanted(QH250_EVT_LOGIN_ACK)) << c.name;
    EXPECT_EQ(c.heartbeat, QhcEventLogWanted(QH250_EVT_SET_HEART_BEAT_ACK)) << c.name;
  }
  stopprt();
  prtid(QH250_EVT_LOGIN_ACK);
  moxtest::ScreenCapture screen;
  QhcEventLog(QH250_EVT_LOGIN_ACK, QhcDir::Recv, "LoginRsp : wOptRtn =  %d", 0);
  QhcEventLog(QH250_EVT_LOGIN, QhcDir::Send, "Login : username =  %s", "admin");
  const auto lines = screen.Records();
  // Only the acknowledgement's id was opened, so the send line for the login itself must be
  // missing. The text is then compared letter by letter, spelling included.
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos,
            lines[0].find("[scoket recv]: QH250_EVT_LOGIN_ACK.  LoginRsp : wOptRtn =  0\n"));
}

}  // namespace
