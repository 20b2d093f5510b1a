// Stored settings, work modes in both formats, the power-on/off simulation and infrared
// learning, sending and saving on the simulated device.
#include <gtest/gtest.h>

#include <mutex>

#include "qhcrules/device.h"
#include "qhcrules/workmode.h"
#include "sim/device.h"
#include "sim_client.h"

namespace {

using namespace simtest;
using qh250sim::Device;
using qh250sim::Model;

template <class T>
void Pattern(T* v, u8 seed) {
  u8* p = reinterpret_cast<u8*>(v);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = u8(seed + i * 7);
}

std::vector<u8> WireBody(const Message& m) { return {m.begin() + QHC_HEADER_SIZE, m.end()}; }

struct LoggedIn {
  explicit LoggedIn(qh250sim::Config config) : device(std::move(config)) {
    std::string error;
    EXPECT_TRUE(device.Start(&error)) << error;
    client = std::make_unique<Client>(device);
    EXPECT_EQ(client->Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);
  }
  Device device;
  std::unique_ptr<Client> client;
};

// Set, then get: the get answer carries on the wire exactly what the set carried, and the
// device holds the host-order value.
template <class T, class Stored>
void ExpectRoundTrip(LoggedIn& s, u32 setEvent, u32 getEvent, const T& value, Stored stored) {
  const Message set = qhc::BuildMessage(setEvent, value);
  const Message ack = s.client->Request(set);
  EXPECT_EQ(Head(ack).dwEvent, setEvent + 1);
  EXPECT_EQ(Head(ack).wOptRtn, QHC_RTN_OK);
  EXPECT_EQ(Head(ack).wBodyLen, 0);
  const Message got = s.client->Request(getEvent);
  EXPECT_EQ(Head(got).dwEvent, getEvent + 1);
  EXPECT_EQ(Head(got).wOptRtn, QHC_RTN_OK);
  EXPECT_EQ(WireBody(got), WireBody(set));
  const T held = stored(s.device.State().settings);
  EXPECT_EQ(std::memcmp(&held, &value, sizeof value), 0);
}

TEST(SimSettingsTest, EveryGetSetPairRoundTrips) {
  LoggedIn s(FastConfig());
  {
    SCOPED_TRACE("network");
    TQH250NetParam net{};
    net.wReserved = 0x1234;  // raw: must come back in the same byte order
    net.MqttPort = 1884;
    net.dwIP = qhc::AddrFromText("192.168.1.2");
    net.dwSubMask = qhc::AddrFromText("255.255.0.0");
    net.dwGateway = qhc::AddrFromText("192.168.1.1");
    net.dwMqttIP = qhc::AddrFromText("192.168.1.10");
    ExpectRoundTrip(s, QH250_EVT_SET_NETPARAM, QH250_EVT_GET_NETPARAM, net,
                    [](const qh250sim::Settings& st) { return st.net; });
    const Message wire = qhc::BuildMessage(QH250_EVT_SET_NETPARAM, net);
    // 192.168.1.2 in socket-address form, big-endian: 2, 1, 168, 192.
    EXPECT_EQ(std::vector<u8>(wire.begin() + 36, wire.begin() + 40),
              (std::vector<u8>{2, 1, 168, 192}));
  }
  {
    SCOPED_TRACE("radio");
    TQH250RadioSet radio;
    Pattern(&radio, 3);
    ExpectRoundTrip(s, QH250_EVT_SET_RADIO, QH250_EVT_GET_RADIO, radio,
                    [](const qh250sim::Settings& st) { return st.radio; });
  }
  {
    SCOPED_TRACE("serial");
    TQH250UartSet uart{};
    for (u32 i = 0; i < 3; ++i) uart.UartSetParam[i] = {i, 7 + i, 1 + i, 2 * i, 115200u >> i};
    ExpectRoundTrip(s, QH250_EVT_SET_UART, QH250_EVT_GET_UART, uart,
                    [](const qh250sim::Settings& st) { return st.uart; });
  }
  {
    SCOPED_TRACE("debug mode");
    for (u8 mode : {u8(1), u8(0), u8(0xA5)}) {
      EXPECT_EQ(
          Head(s.client->Request(qhc::BuildMessage(QH250_EVT_SET_DEBUG_MODE, &mode, 1))).wOptRtn,
          0);
      const Message got = s.client->Request(QH250_EVT_GET_DEBUG_MODE);
      EXPECT_EQ(WireBody(got), std::vector<u8>{mode});
      EXPECT_EQ(s.device.State().settings.debugMode, mode);
    }
  }
  {
    SCOPED_TRACE("a set without its body is refused and changes nothing");
    const auto before = s.device.State().settings.uart;
    EXPECT_EQ(Head(s.client->Request(QH250_EVT_SET_UART)).wOptRtn, QHC_RTN_NO_ANSWER);
    const auto after = s.device.State().settings.uart;
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  }
}

// Ports the tool's lists do not cover are reported as they are: zeros for one never set up,
// 14400 for the other, in the wire's byte order.
TEST(SimSettingsTest, SerialPortsOutsideTheToolsListsAreReportedAsStored) {
  qh250sim::Config config = FastConfig();
  qh250sim::Settings settings = qh250sim::DefaultSettings(config.address);
  settings.uart.UartSetParam[0] = qh250sim::UartNeverSetUp();
  settings.uart.UartSetParam[1] = qh250sim::Uart14400();
  config.settings = settings;
  LoggedIn s(config);
  const Message got = s.client->Request(QH250_EVT_GET_UART);
  ASSERT_EQ(Head(got).wOptRtn, QHC_RTN_OK);
  const std::vector<u8> body = WireBody(got);
  ASSERT_EQ(body.size(), sizeof(TQH250UartSet));
  EXPECT_EQ(std::vector<u8>(body.begin(), body.begin() + 20), std::vector<u8>(20, 0));
  // Parity, data bits 0x30000, stop bits, protocol, baud 14400 (0x3840), each big-endian.
  EXPECT_EQ(std::vector<u8>(body.begin() + 20, body.begin() + 40),
            (std::vector<u8>{0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x38, 0x40}));
}

TEST(SimSettingsTest, BoardInfoTellsTheModelApart) {
  struct Case {
    Model model;
    u16 hardType;
    bool newFormat;
  };
  for (const Case& k : {Case{Model::QH250, 1, true}, Case{Model::QH250L, 0, true},
                        Case{Model::OldQH250, 1, false}}) {
    SCOPED_TRACE(qh250sim::ModelName(k.model));
    LoggedIn s(FastConfig(k.model));
    const Message got = s.client->Request(QH250_EVT_GET_BRD_INFO);
    ASSERT_EQ(Head(got).wBodyLen, sizeof(TQH250BrdInfo));
    EXPECT_EQ(got[QHC_HEADER_SIZE + 8], k.hardType >> 8);  // big-endian on the wire
    EXPECT_EQ(got[QHC_HEADER_SIZE + 9], k.hardType & 0xFF);
    const auto board = Body<TQH250BrdInfo>(got);
    EXPECT_EQ(board.wHardType, k.hardType);
    EXPECT_STREQ(board.SoftVersion, s.device.Version().c_str());
    EXPECT_EQ(qhc::rules::UsesNewWorkModeFormat(board.SoftVersion), k.newFormat);
  }
}

TEST(SimSettingsTest, PowerReadingIsPlausibleAndEnergyGrows) {
  LoggedIn s(FastConfig());
  const auto first = Body<TQH250Power>(s.client->Request(QH250_EVT_GET_POWER));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto second = Body<TQH250Power>(s.client->Request(QH250_EVT_GET_POWER));
  for (const auto& p : {first, second}) {
    EXPECT_GT(p.dwCurrent, 0u);
    EXPECT_LT(p.dwCurrent, 1000u);
  }
  EXPECT_GE(second.dwEnergy, first.dwEnergy);
}

TEST(SimSettingsTest, WorkModeFormatFollowsTheVersion) {
  struct Case {
    const char* version;
    bool newFormat;
  };
  for (const Case& k : {Case{"V5.2.0.4.0.20181226", false}, Case{"V5.2.0.3.0.20180101", false},
                        Case{"V5.2.0.4.0.20181227", true}, Case{"V5.3.0.2.0.20200815", true}}) {
    SCOPED_TRACE(k.version);
    qh250sim::Config cfg = FastConfig(Model::OldQH250);
    cfg.version = k.version;
    LoggedIn s(cfg);
    TQH250SigleMode query{};
    const Message bare = s.client->Request(QH250_EVT_GET_WORK_MODE);
    const Message withMode = s.client->Request(QH250_EVT_GET_WORK_MODE, query);
    if (k.newFormat) {
      EXPECT_EQ(Head(bare).wOptRtn, QHC_RTN_NO_ANSWER);
      EXPECT_EQ(Head(bare).wBodyLen, 0);
      EXPECT_EQ(Head(withMode).wBodyLen, sizeof(TQH250SigleMode));
      continue;
    }
    EXPECT_EQ(Head(bare).wBodyLen, sizeof(TQH250WorkMode));
    EXPECT_EQ(Head(withMode).wBodyLen, sizeof(TQH250WorkMode));
    // The old table travels raw and comes back byte for byte; record 0 carries the radio list.
    TQH250WorkMode table;
    Pattern(&table, 11);
    const Message ack = s.client->Request(QH250_EVT_SET_WORK_MODE, table);
    EXPECT_EQ(Head(ack).dwEvent, QH250_EVT_SET_WORK_MODE_ACK);
    EXPECT_EQ(Head(ack).wOptRtn, QHC_RTN_OK);
    EXPECT_EQ(Head(ack).wBodyLen, 0);
    const auto back = Body<TQH250WorkMode>(s.client->Request(QH250_EVT_GET_WORK_MODE));
    EXPECT_EQ(std::memcmp(&back, &table, sizeof table), 0);
    const auto radio = Body<TQH250RadioSet>(s.client->Request(QH250_EVT_GET_RADIO));
    EXPECT_EQ(radio.RfFlag, table.FuncMod[0].RfFlag);
    EXPECT_EQ(std::memcmp(radio.RfID, table.FuncMod[0].RfID, sizeof radio.RfID), 0);
  }
}

TEST(SimSettingsTest, NewFormatStoresOneModeAtATime) {
  LoggedIn s(FastConfig());
  TQH250SigleMode save{};
  save.Mode = 1;
  save.ModeOperate = 1;  // what the tool's save sends
  save.CurrMod = 1;
  Pattern(&save.FuncMod, 5);
  const Message ack = s.client->Request(QH250_EVT_SET_WORK_MODE, save);
  ASSERT_EQ(Head(ack).wBodyLen, sizeof(TQH250SigleMode));
  const auto accepted = Body<TQH250SigleMode>(ack);
  EXPECT_EQ(accepted.Mode, 1u);
  EXPECT_EQ(accepted.ModeOperate, 4u);
  EXPECT_EQ(accepted.CurrMod, 1u);
  EXPECT_EQ(std::memcmp(accepted.FuncMod, save.FuncMod, sizeof save.FuncMod), 0);

  for (u32 mode : {0u, 1u, 2u}) {
    SCOPED_TRACE(mode);
    TQH250SigleMode query{};
    query.Mode = mode;
    const auto got = Body<TQH250SigleMode>(s.client->Request(QH250_EVT_GET_WORK_MODE, query));
    EXPECT_EQ(got.Mode, mode);
    EXPECT_EQ(got.CurrMod, 1u);  // saving made mode 1 the active one
    TQH250FuncMod expected[2] = {};
    if (mode == 1) std::memcpy(expected, save.FuncMod, sizeof expected);
    EXPECT_EQ(std::memcmp(got.FuncMod, expected, sizeof expected), 0);
  }
  TQH250SigleMode bad{};
  bad.Mode = 3;
  for (u32 ev : {QH250_EVT_GET_WORK_MODE, QH250_EVT_SET_WORK_MODE}) {
    const Message refused = s.client->Request(ev, bad);
    EXPECT_EQ(Head(refused).wOptRtn, QHC_RTN_NO_ANSWER);
    EXPECT_EQ(Head(refused).wBodyLen, 0);
  }
}

// Power-on simulation: intermediate reports (6) while the outputs run one after another, then
// the final report (5); a repeated request after it reports the same run.
TEST(SimSettingsTest, SimulatedPowerOnAndOffReportTheirOutputs) {
  qh250sim::Config cfg = FastConfig();
  qh250sim::Settings factory = qh250sim::DefaultSettings(cfg.address);
  std::strcpy(factory.ir.ir_instruct[2].ir_name, "Tv");  // a stored instruction has its code
  cfg.settings = factory;
  LoggedIn s(cfg);

  TQH250SigleMode run{};
  run.Mode = 0;
  run.ModeOperate = 2;
  TQH250FuncMod& on = run.FuncMod[0];
  on.AcFlag = 1;
  on.AcDelay = 1;
  on.SwFlag = 1;
  on.UartFlag = 1;
  on.UartExcOrd[0] = 2;  // only port 2 (index 1)
  on.UartModParam[1] = {1, 3, 2, 0, {0x10, 0x20, 0x30}, {0xAA, 0xBB}};
  on.IrSend = 1;
  on.IrExcOrd[0] = 1;
  on.IrExcOrd[1] = 2;
  on.IrModParam[0] = {1, 2, 0, 0};  // slot 2: learned
  on.IrModParam[1] = {1, 6, 1, 0};  // slot 6: empty, cannot be sent
  run.FuncMod[1].AcFlag = 1;

  const u32 idleCurrent = Body<TQH250Power>(s.client->Request(QH250_EVT_GET_POWER)).dwCurrent;
  std::vector<TQH250SigleMode> reports;
  for (int i = 0; i < 100; ++i) {
    const Message ack = s.client->Request(QH250_EVT_SET_WORK_MODE, run);
    ASSERT_EQ(Head(ack).wBodyLen, sizeof(TQH250SigleMode));
    reports.push_back(Body<TQH250SigleMode>(ack));
    if (reports.back().ModeOperate == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(reports.size(), 2u);
  const TQH250SigleMode& first = reports.front();
  const TQH250SigleMode& last = reports.back();
  EXPECT_EQ(first.ModeOperate, 6u);
  const u8 pending[10] = {1, 1, 0, 0, 1, 1, 0, 0, 1, 1};
  EXPECT_EQ(std::memcmp(&first.ACFlag, pending, 10), 0);
  ASSERT_EQ(last.ModeOperate, 5u);
  // AC on, switch sent, port 2 sent with its feedback, emitter 1 sent, emitter 2 not (no code).
  const u8 final[10] = {2, 2, 0, 0, 2, 2, 0, 0, 2, 1};
  EXPECT_EQ(std::memcmp(&last.ACFlag, final, 10), 0);
  EXPECT_EQ(std::memcmp(last.FuncMod, run.FuncMod, sizeof run.FuncMod), 0);
  for (size_t i = 1; i < reports.size(); ++i)
    for (int b = 0; b < 10; ++b) EXPECT_GE((&reports[i].ACFlag)[b], (&reports[i - 1].ACFlag)[b]);

  const Message again = s.client->Request(QH250_EVT_SET_WORK_MODE, run);
  EXPECT_EQ(Body<TQH250SigleMode>(again).ModeOperate, 5u);
  auto st = s.device.State();
  EXPECT_EQ(st.executions, 1u);
  EXPECT_TRUE(st.acRelay);
  EXPECT_EQ(st.irSent[0], 1u);
  EXPECT_EQ(st.irSent[1], 0u);
  EXPECT_GT(Body<TQH250Power>(s.client->Request(QH250_EVT_GET_POWER)).dwCurrent, idleCurrent + 200);
  // A simulation is no save.
  TQH250SigleMode query{};
  const auto stored = Body<TQH250SigleMode>(s.client->Request(QH250_EVT_GET_WORK_MODE, query));
  EXPECT_EQ(stored.FuncMod[0].AcFlag, 0);

  // Power-off: the AC relay starts on (2) and ends off (1).
  run.ModeOperate = 3;
  const auto offFirst = Body<TQH250SigleMode>(s.client->Request(QH250_EVT_SET_WORK_MODE, run));
  EXPECT_EQ(offFirst.ModeOperate, 6u);
  EXPECT_EQ(offFirst.ACFlag, 2);
  EXPECT_EQ(offFirst.SwFlag, 0);
  TQH250SigleMode offLast{};
  ASSERT_TRUE(Eventually([&] {
    offLast = Body<TQH250SigleMode>(s.client->Request(QH250_EVT_SET_WORK_MODE, run));
    return offLast.ModeOperate == 5;
  }));
  EXPECT_EQ(offLast.ACFlag, 1);
  EXPECT_FALSE(s.device.State().acRelay);
}

// Each report shows the outputs done so far, always a leading part of the execution order; a
// port's feedback byte judges what its equipment answered against the expected bytes. A run
// belongs to the connection that started it.
TEST(SimSettingsTest, OutputsFinishInExecutionOrderAndFeedbackJudgesTheAnswer) {
  qh250sim::Config cfg = FastConfig();
  cfg.serialAnswers[0] = std::vector<u8>{0xAA, 0xBB};  // what the record expects
  cfg.serialAnswers[1] = std::vector<u8>{0xAA};        // cut short
  cfg.serialAnswers[2] = std::vector<u8>{};            // silent
  LoggedIn s(cfg);

  TQH250SigleMode run{};
  run.Mode = 2;
  run.ModeOperate = qhc::rules::kModeSimulateOpen;
  TQH250FuncMod& on = run.FuncMod[0];
  on.AcFlag = 1;
  on.SwFlag = 1;
  on.UartFlag = 1;
  on.UartExcOrd[0] = 3;
  on.UartExcOrd[1] = 1;
  on.UartExcOrd[2] = 2;
  for (u8 port = 0; port < 3; ++port) {
    // The last one waits longest, so that reports see the others done before it.
    on.UartModParam[port] = {1, 1, 2, u8(port == 1 ? 40 : 2), {port}, {0xAA, 0xBB}};
  }
  // Result byte positions of the sends: AC, switch, COM3, COM1, COM2.
  const int order[] = {0, 1, 6, 2, 4};

  std::vector<std::array<u8, 10>> reports;
  bool partial = false;
  for (int i = 0; i < 500; ++i) {
    const auto report = Body<TQH250SigleMode>(s.client->Request(QH250_EVT_SET_WORK_MODE, run));
    std::array<u8, 10> bytes;
    std::memcpy(bytes.data(), &report.ACFlag, bytes.size());
    reports.push_back(bytes);
    size_t done = 0;
    while (done < std::size(order) && bytes[order[done]] == 2) ++done;
    for (size_t k = done; k < std::size(order); ++k) EXPECT_EQ(bytes[order[k]], 1) << i;
    if (report.ModeOperate == qhc::rules::kModeFinalReport) break;
    EXPECT_EQ(report.ModeOperate, qhc::rules::kModeProgressReport);
    partial = partial || (done > 0 && done < std::size(order));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(partial) << "no intermediate report between the first output and the last";
  // COM1's answer is the expected one, COM2's is cut short, COM3's equipment stays silent.
  const std::array<u8, 10> final = {2, 2, 2, 2, 2, 1, 2, 1, 0, 0};
  EXPECT_EQ(reports.back(), final);
  EXPECT_EQ(s.device.State().workModeWrites, reports.size());

  // The same record from another client is a run of its own, not a repeat.
  Client other(s.device);
  ASSERT_EQ(other.Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);
  const auto fresh = Body<TQH250SigleMode>(other.Request(QH250_EVT_SET_WORK_MODE, run));
  EXPECT_EQ(fresh.ModeOperate, qhc::rules::kModeProgressReport);
  EXPECT_EQ(fresh.ACFlag, 1);
}

// The upgrade steps are acknowledged by the device; what follows is the agent's, which reports
// back through Notify.
TEST(SimSettingsTest, UpgradeStepsReachTheAgent) {
  // Runs on the device's loop thread, after the acknowledgement went out.
  struct Agent : qh250sim::UpdateAgent {
    void First(Device& d, const TQH250UpdateInfo& info) override {
      Record(info);
      TQH250UpdateNotify notify{};
      std::strcpy(notify.Version, "V5.3.0.3.0.20210101");
      qhc::SwapWire(notify);
      d.Notify(QH250_EVT_TFTP_UPDATE_FIRST_NOTIFY,
               {reinterpret_cast<const u8*>(&notify), sizeof notify});
    }
    void Second(Device&, const TQH250UpdateInfo& info) override { Record(info); }
    void Record(const TQH250UpdateInfo& info) {
      std::lock_guard lock(mutex);
      seen.push_back(info);
    }
    std::vector<TQH250UpdateInfo> Seen() {
      std::lock_guard lock(mutex);
      return seen;
    }
    std::mutex mutex;
    std::vector<TQH250UpdateInfo> seen;
  };
  auto agent = std::make_shared<Agent>();
  qh250sim::Config cfg = FastConfig();
  cfg.updateAgent = agent;
  LoggedIn s(cfg);
  TQH250UpdateInfo info{};
  info.dwTftpIP = qhc::AddrFromText("127.0.0.1");
  info.dwFileSize = 123456;
  std::strcpy(info.TargetName, "lpc1837_app");
  std::strcpy(info.FileName, "qh250.bin");

  const Message first = s.client->Request(QH250_EVT_TFTP_UPDATE_FIRST, info);
  EXPECT_EQ(Head(first).dwEvent, QH250_EVT_TFTP_UPDATE_FIRST_ACK);
  EXPECT_EQ(Head(first).wOptRtn, QHC_RTN_OK);
  auto notify = s.client->Read();
  ASSERT_TRUE(notify.has_value());
  EXPECT_EQ(Head(*notify).dwEvent, QH250_EVT_TFTP_UPDATE_FIRST_NOTIFY);
  EXPECT_STREQ(Body<TQH250UpdateNotify>(*notify).Version, "V5.3.0.3.0.20210101");
  EXPECT_EQ(Head(s.client->Request(QH250_EVT_TFTP_UPDATE_SECOND, info)).wOptRtn, QHC_RTN_OK);

  ASSERT_TRUE(Eventually([&] { return agent->Seen().size() == 2; }));
  for (const auto& got : agent->Seen()) {
    EXPECT_EQ(got.dwFileSize, 123456u);  // host order again
    EXPECT_EQ(got.dwTftpIP, info.dwTftpIP);
    EXPECT_STREQ(got.FileName, "qh250.bin");
  }
  const auto st = s.device.State();
  EXPECT_EQ(st.updateSteps[0], 1u);
  EXPECT_EQ(st.updateSteps[1], 1u);
  // The first step needs its request; without it the device refuses.
  EXPECT_EQ(Head(s.client->Request(QH250_EVT_TFTP_UPDATE_FIRST)).wOptRtn, QHC_RTN_NO_ANSWER);
}

TIrinstructItem Item(int slot, const char* name) {
  TIrinstructItem item{};
  item.IrIndex = u8(slot);
  std::strncpy(item.ir_name, name, sizeof item.ir_name - 1);
  return item;
}

TEST(SimInfraredTest, LearningReportsProgressThenTheEndAndStoresTheSlot) {
  LoggedIn s(FastConfig());
  TIrinstructItem study = Item(3, "Tv");
  study.Irstudy = 1;
  const Message ack = s.client->Request(QH250_EVT_SET_INFRARED, study);
  ASSERT_EQ(Head(ack).dwEvent, QH250_EVT_SET_INFRARED_ACK);
  EXPECT_EQ(Body<TIrinstructItem>(ack).IrStudyEnd, 0);
  EXPECT_TRUE(s.device.State().irLearning);
  // The tool polls with an all-zero item while it waits; whatever comes next is still progress.
  s.client->Send(qhc::BuildMessage(QH250_EVT_SET_INFRARED, TIrinstructItem{}));
  auto next = s.client->Read();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(Body<TIrinstructItem>(*next).IrStudyEnd, 0);
  EXPECT_EQ(Body<TIrinstructItem>(*next).IrIndex, 3);

  // The device goes on by itself: progress messages, then one that ends the learning.
  int progress = 0;
  TIrinstructItem end{};
  for (;;) {
    auto m = s.client->Read(3000);
    ASSERT_TRUE(m.has_value()) << "learning never ended";
    ASSERT_EQ(Head(*m).dwEvent, QH250_EVT_SET_INFRARED_ACK);
    end = Body<TIrinstructItem>(*m);
    if (end.IrStudyEnd == 1) break;
    ++progress;
  }
  EXPECT_GE(progress, 1);
  EXPECT_EQ(end.IrIndex, 3);
  EXPECT_STREQ(end.ir_name, "Tv");
  EXPECT_EQ(end.Ir1Open, 0);  // so that the tool does not take it for a send report
  EXPECT_EQ(end.IrSave, 0);
  EXPECT_FALSE(s.client->Read(300).has_value());  // nothing after the end

  // The tool's poll (an all-zero item) after the end repeats it.
  EXPECT_EQ(Body<TIrinstructItem>(s.client->Request(QH250_EVT_SET_INFRARED, TIrinstructItem{}))
                .IrStudyEnd,
            1);
  const auto table = Body<TIrinstruct>(s.client->Request(QH250_EVT_GET_INFRARED));
  EXPECT_STREQ(table.ir_instruct[3].ir_name, "Tv");
  EXPECT_EQ(table.ir_instruct[3].IrIndex, 3);
  EXPECT_TRUE(s.device.State().irLearned[3]);
  EXPECT_FALSE(s.device.State().irLearning);
}

TEST(SimInfraredTest, TimeOutCancelsALearning) {
  qh250sim::Config cfg = FastConfig();
  cfg.learnMs = 1500;
  LoggedIn s(cfg);
  TIrinstructItem study = Item(4, "Fan");
  study.Irstudy = 1;
  s.client->Request(QH250_EVT_SET_INFRARED, study);
  TIrinstructItem cancel{};
  cancel.IrStudytimeout = 1;
  s.client->Send(qhc::BuildMessage(QH250_EVT_SET_INFRARED, cancel));
  // Progress messages may still be on their way; the end must never come.
  const auto deadline = Clock::now() + std::chrono::milliseconds(2500);
  while (Clock::now() < deadline) {
    auto m = s.client->Read(200);
    if (m) {
      EXPECT_NE(Body<TIrinstructItem>(*m).IrStudyEnd, 1);
    }
  }
  EXPECT_FALSE(s.device.State().irLearning);
  EXPECT_FALSE(s.device.State().irLearned[4]);
}

TEST(SimInfraredTest, SendAndSaveAreAcknowledgedByTheirMarks) {
  qh250sim::Config cfg = FastConfig();
  qh250sim::Settings factory = qh250sim::DefaultSettings(cfg.address);
  std::strcpy(factory.ir.ir_instruct[1].ir_name, "Tv");
  cfg.settings = factory;
  LoggedIn s(cfg);

  struct SendCase {
    int slot;
    u8 ir1, ir2;
    u16 code;
    u8 ack1, ack2;
  };
  for (const SendCase& k :
       {SendCase{1, 1, 0, 0, 2, 0}, SendCase{1, 1, 1, 0, 2, 2}, SendCase{1, 0, 1, 0, 0, 2},
        SendCase{5, 1, 1, QHC_RTN_NO_ANSWER, 1, 1},     // nothing learned there
        SendCase{1, 0, 0, QHC_RTN_NO_ANSWER, 0, 0}}) {  // no emitter chosen
    SCOPED_TRACE(testing::Message()
                 << "slot " << k.slot << " emitters " << int(k.ir1) << int(k.ir2));
    TIrinstructItem send = s.device.State().settings.ir.ir_instruct[k.slot];
    send.Irsend = 1;
    send.Ir1Open = k.ir1;
    send.Ir2Open = k.ir2;
    const Message ack = s.client->Request(QH250_EVT_SET_INFRARED, send);
    EXPECT_EQ(Head(ack).wOptRtn, k.code);
    EXPECT_EQ(Body<TIrinstructItem>(ack).Ir1Open, k.ack1);
    EXPECT_EQ(Body<TIrinstructItem>(ack).Ir2Open, k.ack2);
  }
  EXPECT_EQ(s.device.State().irSent[0], 2u);
  EXPECT_EQ(s.device.State().irSent[1], 2u);

  // Rename, then delete (save with an empty name), as the tool writes them.
  TIrinstructItem rename = Item(1, "Radio");
  rename.IrSave = 1;
  EXPECT_EQ(Body<TIrinstructItem>(s.client->Request(QH250_EVT_SET_INFRARED, rename)).IrSave, 2);
  EXPECT_STREQ(Body<TIrinstruct>(s.client->Request(QH250_EVT_GET_INFRARED)).ir_instruct[1].ir_name,
               "Radio");
  EXPECT_TRUE(s.device.State().irLearned[1]);  // renaming keeps the code

  TIrinstructItem remove = Item(1, "");
  remove.IrSave = 1;
  EXPECT_EQ(Body<TIrinstructItem>(s.client->Request(QH250_EVT_SET_INFRARED, remove)).IrSave, 2);
  EXPECT_EQ(Body<TIrinstruct>(s.client->Request(QH250_EVT_GET_INFRARED)).ir_instruct[1].ir_name[0],
            0);
  EXPECT_FALSE(s.device.State().irLearned[1]);
}

// With learnFails the learning runs as usual but ends in the device's own time-out report, and
// the slot stays as it was.
TEST(SimInfraredTest, AFailingLearningEndsInATimeOutReport) {
  qh250sim::Config cfg = FastConfig();
  cfg.faults.learnFails = true;
  LoggedIn s(cfg);
  TIrinstructItem study = Item(2, "Fan");
  study.Irstudy = 1;
  EXPECT_EQ(Head(s.client->Request(QH250_EVT_SET_INFRARED, study)).wOptRtn, QHC_RTN_OK);
  TIrinstructItem last{};
  for (;;) {
    auto m = s.client->Read(3000);
    ASSERT_TRUE(m.has_value()) << "learning never ended";
    last = Body<TIrinstructItem>(*m);
    ASSERT_NE(last.IrStudyEnd, 1);
    if (last.IrStudytimeout == 1) break;
  }
  EXPECT_EQ(last.IrIndex, 2);
  EXPECT_EQ(last.Ir1Open, 0);  // read as neither a send nor a save report
  EXPECT_EQ(last.IrSave, 0);
  const qh250sim::DeviceState st = s.device.State();
  EXPECT_FALSE(st.irLearning);
  EXPECT_FALSE(st.irLearned[2]);
  EXPECT_EQ(st.settings.ir.ir_instruct[2].ir_name[0], 0);
}

// With refuseInfrared every request that would change or use a slot is refused and changes
// nothing; the learning ticks are still answered.
TEST(SimInfraredTest, RefusedRequestsChangeNothing) {
  qh250sim::Config cfg = FastConfig();
  qh250sim::Settings factory = qh250sim::DefaultSettings(cfg.address);
  std::strcpy(factory.ir.ir_instruct[1].ir_name, "Tv");
  cfg.settings = factory;
  cfg.faults.refuseInfrared = true;
  LoggedIn s(cfg);
  const auto with = [](TIrinstructItem item, u8 TIrinstructItem::*mark) {
    item.*mark = 1;
    return item;
  };
  TIrinstructItem sendBoth = with(Item(1, "Tv"), &TIrinstructItem::Irsend);
  sendBoth.Ir1Open = sendBoth.Ir2Open = 1;
  const struct {
    const char* what;
    TIrinstructItem item;
  } cases[] = {
      {"learn", with(Item(4, "Fan"), &TIrinstructItem::Irstudy)},
      {"learn again", with(Item(1, "Tv"), &TIrinstructItem::Irstudy)},
      {"rename", with(Item(1, "Radio"), &TIrinstructItem::IrSave)},
      {"delete", with(Item(1, ""), &TIrinstructItem::IrSave)},
      {"send", sendBoth},
  };
  for (const auto& c : cases) {
    const Message ack = s.client->Request(QH250_EVT_SET_INFRARED, c.item);
    EXPECT_NE(Head(ack).wOptRtn, QHC_RTN_OK) << c.what;
    EXPECT_EQ(Body<TIrinstructItem>(ack).IrSave, c.item.IrSave) << c.what;  // not "stored"
  }
  EXPECT_EQ(Head(s.client->Request(QH250_EVT_SET_INFRARED, TIrinstructItem{})).wOptRtn,
            QHC_RTN_OK);
  const qh250sim::DeviceState st = s.device.State();
  EXPECT_EQ(std::memcmp(&st.settings.ir, &factory.ir, sizeof factory.ir), 0);
  EXPECT_TRUE(st.irLearned[1]);
  EXPECT_FALSE(st.irLearning);
  EXPECT_EQ(st.irSent[0] + st.irSent[1], 0u);
}

}  // namespace
