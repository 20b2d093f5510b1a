#include "logics/searchequipment.h"

#include <QApplication>
#include <QDir>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <thread>

#include "appframe/services.h"
#include "appframe/windowmanager.h"
#include "bridge/qchcommon.h"
#include "bridge/toolmsgmanager.h"
#include "bridge/uidatamgr.h"
#include "common/address.h"
#include "common/codepage.h"
#include "logics/background.h"
#include "logics/devicelist.h"
#include "logics/macnetbox.h"
#include "logics/messagebox.h"
#include "logics/setmenu.h"
#include "logics/toolframe.h"
#include "qhclib/notify.h"
#include "qhclib/searchctrl.h"
#include "qhcrules/address.h"
#include "qhcrules/devicelist.h"
#include "qhcrules/login.h"
#include "settings/loginstore.h"
#include "settings/profile.h"

namespace {

const QString kSearchWindow = QStringLiteral("qhctool");
const QString kBackground = QStringLiteral("qhcbackground");
const QString kToolFrame = QStringLiteral("qhtoolframer");
const QString kSetMenu = QStringLiteral("qhcSetMenu");

int g_inactivityMs = 300000;
constexpr int kElsewhereLoginMs = 150;
constexpr WParam kLoggedInElsewhere = 1;  // why the link went (QHC_NTF_DISCONNECTED)
// Replies come in bursts (hundreds within a second); the list takes them this often.
constexpr int kMergeMs = 30;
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

// Hands the key presses of one control to a function; true takes the key.
class KeyHook : public QObject {
 public:
  KeyHook(QObject* control, std::function<bool(const QKeyEvent&)> key)
      : QObject(control), m_key(std::move(key)) {
    control->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    return event->type() == QEvent::KeyPress && m_key(*static_cast<QKeyEvent*>(event));
  }

