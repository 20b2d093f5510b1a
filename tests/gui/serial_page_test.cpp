// The serial page against simulated devices: the choices a stored record shows, what a save
// writes, and the reboot that puts saved settings into effect.
#include <gtest/gtest.h>

#include <QComboBox>
#include <cstring>

#include "bridge/qchcommon.h"
#include "gui_env.h"
#include "logics/toolframe.h"
#include "qhclib/protocol.h"
#include "uikit/listui.h"

using namespace guitest;

namespace {

const char* const kFrame = "qhtoolframer";
const char* const kCombos[] = {"ComboComRate", "ComboComParity", "ComboComData", "ComboComStop",
                               "ComboComType"};

uikit::ListUI* List() { return qobject_cast<uikit::ListUI*>(Tool::Control(kFrame, "SerialList")); }
QComboBox* Combo(int port, const char* name) {
  QWidget* item = List()->GetItemAt(port);
  return item != nullptr ? item->findChild<QComboBox*>(QString::fromLatin1(name)) : nullptr;
}
// The five choices of a port, in the order of kCombos.
std::vector<int> Shown(int port) {
  std::vector<int> shown;
  for (const char* name : kCombos) shown.push_back(Combo(port, name)->currentIndex());
  return shown;
}
bool SaveEnabled() { return Tool::Control(kFrame, "SaveSerialportBut")->isEnabled(); }

bool Same(const TQH250UartSet& a, const TQH250UartSet& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Port 1 at 43000 odd 7E1, port 2 at 14400 (no rate the page offers) even 6E2, port 3 at
// 115200 8N1 with protocol type 1.
TQH250UartSet Stored() {
  TQH250UartSet u{};
  u.UartSetParam[0] = {8, 0x20000, 0, 0, 43000};
  u.UartSetParam[1] = {24, 0x10000, 256, 0, 14400};
  u.UartSetParam[2] = {0, 0x30000, 0, 1, 115200};
  return u;
}

TestDevice Device(int n) {
  TestDevice d{n};
  d.configure = [n](qh250sim::Config& c) {
    c.settings = qh250sim::DefaultSettings(DeviceAddress(n));
    c.settings->uart = Stored();
  };
  return d;
}

class SerialPage : public ToolTest {
 protected:
  // Logs in and opens the page once the device's settings fill it: the frame outlives a login,
  // so every choice is cleared first, which no fill leaves.
  static void Open(qh250sim::Device& device) {
    for (int p = 0; List() != nullptr && p < List()->GetCount(); ++p) {
      for (const char* name : kCombos) Combo(p, name)->setCurrentIndex(-1);
    }
    Tool::Search();
    ASSERT_TRUE(Tool::LogIn(device.Address(), "pw1"));
    Tool::Click(kFrame, "SerialportSetupOpt");
    ASSERT_EQ(CToolFrameLogic::Instance()->CurrentPage(), CToolFrameLogic::kSerialportPage);
    ASSERT_TRUE(
        WaitUntil([] { return List()->GetCount() == 3 && Shown(2)[0] >= 0 && !SaveEnabled(); }));
  }
  // Saves a change through the button and answers the reboot question.
  static void SaveAndAnswer(const char* answer) {
    std::shared_ptr<QString> asked = Tool::AnswerMessageBox(answer);
    Tool::Click(kFrame, "SaveSerialportBut");
    ASSERT_TRUE(WaitUntil([&] { return !asked->isEmpty(); }, 5000));
    EXPECT_EQ(*asked, QString::fromUtf8("修改串口配置需要重启设备，是否确定重启？"));
  }
};

TEST_F(SerialPage, StoredValuesShowTheirChoicesAndAreWrittenOnlyWithAChange) {
  Devices devices{Device(231)};
  qh250sim::Device& device = devices[0];
  Open(device);
  // 43000 is a rate of the page; 14400 is not and shows as the first (300).
  EXPECT_EQ(Shown(0), (std::vector<int>{8, 1, 1, 0, 0}));
  EXPECT_EQ(Shown(1), (std::vector<int>{0, 2, 0, 1, 0}));
  EXPECT_EQ(Shown(2), (std::vector<int>{11, 0, 2, 0, 1}));
  // Only the third port shows a protocol type.
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(Combo(p, "ComboComType")->isVisibleTo(List()->GetItemAt(p)), p == 2) << p;
  }
  EXPECT_FALSE(SaveEnabled());
  Tool::Snapshot("qhctool", "serial-page.png");

  // A choice made and taken back is still a change here: saving would write the 300 shown for
  // 14400. Only then does the device get it.
  Combo(2, "ComboComStop")->setCurrentIndex(1);
  EXPECT_TRUE(SaveEnabled());
  Combo(2, "ComboComStop")->setCurrentIndex(0);
  EXPECT_TRUE(SaveEnabled());
  EXPECT_TRUE(Same(device.State().settings.uart, Stored()));
  SaveAndAnswer("MsgBoxCancelBtn");
  TQH250UartSet expected = Stored();
  expected.UartSetParam[1].Baud = 300;
  EXPECT_TRUE(Same(device.State().settings.uart, expected));
  EXPECT_TRUE(WaitUntil([] { return !SaveEnabled() && !Tool::Visible("qhcmessagebox"); }));
  // Answered no: the device keeps running with the settings it started with. It answers in
  // order, so a reboot asked for would have come before this query and left it unanswered.
  device.Edit([](qh250sim::Settings& s) { s.uart.UartSetParam[0].Stop = 256; });
  CQchCommon::Instance()->QueryUartSet();
  EXPECT_TRUE(WaitUntil([] { return Shown(0)[3] == 1; }));
  EXPECT_TRUE(Tool::LoggedIn());
  EXPECT_EQ(device.State().reboots, 0u);
  EXPECT_TRUE(Same(device.State().uartInEffect, Stored()));
}

TEST_F(SerialPage, ASavedChangeTakesEffectWhenTheRebootIsAccepted) {
  Devices devices{Device(232)};
  qh250sim::Device& device = devices[0];
  Open(device);
  Combo(0, "ComboComRate")->setCurrentIndex(5);
  Combo(2, "ComboComType")->setCurrentIndex(0);
  SaveAndAnswer("MsgBoxOkBtn");
  EXPECT_TRUE(WaitUntil([&] { return device.State().reboots == 1; }));
  TQH250UartSet expected = Stored();
  expected.UartSetParam[0].Baud = 9600;
  expected.UartSetParam[1].Baud = 300;
  expected.UartSetParam[2].Protocl = 0;
  EXPECT_TRUE(Same(device.State().settings.uart, expected));
  EXPECT_TRUE(Same(device.State().uartInEffect, expected));
  // The rebooting device ends the session.
  EXPECT_TRUE(WaitUntil([] { return !Tool::LoggedIn(); }));
}

}  // namespace
