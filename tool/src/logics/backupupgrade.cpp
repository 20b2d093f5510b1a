#include "logics/backupupgrade.h"

#include <QAbstractButton>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QStackedWidget>
#include <QStandardPaths>
#include <algorithm>
#include <cstring>
#include <functional>

#include "bridge/qchcommon.h"
#include "bridge/uidatamgr.h"
#include "common/codepage.h"
#include "logics/configbackup.h"
#include "logics/messagebox.h"
#include "qhcsearch/local_address.h"
#include "qhcsearch/tftp_launcher.h"

namespace {

// Pages of "BackupUpgradeTab".
enum Tab : int { kBackupTab = 0, kUpgradeTab = 1, kRestoreTab = 2 };

constexpr int kFirstStepDelayMs = 2000;
constexpr int kProgressMs = 1000;
constexpr int kProgressStep = 10;
constexpr int kProgressHold = 90;  // the label waits here for the device's answer
// How long the server gets to take its port: 40 x 50 ms.
constexpr int kListenPollMs = 50;
constexpr int kListenChecks = 40;

constexpr char kFirmwareName[] = "qh250.bin";  // the one name the device fetches
constexpr char kFirmwareTarget[] = "lpc1837_app";

u16 g_tftpPort = CBackupUpgradeLogic::kDefaultTftpPort;

CQchCommon& Common() { return *CQchCommon::Instance(); }

bool Connected() { return Common().m_sysCtrl != nullptr && Common().m_sysCtrl->IsConnected(); }

void StopTftpServer() {
  if (Common().m_sysCtrl != nullptr) Common().m_sysCtrl->StopTftpServer();
}

std::unique_ptr<QTimer> MakeTimer(int ms, bool once, std::function<void()> expired) {
  auto timer = std::make_unique<QTimer>();
  timer->setInterval(ms);
  timer->setSingleShot(once);
  QObject::connect(timer.get(), &QTimer::timeout, std::move(expired));
  return timer;
}

}  // namespace

void CBackupUpgradeLogic::SetTftpPort(u16 port) { g_tftpPort = port; }

u16 CBackupUpgradeLogic::TftpPort() { return g_tftpPort; }

CBackupUpgradeLogic::CBackupUpgradeLogic()
    : m_listenPoll(MakeTimer(kListenPollMs, false, [this] { CheckServerListening(); })),
      m_firstStepTimer(MakeTimer(kFirstStepDelayMs, true, [this] { SendFirstStep(); })),
      m_progressTimer(MakeTimer(kProgressMs, false, [this] { AdvanceProgress(); })) {}

CBackupUpgradeLogic::~CBackupUpgradeLogic() {
  if (m_serving && CQchCommon::Instance() != nullptr) StopTftpServer();
}

BEGIN_NOTIFY_MAP(CBackupUpgradeLogic)
  NOTIFY_ROW("ConfigurationBackupOpt", "selectchanged", OnTabConfigurationBackup)
  NOTIFY_ROW("EquipmentUpgradingOpt", "selectchanged", OnTabEquipmentUpgrading)
  NOTIFY_ROW("RestoredOriginalOpt", "selectchanged", OnTabRestoredOriginal)
  NOTIFY_ROW("backupsBtn", "click", OnBackupsBtnClick)
  NOTIFY_ROW("ImportBtn", "click", OnImportBtnClick)
  NOTIFY_ROW("UpgradeFilePathBtn", "click", OnUpgradeFilePathBtnClick)
  NOTIFY_ROW("UpLoadFileBtn", "click", OnUpLoadFileBtnClick)
  NOTIFY_ROW("RestoreQhBtn", "click", OnRestoreQhBtnClick)
  NOTIFY_ROW("PasswardEdt", "return", OnRestoreQhBtnClick)  // Enter in the password: the button
  NOTIFY_ROW("PasswardEdt", "textchanged", OnPWEditTextChange)
  MESSAGE_ROW(QHC_NTF_RESTORE, OnQhcRestone)
  MESSAGE_ROW(QHC_NTF_UPDATE_FIRST, OnQhcUpdateFirstAck)
  MESSAGE_ROW(QHC_NTF_UPDATE_FIRST_NOTIFY, OnQhcUpdateFirstNty)
  MESSAGE_ROW(QHC_NTF_UPDATE_SECOND_NOTIFY, OnQhcUpdateSecondNty)
  MESSAGE_ROW(QHC_NTF_DISCONNECTED, OnQhcDisconnected)
  CONTROL_ROW("BackupUpgradeTab", QStackedWidget)
  CONTROL_ROW("backupsBtn", QAbstractButton)
  CONTROL_ROW("ImportBtn", QAbstractButton)
  CONTROL_ROW("UpgradeFilePathBtn", QAbstractButton)
  CONTROL_ROW("UpgradeFilePathEdt", QLineEdit)
  CONTROL_ROW("UpgradeFileLab", QLabel)
  CONTROL_ROW("CurrentVerShowLab", QLabel)
  CONTROL_ROW("UpgradeVerShowLab", QLabel)
  CONTROL_ROW("PasswardEdt", QLineEdit)
  CONTROL_ROW("PWTipLeb", QLabel)
