// The debug page against simulated devices: the option follows the device, saving is offered
// only for a real change, and a saved change offers the reboot.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QSignalBlocker>

#include "bridge/qchcommon.h"
#include "gui_env.h"
#include "logics/toolframe.h"
#include "qhclib/protocol.h"

using namespace guitest;

namespace {

const char* const kFrame = "qhtoolframer";

QAbstractButton* Option() {
  return qobject_cast<QAbstractButton*>(Tool::Control(kFrame, "DebugSwitchOpt"));
}
bool SaveEnabled() { return Tool::Control(kFrame, "SaveDebugModeBut")->isEnabled(); }

class DebugPage : public ToolTest {
 protected:
  static void Start(qh250sim::Device& device) {
    Tool::Search();
    ASSERT_TRUE(Tool::LogIn(device.Address(), "pw1"));
    Tool::Click(kFrame, "DebugModeOpt");
    ASSERT_EQ(CToolFrameLogic::Instance()->CurrentPage(), CToolFrameLogic::kDebugModePage);
    DeviceValue(device, 2, true);
  }
  // Gives the device a debug value and waits until the page shows it. Answers to earlier
  // queries may still arrive; they carry the same value, and each one sets the option again and
  // disables saving, so a test clicks and checks without running the event loop in between.
  static void DeviceValue(qh250sim::Device& device, u8 value, bool selected) {
    device.Edit([value](qh250sim::Settings& s) { s.debugMode = value; });
    {
      // Shown the other way first, so that the page's answer is seen arriving.
      const QSignalBlocker quiet(Option());
      Option()->setChecked(!selected);
    }
    CQchCommon::Instance()->QueryDebugMode();
    ASSERT_TRUE(WaitUntil([value, selected] {
      u8 shown = 0xFF;
      CQchCommon::Instance()->m_configCtrl->GetDebugMode(&shown);
      return shown == value && Option()->isChecked() == selected;
    }));
  }
};

TEST_F(DebugPage, SaveIsOfferedOnlyForARealChange) {
  Devices devices{{171}};
  Start(devices[0]);
  struct Case {
    u8 device;
    bool selected;           // as the page shows the device value
    bool offeredAfterClick;  // the option clicked once
  };
  // Values other than 0 and 1 show as on, and neither state of the option is a change.
  const Case cases[] = {{0, false, true}, {1, true, true}, {2, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.device));
    DeviceValue(devices[0], c.device, c.selected);
    EXPECT_FALSE(SaveEnabled());
    Tool::Click(kFrame, "DebugSwitchOpt");
    EXPECT_EQ(SaveEnabled(), c.offeredAfterClick);
    Tool::Click(kFrame, "DebugSwitchOpt");
    EXPECT_FALSE(SaveEnabled());
  }
  DeviceValue(devices[0], 0, false);
  Tool::Click(kFrame, "DebugSwitchOpt");
  Tool::Snapshot("qhctool", "debug-page.png");
}

TEST_F(DebugPage, ASavedChangeOffersTheReboot) {
  struct Case {
    int n;
    const char* answer;
    u32 reboots;
  };
  for (const Case& c : {Case{172, "MsgBoxCancelBtn", 0}, Case{174, "MsgBoxOkBtn", 1}}) {
    SCOPED_TRACE(c.answer);
    Devices devices{{c.n}};
    Start(devices[0]);
    DeviceValue(devices[0], 0, false);
    Tool::Click(kFrame, "DebugSwitchOpt");
    std::shared_ptr<QString> asked = Tool::AnswerMessageBox(c.answer);
    Tool::Click(kFrame, "SaveDebugModeBut");
    ASSERT_TRUE(WaitUntil([&] { return !asked->isEmpty(); }));
    EXPECT_EQ(*asked, QString::fromUtf8("修改调试模式需要重启设备，是否确定重启？"));
    EXPECT_EQ(devices[0].State().settings.debugMode, 1);
    if (c.reboots == 0) {
      // A reboot asked for would go out before this query, and the device would not answer it.
      DeviceValue(devices[0], 0, false);
      EXPECT_TRUE(Tool::LoggedIn());
    } else {
      EXPECT_TRUE(WaitUntil([&] { return devices[0].State().reboots == c.reboots; }));
      // The rebooting device ends the session.
      EXPECT_TRUE(WaitUntil([] { return !Tool::LoggedIn(); }));
    }
    EXPECT_EQ(devices[0].State().reboots, c.reboots);
    Tool::LogOutQuietly();
  }
}

TEST_F(DebugPage, ARefusedChangeSaysSo) {
  Devices devices{{173}};
  Start(devices[0]);
  std::shared_ptr<QString> tip = Tool::WatchNextTip();
  // The simulated device takes every change; an acknowledgement with a refusal code, sent
  // unasked, stands in for a refused one (the library reports it the same way).
  ASSERT_TRUE(devices[0].Notify(QH250_EVT_SET_DEBUG_MODE_ACK, {}, 0x8001));
  ASSERT_TRUE(WaitUntil([&] { return !tip->isEmpty(); }));
  EXPECT_EQ(*tip, QString::fromUtf8("保存失败"));
  EXPECT_TRUE(WaitUntil([] { return !Tool::Visible("qhctipbox"); }));
  EXPECT_FALSE(Tool::Visible("qhcmessagebox"));
}

}  // namespace
