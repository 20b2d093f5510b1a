// 'qhc set workmode' against a simulated QH250 on 127.0.0.1: a record goes through the working-mode
// page's own checks before anything is written.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "qhc_child.h"
#include "sim/device.h"

namespace {

constexpr const char* kPassword = "Right.pw1";

class QhcWorkMode : public ::testing::Test {
 protected:
  void SetUp() override {
    qh250sim::Config config;
    config.address = "127.0.0.1";
    config.port = 0;
    config.password = kPassword;
    m_device = std::make_unique<qh250sim::Device>(config);
    std::string why;
    ASSERT_TRUE(m_device->Start(&why)) << why;
  }

  ChildRun SetWorkMode(const std::string& record) {
    return Qhc({"--ip", "127.0.0.1", "--port", std::to_string(m_device->Port()), "--password-env",
                "QHC_TEST_PW", "set", "workmode"},
               {std::string("QHC_TEST_PW=") + kPassword}, record);
  }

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

}  // namespace