END_NOTIFY_MAP()

void CBackupUpgradeLogic::SetText(const char* control, const QString& text) {
  if (QWidget* w = m_pm->FindControl(QString::fromLatin1(control))) w->setProperty("text", text);
}

void CBackupUpgradeLogic::SetPathButtonEnabled(bool on) {
  if (QWidget* button = m_pm->FindControl("UpgradeFilePathBtn")) button->setEnabled(on);
}

// ---- tabs ---------------------------------------------------------------------------------------

void CBackupUpgradeLogic::SelectTab(int tab, TNotifyUI& msg) {
  if (msg.wParam == 0) return;  // an option losing its selection
  if (auto* tabs = m_pm->FindControl<QStackedWidget>("BackupUpgradeTab")) tabs->setCurrentIndex(tab);
}

void CBackupUpgradeLogic::OnTabConfigurationBackup(TNotifyUI& msg) { SelectTab(kBackupTab, msg); }
void CBackupUpgradeLogic::OnTabEquipmentUpgrading(TNotifyUI& msg) { SelectTab(kUpgradeTab, msg); }
void CBackupUpgradeLogic::OnTabRestoredOriginal(TNotifyUI& msg) { SelectTab(kRestoreTab, msg); }

// ---- configuration file -------------------------------------------------------------------------

void CBackupUpgradeLogic::OnBackupsBtnClick(TNotifyUI&) {
  // Both stay disabled while the export waits for the device: an import meanwhile would mix
  // its sends into the export's reads.
  QPointer<QWidget> exportBtn = m_pm->FindControl("backupsBtn");
  QPointer<QWidget> importBtn = m_pm->FindControl("ImportBtn");
  for (QWidget* b : {exportBtn.data(), importBtn.data()}) {
    if (b != nullptr) b->setEnabled(false);
  }
  CConfigBackup::Instance()->Export([exportBtn, importBtn] {
    for (QWidget* b : {exportBtn.data(), importBtn.data()}) {
      if (b != nullptr) b->setEnabled(true);
    }
  });
}

void CBackupUpgradeLogic::OnImportBtnClick(TNotifyUI&) { CConfigBackup::Instance()->Import(); }

// ---- firmware upgrade ---------------------------------------------------------------------------

void CBackupUpgradeLogic::OnUpgradeFilePathBtnClick(TNotifyUI&) {
  SetPathButtonEnabled(false);
  auto* pathEdit = m_pm->FindControl<QLineEdit>("UpgradeFilePathEdt");
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  for (;;) {
    if (pathEdit != nullptr) pathEdit->clear();
    m_pm->ApplyCase("caseNoFilePath");
    const QString path = CUIDataMgr::Instance()->SelectFile(
        QStringLiteral("bin文件 (*.bin)"), documents + QLatin1Char('/'), QString(), true,
        m_pm->Window());
    if (path.isEmpty() || !Connected()) break;
    // Letter case counts: the device asks for exactly this name.
    if (path.mid(path.lastIndexOf(QLatin1Char('/')) + 1) != QLatin1String(kFirmwareName)) {
      if (ShowMessageBox(kMsgBoxQuestion, QStringLiteral("请使用设备配套软件版本"),
                         QStringLiteral("重新选择")) == kMsgBoxOk) {
        continue;
      }
      break;
    }
    if (pathEdit != nullptr) pathEdit->setText(path);
    StartUpgrade();  // the button stays disabled until the first step has an outcome
    return;
  }
  SetPathButtonEnabled(true);
}

