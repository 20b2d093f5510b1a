/*
 * Runs the window with the logged-in device's configuration pages and decides when a page may be
 * left. A tab click goes through OnTab, which asks LeavePage before switching, while quitting goes
 * through CheckUnsavedChanges; both work from one rule per page, whose save functions the pages
 * supply. Device notifications drive the rest: a login selects the network page, board information
 * picks the layout variant, power readings rewrite the status line, and a lost link hides the
 * window. Power polling starts in RefreshAfterLogin and stops on disconnection.
 */
#include "logics/toolframe.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include "appframe/windowmanager.h"
#include "bridge/qchcommon.h"
#include "bridge/toolmsgmanager.h"
#include "bridge/uidatamgr.h"
#include "common/address.h"
#include "common/codepage.h"
#include "logics/messagebox.h"
#include "logics/searchequipment.h"
#include "logics/tipbox.h"
#include "qhclib/notify.h"
#include "qhcrules/device.h"
#include "qhcsearch/tftp_launcher.h"
#include "uikit/skin.h"
#include "uikit/slidetab.h"

namespace {

const QString kToolFrame = QStringLiteral("qhtoolframer");
constexpr int kPowerPollMs = 5000;
// The device counts energy in mW·h; the status line shows kWh.
constexpr double kMilliwattHoursPerKilowattHour = 1e6;

// The texts of this window's questions.
const QString kSaveQuestionText = QStringLiteral("是否保存当前修改内容");
const QString kUpgradeQuitText = QStringLiteral("设备正在升级，退出工具将中断升级，确定退出？");

// The option that selects each of the first seven pages, by page index.
const char* const kPageOptions[] = {"NetworkSetupOpt", "InfraredSetupOpt", "SerialportSetupOpt",
                                    "RadioSetupOpt",   "WorkingModeOpt",   "BackupUpgradeOpt",
                                    "DebugModeOpt"};

CQchCommon& Common() { return *CQchCommon::Instance(); }

bool Connected() { return Common().m_sysCtrl != nullptr && Common().m_sysCtrl->IsConnected(); }

// One timer serves the whole program. Its handler looks up the configuration control at each tick,
// so a tick that finds none does nothing.
QTimer& PowerPollTimer() {
  static QTimer* timer = [] {
    auto* t = new QTimer(qApp);
    t->setInterval(kPowerPollMs);
    QObject::connect(t, &QTimer::timeout, [] {
      if (Common().m_configCtrl != nullptr) Common().m_configCtrl->QueryPower();
    });
    return t;
  }();
  return *timer;
}

QString ModelName() {
  const TDevSearchInfo& d = Common().m_selectedDevice;
  return FromDeviceText(d.ModelName, sizeof d.ModelName);
}

// There is no default label, so a compiler can warn when a new variant is left out; a value that
// matches no case still gets the QH250 layout.
const char* ModelCase(qhc::rules::ModelVariant model) {
  switch (model) {
    case qhc::rules::ModelVariant::QH250L: return "caseQH250-L";
    case qhc::rules::ModelVariant::OldQH250: return "caseOldQH250";
    case qhc::rules::ModelVariant::QH250: break;
  }
  return "caseQH250";
}

}  // namespace

