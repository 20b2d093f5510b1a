#include "logics/searchequipment.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "appframe/services.h"
#include "appframe/windowmanager.h"
#include "bridge/qchcommon.h"
#include "bridge/toolmsgmanager.h"
#include "bridge/uidatamgr.h"
#include "common/address.h"
#include "common/codepage.h"
#include "logics/background.h"
#include "logics/messagebox.h"
#include "logics/setmenu.h"
#include "logics/toolframe.h"
#include "qhclib/notify.h"
#include "qhcrules/address.h"
#include "qhcrules/login.h"
#include "uikit/listui.h"

namespace {

const QString kSearchWindow = QStringLiteral("qhctool");
const QString kBackground = QStringLiteral("qhcbackground");
const QString kToolFrame = QStringLiteral("qhtoolframer");
const QString kSetMenu = QStringLiteral("qhcSetMenu");

int g_inactivityMs = 300000;
constexpr int kElsewhereLoginMs = 150;
constexpr WParam kLoggedInElsewhere = 1;  // why the link went (QHC_NTF_DISCONNECTED)
std::function<void()> g_exit = [] { std::_Exit(0); };

IWindowManager& Wm() { return *IWindowManager::Instance(); }
CQchCommon& Common() { return *CQchCommon::Instance(); }

bool LoggedIn() { return Common().m_sysCtrl != nullptr && Common().m_sysCtrl->IsConnected(); }

// Thread timers of the UI thread: one-shot, restarted by starting them again.
QTimer& MakeTimer(std::function<void()> expired) {
  auto* t = new QTimer(qApp);
  t->setSingleShot(true);
  QObject::connect(t, &QTimer::timeout, std::move(expired));
  return *t;
}

QTimer& InactivityTimer() {
  static QTimer& t = MakeTimer([] {
    if (Common().m_sysCtrl != nullptr) Common().m_sysCtrl->Disconnect();
    Wm().HideWindow(kToolFrame);
    Wm().ApplyCase(kSearchWindow, QStringLiteral("caseIsnotLogin"));
  });
  return t;
}

QTimer& ElsewhereLoginTimer() {
  static QTimer& t = MakeTimer(
      [] { ShowMessageBox(kMsgBoxNote, QStringLiteral("账号已在其他地方登录")); });
  return t;
}

void SetLabel(QWidget* row, const char* name, const QString& text) {
  if (auto* label = row->findChild<QLabel*>(name)) label->setText(text);
}

}  // namespace

void CSearchEquipmentLogic::SetInactivityPeriodMs(int ms) { g_inactivityMs = ms; }
void CSearchEquipmentLogic::SetExitHandler(std::function<void()> handler) {
  g_exit = std::move(handler);
}

CSearchEquipmentLogic::CSearchEquipmentLogic() {
  InactivityTimer().stop();
  ElsewhereLoginTimer().stop();
}

BEGIN_NOTIFY_MAP(CSearchEquipmentLogic)
  NOTIFY_ROW("SearchEquipment", "windowcreate", OnCreate)
  NOTIFY_ROW("SearchEquipment", "windowinit", OnInit)
  NOTIFY_ROW("SearchEquipment", "windowmove", OnMove)
  NOTIFY_ROW("SearchEquipment", "windowdestroy", OnDestory)
  NOTIFY_ROW("setbtn", "click", OnSetBtnClicked)
  NOTIFY_ROW("minbtn", "click", OnMinBtnClicked)
  NOTIFY_ROW("closebtn", "click", OnCloseBtnClicked)
  NOTIFY_ROW("SearchBtn", "click", OnSearchBtnClicked)
  NOTIFY_ROW("ResetBtn", "click", OnResetBtnClicked)
  NOTIFY_ROW("OperateBtn", "click", OnItemOperateBtnClicked)
  NOTIFY_ROW("exitbtn", "click", OnExitBtnClicked)
  NOTIFY_ROW("OptSearchTypeALL", "selectchanged", OnOptSearchTypeAllSel)
  NOTIFY_ROW("OptSearchTypeIP", "selectchanged", OnOptSearchTypeIPSel)
  MESSAGE_ROW(QHC_NTF_SEARCH_SENT, OnQhcSearchFinish)
  MESSAGE_ROW(QHC_NTF_SEARCH_REPLY, OnQhcDevReflesh)
  MESSAGE_ROW(QHC_NTF_LOGIN, OnQhcConnected)
  MESSAGE_ROW(QHC_NTF_DISCONNECTED, OnQhcDisconnected)
  MESSAGE_ROW(QHC_NTF_REBOOT, OnQhcReBoot)
  CONTROL_ROW("SearchBtn", QAbstractButton)
  CONTROL_ROW("OptSearchTypeALL", QAbstractButton)
  CONTROL_ROW("OptSearchTypeIP", QAbstractButton)
  CONTROL_ROW("EdtStartIP", QLineEdit)
  CONTROL_ROW("EdtEndIP", QLineEdit)
  CONTROL_ROW("EquipmentList", uikit::ListUI)
  CONTROL_ROW("nameLab", QLabel)