void CBackupUpgradeLogic::StartUpgrade() {
  auto* pathEdit = m_pm->FindControl<QLineEdit>("UpgradeFilePathEdt");
  const QString path = pathEdit != nullptr ? pathEdit->text() : QString();
  if (path.isEmpty()) {
    ShowMessageBox(kMsgBoxNote, QStringLiteral("还没选择文件路径"));
    SetPathButtonEnabled(true);
    return;
  }
  CQhcSysCtrl* sys = Common().m_sysCtrl;
  // The device fetches from the address this host has towards it; the host name's address may
  // be one the device cannot reach (127.0.1.1 on many systems).
  const auto local = qhcsearch::LocalAddressTowards(Common().m_deviceIp, Common().m_devicePort);
  if (sys == nullptr || !local) {
    ShowMessageBox(kMsgBoxNote, QStringLiteral("TFTP服务器开启失败"));
    EndUpgrade();
    return;
  }
  m_tftpAddress = *local;
  m_deviceIp.assign(Common().m_deviceIp, strnlen(Common().m_deviceIp, sizeof Common().m_deviceIp));
  m_firmwarePath = path;
  qhcsearch::SetTftpProgramArgs({"--address", m_tftpAddress, "--port", std::to_string(g_tftpPort)});
  sys->StopTftpServer();  // one left from an earlier upgrade
  if (!sys->StartTftpServer()) {
    ShowMessageBox(kMsgBoxNote, QStringLiteral("TFTP服务器开启失败"));
    EndUpgrade();
    return;
  }
  m_serving = true;
  SetText("UpgradeFileLab", QStringLiteral("正在准备升级，设备获取升级文件中..."));
  m_listenChecks = 0;
  m_listenPoll->start();
}

void CBackupUpgradeLogic::CheckServerListening() {
  // The folder goes to the server only once it listens: a server that could not take its port
  // has ended, and the folder's failure would hide the reason. The port must be held by the
  // server itself; another program on it is what keeps the server from binding.
  const bool listening =
      qhcsearch::UdpPortHeldBy(qhcsearch::TftpServerPid(), m_tftpAddress, g_tftpPort);
  if (!listening && ++m_listenChecks < kListenChecks) return;
  m_listenPoll->stop();
  if (!listening) {
    ShowMessageBox(kMsgBoxNote,
                   QStringLiteral("TFTP服务器无法使用端口%1（端口被占用或权限不足）。请关闭占用该端口"
                                  "的程序，或以管理员身份运行 scripts/setup 为 tftp 程序授予 "
                                  "cap_net_bind_service 权限后重试。")
                       .arg(g_tftpPort));
    EndUpgrade();
    return;
  }
  // The server gets a folder holding a copy of the firmware alone, never the folder the file
  // lies in (often the home folder), and answers the device alone. The copy goes when the
  // server stops.
  qhcsearch::TftpCopy copy;
  std::string why;
  CQhcSysCtrl* sys = Common().m_sysCtrl;
  if (!qhcsearch::MakeTftpCopy(QFile::encodeName(m_firmwarePath).toStdString(), kFirmwareName,
                               &copy, &why) ||
      !sys->AllowTftpPeer(m_deviceIp.c_str()) || !sys->SetTftpRoot(copy.folder.c_str())) {
    ShowMessageBox(kMsgBoxNote, QStringLiteral("设置Tftp文件路径失败"));
    EndUpgrade();
    return;
  }
  m_firmwareSize = u32(copy.size);
  m_firstStepTimer->start();
}

void CBackupUpgradeLogic::SendFirstStep() {
  TQH250UpdateInfo info{};
  info.dwTftpIP = qhc::AddrFromText(m_tftpAddress.c_str());
  info.dwFileSize = m_firmwareSize;
  std::strncpy(info.TargetName, kFirmwareTarget, sizeof info.TargetName - 1);
  std::strncpy(info.FileName, kFirmwareName, sizeof info.FileName - 1);
  if (Common().m_configCtrl != nullptr) Common().m_configCtrl->TftpUpdateFirst(info);
}

void CBackupUpgradeLogic::OnQhcUpdateFirstAck(WParam wParam, LParam, bool&) {
  if (wParam != 0) return;  // the notification follows
  // Refused: the upgrade is over, so is the server's work.
  m_pm->ApplyCase("caseUpLoadFileFail");
  EndUpgrade();
}

void CBackupUpgradeLogic::OnQhcUpdateFirstNty(WParam wParam, LParam, bool&) {
  SetPathButtonEnabled(true);
  if (wParam == 0) {
    m_pm->ApplyCase("caseUpLoadFileFail");
    EndUpgrade();
    return;
  }
  TQH250UpdateNotify notify{};
  if (Common().m_configCtrl != nullptr) Common().m_configCtrl->GetUpdateNotify(&notify);
  m_pm->ApplyCase("caseCheckFilePath");
  SetText("UpgradeVerShowLab", FromDeviceText(notify.Version, sizeof notify.Version));
  const TQH250BrdInfo board = Common().BoardInfo();
  QString current = FromDeviceText(board.SoftVersion, sizeof board.SoftVersion);
  if (current.isEmpty()) {
    const TDevSearchInfo& found = Common().m_selectedDevice;
    current = FromDeviceText(found.SoftVersion, sizeof found.SoftVersion);
  }
  SetText("CurrentVerShowLab", current);
}