CToolFrameLogic::CToolFrameLogic() {
  // Reading the device again discards a page's input; the saves come with the pages.
  auto query = [](auto call) {
    // The control is looked up when the discard runs, not when the rule is built, so the rules can
    // be set up before a control exists. A page given no save button, here or by the page itself,
    // is left without a question.
    return [call] {
      if (Common().m_configCtrl != nullptr) call(*Common().m_configCtrl);
    };
  };
  m_rules[kNetworkPage].saveButton = QStringLiteral("SaveNetWorkBut");
  m_rules[kNetworkPage].discard = query([](CQhcConfigCtrl& c) { c.QueryNetParam(); });
  m_rules[kSerialportPage].saveButton = QStringLiteral("SaveSerialportBut");
  m_rules[kSerialportPage].discard = query([](CQhcConfigCtrl& c) { c.QueryUartSet(); });
  m_rules[kRadioPage].saveButton = QStringLiteral("SaveRadioBut");
  m_rules[kRadioPage].discard = query([](CQhcConfigCtrl& c) { c.QueryRadioSet(); });
  m_rules[kWorkingModePage].saveButton = QStringLiteral("SaveWorkModeBut");
  m_rules[kWorkingModePage].discard = query([](CQhcConfigCtrl& c) {
    // Each working mode is a record of its own, so discarding the page's input takes three
    // queries.
    for (u32 mode : {0u, 1u, 2u}) c.QueryWorkMode(mode);
  });
  m_rules[kDebugModePage].saveButton = QStringLiteral("SaveDebugModeBut");
  m_rules[kDebugModePage].discard = query([](CQhcConfigCtrl& c) { c.QueryDebugMode(); });
  m_rules[kDebugModePage].logoutIgnoresSaveResult = true;
}

BEGIN_NOTIFY_MAP(CToolFrameLogic)
  NOTIFY_ROW("ToolFrameLayout", "windowcreate", OnCreate)
  NOTIFY_ROW("ToolFrameLayout", "windowinit", OnInit)
  NOTIFY_ROW("NetworkSetupOpt", "selectchanged", OnTabNetworkSetup)
  NOTIFY_ROW("InfraredSetupOpt", "selectchanged", OnTabInfraredSetup)
  NOTIFY_ROW("SerialportSetupOpt", "selectchanged", OnTabSerialportSetup)
  NOTIFY_ROW("RadioSetupOpt", "selectchanged", OnTabRadioSetup)
  NOTIFY_ROW("WorkingModeOpt", "selectchanged", OnTabWorkingMode)
  NOTIFY_ROW("BackupUpgradeOpt", "selectchanged", OnTabBackupUpgrade)
  NOTIFY_ROW("DebugModeOpt", "selectchanged", OnTabDebugModel)
  MESSAGE_ROW(QHC_NTF_BOARD_INFO, OnQhcBrdInfoNty)
  MESSAGE_ROW(QHC_NTF_POWER, OnQhcPowerReflesh)
  MESSAGE_ROW(QHC_NTF_NET_PARAM, OnQhcReadFailed)
  MESSAGE_ROW(QHC_NTF_WORK_MODE, OnQhcReadFailed)
  MESSAGE_ROW(QHC_NTF_RADIO, OnQhcReadFailed)
  MESSAGE_ROW(QHC_NTF_DEBUG_MODE, OnQhcReadFailed)
  MESSAGE_ROW(QHC_NTF_INFRARED, OnQhcReadFailed)
  MESSAGE_ROW(QHC_NTF_UART, OnQhcReadFailed)
  MESSAGE_ROW(QHC_NTF_LOGIN, OnQhcConnected)
  MESSAGE_ROW(QHC_NTF_DISCONNECTED, OnQhcDisconnected)
  CONTROL_ROW("ToolFrameSlideTab", QStackedWidget)
  CONTROL_ROW("NetworkSetupOpt", QAbstractButton)
  CONTROL_ROW("InfraredSetupOpt", QAbstractButton)
  CONTROL_ROW("SerialportSetupOpt", QAbstractButton)
  CONTROL_ROW("RadioSetupOpt", QAbstractButton)
  CONTROL_ROW("WorkingModeOpt", QAbstractButton)
  CONTROL_ROW("BackupUpgradeOpt", QAbstractButton)
  CONTROL_ROW("DebugModeOpt", QAbstractButton)
  CONTROL_ROW("BottomLeb", QLabel)
  CONTROL_ROW("BuildVersion", QLabel)
  CONTROL_ROW("LabEquipmetType", QLabel)
  CONTROL_ROW("AboutVersion", QLabel)
END_NOTIFY_MAP()