 private:
  std::function<bool(const QKeyEvent&)> m_key;
};

// Where exported lists go: the user's documents, never the program's folder (the current one).
QString ExportFolder() {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  return !documents.isEmpty() && QDir(documents).exists() ? documents : QDir::homePath();
}

int QuietSearchMsSetting() {
  const CProfileFile conf(CLoginStore::DefaultPath());
  const QString text = conf.GetString(QString::fromLatin1(CSearchEquipmentLogic::kRefreshSection),
                                      QString::fromLatin1(CSearchEquipmentLogic::kRefreshKey));
  bool number = false;
  const int value = text.trimmed().toInt(&number);
  return qhc::rules::QuietSearchPeriodMs(number ? std::optional<int>(value) : std::nullopt);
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
  NOTIFY_ROW("exitbtn", "click", OnExitBtnClicked)
  NOTIFY_ROW("OptSearchTypeALL", "selectchanged", OnOptSearchTypeAllSel)
  NOTIFY_ROW("OptSearchTypeIP", "selectchanged", OnOptSearchTypeIPSel)
  NOTIFY_ROW("EdtStartIP", "return", OnRangeReturn)
  NOTIFY_ROW("EdtEndIP", "return", OnRangeReturn)
  NOTIFY_ROW("DeviceFilterEdt", "textchanged", OnFilterChanged)
  NOTIFY_ROW("ExportBtn", "click", OnExportBtnClicked)
  NOTIFY_ROW("MacNetBtn", "click", OnMacNetBtnClicked)
  NOTIFY_ROW("MacRebootBtn", "click", OnMacRebootBtnClicked)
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
  CONTROL_ROW("EquipmentList", QTableView)
  CONTROL_ROW("DeviceFilterEdt", QLineEdit)
  CONTROL_ROW("DeviceCountLab", QLabel)
  CONTROL_ROW("MacNetBtn", QAbstractButton)
  CONTROL_ROW("MacRebootBtn", QAbstractButton)
  CONTROL_ROW("ExportBtn", QAbstractButton)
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
  auto* view = m_pm->FindControl<QTableView>("EquipmentList");
  if (view == nullptr) return;
  m_list = new CDeviceList(view);
  QObject::connect(m_list, &CDeviceList::LoginClicked,
                   [this](int row) { OnItemOperateBtnClicked(row); });
  QObject::connect(m_list, &CDeviceList::MenuRequested,
                   [this](const QPoint& at) { ShowDeviceMenu(at); });
  QObject::connect(view->selectionModel(), &QItemSelectionModel::selectionChanged,
                   [this] { UpdateListState(); });
  for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
    QObject::connect(&m_list->Proxy(), signal, [this] { UpdateListState(); });
  }
  QObject::connect(&m_list->Proxy(), &QAbstractItemModel::modelReset,
                   [this] { UpdateListState(); });
  m_mergeTimer = std::make_unique<QTimer>();
  m_mergeTimer->setSingleShot(true);
  QObject::connect(m_mergeTimer.get(), &QTimer::timeout, [this] { MergeResults(); });
  m_quietTimer = std::make_unique<QTimer>();
  QObject::connect(m_quietTimer.get(), &QTimer::timeout, [this] { OnQuietRound(); });
  m_watchTimer = std::make_unique<QTimer>();
  m_watchTimer->setInterval(kWatchRoundMs);
  QObject::connect(m_watchTimer.get(), &QTimer::timeout, [this] { OnWatchRound(); });
  if (auto* filter = m_pm->FindControl<QLineEdit>("DeviceFilterEdt")) {
    // Escape takes the filter back, as its clear button does.
    new KeyHook(filter, [this, filter](const QKeyEvent& key) {
      if (key.key() != Qt::Key_Escape || key.modifiers() != Qt::NoModifier ||
          filter->text().isEmpty()) {
        return false;
      }
      filter->clear();
      ApplyFilter(QString());
      return true;
    });
  }
  UpdateListState();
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
  if (CToolFrameLogic* frame = CToolFrameLogic::Instance(); frame && !frame->MayQuit()) return;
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

void CSearchEquipmentLogic::OnRangeReturn(TNotifyUI& msg) {
  QWidget* button = m_pm->FindControl("SearchBtn");
  if (button != nullptr && button->isEnabled()) OnSearchBtnClicked(msg);
}

void CSearchEquipmentLogic::OnSearchBtnClicked(TNotifyUI&) {
  // The list belongs to the logged-out state; the tool frame covers it meanwhile.
  if (LoggedIn()) return;
  SetSearchEnabled(false);
  if (Common().m_searchCtrl != nullptr) Common().m_searchCtrl->ClearResults();
  m_boundReached = 0;
  if (m_list != nullptr) m_list->Model().Clear();
  m_quietMs = QuietSearchMsSetting();

  auto* all = m_pm->FindControl<QAbstractButton>("OptSearchTypeALL");
  auto* range = m_pm->FindControl<QAbstractButton>("OptSearchTypeIP");
  if (all != nullptr && all->isChecked()) {
    if (RunSearch(0, 0, 0) != 0) SetSearchEnabled(true);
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
  return RunSearch(1, from, to) == 0;
}

int CSearchEquipmentLogic::RunSearch(u32 rangeOn, u32 first, u32 last) {
  if (Common().m_searchCtrl == nullptr) return 0xFFFF;
  m_lastSearch = SearchRange{rangeOn, first, last};
  if (m_searchInFlight) {
    m_searchQueued = true;
    return 0;
  }
  m_searchInFlight = Common().StartSearch(rangeOn, first, last) == 0;
  return m_searchInFlight ? 0 : 0xFFFF;
}

void CSearchEquipmentLogic::OnQhcSearchFinish(WParam, LParam, bool&) {
  m_searchInFlight = false;
  if (m_searchQueued && m_lastSearch) {
    m_searchQueued = false;
    if (RunSearch(m_lastSearch->on, m_lastSearch->first, m_lastSearch->last) == 0) return;
  }
  SetSearchEnabled(true);
  if (m_quietTimer == nullptr) return;
  if (m_lastSearch && m_quietMs > 0) {
    if (!m_quietTimer->isActive() || m_quietTimer->interval() != m_quietMs) {
      m_quietTimer->start(m_quietMs);
    }
  } else {
    m_quietTimer->stop();
  }
}

// A round of the quiet repeat: the round before it is over (who did not answer misses one), and
// the search control's list starts empty so that it holds exactly this round's answers.
void CSearchEquipmentLogic::OnQuietRound() {
  CAppWindow* window = Wm().FindWindow(kSearchWindow);
  if (m_searchInFlight || !m_lastSearch || LoggedIn() || m_list == nullptr || window == nullptr ||
      !window->isVisible() || window->isMinimized()) {
    return;
  }
  MergeResults();  // answers not taken yet belong to the round that ends
  m_list->Model().EndRound();
  Common().m_searchCtrl->ClearResults();
  RunSearch(m_lastSearch->on, m_lastSearch->first, m_lastSearch->last);
}

void CSearchEquipmentLogic::OnQhcDevReflesh(WParam, LParam, bool&) {
  if (m_mergeTimer != nullptr && !m_mergeTimer->isActive()) m_mergeTimer->start(kMergeMs);
}

void CSearchEquipmentLogic::MergeResults() {
  if (m_mergeTimer != nullptr) m_mergeTimer->stop();
  std::vector<TDevSearchInfo> devices;
  u32 bound = kSearchMaxDevicesDefault;
  bool turnedAway = false;
  if (CQhcSearchCtrl* search = Common().m_searchCtrl) {
    search->GetResults(&devices);
    bound = search->MaxResults();
    turnedAway = search->DroppedResults() > 0;
  }
  // Answers of watched devices count for the watch's round.
  for (const TDevSearchInfo& d : m_watches.empty() ? std::vector<TDevSearchInfo>() : devices) {
    const std::string identity = qhc::rules::DeviceIdentity(d);
    for (Watch& w : m_watches) {
      const auto at = std::find(w.identities.begin(), w.identities.end(), identity);
      if (at != w.identities.end()) w.answered[size_t(at - w.identities.begin())] = true;
    }
  }
  if (m_list != nullptr) turnedAway = m_list->Model().Merge(devices, bound) > 0 || turnedAway;
  if (turnedAway && m_boundReached != bound) {
    m_boundReached = bound;
    UpdateListState();
  }
}

void CSearchEquipmentLogic::UpdateListState() {
  if (m_list == nullptr) return;
  const int shown = m_list->Count();
  if (auto* count = m_pm->FindControl<QLabel>("DeviceCountLab")) {
    count->setText(QString::fromStdString(qhc::rules::DeviceCountText(
        size_t(shown), size_t(m_list->Model().rowCount()), m_boundReached)));
  }
  const bool selected = m_list->View()->selectionModel()->hasSelection();
  for (const char* name : {"MacNetBtn", "MacRebootBtn"}) {
    if (QWidget* button = m_pm->FindControl(name)) button->setEnabled(selected);
  }
  if (QWidget* exportBtn = m_pm->FindControl("ExportBtn")) exportBtn->setEnabled(shown > 0);
}

void CSearchEquipmentLogic::OnFilterChanged(TNotifyUI& msg) {
  if (auto* edit = qobject_cast<QLineEdit*>(msg.pSender)) ApplyFilter(edit->text());
}

void CSearchEquipmentLogic::ApplyFilter(const QString& text) {
  if (m_list == nullptr) return;
  m_list->Proxy().SetFilterText(text);
  UpdateListState();
}

void CSearchEquipmentLogic::ShowDeviceMenu(const QPoint& at) {
  if (m_list == nullptr) return;
  const QModelIndex under = m_list->View()->indexAt(m_list->View()->viewport()->mapFromGlobal(at));
  if (!under.isValid()) return;
  // The row under the pointer joins the selection the menu acts on.
  QTableView* view = m_list->View();
  if (!view->selectionModel()->isRowSelected(under.row(), {})) view->selectRow(under.row());
  const int selected = int(m_list->View()->selectionModel()->selectedRows().size());
  QMenu menu(m_list->View());
  QAction* login = menu.addAction(QStringLiteral("登录"));
  login->setEnabled(selected == 1 && !LoggedIn());
  QAction* net = menu.addAction(selected == 1 ? QStringLiteral("网络设置…")
                                              : QStringLiteral("批量分配IP地址…"));
  QAction* reboot = menu.addAction(QStringLiteral("重启设备…"));
  menu.addSeparator();
  QAction* exportList = menu.addAction(QStringLiteral("导出列表…"));
  QAction* chosen = menu.exec(at);
  if (chosen == login) {
    OnItemOperateBtnClicked(under.row());
  } else if (chosen == net) {
    StartMacAction(int(MacAction::kSetNetwork));
  } else if (chosen == reboot) {
    StartMacAction(int(MacAction::kReboot));
  } else if (chosen == exportList) {
    ExportList();
  }
}

void CSearchEquipmentLogic::OnMacNetBtnClicked(TNotifyUI&) {
  StartMacAction(int(MacAction::kSetNetwork));
}

void CSearchEquipmentLogic::OnMacRebootBtnClicked(TNotifyUI&) {
  StartMacAction(int(MacAction::kReboot));
}

void CSearchEquipmentLogic::StartMacAction(int action) {
  if (m_list == nullptr) return;
  std::vector<TDevSearchInfo> selected = m_list->SelectedRecords();
  if (selected.empty()) return;
  // Addresses the other listed devices hold are never handed out.
  std::vector<u32> others;
  CDeviceListModel& model = m_list->Model();
  for (int r = 0; r < model.rowCount(); ++r) {
    const TDevSearchInfo& d = model.Record(r);
    const bool chosen = std::any_of(selected.begin(), selected.end(), [&](const TDevSearchInfo& s) {
      return qhc::rules::DeviceIdentity(s) == qhc::rules::DeviceIdentity(d);
    });
    if (!chosen) others.push_back(d.dwIP);
  }
  RefreshBackgroundPosition();
  ShowMacNetBox(static_cast<MacAction>(action), std::move(selected), std::move(others));
}

void CSearchEquipmentLogic::OnExportBtnClicked(TNotifyUI&) { ExportList(); }

void CSearchEquipmentLogic::ExportList() {
  if (m_list == nullptr || m_list->Count() == 0) return;
  const QString path = CUIDataMgr::Instance()->SelectFile(
      QStringLiteral("CSV (*.csv)"), ExportFolder() + QLatin1Char('/'),
      QStringLiteral("设备列表.csv"), false, m_pm->Window());
  if (path.isEmpty()) return;
  const std::string csv = m_list->Csv();
  QSaveFile file(path);
  const bool saved = file.open(QIODevice::WriteOnly) &&
                     file.write(csv.data(), qint64(csv.size())) == qint64(csv.size()) &&
                     file.commit();
  // Where it went, to be found again: a note that stays until it is read.
  ShowMessageBox(kMsgBoxNote,
                 saved
                     ? QStringLiteral("设备列表已导出到：\n%1").arg(QDir::toNativeSeparators(path))
                     : QStringLiteral("导出失败：%1").arg(file.errorString()));
}

void CSearchEquipmentLogic::OnItemOperateBtnClicked(int viewRow) {
  if (LoggedIn() || m_list == nullptr || viewRow < 0 || viewRow >= m_list->Count()) return;
  m_selectedDevice = m_list->RecordAt(viewRow);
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
  if (LoggedIn()) return;  // the list behind the tool frame stays as it is
  if (Common().m_searchCtrl != nullptr) Common().m_searchCtrl->ClearResults();
  if (auto* all = m_pm->FindControl<QAbstractButton>("OptSearchTypeALL")) all->setChecked(true);
  for (const char* name : {"EdtStartIP", "EdtEndIP"}) {
    if (auto* edit = m_pm->FindControl<QLineEdit>(name)) edit->clear();
  }
  if (auto* filter = m_pm->FindControl<QLineEdit>("DeviceFilterEdt")) filter->clear();
  m_boundReached = 0;
  if (m_list != nullptr) {
    m_list->Proxy().SetFilterText(QString());
    m_list->Model().Clear();
  }
  m_lastSearch.reset();
  if (m_quietTimer != nullptr) m_quietTimer->stop();
  m_watches.clear();  // their devices are no longer listed
  if (m_watchTimer != nullptr) m_watchTimer->stop();
}

int CSearchEquipmentLogic::WatchDevices(const std::vector<TDevSearchInfo>& devices,
                                        WatchRound round) {
  if (devices.empty() || m_watchTimer == nullptr || Common().m_searchCtrl == nullptr) return 0;
  Watch w;
  w.id = ++m_lastWatchId;
  for (const TDevSearchInfo& d : devices) {
    w.identities.push_back(qhc::rules::DeviceIdentity(d));
    w.addresses.push_back(d.dwIP);
  }
  w.answered.assign(devices.size(), false);
  w.round = std::move(round);
  // Answers taken so far are from before the request: the first round counts only new ones.
  MergeResults();
  for (Watch& other : m_watches) other.answered.assign(other.answered.size(), false);
  m_watches.push_back(std::move(w));
  RestartSearchList();
  ProbeWatched();
  if (!m_watchTimer->isActive()) m_watchTimer->start();
  return m_lastWatchId;
}

void CSearchEquipmentLogic::StopWatch(int id) {
  std::erase_if(m_watches, [id](const Watch& w) { return w.id == id; });
  if (m_watches.empty() && m_watchTimer != nullptr) m_watchTimer->stop();
}

void CSearchEquipmentLogic::OnWatchRound() {
  MergeResults();
  RestartSearchList();
  std::vector<std::pair<int, std::vector<bool>>> rounds;
  for (Watch& w : m_watches) {
    rounds.emplace_back(w.id, w.answered);
    w.answered.assign(w.answered.size(), false);
  }
  // A watcher may stop its watch (or another one) from its round.
  for (const auto& [id, answered] : rounds) {
    const auto w = std::find_if(m_watches.begin(), m_watches.end(),
                                [id = id](const Watch& x) { return x.id == id; });
    if (w != m_watches.end()) WatchRound(w->round)(answered);  // a copy: it may go meanwhile
  }
  ProbeWatched();  // for the watches still open
}

void CSearchEquipmentLogic::RestartSearchList() {
  CQhcSearchCtrl* search = Common().m_searchCtrl;
  if (search == nullptr) return;
  search->ClearResults();  // also drops the range: the last search's comes back
  if (m_lastSearch) {
    search->SetSearchRange(m_lastSearch->on, m_lastSearch->first, m_lastSearch->last);
  }
}

void CSearchEquipmentLogic::ProbeWatched() {
  std::vector<u32> addresses;
  for (const Watch& w : m_watches) {
    addresses.insert(addresses.end(), w.addresses.begin(), w.addresses.end());
  }
  if (addresses.empty()) return;
  std::thread([addresses = std::move(addresses)] {
    for (const u32 address : addresses) SendDevDetectMsgByUnicast(0, address, address);
  }).detach();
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
