// The message box and the tip box: link loss, factory restore result, one tip at a time, the
// ways a tip that stays ends.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTimer>
#include <functional>
#include <vector>

#include "bridge/toolmsgmanager.h"
#include "gui_env.h"
#include "logics/messagebox.h"
#include "logics/tipbox.h"

using namespace guitest;

namespace {

class Boxes : public ::testing::Test {
 protected:
  void SetUp() override { Tool::Start(); }
  void TearDown() override {
    Tool::DismissMessageBox();
    Tool::LogOutQuietly();
  }
  static void Post(uint16_t message, uintptr_t wParam) {
    IQhcToolMsgManager::Instance()->PostToAll({message, wParam, 0});
  }
  // Runs `fn` once after `ms`, unless `timer` is gone first.
  static void After(QTimer& timer, int ms, std::function<void()> fn) {
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, std::move(fn));
    timer.start(ms);
  }
};

TEST_F(Boxes, LinkLossClosesBoxesExceptThoseThatMustBeRead) {
  struct Case {
    const char* text;
    bool staysOpen;
  };
  const Case cases[] = {
      {"保存成功", false},
      {"账号已在其他地方登录", true},
      {"设备升级成功，即将进入重启，请勿断电！", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // This kind of box returns 1 without waiting for a button, so its text is awaited separately.
    ASSERT_EQ(ShowMessageBox(1, QString::fromUtf8(c.text)), 1);
    ASSERT_TRUE(WaitUntil([&] { return Tool::MessageText() == QString::fromUtf8(c.text); }));
    EXPECT_TRUE(Tool::Visible("qhcbackground"));
    Post(2002, 0);
    // A fixed wait, because a box that stays open gives no change to wait for.
    QTest::qWait(200);
    EXPECT_EQ(Tool::Visible("qhcmessagebox"), c.staysOpen);
    EXPECT_EQ(Tool::Visible("qhcbackground"), c.staysOpen);
    // A box that survived is closed by hand, so the next case starts with neither box nor
    // background.
    if (c.staysOpen) Tool::DismissMessageBox();
    EXPECT_FALSE(Tool::Visible("qhcbackground"));
  }
}

TEST_F(Boxes, RestoreResultTurnsTheBoxIntoANoteWhoseOkReboots) {
  Devices devices{{121}};
  Tool::Search();
  ASSERT_TRUE(Tool::LogIn(DeviceAddress(121), "pw1"));
  ASSERT_EQ(ShowMessageBox(0, QString::fromUtf8("正在恢复出厂设置")), 1);
  ASSERT_TRUE(WaitUntil([] { return !Tool::MessageText().isEmpty(); }));
  EXPECT_FALSE(Tool::Control("qhcmessagebox", "MsgBoxOkBtn")->isVisible());

  // The result is posted by the test and no restore is requested from the device. The reboot
  // counted at the end can thus only come from the OK click.
  Post(2004, 1);
  // The box already has a text, so the wait is for the new one and not just for any.
  ASSERT_TRUE(WaitUntil(
      [] { return Tool::MessageText() == QString::fromUtf8("恢复出厂成功，请重新登录"); }));
  EXPECT_TRUE(Tool::Control("qhcmessagebox", "MsgBoxOkBtn")->isVisible());
  EXPECT_FALSE(Tool::Control("qhcmessagebox", "MsgBoxCancelBtn")->isVisible());
  Tool::Click("qhcmessagebox", "MsgBoxOkBtn");
  EXPECT_TRUE(WaitUntil([&] { return devices[0].State().reboots == 1; }));
}

TEST_F(Boxes, QuestionsReturnTheButton) {
  struct Case {
    const char* button;
    int result;
  };
  for (const Case& c : {Case{"MsgBoxOkBtn", kMsgBoxOk}, Case{"MsgBoxCancelBtn", kMsgBoxCancel},
                        Case{"MsgBoxclosebtn", kMsgBoxClosed}}) {
    // Arranged beforehand, since a question returns only once a button has been clicked.
    Tool::AnswerMessageBox(c.button);
    EXPECT_EQ(ShowMessageBox(2, QString::fromUtf8("是否保存当前修改内容")), c.result) << c.button;
  }
  // Nothing is asked while the search window is minimized.
  Tool::Wm().MinimizeWindow("qhctool");
  // No answer is arranged here: the call must return 0 by itself.
  EXPECT_EQ(ShowMessageBox(2, QString::fromUtf8("是否保存当前修改内容")), 0);
  Tool::Wm().ShowWindow("qhctool", true);
  // The tests share one tool, so the window is brought back from its minimized state for those
  // that follow.
  Tool::Wm().FindWindow("qhctool")->showNormal();
}

TEST_F(Boxes, TheEmitterBoxReturnsTheChoiceOnlyThroughOk) {
  struct Case {
    std::vector<const char*> clicks;  // options clicked in turn
    const char* button;
    bool okEnabled;  // before the button
    int choice;
  };
  const Case cases[] = {
      {{}, "IrBoxCancelBtn", false, 0},
      {{"SelIrSent1", "SelIrSent1"}, "IRSendclosebtn", false, 0},  // selected and taken back
      {{"SelIrSent1", "SelIrSent2"}, "IrBoxCancelBtn", true, 0},
      {{"SelIrSent1"}, "IrBoxOkBtn", true, kIrEmitter1},
      {{"SelIrSent2"}, "IrBoxOkBtn", true, kIrEmitter2},
      {{"SelIrSent2", "SelIrSent1"}, "IrBoxOkBtn", true, kIrBothEmitters},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.clicks) + c.button);
    // Starts as the opposite of the expected value, so the check below fails if the timer never
    // ran.
    bool okEnabled = !c.okEnabled;
    bool closeShown = false;
    // The choice box holds up its caller until it is closed, so the clicks must come from a timer
    // set beforehand. The references stay valid because the call returns within the same pass of
    // the loop.
    QTimer::singleShot(100, [&] {
      auto option = [](const char* name) {
        return qobject_cast<QAbstractButton*>(Tool::Control("qhcmessagebox", name));
      };
      // Each click toggles its option: SelIrSent1 twice leaves nothing selected, while SelIrSent2
      // and then SelIrSent1 leaves both.
      for (const char* name : c.clicks) option(name)->click();
      // Read before the button is clicked, because that click closes the box.
      okEnabled = Tool::Control("qhcmessagebox", "IrBoxOkBtn")->isEnabled();
      closeShown = Tool::Control("qhcmessagebox", "IRSendclosebtn")->isVisible() &&
                   !Tool::Control("qhcmessagebox", "MsgBoxclosebtn")->isVisible();
      EXPECT_TRUE(Tool::Visible("qhcbackground"));
      Tool::Snapshot("qhcmessagebox", "ir-choice-box.png");
      Tool::Click("qhcmessagebox", c.button);
    });
    // A selection counts only with OK: both options followed by cancel still give 0.
    EXPECT_EQ(ShowIrChoiceBox(), c.choice);
    EXPECT_EQ(okEnabled, c.okEnabled);
    EXPECT_TRUE(closeShown);
    EXPECT_FALSE(Tool::Visible("qhcmessagebox"));
    EXPECT_FALSE(Tool::Visible("qhcbackground"));
  }
}