bool CToolFrameLogic::OnUserActivity(TNotifyUI& msg) {
  // The search window owns the inactivity logout; activity here counts as well.
  if (CSearchEquipmentLogic* search = CSearchEquipmentLogic::Instance()) {
    return search->OnUserActivity(msg);
  }
  return true;
}

// Gives -1 when there is no paint manager or no tab control; LeavePage and CheckUnsavedChanges
// then find nothing to guard and allow leaving.
int CToolFrameLogic::CurrentPage() const {
  auto* tab = m_pm != nullptr ? m_pm->FindControl<QStackedWidget>("ToolFrameSlideTab") : nullptr;
  return tab != nullptr ? tab->currentIndex() : -1;
}

void CToolFrameLogic::SelectPage(int page) {
  if (auto* tab = m_pm->FindControl<uikit::SlideTabLayout>("ToolFrameSlideTab")) {
    tab->SelectItem(page);
  } else if (auto* stack = m_pm->FindControl<QStackedWidget>("ToolFrameSlideTab")) {
    stack->setCurrentIndex(page);
  }
}

void CToolFrameLogic::ReselectOption(int page) {
  // A menu page (password, about) has no option: then none shows selected.
  for (int i = 0; i < static_cast<int>(std::size(kPageOptions)); ++i) {
    if (auto* option = m_pm->FindControl<QAbstractButton>(kPageOptions[i])) {
      // Without the blocker the option would report its new state to OnTab, which could ask about
      // the unsaved input a second time.
      const QSignalBlocker quiet(option);
      uikit::SetOptionSelected(option, i == page);
    }
  }
}

void CToolFrameLogic::ResetPasswordPage() {
  if (m_rules[kPasswordPage].reset) m_rules[kPasswordPage].reset();
}

CToolFrameLogic::SaveAnswer CToolFrameLogic::AskToSave() {
  const int answer =
      ShowMessageBox(kMsgBoxSaveQuestion, kSaveQuestionText, QStringLiteral("保存"));
  // The answer is kept as well as returned: CheckUnsavedChanges gives kLeavePage both for a page
  // with nothing pending and for one just saved, and MayQuit has to tell the two apart.
  m_lastSaveAnswer = answer == kMsgBoxOk        ? SaveAnswer::kSave
                     : answer == kMsgBoxDiscard ? SaveAnswer::kDiscard
                                                : SaveAnswer::kStay;
  return *m_lastSaveAnswer;
}

// An enabled save button is the sign of unsaved input, so each page must keep that button's state
// in step with its fields. The password page has no such sign and decides through its own check.
bool CToolFrameLogic::LeavePage() {
  const int page = CurrentPage();
  if (page < 0 || page >= kPageCount) return true;
  const PageLeaveRule& rule = m_rules[page];
  if (page == kPasswordPage) return rule.leaveCheck ? rule.leaveCheck() : true;
  QWidget* save = rule.saveButton.isEmpty() ? nullptr : m_pm->FindControl(rule.saveButton);
  if (save == nullptr || !save->isEnabled()) return true;
  switch (AskToSave()) {
    // A rule without a save function counts as a failed save: the page stays, so the input is not
    // lost.
    case SaveAnswer::kSave: return rule.save ? rule.save() : false;
    case SaveAnswer::kStay: return false;
    case SaveAnswer::kDiscard: break;
  }
  if (rule.discard) rule.discard();
  return true;
}

