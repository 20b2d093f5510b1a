// 'qhc set workmode' and 'qhc run workmode' against a simulated QH250 on 127.0.0.1: a record goes
// through the working-mode page's own checks before anything is written.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qhc_child.h"
#include "qhccli/json_map.h"
#include "sim/device.h"

namespace {

constexpr const char* kPassword = "Right.pw1";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class QhcWorkMode : public ::testing::Test {
 protected:
  void SetUp() override { StartDevice({}); }

  void StartDevice(qh250sim::Config config) {
    config.address = "127.0.0.1";
    config.port = 0;
    config.password = kPassword;
    config.search.port = 0;  // no search answers needed
    m_device = std::make_unique<qh250sim::Device>(config);
    std::string why;
    ASSERT_TRUE(m_device->Start(&why)) << why;
  }

  ChildRun Qhc(std::vector<std::string> tail, const std::string& input = "") {
    std::vector<std::string> args{"--ip",           "127.0.0.1",
                                  "--port",         std::to_string(m_device->Port()),
                                  "--password-env", "QHC_TEST_PW"};
    args.insert(args.end(), tail.begin(), tail.end());
    return ::Qhc(args, {std::string("QHC_TEST_PW=") + kPassword}, input);
  }
  ChildRun SetWorkMode(const std::string& record) { return Qhc({"set", "workmode"}, record); }

  std::unique_ptr<qh250sim::Device> m_device;
};

// Two infrared instructions on one page: the second one, whichever emitter it uses, needs a delay.
TEST_F(QhcWorkMode, SetRefusesWhatTheWorkingModePageRefuses) {
  const auto page = [](const char* order, int delay0, int delay1) {
    return std::string(R"({"IrSend":1,"IrExcOrd":)") + order +
           R"(,"IrModParam":[{"IrFlag":1,"IrDelay":)" + std::to_string(delay0) +
           R"(},{"IrFlag":1,"IrIndex":3,"IrDelay":)" + std::to_string(delay1) + "}]}";
  };
  const std::string refused[] = {
      R"({"Mode":1,"FuncMod":[)" + page("[2,1]", 0, 5) + ",{}]}",
      R"({"Mode":1,"FuncMod":[)" + page("[1,2]", 5, 0) + ",{}]}",
      R"({"Mode":0,"FuncMod":[{},)" + page("[2,1]", 0, 0) + "]}",
      // An order the page cannot show: emitter 2 still runs second.
      R"({"Mode":1,"FuncMod":[)" + page("[0,2]", 5, 0) + ",{}]}",
  };
  const qh250sim::Settings before = m_device->State().settings;
  for (const std::string& record : refused) {
    const ChildRun run = SetWorkMode(record);
    EXPECT_EQ(run.code, 2) << record;
    EXPECT_EQ(run.err, "qhc: set workmode: 第二个红外指令延迟不能为0。\n") << record;
    EXPECT_EQ(run.out, "");
  }
  const qh250sim::Settings after = m_device->State().settings;
  EXPECT_EQ(std::memcmp(after.modes, before.modes, sizeof after.modes), 0);
  EXPECT_EQ(after.currMod, before.currMod);

  // The first instruction may go at once.
  const ChildRun saved = SetWorkMode(R"({"Mode":1,"FuncMod":[)" + page("[2,1]", 5, 0) + ",{}]}");
  EXPECT_EQ(saved.code, 0) << saved.err;
  const TQH250FuncMod& on = m_device->State().settings.modes[1][0];
  EXPECT_EQ(on.IrExcOrd[0], 2);
  EXPECT_EQ(on.IrModParam[1].IrIndex, 3);
  EXPECT_EQ(on.IrModParam[0].IrDelay, 5);
  EXPECT_EQ(m_device->State().settings.currMod, 1u);
}

// A mode the device has not, and what the page would refuse or could only guess, is refused with
// nothing written: a QH250-L has mode 0 alone, as 'run workmode' says too.
TEST_F(QhcWorkMode, SetRefusesModesTheDeviceHasNotAndItemsThatDoNothing) {
  struct Case {
    qh250sim::Model model;
    void (*stored)(qh250sim::Settings&);
    std::string record;
    std::string error;
  };
  const Case cases[] = {
      {qh250sim::Model::QH250L, [](qh250sim::Settings&) {},
       R"({"Mode":1,"FuncMod":[{"AcFlag":1},{}]})",
       "the device is a QH250-L, which has work mode 0 only"},
      {qh250sim::Model::QH250L, [](qh250sim::Settings&) {}, R"({"Mode":0,"CurrMod":2})",
       "CurrMod: the device is a QH250-L, which has work mode 0 only"},
      // An enabled serial item with nothing to send.
      {qh250sim::Model::QH250, [](qh250sim::Settings&) {},
       R"({"Mode":0,"FuncMod":[{"UartFlag":1,"UartExcOrd":[2,0,0],)"
       R"("UartModParam":[{},{"UartFlag":1},{}]},{}]})",
       "开机 COM2：没有发送指令。"},
      // The record goes to the device as given: a stored delay beyond the range is not clamped
      // behind the user's back, nor written back as it is.
      {qh250sim::Model::QH250, [](qh250sim::Settings& s) { s.modes[2][1].AcDelay = 200; },
       R"({"Mode":2,"FuncMod":[{"SwFlag":1},{}]})", "继电延迟在0-180s之间。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    qh250sim::Config config;
    config.model = c.model;
    StartDevice(config);
    m_device->Edit(c.stored);
    const qh250sim::Settings before = m_device->State().settings;
    const ChildRun run = SetWorkMode(c.record);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, "qhc: set workmode: " + c.error + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(m_device->State().workModeWrites, 0u);
    EXPECT_EQ(std::memcmp(m_device->State().settings.modes, before.modes, sizeof before.modes), 0);
    EXPECT_EQ(m_device->State().settings.currMod, before.currMod);
  }
  // Mode 0 of a QH250-L is stored as usual.
  qh250sim::Config config;
  config.model = qh250sim::Model::QH250L;
  StartDevice(config);
  const ChildRun saved = SetWorkMode(R"({"Mode":0,"FuncMod":[{"AcFlag":1,"AcDelay":7},{}]})");
  EXPECT_EQ(saved.code, 0) << saved.err;
  EXPECT_EQ(m_device->State().settings.modes[0][0].AcDelay, 7);
}

// The stored mode is simulated, repeated until the device's final report; one line per report.
TEST_F(QhcWorkMode, RunPrintsEveryReportUntilTheFinalOne) {
  qh250sim::Config config;
  config.execDelayUnitMs = 10;  // a delay second lasts 10 ms
  config.execStepMs = 5;
  StartDevice(config);
  m_device->Edit([](qh250sim::Settings& s) {
    TQH250FuncMod& on = s.modes[1][0];
    on.AcFlag = 1;
    on.AcDelay = 100;  // the first report comes before the relay is on
    on.SwFlag = 1;
    on.SwDelay = 50;
    on.UartFlag = 1;
    on.UartExcOrd[0] = 2;
    on.UartModParam[1] = {1, 1, 2, 0, {0x31}, {0x0D, 0x0A}};
    on.IrSend = 1;
    on.IrExcOrd[0] = 2;
    on.IrModParam[1] = {1, 4, 0, 0};  // slot 4 holds no learned code
    TQH250FuncMod& off = s.modes[1][1];
    off.AcFlag = 1;
    off.AcDelay = 100;
  });

  const ChildRun text = Qhc({"run", "workmode", "1", "--power", "on"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  const std::vector<std::string> lines = Lines(text.out);
  ASSERT_GE(lines.size(), 2u) << text.out;
  EXPECT_EQ(lines.front(),
            "intermediate: AC off, switch not sent, COM2 not sent, COM2 feedback not matched, "
            "IR SENT2 not sent");
  for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("intermediate: ", 0), 0u);
  EXPECT_EQ(lines.back(),
            "final: AC on, switch sent, COM2 sent, COM2 feedback matched, IR SENT2 not sent");
  EXPECT_EQ(m_device->State().executions, 1u);
  EXPECT_TRUE(m_device->State().acRelay);
  // The stored mode is left alone, the active one too.
  EXPECT_EQ(m_device->State().settings.modes[1][0].AcDelay, 100);
  EXPECT_EQ(m_device->State().settings.currMod, 0u);

  const ChildRun json = Qhc({"--json", "run", "workmode", "1", "--power", "off"});
  ASSERT_EQ(json.code, 0) << json.err;
  std::vector<qhc::cli::Json> reports;
  for (const std::string& line : Lines(json.out)) reports.push_back(qhc::cli::Json::parse(line));
  ASSERT_GE(reports.size(), 2u) << json.out;
  const auto report = [](const char* kind, int modeOperate, int ac) {
    return qhc::cli::Json{
        {"report", kind}, {"ModeOperate", modeOperate}, {"ACFlag", ac},   {"SwFlag", 0},
        {"Uart0Send", 0}, {"Uart0Feedback", 0},         {"Uart1Send", 0}, {"Uart1Feedback", 0},
        {"Uart2Send", 0}, {"Uart2Feedback", 0},         {"IrSend1", 0},   {"IrSend2", 0}};
  };
  EXPECT_EQ(reports.front(), report("intermediate", 6, 2));  // the relay starts on
  for (size_t i = 1; i + 1 < reports.size(); ++i) EXPECT_EQ(reports[i]["ModeOperate"], 6);
  EXPECT_EQ(reports.back(), report("final", 5, 1));
  EXPECT_FALSE(m_device->State().acRelay);
}

TEST_F(QhcWorkMode, RunWithoutFinalReportInTimeExits5) {
  m_device->Edit([](qh250sim::Settings& s) {
    s.modes[0][0].AcFlag = 1;
    s.modes[0][0].AcDelay = 180;  // three minutes at the device's own pace
  });
  const ChildRun run = Qhc({"--timeout", "2.5", "run", "workmode", "0", "--power", "on"});
  EXPECT_EQ(run.code, 5);
  EXPECT_EQ(run.err, "qhc: run workmode: no final report within 2.5 s\n");
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_GE(lines.size(), 1u);
  for (const std::string& line : lines) EXPECT_EQ(line, "intermediate: AC off");
  // Repeated once a second; a repeat sent just before the end may go unprinted.
  EXPECT_GE(m_device->State().workModeWrites, lines.size());
}

// What the page's Send refuses is refused in its words, and what only another generation has;
// nothing is written then.
TEST_F(QhcWorkMode, RunRefusesWhatTheSendRefusesAndWritesNothing) {
  struct Case {
    qh250sim::Model model;
    const char* mode;
    void (*edit)(qh250sim::Settings&);
    std::string error;
  };
  const Case cases[] = {
      {qh250sim::Model::QH250, "1",
       [](qh250sim::Settings& s) {
         TQH250FuncMod& on = s.modes[1][0];
         on.IrSend = 1;
         on.IrExcOrd[0] = 2;
         on.IrExcOrd[1] = 1;
         on.IrModParam[0] = {1, 0, 0, 0};  // runs second, without a delay
         on.IrModParam[1] = {1, 1, 5, 0};
       },
       "第二个红外指令延迟不能为0。"},
      {qh250sim::Model::QH250, "2", [](qh250sim::Settings& s) { s.modes[2][1].AcDelay = 200; },
       "继电延迟在0-180s之间。"},
      {qh250sim::Model::QH250, "0",
       [](qh250sim::Settings& s) {
         TQH250FuncMod& off = s.modes[0][1];
         off.UartFlag = 1;
         off.UartExcOrd[0] = 3;
         off.UartModParam[2] = {1, 1, 0, 181, {0x01}, {}};
       },
       "串口延迟在0-180s之间。"},
      {qh250sim::Model::QH250L, "1", [](qh250sim::Settings&) {},
       "the device is a QH250-L, which has work mode 0 only"},
      {qh250sim::Model::OldQH250, "0", [](qh250sim::Settings&) {},
       "the device (version \"" + qh250sim::DefaultVersion(qh250sim::Model::OldQH250) +
           "\") speaks the old work-mode format; it has no work-mode simulation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    qh250sim::Config config;
    config.model = c.model;
    StartDevice(config);
    m_device->Edit(c.edit);
    const ChildRun run = Qhc({"run", "workmode", c.mode, "--power", "off"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, "qhc: run workmode: " + c.error + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(m_device->State().workModeWrites, 0u);
  }
}

}  // namespace
