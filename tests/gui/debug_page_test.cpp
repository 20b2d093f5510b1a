// The debug page against simulated devices: the option follows the device, saving is offered
// only for a real change, and the restart it needs is asked before anything is written.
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

// The restart is asked before anything is written: only "yes" saves, and then restarts.
TEST_F(DebugPage, TheRestartIsAskedFirstAndOnlyYesSavesAndRestarts) {
  struct Case {
    int n;
    const char* how;  // a button of the question, or the Escape key
    bool saved;
  };
  const Case cases[] = {{172, "MsgBoxCancelBtn", false},
                        {176, "MsgBoxclosebtn", false},
                        {177, "Escape", false},
                        {174, "MsgBoxOkBtn", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Devices devices{{c.n}};
    Start(devices[0]);
    DeviceValue(devices[0], 0, false);
    Tool::Click(kFrame, "DebugSwitchOpt");
    std::shared_ptr<QString> asked = std::string(c.how) == "Escape"
                                         ? Tool::EscapeMessageBox()
                                         : Tool::AnswerMessageBox(c.how);
    Tool::Click(kFrame, "SaveDebugModeBut");
    ASSERT_TRUE(WaitUntil([&] { return !asked->isEmpty(); }));
    EXPECT_EQ(*asked, QString::fromUtf8("修改调试模式需要重启设备，是否确定重启？"));
    if (c.saved) {
      EXPECT_TRUE(WaitUntil([&] { return devices[0].State().reboots == 1; }));
      EXPECT_EQ(devices[0].State().settings.debugMode, 1);
      // The rebooting device ends the session.
      EXPECT_TRUE(WaitUntil([] { return !Tool::LoggedIn(); }));
    } else {
      // The page keeps the choice; the device, answering in order, got nothing before this.
      EXPECT_TRUE(WaitUntil([] { return !Tool::Visible("qhcmessagebox"); }));
      EXPECT_TRUE(Option()->isChecked());
      EXPECT_TRUE(SaveEnabled());
      const u64 requests = devices[0].State().requests;
      CQchCommon::Instance()->QueryNetParam();
      ASSERT_TRUE(WaitUntil([&] {
        return devices[0].State().requests > requests && devices[0].State().requestsInFlight == 0;
      }));
      EXPECT_EQ(devices[0].State().settings.debugMode, 0);
      EXPECT_EQ(devices[0].State().reboots, 0u);
      EXPECT_TRUE(Tool::LoggedIn());
    }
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

TEST_F(DebugPage, TabFollowsTheLayout) {
  Devices devices{{175}};
  Start(devices[0]);
  DeviceValue(devices[0], 0, false);
  Tool::Click(kFrame, "DebugSwitchOpt");  // the save button takes part once it is enabled
  QWidget* page = Tool::Control(kFrame, "DebugModePage");
  EXPECT_EQ(LayoutTabOrder(page),
            (std::vector<std::string>{"DebugSwitchOpt", "SaveDebugModeBut"}));
  EXPECT_EQ(TabStops(page), LayoutTabOrder(page));
}

}  // namespace
