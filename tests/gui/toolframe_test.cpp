// The tool frame and the settings menu once a device is logged in: model variants, the check
// before leaving a page with unsaved input, about page and reboot.
#include <gtest/gtest.h>

#include <QAbstractButton>

#include <QStackedWidget>

#include "bridge/qchcommon.h"
#include "gui_env.h"
#include "logics/toolframe.h"

using namespace guitest;

namespace {

class ToolFrame : public ToolTest {
 protected:
  void TearDown() override {
    if (replacedRule) Frame().Rule(0) = saved;
    ToolTest::TearDown();
  }
  static CToolFrameLogic& Frame() { return *CToolFrameLogic::Instance(); }
  static bool OptionVisible(const char* name) {
    return Tool::Control("qhtoolframer", name)->isVisibleTo(Tool::Control("qhtoolframer", "NavPanel"));
  }
  // Gives the network page unsaved input (a changed port enables its save button) and a save
  // of our own.
  void UnsavedNetworkInput(bool saveSucceeds) {
    saved = Frame().Rule(0);
    replacedRule = true;
    // Typed once the device's values are shown, so that they do not overwrite it.
    ASSERT_TRUE(WaitUntil([] { return !Tool::Text("qhtoolframer", "DeviceIPEdt").isEmpty(); }));
    Tool::SetText("qhtoolframer", "MqttPortEdt", "1884");
    ASSERT_TRUE(Tool::Control("qhtoolframer", "SaveNetWorkBut")->isEnabled());
    Frame().Rule(0).save = [this, saveSucceeds] {
      ++saves;
      return saveSucceeds;
    };
    Frame().Rule(0).discard = [this] { ++discards; };
  }

  PageLeaveRule saved;
  bool replacedRule = false;
  int saves = 0;
  int discards = 0;
};

TEST_F(ToolFrame, ModelVariantsFollowTheBoard) {
  struct Case {
    int n;
    qh250sim::Model model;
    std::optional<u16> hardwareType;
    bool radio;
    bool infrared;
  };
  const Case cases[] = {
      {91, qh250sim::Model::QH250, std::nullopt, true, true},
      {92, qh250sim::Model::QH250L, u16(0), false, true},
      {93, qh250sim::Model::OldQH250, u16(1374), false, true},  // old format, -L board
      {94, qh250sim::Model::OldQH250, u16(7), true, false},  // radio in the old table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    qh250sim::Fleet fleet;
    qh250sim::Config config;
    config.address = DeviceAddress(c.n);
    config.model = c.model;
    config.hardwareType = c.hardwareType;
    config.password = "pw1";
    config.search.port = SearchPort();
    fleet.Add(config);
    ASSERT_TRUE(fleet.StartAll());
    Tool::Search();
    ASSERT_TRUE(Tool::LogIn(DeviceAddress(c.n), "pw1"));
    if (c.radio) Tool::Click("qhtoolframer", "RadioSetupOpt");
    // The board information (asked at login) decides the variant.
    CQchCommon::Instance()->m_configCtrl->QueryBoardInfo();
    EXPECT_TRUE(WaitUntil([&] {
      return OptionVisible("RadioSetupOpt") == c.radio &&
             OptionVisible("InfraredSetupOpt") == c.infrared;
    }));
    if (!c.radio) {
      EXPECT_NE(Frame().CurrentPage(), 3);
    }
    if (c.n == 92) Tool::Snapshot("qhctool", "tool-frame-qh250-l.png");
    Tool::LogOutQuietly();
  }
}

TEST_F(ToolFrame, LeavingAPageWithUnsavedInputAsksFirst) {
  Devices devices{{101}};
  Tool::Search();
  ASSERT_TRUE(Tool::LogIn(DeviceAddress(101), "pw1"));
  ASSERT_EQ(Frame().CurrentPage(), 0);
  UnsavedNetworkInput(false);
  auto* network = qobject_cast<QAbstractButton*>(Tool::Control("qhtoolframer", "NetworkSetupOpt"));

  // Closing the question keeps the page and its option.
  Tool::AnswerMessageBox("MsgBoxclosebtn");
  Tool::Click("qhtoolframer", "InfraredSetupOpt");
  EXPECT_EQ(Frame().CurrentPage(), 0);
  EXPECT_TRUE(network->isChecked());
  // "Yes" with input the page refuses to save: stay.
  Tool::AnswerMessageBox("MsgBoxOkBtn");
  Tool::Click("qhtoolframer", "InfraredSetupOpt");
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(Frame().CurrentPage(), 0);
  EXPECT_TRUE(network->isChecked());
  // "No" reads the device again and leaves.
  Tool::AnswerMessageBox("MsgBoxCancelBtn");
  Tool::Click("qhtoolframer", "InfraredSetupOpt");
  EXPECT_EQ(discards, 1);
  EXPECT_EQ(Frame().CurrentPage(), 1);
}

TEST_F(ToolFrame, SettingsMenuAboutAndReboot) {
  Devices devices{{111}};
  Tool::Search();
  ASSERT_TRUE(Tool::LogIn(DeviceAddress(111), "pw1"));
  Tool::Click("qhctool", "setbtn");
  ASSERT_TRUE(WaitUntil([] { return Tool::Visible("qhcSetMenu"); }));
  Tool::Snapshot("qhcSetMenu", "settings-menu.png");
  QTest::mousePress(Tool::Control("qhcSetMenu", "AboutLab"), Qt::LeftButton);
  EXPECT_FALSE(Tool::Visible("qhcSetMenu"));
  EXPECT_EQ(Frame().CurrentPage(), CToolFrameLogic::kAboutPage);

  // Reboot asks, then the device restarts and the session ends.
  Tool::Click("qhctool", "setbtn");
  ASSERT_TRUE(WaitUntil([] { return Tool::Visible("qhcSetMenu"); }));
  Tool::AnswerMessageBox("MsgBoxOkBtn");
  QTest::mousePress(Tool::Control("qhcSetMenu", "RebootLab"), Qt::LeftButton);
  EXPECT_TRUE(WaitUntil([&] { return devices[0].State().reboots == 1; }));
  EXPECT_TRUE(WaitUntil([] { return !Tool::LoggedIn() && !Tool::Visible("qhtoolframer"); }));
}

}  // namespace
