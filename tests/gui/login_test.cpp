// Logging in through the login window against simulated devices: results, tips, the saved
// logins and the ways a session ends.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <optional>

#include "bridge/qchcommon.h"
#include "gui_env.h"
#include "logics/searchequipment.h"
#include "logics/toolframe.h"
#include "qhclib/protocol.h"
#include "settings/loginstore.h"

using namespace guitest;

namespace {

// Each test starts simulated devices, searches so that they are listed, and opens the login window
// for one address; the number in Devices is the one given to DeviceAddress(). Results arrive while
// the event loop runs, so the tests wait for a tip, a message or the tool frame instead of
// checking right after a click.
class Login : public ToolTest {
 protected:
  // An empty text means that no result has come yet, which is what TryPassword waits on.
  static QString Tip() { return Tool::Text("qhclogin", "LoginTipLeb"); }
  // Clicks the login button and waits for a new tip.
  static QString TryPassword(const QString& password) {
    // Clearing comes first because two tries may end in the same text; a tip left from the last
    // try would end the wait at once.
    if (auto* tip = qobject_cast<QLabel*>(Tool::Control("qhclogin", "LoginTipLeb"))) tip->clear();
    Tool::SetText("qhclogin", "edtPassWord", password);
    Tool::Click("qhclogin", "LoginBtn");
    // A silent device yields a tip only once the tool gives up, hence the long limit. If none
    // comes, the empty text is returned and the caller's comparison fails.
    WaitUntil([] { return !Tip().isEmpty(); }, 15000);
    return Tip();
  }
};

TEST_F(Login, SuccessShowsTheToolFrameWithStatusLine) {
  Devices devices{{31, qh250sim::Model::QH250}};
  Tool::Search();
  ASSERT_TRUE(Tool::OpenLogin(DeviceAddress(31)));
  Tool::Snapshot("qhclogin", "login-window.png");
  Tool::TypeLogin("admin", "pw1");
  Tool::Click("qhclogin", "LoginBtn");
  ASSERT_TRUE(WaitUntil([] { return Tool::Visible("qhtoolframer") && Tool::LoggedIn(); }));
  EXPECT_FALSE(Tool::Visible("qhclogin"));
  EXPECT_FALSE(Tool::Visible("qhcbackground"));
  EXPECT_EQ(Tool::Text("qhctool", "nameLab"), "admin");
  EXPECT_TRUE(Tool::Control("qhctool", "exitbtn")->isVisible());

  // Address and version come from the simulated device, so the expected line follows its settings.
  // Only the start is compared, as the power reading is appended later.
  const QString prefix = QString::fromUtf8("设备IP:%1  设备型号:QH250  版本号:%2")
                             .arg(QString::fromStdString(DeviceAddress(31)),
                                  QString::fromStdString(devices[0].Version()));
  EXPECT_TRUE(WaitUntil([&] { return Tool::Text("qhtoolframer", "BottomLeb").startsWith(prefix); }))
      << Tool::Text("qhtoolframer", "BottomLeb").toStdString();
  // The power reading follows.
  EXPECT_TRUE(WaitUntil([&] {
    return Tool::Text("qhtoolframer", "BottomLeb").contains(QString::fromUtf8("  电流:")) &&
           Tool::Text("qhtoolframer", "BottomLeb").contains(QString::fromUtf8("kWh"));
  })) << Tool::Text("qhtoolframer", "BottomLeb").toStdString();
  EXPECT_EQ(Tool::Text("qhtoolframer", "BuildVersion"), QString::fromStdString(devices[0].Version()));
  Tool::Snapshot("qhctool", "tool-frame.png");

  // Log out asks first; "cancel" stays logged in.
  Tool::AnswerMessageBox("MsgBoxCancelBtn");
  // The answer is arranged before the click because the question runs a modal loop: the click does
  // not return until the box is closed.
  Tool::Click("qhctool", "exitbtn");
  EXPECT_TRUE(Tool::LoggedIn());
  EXPECT_TRUE(Tool::Visible("qhtoolframer"));
  Tool::AnswerMessageBox("MsgBoxOkBtn");
  Tool::Click("qhctool", "exitbtn");
  EXPECT_TRUE(WaitUntil([] { return !Tool::LoggedIn(); }));
  EXPECT_FALSE(Tool::Visible("qhtoolframer"));
  EXPECT_FALSE(Tool::Control("qhctool", "exitbtn")->isVisible());
}

TEST_F(Login, RefusedLoginsExplainThemselves) {
  Devices devices{{41}, {42}};
  Tool::Search();
  // Both devices must be listed now, as the second half logs in to the other one without searching
  // again.
  ASSERT_TRUE(WaitUntil([] { return Tool::Rows().size() == 2; }));

  ASSERT_TRUE(Tool::OpenLogin(DeviceAddress(41)));
  // Nothing typed: nothing is sent.
  Tool::Click("qhclogin", "LoginBtn");
  // Checked without waiting: the refusal has to be there when the click returns.
  EXPECT_EQ(Tip(), QString::fromUtf8("请输入账号、密码"));
  Tool::SetText("qhclogin", "edtUserName", "admin");
  // Four wrong passwords count down 4, 3, 2, 1; the fifth reports the lock. The user name set
  // above stays in its field, so each try replaces the password only.
  for (int left = 4; left >= 1; --left) {
    EXPECT_EQ(TryPassword("bad"),
              QString::fromUtf8("账号/密码输入错误，还有%1次输入机会，否则将会锁定账号").arg(left));
  }
  EXPECT_EQ(TryPassword("bad"), QString::fromUtf8("账号/密码输入错误，账号已锁定，请稍后再试"));
  // The right password, refused all the same: the lock holds whatever is typed.
  EXPECT_EQ(TryPassword("pw1"), QString::fromUtf8("账号已锁定，请稍后再试"));
  EXPECT_FALSE(Tool::LoggedIn());
  Tool::Click("qhclogin", "closebtn");
  ASSERT_TRUE(WaitUntil([] { return !Tool::Visible("qhclogin"); }));

  // A device that reads but never answers.
  qh250sim::Faults silent;
  silent.silent = true;
  // The second device has no failed tries behind it, so the lock of the first cannot colour the
  // result.
  devices[1].SetFaults(silent);
  ASSERT_TRUE(Tool::OpenLogin(DeviceAddress(42)));
  Tool::SetText("qhclogin", "edtUserName", "admin");
  EXPECT_EQ(TryPassword("pw1"), QString::fromUtf8("未知错误，请稍后再试"));

  // A device that is gone.
  devices[1].Stop();
  // The window is still open from the try before, with its user name. Here the connection itself
  // fails, which has a tip of its own, unlike a connected device that stays silent.
  EXPECT_EQ(TryPassword("pw1"), QString::fromUtf8("连接到主机失败"));
}

TEST_F(Login, DefaultPasswordOpensThePasswordPage) {
  Devices devices{{51, qh250sim::Model::QH250, ""}};
  Tool::Search();
  ASSERT_TRUE(Tool::LogIn(DeviceAddress(51), "admin"));
  ASSERT_TRUE(WaitUntil([] { return !Tool::MessageText().isEmpty(); }));
  EXPECT_EQ(Tool::MessageText(), QString::fromUtf8("当前密码为默认密码，请进行密码修改"));
  // Stops the test before the pointer is used below.
  ASSERT_NE(CToolFrameLogic::Instance(), nullptr);
  EXPECT_TRUE(CToolFrameLogic::Instance()->DefaultPassword());
  EXPECT_EQ(CToolFrameLogic::Instance()->CurrentPage(), CToolFrameLogic::kPasswordPage);
  Tool::DismissMessageBox();
  // The password page stays whatever option is picked, and the menu stays shut.
  Tool::Click("qhtoolframer", "WorkingModeOpt");
  EXPECT_EQ(CToolFrameLogic::Instance()->CurrentPage(), CToolFrameLogic::kPasswordPage);
  Tool::Click("qhctool", "setbtn");
  EXPECT_FALSE(Tool::Visible("qhcSetMenu"));
}

TEST_F(Login, AnotherClientLoggingInEndsTheSessionWithANote) {
  Devices devices{{61}};
  Tool::Search();
  ASSERT_TRUE(Tool::LogIn(DeviceAddress(61), "pw1"));
  QElapsedTimer sinceLoss;
  ASSERT_TRUE(devices[0].Notify(QH250_EVT_LOGIN_OTHER));
  // The window learns of the loss first, the note follows a moment later.
  ASSERT_TRUE(WaitUntil([] { return !Tool::Control("qhctool", "exitbtn")->isVisible(); }));
  // Started when the loss is first seen, not when the event is sent, so that only the gap between
  // loss and note is measured.
  sinceLoss.start();
  EXPECT_FALSE(Tool::LoggedIn());
  EXPECT_FALSE(Tool::Visible("qhtoolframer"));
  ASSERT_TRUE(WaitUntil([] { return !Tool::MessageText().isEmpty(); }));
  EXPECT_EQ(Tool::MessageText(), QString::fromUtf8("账号已在其他地方登录"));
  // The loss is noticed by polling, perhaps a little late, which shortens the measured gap; the
  // bound is therefore below 150.
  EXPECT_GE(sinceLoss.elapsed(), 100);  // about 150 ms after the loss, not at once
}

TEST_F(Login, InactivityLogsOut) {
  Devices devices{{71}};
  Tool::Search();
  CSearchEquipmentLogic::SetInactivityPeriodMs(1500);
  ASSERT_TRUE(Tool::LogIn(DeviceAddress(71), "pw1"));
  // Activity in the tool frame restarts the period.
  QTest::qWait(1000);
  // With a period of 1500 ms, the check below comes some 2000 ms after the login but only 1000 ms
  // after this click, so the session survives only if the click restarted the period. It then runs
  // out about 500 ms later.
  Tool::Click("qhtoolframer", "InfraredSetupOpt");
  QTest::qWait(1000);
  EXPECT_TRUE(Tool::LoggedIn());
  EXPECT_TRUE(WaitUntil([] { return !Tool::LoggedIn(); }, 5000));
  EXPECT_FALSE(Tool::Visible("qhtoolframer"));
  // The period is a static setting that outlives this test, so the later ones need the long value
  // back.
  CSearchEquipmentLogic::SetInactivityPeriodMs(300000);
}

// The focus starts at the first field left to fill in: the user name, or the password when the
// saved login of the address filled in the name only, or the button when both are there.
TEST_F(Login, OpensAtTheFirstFieldToFillIn) {
  Devices devices{{91}};
  Tool::Search();
  const QString address = QString::fromStdString(DeviceAddress(91));
  struct Case {
    const char* name;
    std::optional<CLoginStore::SavedLogin> saved;
    const char* focus;
  };
  // The order matters: what a case saves stays in the store for the next, so the one with nothing
  // saved comes first. Automatic login is off in both saved cases, or the window would log in
  // instead of waiting with its focus.
  const Case cases[] = {
      {"nothing saved", std::nullopt, "edtUserName"},
      {"the name saved", CLoginStore::SavedLogin{address, "admin", "", false, false},
       "edtPassWord"},
      {"both saved", CLoginStore::SavedLogin{address, "admin", "pw1", true, false}, "LoginBtn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.saved) CLoginStore().Save(*c.saved);
    ASSERT_TRUE(Tool::OpenLogin(DeviceAddress(91)));
    CAppWindow* login = Tool::Wm().FindWindow("qhclogin");
    EXPECT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == login; }));
    // Asks the window for its own focus widget; null becomes an empty name below, which fails the
    // comparison instead of crashing.
    QWidget* focus = login->focusWidget();
    EXPECT_EQ(focus != nullptr ? focus->objectName() : QString(), c.focus);
    Tool::Click("qhclogin", "closebtn");
    // Waits until the window is gone, not just hidden, so that the next case opens a new one.
    ASSERT_TRUE(WaitUntil([] { return Tool::Wm().FindWindow("qhclogin") == nullptr; }));
  }
}