TEST_F(Boxes, ASecondTipReplacesTheFirst) {
  QString seen;
  bool second = false;
  QTimer::singleShot(300, [&] {
    EXPECT_EQ(Tool::Text("qhctipbox", "LabelTip"), QString::fromUtf8("第一条"));
    second = ShowTip(QString::fromUtf8("第二条"), true);  // closes itself after 2 s
  });
  // Fires 500 ms after the second tip was requested, well inside its 2 seconds on screen.
  QTimer::singleShot(800, [&] {
    seen = Tool::Text("qhctipbox", "LabelTip");
    Tool::Snapshot("qhctipbox", "tip-box.png");
  });
  // This call keeps the event loop running, so both timers fire before it returns and their
  // results can be checked directly afterwards.
  EXPECT_TRUE(ShowTip(QString::fromUtf8("第一条"), false));
  EXPECT_TRUE(second);
  EXPECT_EQ(seen, QString::fromUtf8("第二条"));
  EXPECT_TRUE(WaitUntil([] { return !Tool::Visible("qhctipbox"); }));
}

// A tip that stays until the next one must still end by its close button, Escape and link
// loss, as every modal box does; none of them counts as the tip running its course.
TEST_F(Boxes, ATipEndsByItsCloseButtonEscapeOrLinkLoss) {
  struct Case {
    const char* how;
    std::function<void()> end;
    int result;
  };
  const Case cases[] = {
      {"close button", [] { Tool::Click("qhctipbox", "TipCloseBtn"); }, kTipClosed},
      {"Escape", [] { QTest::keyClick(Tool::Wm().FindWindow("qhctipbox"), Qt::Key_Escape); },
       kTipClosed},
      {"link loss", [] { Post(2002, 0); }, kTipLinkLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    bool stuck = false;
    bool active = false;
    QTimer act, guard;  // stopped with the case, however it went
    After(act, 300, [&] {
      ASSERT_TRUE(Tool::Visible("qhctipbox"));
      // Keys reach the tip as the user presses them.
      active = QApplication::activeWindow() == Tool::Wm().FindWindow("qhctipbox");
      c.end();
    });
    // A tip that did not end is ended here, so that the test goes on.
    After(guard, 3000, [&] {
      if (!Tool::Visible("qhctipbox")) return;
      stuck = true;
      Tool::Wm().CloseWindow("qhctipbox", 1);
    });
    EXPECT_EQ(RunTip(QString::fromUtf8("正在读取"), false), c.result);
    EXPECT_TRUE(active);
    EXPECT_FALSE(stuck);
    EXPECT_FALSE(Tool::Visible("qhctipbox"));
  }
}

}  // namespace
