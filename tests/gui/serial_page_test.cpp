// The serial page against simulated devices: the choices a stored record shows (values outside
// the page's lists too), what a save writes, and the restart, asked first, that puts saved
// settings into effect.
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

// Port 1 at 43000 odd 7E1, port 2 at 14400 8N1 (no rate the page offers), port 3 never set up
// (every value 0: neither the rate nor the data bits are in the page's lists).
TQH250UartSet Stored() {
  TQH250UartSet u{};
  u.UartSetParam[0] = {8, 0x20000, 0, 0, 43000};
  u.UartSetParam[1] = qh250sim::Uart14400();
  u.UartSetParam[2] = qh250sim::UartNeverSetUp();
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

// Ends the restart question: with one of its buttons or the Escape key.
std::shared_ptr<QString> Answer(const char* how) {
  return std::string(how) == "Escape" ? Tool::EscapeMessageBox() : Tool::AnswerMessageBox(how);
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
  // Saves a change through the button; the restart is asked first and answered `how`.
  static void SaveAndAnswer(const char* how) {
    std::shared_ptr<QString> asked = Answer(how);
    Tool::Click(kFrame, "SaveSerialportBut");
    ASSERT_TRUE(WaitUntil([&] { return !asked->isEmpty(); }, 5000));
    EXPECT_EQ(*asked, QString::fromUtf8("修改串口配置需要重启设备，是否确定重启？"));
  }
};

TEST_F(SerialPage, StoredValuesShowAsTheyAreAndGoBackUnchanged) {
  Devices devices{Device(231)};
  qh250sim::Device& device = devices[0];
  Open(device);
  // 43000 is a rate of the page. A value outside a list shows as one more entry after it.
  EXPECT_EQ(Shown(0), (std::vector<int>{8, 1, 1, 0, 0}));
  EXPECT_EQ(Shown(1), (std::vector<int>{12, 0, 2, 0, 0}));
  EXPECT_EQ(Shown(2), (std::vector<int>{12, 0, 3, 0, 0}));
  EXPECT_EQ(Combo(1, "ComboComRate")->currentText(), QStringLiteral("14400"));
  EXPECT_EQ(Combo(2, "ComboComRate")->currentText(), QStringLiteral("0"));
  EXPECT_EQ(Combo(2, "ComboComData")->currentText(), QString::fromUtf8("其他(0)"));
  EXPECT_EQ(Combo(0, "ComboComRate")->count(), 12);
  // Only the third port shows a protocol type.
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(Combo(p, "ComboComType")->isVisibleTo(List()->GetItemAt(p)), p == 2) << p;
  }
  EXPECT_FALSE(SaveEnabled());
  Tool::Snapshot("qhctool", "serial-page.png");

  // A choice made and taken back is no change.
  Combo(0, "ComboComStop")->setCurrentIndex(1);
  EXPECT_TRUE(SaveEnabled());
  Combo(0, "ComboComStop")->setCurrentIndex(0);
  EXPECT_FALSE(SaveEnabled());

  // The values read come back as they are when the user changes another.
  Combo(0, "ComboComStop")->setCurrentIndex(1);
  SaveAndAnswer("MsgBoxOkBtn");
  TQH250UartSet expected = Stored();
  expected.UartSetParam[0].Stop = 256;
  EXPECT_TRUE(WaitUntil([&] { return device.State().reboots == 1; }));
  EXPECT_TRUE(Same(device.State().settings.uart, expected));
  EXPECT_TRUE(Same(device.State().uartInEffect, expected));
  // The rebooting device ends the session.
  EXPECT_TRUE(WaitUntil([] { return !Tool::LoggedIn(); }));
}

// The question comes before anything is written: declined, nothing is saved or restarted and
// the page keeps what the user chose.
TEST_F(SerialPage, DecliningTheRestartSavesNothing) {
  Devices devices{Device(232)};
  qh250sim::Device& device = devices[0];
  Open(device);
  Combo(1, "ComboComRate")->setCurrentIndex(5);
  for (const char* how : {"MsgBoxCancelBtn", "MsgBoxclosebtn", "Escape"}) {
    SCOPED_TRACE(how);
    SaveAndAnswer(how);
    EXPECT_TRUE(WaitUntil([] { return !Tool::Visible("qhcmessagebox"); }));
    EXPECT_EQ(Shown(1)[0], 5);
    EXPECT_TRUE(SaveEnabled());
  }
  // The device answers in order: once this query is answered, nothing went out before it.
  device.Edit([](qh250sim::Settings& s) { s.uart.UartSetParam[0].Stop = 256; });
  CQchCommon::Instance()->QueryUartSet();
  EXPECT_TRUE(WaitUntil([] { return Shown(0)[3] == 1; }));
  TQH250UartSet expected = Stored();
  expected.UartSetParam[0].Stop = 256;
  EXPECT_TRUE(Same(device.State().settings.uart, expected));
  EXPECT_EQ(device.State().reboots, 0u);
  EXPECT_TRUE(Tool::LoggedIn());

  // What the device reports replaces the entry it added for a value outside the list.
  device.Edit([](qh250sim::Settings& s) { s.uart.UartSetParam[1].Baud = 9600; });
  CQchCommon::Instance()->QueryUartSet();
  EXPECT_TRUE(WaitUntil([] { return Combo(1, "ComboComRate")->count() == 12; }));
  EXPECT_EQ(Shown(1)[0], 5);
  EXPECT_FALSE(SaveEnabled());
}

TEST_F(SerialPage, TabFollowsTheLayout) {
  Devices devices{Device(233)};
  Open(devices[0]);
  Combo(0, "ComboComStop")->setCurrentIndex(1);  // the save button takes part once it is enabled
  QWidget* page = Tool::Control(kFrame, "SerialportSetupPage");
  std::vector<std::string> expected;
  for (int p = 0; p < 3; ++p) {
    for (const char* name : kCombos) {
      if (p == 2 || std::string(name) != "ComboComType") {
        expected.push_back(std::to_string(p) + "/" + name);
      }
    }
  }
  expected.push_back("SaveSerialportBut");
  EXPECT_EQ(LayoutTabOrder(page), expected);
  EXPECT_EQ(TabStops(page), LayoutTabOrder(page));
}

}  // namespace
