#include "logics/modifypassword.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <algorithm>
#include <cstring>
#include <utility>

#include "appframe/windowmanager.h"
#include "bridge/qchcommon.h"
#include "common/address.h"
#include "common/codepage.h"
#include "logics/messagebox.h"
#include "logics/tipbox.h"
#include "logics/toolframe.h"
#include "qhcrules/password.h"
#include "settings/loginstore.h"
#include "uikit/skin.h"

namespace {

const QString kMainWindow = QStringLiteral("qhctool");
const QString kHelpWindow = QStringLiteral("PasswordHelp");
// The help window's place relative to the main window, in design pixels.
constexpr int kHelpLeft = 656;
constexpr int kHelpTop = 110;

CQchCommon& Common() { return *CQchCommon::Instance(); }
IWindowManager& Wm() { return *IWindowManager::Instance(); }

std::string LoginPassword() {
  const TQH250LoginInfo& login = Common().m_loginInfo;
  return std::string(login.Password, strnlen(login.Password, sizeof login.Password));
}

// The record's password field: `password`, cut to what keeps the field terminated.
void SetPassword(TQH250LoginInfo& login, const std::string& password) {
  std::memset(login.Password, 0, sizeof login.Password);
  std::memcpy(login.Password, password.data(),
              std::min(password.size(), qhc::rules::kMaxPasswordBytes));
}

QPoint HelpPosition(const QPoint& mainWindow) {
  return mainWindow + QPoint(uikit::ScaleX(kHelpLeft), uikit::ScaleY(kHelpTop));
}

}  // namespace

CModifyPasswordLogic::CModifyPasswordLogic() {
  CToolFrameLogic* frame = CToolFrameLogic::Instance();
  if (frame == nullptr) return;
  PageLeaveRule& rule = frame->Rule(CToolFrameLogic::kPasswordPage);
  rule.leaveCheck = [this] { return LeaveCheck(); };
  rule.codedLeaveCheck = [this] { return CodedLeaveCheck(); };
  rule.reset = [this] { ResetPage(); };
}

BEGIN_NOTIFY_MAP(CModifyPasswordLogic)
  NOTIFY_ROW("InputCurPwd", "setfocus", OnInputCurPassword)
  NOTIFY_ROW("InputNewPwd", "setfocus", OnInputNewPassword)
  NOTIFY_ROW("InputCfmPwd", "setfocus", OnInputCfmPassword)
  NOTIFY_ROW("InputNewPwd", "textchanged", OnInputNewPwdChange)
  NOTIFY_ROW("CurPwdVisSwitchBtn", "click", OnCurPwdVisibleClicked)
  NOTIFY_ROW("NewPwdVisSwitchBtn", "click", OnNewPwdVisibleClicked)
  NOTIFY_ROW("CfmPwdVisSwitchBtn", "click", OnCfmPwdVisibleClicked)
  NOTIFY_ROW("TextHelp", "click", OnShowPasswordHelp)
  NOTIFY_ROW("SaveBtn", "click", OnSaveNewPwdClicked)
  // The frame's own start (once): the help window is placed there.
  NOTIFY_ROW("ToolFrameLayout", "windowinit", OnFrameInit)
  MESSAGE_ROW(QHC_NTF_SET_PASSWORD, OnQhcPasswordModified)
  MESSAGE_ROW(QHC_NTF_DISCONNECTED, OnQhcDisconnected)
  CONTROL_ROW("InputCurPwd", QLineEdit)
  CONTROL_ROW("InputNewPwd", QLineEdit)
  CONTROL_ROW("InputCfmPwd", QLineEdit)
  CONTROL_ROW("SaveBtn", QAbstractButton)
END_NOTIFY_MAP()

QLineEdit* CModifyPasswordLogic::Edit(const char* name) const {
  return m_pm != nullptr ? m_pm->FindControl<QLineEdit>(QString::fromLatin1(name)) : nullptr;
}

QString CModifyPasswordLogic::Text(const char* edit) const {
  QLineEdit* e = Edit(edit);
  return e != nullptr ? e->text() : QString();
}

std::string CModifyPasswordLogic::DeviceText(const char* edit) const {
  return ToDeviceText(Text(edit));
}

void CModifyPasswordLogic::ClearChecks() {
  m_currentChecked = false;
  m_currentCorrect = false;
  m_newChecked = false;
  m_newAcceptable = false;
}

void CModifyPasswordLogic::CheckCurrentPassword() {
  if (Text("InputCurPwd").isEmpty()) {
    m_pm->ApplyCase("caseCurPwdIsEmpty");
    return;
  }
  m_currentChecked = true;
  m_currentCorrect = DeviceText("InputCurPwd") == LoginPassword();
  m_pm->ApplyCase(m_currentCorrect ? "caseIsPwdTrue" : "caseIsPwdFalse");
}