void CBackupUpgradeLogic::OnUpLoadFileBtnClick(TNotifyUI&) {
  m_pm->ApplyCase("caseUpLoadFile");
  m_progress = 0;
  ShowProgress();
  m_progressTimer->start();
  if (Common().m_configCtrl != nullptr) Common().m_configCtrl->TftpUpdateSecond();
}

void CBackupUpgradeLogic::AdvanceProgress() {
  // Only the device knows when it is done: the label never passes the hold by itself.
  m_progress = std::min(m_progress + kProgressStep, kProgressHold);
  ShowProgress();
}

void CBackupUpgradeLogic::ShowProgress() {
  SetText("UpgradeFileLab", QStringLiteral("文件上传中(%1%)...").arg(m_progress));
}

void CBackupUpgradeLogic::OnQhcUpdateSecondNty(WParam wParam, LParam, bool&) {
  EndUpgrade();
  if (wParam == 0) {
    m_pm->ApplyCase("caseUpLoadFileFail");
    return;
  }
  m_pm->ApplyCase("caseUpLoadFileSuccess");
  ShowMessageBox(kMsgBoxNote, QStringLiteral("设备升级成功，即将进入重启，请勿断电！"));
  if (Common().m_configCtrl != nullptr) Common().m_configCtrl->Reboot();
}

void CBackupUpgradeLogic::EndUpgrade() {
  m_listenPoll->stop();
  m_firstStepTimer->stop();
  m_progressTimer->stop();
  m_progress = 0;
  StopTftpServer();  // and with it the private copy
  m_serving = false;
  SetPathButtonEnabled(true);
}

// ---- factory restore ----------------------------------------------------------------------------

void CBackupUpgradeLogic::OnRestoreQhBtnClick(TNotifyUI&) {
  auto* edit = m_pm->FindControl<QLineEdit>("PasswardEdt");
  QWidget* tip = m_pm->FindControl("PWTipLeb");
  if (edit == nullptr) return;
  if (edit->text().isEmpty()) {
    ShowMessageBox(kMsgBoxNote, QStringLiteral("设备密码不能为空。"));
    return;
  }
  const TQH250LoginInfo& login = Common().m_loginInfo;
  const std::string typed = ToDeviceText(edit->text());
  if (typed != std::string(login.Password, strnlen(login.Password, sizeof login.Password))) {
    if (tip != nullptr) tip->setVisible(true);
    return;
  }
  if (ShowMessageBox(kMsgBoxQuestion, QStringLiteral("设备即将恢复出厂设置，请确认操作")) !=
      kMsgBoxOk) {
    return;
  }
  edit->clear();
  TQH250LoginInfo restore{};
  std::memcpy(restore.UserName, login.UserName, sizeof restore.UserName);
  qhc::PasswordDigest(typed.c_str(), restore.Password);
  if (Common().m_configCtrl != nullptr) Common().m_configCtrl->Restore(restore);
  ShowMessageBox(kMsgBoxNoButton, QStringLiteral("设备正在恢复出厂中，请勿关机"));
}

void CBackupUpgradeLogic::OnPWEditTextChange(TNotifyUI&) {
  if (QWidget* tip = m_pm->FindControl("PWTipLeb")) tip->setVisible(false);
}

void CBackupUpgradeLogic::OnQhcRestone(WParam wParam, LParam lParam, bool&) {
  // After a successful restore the device restarts and the link drops; nothing to do here.
  if (wParam == 0 && lParam == 0x8002) {
    if (QWidget* tip = m_pm->FindControl("PWTipLeb")) tip->setVisible(true);
  }
}

void CBackupUpgradeLogic::OnQhcDisconnected(WParam, LParam, bool&) {
  // Nothing keeps serving the folder once the device is gone.
  EndUpgrade();
  if (auto* edit = m_pm->FindControl<QLineEdit>("PasswardEdt")) edit->clear();
  if (QWidget* tip = m_pm->FindControl("PWTipLeb")) tip->setVisible(false);
  if (auto* edit = m_pm->FindControl<QLineEdit>("UpgradeFilePathEdt")) edit->clear();
  m_pm->ApplyCase("caseNoFilePath");
}
