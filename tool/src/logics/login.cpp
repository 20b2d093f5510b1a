#include "logics/login.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>

#include "appframe/windowmanager.h"
#include "bridge/qchcommon.h"
#include "bridge/toolmsgmanager.h"
#include "common/address.h"
#include "common/codepage.h"
#include "logics/background.h"
#include "logics/searchequipment.h"
#include "qhclib/notify.h"
#include "qhcrules/login.h"
#include "settings/loginstore.h"

namespace {

constexpr unsigned kTipTimer = 200;
constexpr int kTipMs = 4000;

TDevSearchInfo PickedDevice() {
  CSearchEquipmentLogic* search = CSearchEquipmentLogic::Instance();
  return search != nullptr ? search->SelectedDevice() : TDevSearchInfo{};
}

}  // namespace

BEGIN_NOTIFY_MAP(CLoginLogic)
  NOTIFY_ROW("login", "windowcreate", OnCreate)
  NOTIFY_ROW("login", "windowinit", OnInit)
  NOTIFY_ROW("login", "windowdestroy", OnDestroy)
  NOTIFY_ROW("closebtn", "click", OnCloseBtnClicked)
  NOTIFY_ROW("LoginBtn", "click", OnLoginBtnClicked)
  NOTIFY_ROW("CheckAutoLogin", "selectchanged", OnCheckAutoLoginSel)
  NOTIFY_ROW("CheckRemPassWord", "selectchanged", OnCheckRemPassWordSel)
  NOTIFY_ROW("LoginTipLeb", "timer", OnShowTipTimer)
  MESSAGE_ROW(QHC_NTF_LOGIN, OnQhcConnected)
  MESSAGE_ROW(QHC_NTF_DISCONNECTED, OnQhcDisconnected)
  CONTROL_ROW("edtUserName", QLineEdit)
  CONTROL_ROW("edtPassWord", QLineEdit)
  CONTROL_ROW("CheckRemPassWord", QAbstractButton)
  CONTROL_ROW("CheckAutoLogin", QAbstractButton)
  CONTROL_ROW("LoginTipLeb", QLabel)
END_NOTIFY_MAP()

bool CLoginLogic::Checked(const char* name) const {
  auto* box = m_pm->FindControl<QAbstractButton>(name);
  return box != nullptr && box->isChecked();
}

void CLoginLogic::SetChecked(const char* name, bool on) {
  if (auto* box = m_pm->FindControl<QAbstractButton>(name)) box->setChecked(on);
}

void CLoginLogic::ShowTip(const QString& text) {
  m_pm->ApplyCase("caseShowTip");
  if (auto* tip = m_pm->FindControl<QLabel>("LoginTipLeb")) {
    tip->setText(text);
    m_pm->SetTimer(tip, kTipTimer, kTipMs);
  }
}

void CLoginLogic::OnShowTipTimer(TNotifyUI& msg) {
  m_pm->ApplyCase("caseCloseTip");
  m_pm->KillTimer(msg.pSender, kTipTimer);
}

void CLoginLogic::OnCreate(TNotifyUI&) {
  PlaceOverParentOnTop(m_pm->Window());
  ShowBackground(m_pm->Window());
}

void CLoginLogic::OnInit(TNotifyUI&) {
  IQhcToolMsgManager::Instance()->RegisterWindow(m_pm->Window());
  const QString address = HostOrderToText(PickedDevice().dwIP);
  for (const CLoginStore::SavedLogin& saved : CLoginStore().FindAll(address)) {
    if (auto* user = m_pm->FindControl<QLineEdit>("edtUserName")) user->setText(saved.user);
    if (auto* password = m_pm->FindControl<QLineEdit>("edtPassWord")) {
      password->setText(saved.remember ? saved.password : QString());
    }
    SetChecked("CheckRemPassWord", saved.remember);
    SetChecked("CheckAutoLogin", saved.autoLogin);
    if (saved.autoLogin) StartLogin(saved.user, saved.password);
  }
  FocusFirstToFillIn();
}

void CLoginLogic::FocusFirstToFillIn() {
  auto* user = m_pm->FindControl<QLineEdit>("edtUserName");
  auto* password = m_pm->FindControl<QLineEdit>("edtPassWord");
  QWidget* first = m_pm->FindControl("LoginBtn");
  if (user != nullptr && user->text().isEmpty()) {
    first = user;
  } else if (password != nullptr && password->text().isEmpty()) {
    first = password;
  }
  if (first != nullptr) first->setFocus(Qt::OtherFocusReason);
}

void CLoginLogic::OnDestroy(TNotifyUI&) {
  HideBackground(m_pm->Window());
  IQhcToolMsgManager::Instance()->UnregisterWindow(m_pm->Window());
}

void CLoginLogic::StartLogin(const QString& user, const QString& password) {
  m_pm->ApplyCase("caseIsLogining");
  CQchCommon::Instance()->ConnectAndLogin(PickedDevice(), ToDeviceText(user).c_str(),
                                          ToDeviceText(password).c_str());
}

void CLoginLogic::OnLoginBtnClicked(TNotifyUI&) {
  auto* user = m_pm->FindControl<QLineEdit>("edtUserName");
  auto* password = m_pm->FindControl<QLineEdit>("edtPassWord");
  if (user != nullptr && password != nullptr && !user->text().isEmpty() &&
      !password->text().isEmpty()) {
    StartLogin(user->text(), password->text());
  } else {
    ShowTip(QStringLiteral("请输入账号、密码"));
  }
}

void CLoginLogic::OnCheckAutoLoginSel(TNotifyUI&) {
  if (Checked("CheckAutoLogin")) SetChecked("CheckRemPassWord", true);
}

void CLoginLogic::OnCheckRemPassWordSel(TNotifyUI&) {
  if (!Checked("CheckRemPassWord")) SetChecked("CheckAutoLogin", false);
}

void CLoginLogic::OnCloseBtnClicked(TNotifyUI&) {
  HideBackground(m_pm->Window());
  IWindowManager::Instance()->CloseWindow(QStringLiteral("qhclogin"), 1);
}

void CLoginLogic::OnQhcConnected(WParam wParam, LParam lParam, bool&) {
  m_pm->ApplyCase("caseNormal");
  if (wParam == 0) {
    // The count of failed tries comes with the login answer.
    TQhcMsgHead reply{};
    if (CQchCommon::Instance()->m_sysCtrl != nullptr) {
      CQchCommon::Instance()->m_sysCtrl->GetLoginRsp(&reply);
    }
    const qhc::rules::LoginOutcome outcome =
        qhc::rules::DescribeLogin(static_cast<u16>(lParam), reply.wTryCount);
    if (!outcome.loggedIn) {
      ShowTip(QString::fromStdString(outcome.text));
      return;
    }
  }
  SaveLogin();
  if (CQhcConfigCtrl* config = CQchCommon::Instance()->m_configCtrl) config->QueryBoardInfo();
}

void CLoginLogic::SaveLogin() {
  CLoginStore::SavedLogin login;
  login.ip = HostOrderToText(CQchCommon::Instance()->m_selectedDevice.dwIP);
  if (auto* user = m_pm->FindControl<QLineEdit>("edtUserName")) login.user = user->text();
  login.remember = Checked("CheckRemPassWord");
  if (auto* password = m_pm->FindControl<QLineEdit>("edtPassWord"); password && login.remember) {
    login.password = password->text();
  }
  login.autoLogin = Checked("CheckAutoLogin");
  CLoginStore().Save(login);
}

void CLoginLogic::OnQhcDisconnected(WParam, LParam, bool&) { m_pm->ApplyCase("caseNormal"); }