END_NOTIFY_MAP()

bool CSearchEquipmentLogic::OnUserActivity(TNotifyUI&) {
  RestartInactivityTimer();
  return true;
}

void CSearchEquipmentLogic::RestartInactivityTimer() {
  InactivityTimer().stop();
  if (LoggedIn()) InactivityTimer().start(g_inactivityMs);
}

void CSearchEquipmentLogic::OnCreate(TNotifyUI&) {
  // Frameless already; nothing of the system frame to remove.
}

void CSearchEquipmentLogic::OnInit(TNotifyUI&) {
  IQhcToolMsgManager::Instance()->RegisterWindow(m_pm->Window());
  m_pm->ApplyCase("caseIsSearchAll");
  m_pm->ApplyCase("caseIsnotLogin");
  Wm().ShowWindow(kBackground, false);
  if (CAppWindow* background = Wm().FindWindow(kBackground)) {
    m_backgroundPos = m_pm->Window()->pos();
    background->move(m_backgroundPos);
  }
}

void CSearchEquipmentLogic::RefreshBackgroundPosition() {
  CAppWindow* background = Wm().FindWindow(kBackground);
  if (background == nullptr) return;
  const QPoint here = m_pm->Window()->pos();
  if (here != m_backgroundPos || background->pos() != here) {
    background->move(here);
    m_backgroundPos = here;
  }
}

void CSearchEquipmentLogic::OnMove(TNotifyUI&) {
  if (Wm().IsWindowVisible(kBackground)) RefreshBackgroundPosition();
}

void CSearchEquipmentLogic::OnDestory(TNotifyUI&) { g_exit(); }

void CSearchEquipmentLogic::OnCloseBtnClicked(TNotifyUI&) {
  if (Common().m_sysCtrl != nullptr) Common().m_sysCtrl->StopTftpServer();
  g_exit();
}

void CSearchEquipmentLogic::OnMinBtnClicked(TNotifyUI&) { Wm().MinimizeWindow(kSearchWindow); }

void CSearchEquipmentLogic::OnOptSearchTypeAllSel(TNotifyUI& msg) {
  if (msg.wParam != 0) m_pm->ApplyCase("caseIsSearchAll");
}

void CSearchEquipmentLogic::OnOptSearchTypeIPSel(TNotifyUI& msg) {
  if (msg.wParam != 0) m_pm->ApplyCase("caseIsSearchIP");
}

void CSearchEquipmentLogic::SetSearchEnabled(bool enabled) {
  if (QWidget* button = m_pm->FindControl("SearchBtn")) button->setEnabled(enabled);
}

void CSearchEquipmentLogic::OnSearchBtnClicked(TNotifyUI&) {
  SetSearchEnabled(false);
  if (Common().m_searchCtrl != nullptr) Common().m_searchCtrl->ClearResults();
  if (auto* list = m_pm->FindControl<uikit::ListUI>("EquipmentList")) list->RemoveAll();

  auto* all = m_pm->FindControl<QAbstractButton>("OptSearchTypeALL");
  auto* range = m_pm->FindControl<QAbstractButton>("OptSearchTypeIP");
  if (all != nullptr && all->isChecked()) {
    if (Common().StartSearch(0, 0, 0) != 0) SetSearchEnabled(true);
  } else if (range != nullptr && range->isChecked()) {
    if (!StartRangeSearch()) SetSearchEnabled(true);
  }
}