void CModifyPasswordLogic::RateNewPassword() {
  const QString text = Text("InputNewPwd");
  if (text.isEmpty()) return;
  m_newAcceptable = false;
  // Rated as typed, so that any character beyond ASCII counts, whatever the device's code page
  // would make of it.
  using qhc::rules::PasswordRating;
  const PasswordRating rating = qhc::rules::RatePassword(text.toStdString());
  switch (rating) {
    case PasswordRating::TooShort:
      m_pm->ApplyCase("caseInputNewPwd");
      return;
    case PasswordRating::Weak:
      m_pm->ApplyCase("caseNewPwdIsWeak");
      break;
    case PasswordRating::Medium:
      m_pm->ApplyCase("caseNewPwdIsMedium");
      break;
    case PasswordRating::Strong:
      m_pm->ApplyCase("caseNewPwdIsStrong");
      break;
    case PasswordRating::Unacceptable:
      m_pm->ApplyCase("caseNewPwdIsNonstandard");
      return;
  }
  m_newAcceptable = qhc::rules::IsAcceptable(rating);
}

bool CModifyPasswordLogic::NewPasswordRule() {
  m_newChecked = true;
  m_newEqualsCurrent = false;
  if (size_t(Text("InputNewPwd").size()) < qhc::rules::kMinPasswordLength) {
    m_newAcceptable = false;
    return false;
  }
  if (m_currentCorrect && DeviceText("InputNewPwd") == DeviceText("InputCurPwd")) {
    m_newAcceptable = false;
    m_newEqualsCurrent = true;
    return false;
  }
  return true;
}

void CModifyPasswordLogic::OnInputCurPassword(TNotifyUI&) {
  if (m_movingFocus) return;
  m_pm->ApplyCase("caseInputCurPwd");
  ClearChecks();
}

void CModifyPasswordLogic::OnInputNewPassword(TNotifyUI&) {
  if (m_movingFocus) return;
  m_pm->ApplyCase("caseInputNewPwd");
  ClearChecks();
  CheckCurrentPassword();
  RateNewPassword();
}

void CModifyPasswordLogic::OnInputCfmPassword(TNotifyUI&) {
  if (m_movingFocus) return;
  ConfirmationFocused();
}

void CModifyPasswordLogic::ConfirmationFocused() {
  if (!m_currentChecked) CheckCurrentPassword();
  if (!m_newChecked) RateNewPassword();
  m_pm->ApplyCase("caseInputCfmNewPwd");
  if (!NewPasswordRule()) {
    m_pm->ApplyCase(m_newEqualsCurrent ? "caseNewPwdIsSameAsCurPwd" : "caseNewPwdIsNonstandard");
  }
  if (!(m_currentCorrect && m_newAcceptable)) m_pm->ApplyCase("caseSaveBtnDisable");
}

void CModifyPasswordLogic::OnInputNewPwdChange(TNotifyUI&) { RateNewPassword(); }

void CModifyPasswordLogic::ToggleVisibility(const char* edit, const char* visibleCase,
                                            const char* invisibleCase) {
  QLineEdit* e = Edit(edit);
  if (e == nullptr) return;
  m_pm->ApplyCase(e->echoMode() == QLineEdit::Password ? visibleCase : invisibleCase);
  e->setFocus();
}

void CModifyPasswordLogic::OnCurPwdVisibleClicked(TNotifyUI&) {
  ToggleVisibility("InputCurPwd", "caseCurPwdIsVisible", "caseCurPwdIsInvisible");
}

void CModifyPasswordLogic::OnNewPwdVisibleClicked(TNotifyUI&) {
  ToggleVisibility("InputNewPwd", "caseNewPwdIsVisible", "caseNewPwdIsInvisible");
}

void CModifyPasswordLogic::OnCfmPwdVisibleClicked(TNotifyUI&) {
  ToggleVisibility("InputCfmPwd", "caseCfmPwdIsVisible", "caseCfmPwdIsInvisible");
}

void CModifyPasswordLogic::FocusQuietly(const char* name) {
  if (QLineEdit* e = Edit(name)) {
    m_movingFocus = true;
    e->setFocus();
    m_movingFocus = false;
  }
}

bool CModifyPasswordLogic::Save() {
  // The confirmation's focus check runs here rather than from the focus event, which does not
  // come while the edit has the focus already or the window is inactive.
  FocusQuietly("InputCfmPwd");
  ConfirmationFocused();
  if (!(m_currentCorrect && m_newAcceptable)) return false;
  if (QWidget* save = m_pm->FindControl("SaveBtn")) save->setFocus();
  if (Text("InputNewPwd") != Text("InputCfmPwd")) {
    m_pm->ApplyCase("caseConfirmNewPwdFail");
    return false;
  }
  m_pm->ApplyCase("caseConfirmNewPwdPass");
  // The login record takes the new password only once the device did (OnQhcPasswordModified):
  // until then every check compares with the one the device has. The request carries the
  // record's user name; the password field stays terminated (kMaxPasswordBytes).
  const std::string next = DeviceText("InputCfmPwd");
  TQH250LoginInfo change = Common().m_loginInfo;
  SetPassword(change, next);
  if (Common().m_sysCtrl == nullptr) return false;
  m_sentPassword = next;
  Common().m_sysCtrl->ModifyPassword(change);
  return true;
}