// The counterpart of LeavePage for ending the session. It asks only where the page has supplied
// logoutSave, and a discard does not read the device again, since the page is not going to be used
// further.
int CToolFrameLogic::CheckUnsavedChanges() {
  const int page = CurrentPage();
  if (page < 0 || page >= kPageCount) return kLeavePage;
  const PageLeaveRule& rule = m_rules[page];
  if (page == kPasswordPage) return rule.codedLeaveCheck ? rule.codedLeaveCheck() : kLeavePage;
  QWidget* save = rule.saveButton.isEmpty() ? nullptr : m_pm->FindControl(rule.saveButton);
  if (!rule.logoutSave || save == nullptr || !save->isEnabled()) return kLeavePage;
  switch (AskToSave()) {
    case SaveAnswer::kSave: {
      const bool saved = rule.logoutSave();
      // A rejected save normally gives kStayOnPage (1). On the debug page, whose rule ignores the
      // result, the same false gives kLeavePage (3), so it cannot hold up a log out.
      return saved || rule.logoutIgnoresSaveResult ? kLeavePage : kStayOnPage;
    }
    case SaveAnswer::kStay: return kStayOnPage;
    case SaveAnswer::kDiscard: break;
  }
  return kLeaveDiscarded;
}

bool CToolFrameLogic::MayQuit() {
  // The server runs from the file's choice to the device's last answer; the device fetches
  // from it, and its install ends with the restart this program orders.
  if (qhcsearch::TftpServerPid() != 0 &&
      ShowMessageBox(kMsgBoxQuestion, kUpgradeQuitText, QStringLiteral("退出")) != kMsgBoxOk) {
    return false;
  }
  if (!Connected() || m_pm == nullptr) return true;
  // CheckUnsavedChanges may ask nothing at all. Without this reset, a kSave left from an earlier
  // tab change would then be taken for a save made now and keep the program open.
  m_lastSaveAnswer.reset();
  if (CheckUnsavedChanges() == kStayOnPage) return false;
  // A save is done only when the device answers it, and the page shows that answer (some go on
  // to restart the device): the program stays for it.
  return m_lastSaveAnswer != SaveAnswer::kSave;
}

void CToolFrameLogic::OnTab(int page, TNotifyUI& msg) {
  if (msg.wParam == 0) return;  // an option losing its selection
  // While this flag is set no option changes the page: the menu case is applied again and the page
  // on show stays.
  if (m_defaultPassword) {
    m_pm->ApplyCase("caseMenuItemSel");
    return;
  }
  // Without a link there is no device to save to, so the way to the network page skips the
  // question. OnQhcDisconnected checks that option and can come through here.
  if (page == kNetworkPage &&
      (Common().m_sysCtrl == nullptr || !Common().m_sysCtrl->IsConnected())) {
    SelectPage(kNetworkPage);
    return;
  }
  if (LeavePage()) {
    SelectPage(page);
  } else {
    // The click has already moved the selection to the new option; this puts it back on the page
    // still shown.
    ReselectOption(CurrentPage());
  }
}

void CToolFrameLogic::OnTabNetworkSetup(TNotifyUI& msg) { OnTab(kNetworkPage, msg); }
void CToolFrameLogic::OnTabInfraredSetup(TNotifyUI& msg) { OnTab(kInfraredPage, msg); }
void CToolFrameLogic::OnTabSerialportSetup(TNotifyUI& msg) { OnTab(kSerialportPage, msg); }
void CToolFrameLogic::OnTabRadioSetup(TNotifyUI& msg) { OnTab(kRadioPage, msg); }
void CToolFrameLogic::OnTabWorkingMode(TNotifyUI& msg) { OnTab(kWorkingModePage, msg); }
void CToolFrameLogic::OnTabBackupUpgrade(TNotifyUI& msg) { OnTab(kBackupUpgradePage, msg); }
void CToolFrameLogic::OnTabDebugModel(TNotifyUI& msg) { OnTab(kDebugModePage, msg); }

void CToolFrameLogic::OnCreate(TNotifyUI&) {
  m_pm->Window()->move(0, uikit::ScaleY(100));
  // The about page: the program's own version, as the console's showver prints it.
  if (auto* about = m_pm->FindControl<QLabel>("AboutVersion")) {
    about->setText(QStringLiteral("工具版本：%1")
                       .arg(QString::fromStdString(CUIDataMgr::Instance()->GetVersionText())));
  }
}