bool CSearchEquipmentLogic::StartRangeSearch() {
  auto text = [this](const char* name) {
    auto* edit = m_pm->FindControl<QLineEdit>(name);
    return edit != nullptr ? ToDeviceText(edit->text()) : std::string();
  };
  const std::string start = text("EdtStartIP");
  const std::string end = text("EdtEndIP");
  if (!qhc::rules::IsDottedAddress(start)) {
    ShowMessageBox(kMsgBoxNote, QStringLiteral("搜索起始IP地址非法"));
    return false;
  }
  if (!qhc::rules::IsDottedAddress(end)) {
    ShowMessageBox(kMsgBoxNote, QStringLiteral("搜索终止IP地址非法"));
    return false;
  }
  CUIDataMgr& data = *CUIDataMgr::Instance();
  const std::vector<int> first = data.SplitToInts(start);
  const std::vector<int> last = data.SplitToInts(end);
  if (first.size() < 4 || last.size() < 4 || first[0] != last[0] || first[1] != last[1] ||
      first[2] != last[2]) {
    ShowMessageBox(kMsgBoxNote, QStringLiteral("只允许同网段下搜索"));
    return false;
  }
  const u32 from = qhc::rules::DottedToHostOrder(start);
  const u32 to = qhc::rules::DottedToHostOrder(end);
  if (to < from) {
    ShowMessageBox(kMsgBoxNote, QStringLiteral("当前填写IP区间无效"));
    return false;
  }
  return Common().StartSearch(1, from, to) == 0;
}

void CSearchEquipmentLogic::OnQhcSearchFinish(WParam, LParam, bool&) { SetSearchEnabled(true); }

void CSearchEquipmentLogic::OnQhcDevReflesh(WParam, LParam, bool&) {
  std::vector<TDevSearchInfo> devices;
  if (Common().m_searchCtrl != nullptr) Common().m_searchCtrl->GetResults(&devices);
  FillList(devices);
}

void CSearchEquipmentLogic::FillList(const std::vector<TDevSearchInfo>& devices) {
  auto* list = m_pm->FindControl<uikit::ListUI>("EquipmentList");
  if (list == nullptr) return;
  // Every reply rebuilds the whole list; rows already there are refilled instead of being
  // built again, which keeps a burst of replies from stalling the window.
  int row = 0;
  for (const TDevSearchInfo& d : devices) {
    QWidget* item = list->GetItemAt(row);
    if (item == nullptr) {
      item = IControlFactory::Instance()->CreateControl(QStringLiteral("EquipmentListItem"));
      if (item == nullptr) continue;
      list->Add(item);
    }
    ++row;
    SetLabel(item, "IndexLab", QString::number(row));
    SetLabel(item, "ModelLab", FromDeviceText(d.ModelName, sizeof d.ModelName));
    SetLabel(item, "IPLab", HostOrderToText(d.dwIP));
    SetLabel(item, "SNLab", FromDeviceText(d.SerialNo, sizeof d.SerialNo));
    SetLabel(item, "VersionLab", FromDeviceText(d.SoftVersion, sizeof d.SoftVersion));
  }
  list->RemoveFrom(row);
}

void CSearchEquipmentLogic::OnItemOperateBtnClicked(TNotifyUI& msg) {
  if (LoggedIn()) return;
  auto* list = m_pm->FindControl<uikit::ListUI>("EquipmentList");
  if (list == nullptr) return;
  const int index = list->GetItemIndex(msg.pSender);
  std::vector<TDevSearchInfo> devices;
  if (Common().m_searchCtrl != nullptr) Common().m_searchCtrl->GetResults(&devices);
  if (index < 0 || index >= static_cast<int>(devices.size())) return;
  m_selectedDevice = devices[index];
  Wm().ShowWindow(QStringLiteral("qhclogin"));  // dims this window while it is up
}