TEST_F(Login, SavedLoginLogsInWithoutAClick) {
  Devices devices{{81}};
  Tool::Search();
  ASSERT_TRUE(Tool::OpenLogin(DeviceAddress(81)));
  Tool::TypeLogin("admin", "pw1");
  Tool::SetChecked("qhclogin", "CheckAutoLogin", true);
  // Ticking automatic login must tick "remember" too, as it needs the stored password.
  EXPECT_TRUE(qobject_cast<QAbstractButton*>(Tool::Control("qhclogin", "CheckRemPassWord"))->isChecked());
  Tool::Click("qhclogin", "LoginBtn");
  ASSERT_TRUE(WaitUntil([] { return Tool::LoggedIn() && Tool::Visible("qhtoolframer"); }));

  // A new store object, so this reads what the login saved. The size is asserted before the first
  // entry is used.
  const auto saved = CLoginStore().FindAll(QString::fromStdString(DeviceAddress(81)));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].user, "admin");
  EXPECT_EQ(saved[0].password, "pw1");
  EXPECT_TRUE(saved[0].remember);
  EXPECT_TRUE(saved[0].autoLogin);

  Tool::LogOutQuietly();
  ASSERT_TRUE(Tool::OpenLogin(DeviceAddress(81)));  // no typing, no click
  EXPECT_TRUE(WaitUntil([] { return Tool::LoggedIn() && Tool::Visible("qhtoolframer"); }));
  Tool::LogOutQuietly();

  // Unticking "remember" unticks automatic login; the next login stores no password.
  CLoginStore().Save({QString::fromStdString(DeviceAddress(81)), "admin", "pw1", true, false});
  // The entry just saved has the password but no automatic login, so the window stays open for the
  // box to be unticked.
  ASSERT_TRUE(Tool::OpenLogin(DeviceAddress(81)));
  Tool::SetChecked("qhclogin", "CheckRemPassWord", false);
  EXPECT_FALSE(qobject_cast<QAbstractButton*>(Tool::Control("qhclogin", "CheckAutoLogin"))->isChecked());
  // Nothing was typed: the password filled in from the store still serves this login, though it is
  // not kept afterwards.
  Tool::Click("qhclogin", "LoginBtn");
  ASSERT_TRUE(WaitUntil([] { return Tool::Visible("qhtoolframer") && !Tool::Visible("qhclogin"); }))
      << Tip().toStdString();
  const auto after = CLoginStore().FindAll(QString::fromStdString(DeviceAddress(81)));
  // The entry itself remains, without its password.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].password.isEmpty());
  EXPECT_FALSE(after[0].remember);
}

}  // namespace