void CModifyPasswordLogic::OnSaveNewPwdClicked(TNotifyUI&) { Save(); }

void CModifyPasswordLogic::OnQhcPasswordModified(WParam wParam, LParam, bool&) {
  const std::optional<std::string> sent = std::exchange(m_sentPassword, std::nullopt);
  if (!sent) return;  // not this page's change: which password the device has is unknown
  if (wParam == 0) {
    // The device kept its password: the user is told, or would take the new one for set.
    ShowTip(QStringLiteral("密码修改失败"), true);
    return;
  }
  TQH250LoginInfo& login = Common().m_loginInfo;
  SetPassword(login, *sent);
  if (CToolFrameLogic* frame = CToolFrameLogic::Instance()) frame->SetDefaultPassword(false);
  // A remembered password would no longer open the device: it follows the change.
  CLoginStore().UpdateRememberedPassword(HostOrderToText(Common().m_selectedDevice.dwIP),
                                         FromDeviceText(login.UserName, sizeof login.UserName),
                                         FromDeviceText(login.Password, sizeof login.Password));
  ShowTip(QStringLiteral("密码修改成功"), true);
  if (m_backToNetworkPage) {
    if (CToolFrameLogic* frame = CToolFrameLogic::Instance()) {
      frame->SelectPage(CToolFrameLogic::kNetworkPage);
      frame->ReselectOption(CToolFrameLogic::kNetworkPage);
    }
  }
  m_backToNetworkPage = true;
}

void CModifyPasswordLogic::OnQhcDisconnected(WParam, LParam, bool&) {
  m_sentPassword.reset();  // no answer can come any more
  ResetPage();
}

void CModifyPasswordLogic::ResetPage() {
  m_pm->ApplyCase("casePageInit");
  ClearChecks();
  m_backToNetworkPage = true;
  for (const char* name : {"InputCurPwd", "InputNewPwd", "InputCfmPwd"}) {
    if (QLineEdit* e = Edit(name)) e->clear();
  }
}

int CModifyPasswordLogic::AskBeforeLeaving(bool keepPage) {
  if (Text("InputCurPwd").isEmpty() && Text("InputNewPwd").isEmpty() &&
      Text("InputCfmPwd").isEmpty()) {
    ResetPage();
    return CToolFrameLogic::kLeavePage;
  }
  using SaveAnswer = CToolFrameLogic::SaveAnswer;
  CToolFrameLogic* frame = CToolFrameLogic::Instance();
  const SaveAnswer answer = frame != nullptr ? frame->AskToSave() : SaveAnswer::kStay;
  if (answer == SaveAnswer::kSave) {
    if (keepPage) m_backToNetworkPage = false;
    if (Save()) return CToolFrameLogic::kLeavePage;
    if (keepPage) m_backToNetworkPage = true;
    return CToolFrameLogic::kStayOnPage;
  }
  if (answer == SaveAnswer::kStay) return CToolFrameLogic::kStayOnPage;
  ResetPage();
  return CToolFrameLogic::kLeaveDiscarded;
}

bool CModifyPasswordLogic::LeaveCheck() {
  return AskBeforeLeaving(true) != CToolFrameLogic::kStayOnPage;
}

int CModifyPasswordLogic::CodedLeaveCheck() { return AskBeforeLeaving(false); }

void CModifyPasswordLogic::OnFrameInit(TNotifyUI&) {
  Wm().ShowWindow(kHelpWindow, false);
  CAppWindow* help = Wm().FindWindow(kHelpWindow);
  CAppWindow* main = Wm().FindWindow(kMainWindow);
  if (help == nullptr || main == nullptr) return;
  help->SetHideOnDeactivate(true);
  m_mainWindowPos = main->pos();
  help->move(HelpPosition(m_mainWindowPos));
}

void CModifyPasswordLogic::OnShowPasswordHelp(TNotifyUI&) {
  CAppWindow* help = Wm().FindWindow(kHelpWindow);
  CAppWindow* main = Wm().FindWindow(kMainWindow);
  if (help != nullptr && main != nullptr && main->pos() != m_mainWindowPos) {
    m_mainWindowPos = main->pos();
    help->move(HelpPosition(m_mainWindowPos));
  }
  Wm().ShowWindow(kHelpWindow, true);
}