void CSearchEquipmentLogic::OnQhcConnected(WParam wParam, LParam lParam, bool&) {
  // A refused login with the default-password code logs in all the same.
  const qhc::rules::LoginOutcome outcome =
      qhc::rules::DescribeLogin(wParam != 0 ? QHC_RTN_OK : static_cast<u16>(lParam), 0);
  if (!outcome.loggedIn) {
    m_pm->ApplyCase("caseIsnotLogin");
    return;
  }
  InactivityTimer().stop();
  RestartInactivityTimer();
  m_pm->ApplyCase("caseIsLogin");
  if (auto* name = m_pm->FindControl<QLabel>("nameLab")) {
    const TQH250LoginInfo& login = Common().m_loginInfo;
    name->setText(FromDeviceText(login.UserName, sizeof login.UserName));
  }
  if (CAppWindow* login = Wm().FindWindow(QStringLiteral("qhclogin"))) HideBackground(login);
  Wm().CloseWindow(QStringLiteral("qhclogin"), 1);
  Wm().ShowWindow(kToolFrame, true);
  CToolFrameLogic* frame = CToolFrameLogic::Instance();
  if (outcome.defaultPassword) {
    ShowMessageBox(kMsgBoxNote, QStringLiteral("当前密码为默认密码，请进行密码修改"));
    if (frame != nullptr) frame->SetDefaultPassword(true);
    if (auto* tab = Wm().FindControl(kToolFrame, QStringLiteral("ToolFrameSlideTab"))) {
      tab->setProperty("currentIndex", CToolFrameLogic::kPasswordPage);
    }
    Wm().ApplyCase(kToolFrame, QStringLiteral("caseMenuItemSel"));
  }
  if (frame != nullptr) frame->RefreshAfterLogin();
}

void CSearchEquipmentLogic::OnQhcDisconnected(WParam wParam, LParam, bool&) {
  m_pm->ApplyCase("caseIsnotLogin");
  InactivityTimer().stop();
  // Open file dialogs belong to the lost device's pages.
  CUIDataMgr::Instance()->CancelFileDialogs();
  if (wParam == kLoggedInElsewhere) ElsewhereLoginTimer().start(kElsewhereLoginMs);
}

void CSearchEquipmentLogic::OnQhcReBoot(WParam wParam, LParam, bool&) {
  if (wParam == 0) return;
  if (Common().m_sysCtrl != nullptr) Common().m_sysCtrl->Disconnect();
  LogOutView();
}

void CSearchEquipmentLogic::LogOutView() {
  Wm().HideWindow(kToolFrame);
  m_pm->ApplyCase("caseIsnotLogin");
}

void CSearchEquipmentLogic::OnResetBtnClicked(TNotifyUI&) {
  if (Common().m_searchCtrl != nullptr) Common().m_searchCtrl->ClearResults();
  if (auto* all = m_pm->FindControl<QAbstractButton>("OptSearchTypeALL")) all->setChecked(true);
  for (const char* name : {"EdtStartIP", "EdtEndIP"}) {
    if (auto* edit = m_pm->FindControl<QLineEdit>(name)) edit->clear();
  }
  if (auto* list = m_pm->FindControl<uikit::ListUI>("EquipmentList")) list->RemoveAll();
}

void CSearchEquipmentLogic::OnExitBtnClicked(TNotifyUI&) {
  CToolFrameLogic* frame = CToolFrameLogic::Instance();
  const int pending =
      frame != nullptr ? frame->CheckUnsavedChanges() : CToolFrameLogic::kLeavePage;
  if (pending == CToolFrameLogic::kStayOnPage) return;
  if (pending == CToolFrameLogic::kLeavePage &&
      ShowMessageBox(kMsgBoxQuestion, QStringLiteral("即将退出登录")) != kMsgBoxOk) {
    return;
  }
  if (Common().m_sysCtrl != nullptr) Common().m_sysCtrl->Disconnect();
  LogOutView();
}

void CSearchEquipmentLogic::OnSetBtnClicked(TNotifyUI&) {
  CToolFrameLogic* frame = CToolFrameLogic::Instance();
  if (frame != nullptr && frame->DefaultPassword()) return;
  if (CAppWindow* menu = Wm().FindWindow(kSetMenu)) {
    const QPoint at = CSetMenuLogic::Position(menu);
    if (menu->pos() != at) menu->move(at);
  }
  Wm().ShowWindow(kSetMenu, true);
  if (QWidget* empty = Wm().FindControl(kSetMenu, QStringLiteral("Empty"))) empty->setFocus();
  Wm().ApplyCase(kSetMenu, QStringLiteral("caseMenuInit"));
}