void CToolFrameLogic::OnInit(TNotifyUI&) {
  IQhcToolMsgManager& bridge = *IQhcToolMsgManager::Instance();
  bridge.RegisterWindow(m_pm->Window());
  ResetPasswordPage();
  if (Common().m_sysCtrl != nullptr) Common().m_sysCtrl->StopTftpServer();
  // The pages show what the controls have cached.
  bridge.PostToAll({QHC_NTF_POWER, 1, 0});
  bridge.PostToAll({QHC_NTF_NET_PARAM, 1, 0});
  // For this notification the last value is the mode number, so this announces mode 0. On a device
  // with the new format the working mode page then moves on to the active mode if that record has
  // already come.
  bridge.PostToAll({QHC_NTF_WORK_MODE, 1, 0});
  bridge.PostToAll({QHC_NTF_DEBUG_MODE, 1, 0});
  if (m_defaultPassword) {
    SelectPage(kPasswordPage);
    m_pm->ApplyCase("caseMenuItemSel");
  }
  ApplyModelCaseByName();
}

void CToolFrameLogic::ApplyModelCaseByName() {
  const TDevSearchInfo& d = Common().m_selectedDevice;
  m_pm->ApplyCase(ModelCase(qhc::rules::ModelFromName(d.ModelName, sizeof d.ModelName)));
}

// The board's own answer comes first; until it holds a version, the one from the device search
// stands in.
QString CToolFrameLogic::VersionText() const {
  const TQH250BrdInfo board = Common().BoardInfo();
  const QString fromBoard = FromDeviceText(board.SoftVersion, sizeof board.SoftVersion);
  if (!fromBoard.isEmpty()) return fromBoard;
  const TDevSearchInfo& d = Common().m_selectedDevice;
  return FromDeviceText(d.SoftVersion, sizeof d.SoftVersion);
}

// Fills the labels from what is known already, then queries the device; the answers come back as
// notifications and update the pages and the status line. The status text has no power values yet,
// because no reading has been asked for at this point.
void CToolFrameLogic::RefreshAfterLogin() {
  const QString version = VersionText();
  const QString address = HostOrderToText(Common().m_selectedDevice.dwIP);
  if (auto* status = m_pm->FindControl<QLabel>("BottomLeb")) {
    status->setText(QStringLiteral("设备IP:%1  设备型号:%2  版本号:%3")
                        .arg(address, ModelName(), version));
  }
  if (auto* label = m_pm->FindControl<QLabel>("BuildVersion")) label->setText(version);
  if (auto* label = m_pm->FindControl<QLabel>("LabEquipmetType")) label->setText(ModelName());

  if (CQhcConfigCtrl* config = Common().m_configCtrl) {
    if (Common().m_newWorkModeFormat) {
      for (u32 mode : {0u, 1u, 2u}) config->QueryWorkMode(mode);
      config->QueryRadioSet();
      config->QueryIrInstruct();
      config->QueryUartSet();
    } else {
      // An old-format device is asked for its single mode table instead; the radio, infrared and
      // serial port queries are left out for it.
      config->QueryOldWorkMode();
    }
    config->QueryNetParam();
    config->QueryPower();
    config->QueryDebugMode();
  }
  PowerPollTimer().start();
}

void CToolFrameLogic::OnQhcBrdInfoNty(WParam ok, LParam code, bool& handled) {
  // A failed read leaves the layout and labels alone and goes to the shared failure handler, as in
  // the power handler below.
  if (ok == 0) return OnQhcReadFailed(ok, code, handled);
  const TQH250BrdInfo board = Common().BoardInfo();
  const qhc::rules::ModelVariant model =
      qhc::rules::ModelFromHardType(Common().m_newWorkModeFormat, board.wHardType);
  m_pm->ApplyCase(ModelCase(model));
  if (model == qhc::rules::ModelVariant::QH250L) {  // no radio page
    auto* radio = m_pm->FindControl<QAbstractButton>("RadioSetupOpt");
    if (radio != nullptr && radio->isChecked()) {
      if (auto* network = m_pm->FindControl<QAbstractButton>("NetworkSetupOpt")) {
        // No signal blocker here, unlike ReselectOption: the option has to report the change so
        // that OnTab can switch away from the radio page.
        network->setChecked(true);
      }
    }
  }
  if (auto* label = m_pm->FindControl<QLabel>("BuildVersion")) label->setText(VersionText());
  RefreshStatusLine();
}

