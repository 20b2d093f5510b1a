// The password page against simulated devices: the checks as the user types, the question
// before leaving, the change itself and what it does to the saved login, and the help window.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QTemporaryDir>
#include <memory>

#include "bridge/qchcommon.h"
#include "gui_env.h"
#include "logics/toolframe.h"
#include "qhcrules/password.h"
#include "settings/loginstore.h"
#include "uikit/skin.h"

using namespace guitest;

namespace {

const char* const kFrame = "qhtoolframer";

CToolFrameLogic& Frame() { return *CToolFrameLogic::Instance(); }
QLineEdit* Edit(const char* name) { return qobject_cast<QLineEdit*>(Tool::Control(kFrame, name)); }
QString Hint(const char* name) { return Tool::Text(kFrame, name); }
bool SaveEnabled() { return Tool::Control(kFrame, "SaveBtn")->isEnabled(); }

// What the strength bar shows: its word, or nothing while it is hidden.
QString Strength() {
  QWidget* panel = Tool::Control(kFrame, "StrengthPanel");
  const bool shown = panel->isVisibleTo(Tool::Control(kFrame, "PasswordPage"));
  return shown ? Tool::Text(kFrame, "StrengthLab") : QString();
}

// Gives the edit the focus as a click would (its "setfocus" handler runs).
void Focus(const char* name) {
  QWidget* edit = Tool::Control(kFrame, name);
  ASSERT_NE(edit, nullptr) << name;
  edit->activateWindow();
  edit->setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(WaitUntil([edit] {
    // A busy window manager may still be handing the activation to another window.
    if (!edit->isActiveWindow()) {
      edit->activateWindow();
      edit->setFocus(Qt::MouseFocusReason);
    }
    return edit->hasFocus();
  })) << name;
}

void Type(const char* name, const QString& text) {
  QLineEdit* edit = Edit(name);
  ASSERT_NE(edit, nullptr) << name;
  edit->clear();
  for (const QChar c : text) {
    if (c.unicode() < 0x80) {
      QTest::keyClick(edit, c.toLatin1());
    } else {
      // What is not on the keyboard arrives through the input method.
      QInputMethodEvent input;
      input.setCommitString(c);
      QApplication::sendEvent(edit, &input);
    }
  }
}

// The tool frame's own start runs from the event loop after the first login; the page is reset
// there, so a test types only after it ran (it leaves the help window made).
bool FrameStarted() { return Tool::Wm().FindWindow("PasswordHelp") != nullptr; }

class PasswordPage : public ToolTest {
 protected:
  // Input left on the page would be offered for saving at log out.
  void TearDown() override {
    if (CToolFrameLogic* frame = CToolFrameLogic::Instance()) frame->ResetPasswordPage();
    ToolTest::TearDown();
  }
  static void OpenPage() {
    Tool::Click("qhctool", "setbtn");
    ASSERT_TRUE(WaitUntil([] { return Tool::Visible("qhcSetMenu"); }));
    QTest::mousePress(Tool::Control("qhcSetMenu", "ModifyPasswrdLab"), Qt::LeftButton);
    ASSERT_EQ(Frame().CurrentPage(), CToolFrameLogic::kPasswordPage);
  }
  // Logs in to a device whose password is `password` and opens the page.
  static void Start(int n, const QString& password) {
    Tool::Search();
    ASSERT_TRUE(Tool::LogIn(DeviceAddress(n), password));
    ASSERT_TRUE(WaitUntil(FrameStarted));
    OpenPage();
  }
};

TEST_F(PasswordPage, NewPasswordIsRatedAsTyped) {
  Devices devices{{161, qh250sim::Model::QH250, "abc12345"}};
  Start(161, "abc12345");
  Focus("InputCurPwd");
  Type("InputCurPwd", "abc12345");

  const QString tooShort = QString::fromUtf8("8 位及以上，须同时包含字母和数字");
  const QString strength = QString::fromUtf8("密码强度");
  const QString refused = QString::fromUtf8("密码不符合规则");
  struct Case {
    const char* typed;  // UTF-8
    QString hint;
    const char* strength;  // empty: no strength shown
    bool acceptable;
  };
  const Case cases[] = {
      {"abc1234", tooShort, "", false},
      {"abcd1234", strength, "弱", true},
      {"abcd_1234", strength, "中", true},
      {"abcd.1234", strength, "中", true},
      {"ab_cd.1234", strength, "强", true},
      {"a_b_c_d_", strength, "强", true},
      {"abcdefgh", refused, "", false},
      {"12345678", refused, "", false},
      {"........", refused, "", false},
      {"abcd 1234", refused, "", false},
      {"abcd@1234", refused, "", false},
      {"密码abcd1234", refused, "", false},
      {"é1", refused, "", false},  // beyond ASCII counts before the length
      // The edit keeps what the device's 64-byte field can hold terminated.
      {"a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1", strength, "弱",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Focus("InputNewPwd");
    Type("InputNewPwd", QString::fromUtf8(c.typed));
    EXPECT_LE(Edit("InputNewPwd")->text().size(), qsizetype(qhc::rules::kMaxPasswordBytes));
    EXPECT_EQ(Hint("NewPwdHint"), c.hint);
    EXPECT_EQ(Strength(), QString::fromUtf8(c.strength));
    // With the current password right, only the rating decides whether saving is offered.
    Focus("InputCfmPwd");
    EXPECT_EQ(SaveEnabled(), c.acceptable);
    if (c.typed == std::string("ab_cd.1234")) Tool::Snapshot("qhctool", "password-page.png");
  }
}

TEST_F(PasswordPage, ConfirmationFocusChecksTheCurrentPasswordAndTheNewOneAgainstIt) {
  Devices devices{{162, qh250sim::Model::QH250, "abc12345"}};
  Start(162, "abc12345");
  struct Case {
    const char* current;
    const char* next;
    const char* currentHint;
    const char* newHint;
    bool saveEnabled;
  };
  const Case cases[] = {
      {"", "abcd1234", "请输入当前密码", "密码强度", false},
      {"wrong123", "abcd1234", "当前密码错误", "密码强度", false},
      // Equal to a current password that is wrong: nothing to compare with.
      {"wrong123", "wrong123", "当前密码错误", "密码强度", false},
      {"abc12345", "abcd1234", "当前密码正确", "密码强度", true},
      {"abc12345", "abc12345", "当前密码正确", "新密码不能与当前密码相同", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " / " + c.next);
    Focus("InputCurPwd");
    Type("InputCurPwd", QString::fromUtf8(c.current));
    Focus("InputNewPwd");
    Type("InputNewPwd", QString::fromUtf8(c.next));
    Focus("InputCfmPwd");
    EXPECT_EQ(Hint("CurPwdHint"), QString::fromUtf8(c.currentHint));
    EXPECT_EQ(Hint("NewPwdHint"), QString::fromUtf8(c.newHint));
    EXPECT_EQ(SaveEnabled(), c.saveEnabled);
  }
  Tool::Snapshot("qhctool", "password-page-same.png");
}

TEST_F(PasswordPage, AConfirmationThatDiffersSendsNothing) {
  Devices devices{{163, qh250sim::Model::QH250, "abc12345"}};
  Start(163, "abc12345");
  Focus("InputCurPwd");
  Type("InputCurPwd", "abc12345");
  Focus("InputNewPwd");
  Type("InputNewPwd", "abcd_1234");
  Focus("InputCfmPwd");
  Type("InputCfmPwd", "abcd_1235");
  Tool::Click(kFrame, "SaveBtn");
  EXPECT_EQ(Hint("CfmPwdHint"), QString::fromUtf8("两次输入的密码不一致"));
  EXPECT_STREQ(CQchCommon::Instance()->m_loginInfo.Password, "abc12345");
}

// The login's password is the device's until the device takes another: a refused change leaves
// it, and every later check compares with it.
TEST_F(PasswordPage, ARefusedChangeLeavesTheLoginsPassword) {
  Devices devices{{158, qh250sim::Model::QH250, "abc12345", [](qh250sim::Config& c) {
                     c.faults.refusePassword = true;
                     c.faults.slowMs = 300;  // the answer comes after a look at the record
                   }}};
  Start(158, "abc12345");
  Focus("InputCurPwd");
  Type("InputCurPwd", "abc12345");
  Focus("InputNewPwd");
  Type("InputNewPwd", "abcd_1234");
  Focus("InputCfmPwd");
  Type("InputCfmPwd", "abcd_1234");
  std::shared_ptr<QString> tip = Tool::WatchNextTip();
  const u64 requests = devices[0].State().requests;
  Tool::Click(kFrame, "SaveBtn");
  EXPECT_EQ(Hint("CfmPwdHint"), QString::fromUtf8("两次输入的密码一致"));
  // Sent, not yet answered: the record still holds what the device has.
  EXPECT_STREQ(CQchCommon::Instance()->m_loginInfo.Password, "abc12345");
  ASSERT_TRUE(WaitUntil([&] {
    return devices[0].State().requests > requests && devices[0].State().requestsInFlight == 0;
  }));
  QTest::qWait(200);  // the refusal on its way to the page
  EXPECT_STREQ(CQchCommon::Instance()->m_loginInfo.Password, "abc12345");
  EXPECT_TRUE(WaitUntil([&] { return *tip == QString::fromUtf8("密码修改失败"); }))
      << tip->toStdString();
  ASSERT_TRUE(WaitUntil([] { return !Tool::Visible("qhctipbox"); }, 8000));

  struct Case {
    const char* current;
    const char* hint;
  };
  for (const Case& c : {Case{"abcd_1234", "当前密码错误"}, Case{"abc12345", "当前密码正确"}}) {
    SCOPED_TRACE(c.current);
    Focus("InputCurPwd");
    Type("InputCurPwd", c.current);
    Focus("InputNewPwd");
    EXPECT_EQ(Hint("CurPwdHint"), QString::fromUtf8(c.hint));
  }
}

TEST_F(PasswordPage, LeavingWithOnlyTheCurrentPasswordTypedAsksFirst) {
  Devices devices{{164}};
  Start(164, "pw1");
  Focus("InputCurPwd");
  Type("InputCurPwd", "pw1");
  auto* infrared = qobject_cast<QAbstractButton*>(Tool::Control(kFrame, "InfraredSetupOpt"));
  struct Case {
    const char* answer;
    int page;
    QString currentLeft;
  };
  const Case cases[] = {
      {"MsgBoxclosebtn", CToolFrameLogic::kPasswordPage, "pw1"},
      // 取消: the page stays as it is.
      {"MsgBoxCancelBtn", CToolFrameLogic::kPasswordPage, "pw1"},
      // 保存 with no new password: the save refuses, the page stays.
      {"MsgBoxOkBtn", CToolFrameLogic::kPasswordPage, "pw1"},
      // 不保存 discards the input and leaves.
      {"MsgBoxDiscardBtn", CToolFrameLogic::kInfraredPage, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::shared_ptr<QString> asked = Tool::AnswerMessageBox(c.answer);
    Tool::Click(kFrame, "InfraredSetupOpt");
    EXPECT_EQ(*asked, QString::fromUtf8("是否保存当前修改内容"));
    EXPECT_EQ(Frame().CurrentPage(), c.page);
    EXPECT_EQ(infrared->isChecked(), c.page == CToolFrameLogic::kInfraredPage);
    EXPECT_EQ(Edit("InputCurPwd")->text(), c.currentLeft);
  }
}

TEST_F(PasswordPage, VisibilityTogglesSwitchTheEcho) {
  Devices devices{{165}};
  Start(165, "pw1");
  const char* const pairs[][2] = {{"InputCurPwd", "CurPwdVisSwitchBtn"},
                                  {"InputNewPwd", "NewPwdVisSwitchBtn"},
                                  {"InputCfmPwd", "CfmPwdVisSwitchBtn"}};
  for (const auto& [edit, toggle] : pairs) {
    SCOPED_TRACE(edit);
    Tool::Click(kFrame, toggle);
    EXPECT_EQ(Edit(edit)->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(Tool::Text(kFrame, toggle), QString::fromUtf8("隐藏"));
    Tool::Click(kFrame, toggle);
    EXPECT_EQ(Edit(edit)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Tool::Text(kFrame, toggle), QString::fromUtf8("显示"));
  }
  // Opening the page again starts hidden.
  Tool::Click(kFrame, "NewPwdVisSwitchBtn");
  OpenPage();
  EXPECT_EQ(Edit("InputNewPwd")->echoMode(), QLineEdit::Password);
}

TEST_F(PasswordPage, HelpOpensBesideTheMainWindowAndClosesWhenLeft) {
  Devices devices{{166}};
  Start(166, "pw1");
  CAppWindow* main = Tool::Wm().FindWindow("qhctool");
  const QPoint offset(uikit::ScaleX(656), uikit::ScaleY(110));
  EXPECT_FALSE(Tool::Visible("PasswordHelp"));

  Tool::Click(kFrame, "TextHelp");
  ASSERT_TRUE(WaitUntil([] { return Tool::Visible("PasswordHelp"); }));
  CAppWindow* help = Tool::Wm().FindWindow("PasswordHelp");
  EXPECT_EQ(help->pos(), main->pos() + offset);
  Tool::Snapshot("PasswordHelp", "password-help.png");
  // Back in the main window, the help goes (once it came up: it takes the focus when shown).
  ASSERT_TRUE(WaitUntil([help] { return help->isActiveWindow(); }));
  main->activateWindow();
  EXPECT_TRUE(WaitUntil([] { return !Tool::Visible("PasswordHelp"); }));

  // It follows the main window.
  main->move(main->pos() + QPoint(40, 30));
  Tool::Click(kFrame, "TextHelp");
  ASSERT_TRUE(WaitUntil([] { return Tool::Visible("PasswordHelp"); }));
  EXPECT_EQ(help->pos(), main->pos() + offset);
  ASSERT_TRUE(WaitUntil([help] { return help->isActiveWindow(); }));
  main->activateWindow();
  EXPECT_TRUE(WaitUntil([] { return !Tool::Visible("PasswordHelp"); }));
}

// The change itself, as the user sees it afterwards: the tip, the network page, the old
// password refused and the new one taken; a saved login follows only when it kept a password.
TEST_F(PasswordPage, AChangeTakesEffectOnTheDeviceAndInTheSavedLogin) {
  struct Case {
    int n;
    std::string password;  // empty: the factory password, which opens the page by itself
    bool remember;
    const char* next;
  };
  const Case cases[] = {
      {167, "abc12345", true, "abc_12345"},
      {168, "abc12345", false, "abc_12345"},
      {169, "", false, "admin_1234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Devices devices{{c.n, qh250sim::Model::QH250, c.password}};
    const QString address = QString::fromStdString(DeviceAddress(c.n));
    const QString old = QString::fromStdString(c.password.empty() ? "admin" : c.password);
    const QString next = QString::fromUtf8(c.next);
    Tool::Search();
    ASSERT_TRUE(Tool::OpenLogin(DeviceAddress(c.n)));
    Tool::TypeLogin("admin", old);
    Tool::SetChecked("qhclogin", "CheckRemPassWord", c.remember);
    Tool::Click("qhclogin", "LoginBtn");
    ASSERT_TRUE(WaitUntil([] { return Tool::Visible(kFrame) && Tool::LoggedIn(); }));
    ASSERT_TRUE(WaitUntil(FrameStarted));
    if (c.password.empty()) {
      Tool::DismissMessageBox();  // the default password note
      ASSERT_EQ(Frame().CurrentPage(), CToolFrameLogic::kPasswordPage);
      ASSERT_TRUE(Frame().DefaultPassword());
    } else {
      OpenPage();
    }

    Focus("InputCurPwd");
    Type("InputCurPwd", old);
    Focus("InputNewPwd");
    Type("InputNewPwd", next);
    Focus("InputCfmPwd");
    Type("InputCfmPwd", next);
    std::shared_ptr<QString> tip = Tool::WatchNextTip();
    Tool::Click(kFrame, "SaveBtn");
    EXPECT_EQ(Hint("CfmPwdHint"), QString::fromUtf8("两次输入的密码一致"));
    ASSERT_TRUE(WaitUntil([&] { return !tip->isEmpty() && !Tool::Visible("qhctipbox"); }));
    EXPECT_EQ(*tip, QString::fromUtf8("密码修改成功"));
    EXPECT_EQ(Frame().CurrentPage(), CToolFrameLogic::kNetworkPage);
    auto* network = qobject_cast<QAbstractButton*>(Tool::Control(kFrame, "NetworkSetupOpt"));
    EXPECT_TRUE(network->isChecked());
    EXPECT_FALSE(Frame().DefaultPassword());

    const auto saved = CLoginStore().FindAll(address);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].remember, c.remember);
    EXPECT_EQ(saved[0].password, c.remember ? next : QString());

    Tool::LogOutQuietly();
    ASSERT_TRUE(Tool::OpenLogin(DeviceAddress(c.n)));
    EXPECT_EQ(Tool::Text("qhclogin", "edtPassWord"), c.remember ? next : QString());
    Tool::TypeLogin("admin", old);
    Tool::Click("qhclogin", "LoginBtn");
    const QString refused = QString::fromUtf8("账号/密码输入错误");
    EXPECT_TRUE(
        WaitUntil([&] { return Tool::Text("qhclogin", "LoginTipLeb").startsWith(refused); }));
    EXPECT_FALSE(Tool::LoggedIn());
    Tool::SetText("qhclogin", "edtPassWord", next);
    Tool::Click("qhclogin", "LoginBtn");
    EXPECT_TRUE(WaitUntil([] { return Tool::Visible(kFrame) && Tool::LoggedIn(); }));
    EXPECT_FALSE(Frame().DefaultPassword());
    Tool::LogOutQuietly();
  }
}

TEST(SavedLoginAfterAChange, OnlyARememberedPasswordOfTheSameUserFollows) {
  const QString ip = QStringLiteral("127.0.0.9");
  const QString longPassword(CLoginStore::kMaxTextLength + 1, QLatin1Char('a'));
  struct Case {
    const char* what;
    CLoginStore::SavedLogin before;
    const char* user;
    QString next;
    bool changed;
    CLoginStore::SavedLogin after;
  };
  const Case cases[] = {
      {"remembered",
       {ip, "admin", "old12345", true, true},
       "admin",
       "new_12345",
       true,
       {ip, "admin", "new_12345", true, true}},
      {"not remembered",
       {ip, "admin", "", false, false},
       "admin",
       "new_12345",
       false,
       {ip, "admin", "", false, false}},
      {"another user",
       {ip, "guest", "old12345", true, false},
       "admin",
       "new_12345",
       false,
       {ip, "guest", "old12345", true, false}},
      // Longer than what is read back: forgotten rather than kept cut short.
      {"too long to keep",
       {ip, "admin", "old12345", true, true},
       "admin",
       longPassword,
       true,
       {ip, "admin", "", false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir dir;
    CLoginStore store(dir.filePath("conf.ini"));
    ASSERT_TRUE(store.Save(c.before));
    EXPECT_EQ(store.UpdateRememberedPassword(ip, c.user, c.next), c.changed);
    const auto found = store.FindAll(ip);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].user, c.after.user);
    EXPECT_EQ(found[0].password, c.after.password);
    EXPECT_EQ(found[0].remember, c.after.remember);
    EXPECT_EQ(found[0].autoLogin, c.after.autoLogin);
  }
  // No entry for the address: none is made.
  QTemporaryDir dir;
  CLoginStore store(dir.filePath("conf.ini"));
  EXPECT_FALSE(store.UpdateRememberedPassword(ip, "admin", "new_12345"));
  EXPECT_TRUE(store.FindAll(ip).empty());
}

TEST_F(PasswordPage, TabFollowsTheLayout) {
  Devices devices{{170}};
  Start(170, "pw1");
  // Input that keeps saving offered, so that the save button takes part.
  Focus("InputCurPwd");
  Type("InputCurPwd", "pw1");
  Focus("InputNewPwd");
  Type("InputNewPwd", "abcd_1234");
  Focus("InputCfmPwd");
  Type("InputCfmPwd", "abcd_1234");
  QWidget* page = Tool::Control(kFrame, "PasswordPage");
  // The visibility toggles and the help link give the focus to no one: the mouse's only.
  EXPECT_EQ(LayoutTabOrder(page),
            (std::vector<std::string>{"InputCurPwd", "InputNewPwd", "InputCfmPwd", "SaveBtn"}));
  EXPECT_EQ(TabStops(page), LayoutTabOrder(page));
}

}  // namespace