void CToolFrameLogic::OnQhcPowerReflesh(WParam ok, LParam code, bool& handled) {
  if (ok == 0) return OnQhcReadFailed(ok, code, handled);
  RefreshStatusLine();
}

void CToolFrameLogic::OnQhcReadFailed(WParam ok, LParam, bool&) {
  // Each page keeps what it showed; the user is told once per login, not once per page.
  if (ok != 0 || m_readFailureShown || !m_pm->Window()->isVisible()) return;
  // Set before the tip, which is modal: other failed reads can arrive while it shows, and each
  // would otherwise open a tip of its own.
  m_readFailureShown = true;
  ShowTip(QStringLiteral("读取设备配置失败"), true);
}

void CToolFrameLogic::RefreshStatusLine() {
  auto* status = m_pm->FindControl<QLabel>("BottomLeb");
  if (status == nullptr) return;
  // The cache holds zeros until a reading came; the copy's result code says nothing of it.
  TQH250Power power{};
  if (Common().m_configCtrl != nullptr) Common().m_configCtrl->GetPower(&power);
  const TQH250BrdInfo board = Common().BoardInfo();
  const QString address = HostOrderToText(Common().m_selectedDevice.dwIP);
  // A model that does not measure power gets the short line, so that zeros are not shown as if
  // they were readings.
  if (!qhc::rules::MeasuresPower(Common().m_newWorkModeFormat, board.wHardType)) {
    status->setText(QStringLiteral("设备IP:%1  设备型号:%2  版本号:%3")
                        .arg(address, ModelName(), VersionText()));
    return;
  }
  // The current is divided by 1000 and the energy by a million: a dwCurrent of 1234 shows as
  // 1.234A and a dwEnergy of 2500000 as 2.500kWh. The texts go in as UTF-8, which asprintf expects
  // for %s; the temporary byte arrays last until the call has returned.
  status->setText(QString::asprintf("设备IP:%s  设备型号:%s  版本号:%s  电流:%.3fA  功耗:%.3fkWh",
                                    address.toUtf8().constData(), ModelName().toUtf8().constData(),
                                    VersionText().toUtf8().constData(), power.dwCurrent / 1000.0,
                                    power.dwEnergy / kMilliwattHoursPerKilowattHour));
}

void CToolFrameLogic::OnQhcConnected(WParam wParam, LParam, bool&) {
  if (wParam == 0) return;
  // A new login may report a failed read once again.
  m_readFailureShown = false;
  if (auto* network = m_pm->FindControl<QAbstractButton>("NetworkSetupOpt")) {
    network->setChecked(true);
  }
  // Checking an option that is checked already reports nothing, so the page is also selected
  // directly.
  SelectPage(kNetworkPage);
  // Only the name from the device search is at hand now; OnQhcBrdInfoNty chooses again from the
  // hardware type once the board has answered.
  ApplyModelCaseByName();
}

void CToolFrameLogic::OnQhcDisconnected(WParam, LParam, bool&) {
  // Cleared before the network option is checked below, because OnTab refuses every page change
  // while the flag is set.
  m_defaultPassword = false;
  PowerPollTimer().stop();
  IWindowManager::Instance()->HideWindow(kToolFrame);
  m_pm->ApplyCase("caseIsnotLogin");
  if (auto* network = m_pm->FindControl<QAbstractButton>("NetworkSetupOpt")) {
    network->setChecked(true);
  }
  // This layout holds only until the next login, when OnQhcConnected applies the case for that
  // device's name.
  m_pm->ApplyCase("caseQH250-L");
}
