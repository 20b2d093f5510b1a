#include "logics/configbackup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include "appframe/msgmanager.h"
#include "bridge/qchcommon.h"
#include "bridge/toolmsgmanager.h"
#include "bridge/uidatamgr.h"
#include "common/codepage.h"
#include "logics/messagebox.h"
#include "logics/restartwatch.h"
#include "qhclib/notify.h"
#include "qhcrules/backupfile.h"
#include "qhcrules/network.h"

namespace rules = qhc::rules;

namespace {

// A device that has not answered this long after the last answer is taken for lost.
constexpr int kAnswerMs = 5000;
// What the Windows tool reads of MODEL.
constexpr int kMaxModelChars = 31;

CQchCommon& Common() { return *CQchCommon::Instance(); }

bool Connected() { return Common().m_sysCtrl != nullptr && Common().m_sysCtrl->IsConnected(); }

rules::BackupVariant Variant() {
  return Common().m_newWorkModeFormat ? rules::BackupVariant::kNew : rules::BackupVariant::kOld;
}

QString DeviceModel() {
  const TDevSearchInfo& d = Common().m_selectedDevice;
  return FromDeviceText(d.ModelName, sizeof d.ModelName).left(kMaxModelChars);
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

QString AskForFile(bool open) {
  const QString folder =
      QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QDir::separator();
  const QString name = open ? QString()
                            : CUIDataMgr::DeviceFileName(
                                  QString::fromStdString(rules::BackupFileName(LocalNow())) + ".ini");
  return CUIDataMgr::Instance()->SelectFile(QStringLiteral("文件 (*.ini)"), folder, name, open);
}

void Note(const QString& text) { ShowMessageBox(kMsgBoxNote, text); }

// The refusal of a file past the size any configuration file has; `size` 0: not known.
QString TooLargeText(const QString& path, std::uint64_t size) {
  const QString limit = QStringLiteral("%1 KB").arg(rules::CPrivateProfile::kMaxFileKilobytes);
  const QString figures =
      size > 0 ? QStringLiteral("%1，最大 %2")
                     .arg(QString::fromStdString(rules::MegabytesText(size)), limit)
               : QStringLiteral("超过 %1").arg(limit);
  return QStringLiteral("配置文件过大，无法导入：%1（%2）")
      .arg(QDir::toNativeSeparators(path), figures);
}

}  // namespace

// Waits, without blocking the UI thread, for a set of the device's answers: each expected
// notification once and successful, none more than kAnswerMs after the one before. A failed
// answer, the time-out or the link's loss ends the wait as failed.
class CConfigBackup::CAnswerWait : public QObject, public IObserver<tagMsgParam> {
 public:
  struct Answer {
    uint16_t message;
    std::optional<uikit::LParam> lParam;  // work modes tell their mode here
  };

  CAnswerWait() {
    m_timer.setSingleShot(true);
    m_timer.setInterval(kAnswerMs);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Finish(false); });
  }

  void Start(std::vector<Answer> expected, std::function<void(bool ok)> done) {
    m_expected = std::move(expected);
    m_done = std::move(done);
    IQhcToolMsgManager::Instance()->AttachObserver(this);
    m_timer.start();
  }
  bool Running() const { return m_timer.isActive(); }
  // What runs when the running wait ends, instead of what Start was given.
  void Then(std::function<void(bool ok)> done) { m_done = std::move(done); }
  // Ends the wait without a result.
  void Cancel() {
    m_done = nullptr;
    Finish(false);
  }

  // Notifications reach observers only posted.
  bool Update(const tagMsgParam&) override { return false; }
  bool UpdateAsync(const tagMsgParam& param) override {
    // Called while the manager walks its observers: detaching must wait for the next turn.
    QMetaObject::invokeMethod(this, [this, param] { Take(param); }, Qt::QueuedConnection);
    return true;
  }

 private:
  void Take(const tagMsgParam& param) {
    if (!Running()) return;
    if (param.message == QHC_NTF_DISCONNECTED) return Finish(false);
    for (auto it = m_expected.begin(); it != m_expected.end(); ++it) {
      if (it->message != param.message) continue;
      // A failed work-mode read may not say which mode it was.
      if (param.wParam == 0) return Finish(false);
      if (it->lParam && *it->lParam != param.lParam) continue;
      m_expected.erase(it);
      if (m_expected.empty()) return Finish(true);
      m_timer.start();
      return;
    }
  }

  void Finish(bool ok) {
    m_timer.stop();
    m_expected.clear();
    IQhcToolMsgManager::Instance()->DetachObserver(this);
    if (auto done = std::exchange(m_done, nullptr)) done(ok);
  }

  QTimer m_timer;  // runs exactly while waiting
  std::vector<Answer> m_expected;
  std::function<void(bool)> m_done;
};

CConfigBackup::CConfigBackup() : m_wait(new CAnswerWait) {}

CConfigBackup* CConfigBackup::Instance() {
  // Lives until the process ends: the message manager may still hold its observer then.
  static CConfigBackup* instance = new CConfigBackup;
  return instance;
}

bool CConfigBackup::Exporting() const { return m_exportDone != nullptr; }

// ---- export -------------------------------------------------------------------------------------

void CConfigBackup::Export(std::function<void()> done) {
  if (Exporting() || m_wait->Running()) return;
  m_exportDone = done ? std::move(done) : [] {};
  const QString path = AskForFile(false);
  if (path.isEmpty()) return EndExport();
  if (!Connected()) {
    Note(QStringLiteral("导出失败"));
    return EndExport();
  }
  // Every setting read again: the caches may be older than what the device holds now.
  CQhcConfigCtrl& ctrl = *Common().m_configCtrl;
  std::vector<CAnswerWait::Answer> answers{{QHC_NTF_NET_PARAM, {}}};
  ctrl.QueryNetParam();
  if (Variant() == rules::BackupVariant::kOld) {
    ctrl.QueryOldWorkMode();
    answers.push_back({QHC_NTF_WORK_MODE, {}});
  } else {
    for (u32 mode = 0; mode < 3; ++mode) {
      ctrl.QueryWorkMode(mode);
      answers.push_back({QHC_NTF_WORK_MODE, mode});
    }
    ctrl.QueryRadioSet();
    ctrl.QueryUartSet();
    ctrl.QueryIrInstruct();
    answers.insert(answers.end(),
                   {{QHC_NTF_RADIO, {}}, {QHC_NTF_UART, {}}, {QHC_NTF_INFRARED, {}}});
  }
  m_wait->Start(std::move(answers), [this, path](bool ok) {
    Note(ok && WriteExport(path) ? QStringLiteral("导出成功") : QStringLiteral("导出失败"));
    EndExport();
  });
}

bool CConfigBackup::WriteExport(const QString& path) {
  CQhcConfigCtrl* ctrl = Common().m_configCtrl;
  if (ctrl == nullptr) return false;
  rules::BackupContent content;
  content.time = rules::BackupTimeText(LocalNow());
  content.model = DeviceModel().toStdString();
  ctrl->GetNetParam(&content.net);
  if (Variant() == rules::BackupVariant::kOld) {
    ctrl->GetOldWorkMode(&content.oldTable);
  } else {
    for (u32 mode = 0; mode < 3; ++mode) {
      content.modes[mode].Mode = mode;
      ctrl->GetWorkMode(&content.modes[mode]);
    }
    ctrl->GetRadioSet(&content.radio);
    ctrl->GetUartSet(&content.uart);
    ctrl->GetIrInstruct(&content.infrared);
  }
  // A close clears the caches: what was copied counts only when the link still stood after it.
  if (!Connected()) return false;
  // Written whole or not at all: a file holding only its header would pass for a backup.
  rules::CPrivateProfile ini;
  return rules::WriteBackup(ini, content, Variant()) &&
         ini.Save(QFile::encodeName(path).toStdString());
}

void CConfigBackup::EndExport() {
  if (auto done = std::exchange(m_exportDone, nullptr)) done();
}

// ---- import -------------------------------------------------------------------------------------

void CConfigBackup::Import() {
  if (Exporting() || m_wait->Running()) return;
  QString path;
  rules::CPrivateProfile ini;
  while (true) {
    path = AskForFile(true);
    if (path.isEmpty() || !Connected()) return;
    std::uint64_t size = 0;
    const rules::CPrivateProfile::LoadResult loaded =
        ini.Load(QFile::encodeName(path).toStdString(), &size);
    if (loaded == rules::CPrivateProfile::LoadResult::kTooLarge) {
      Note(TooLargeText(path, size));
      return;
    }
    if (loaded != rules::CPrivateProfile::LoadResult::kLoaded) {
      Note(QStringLiteral("无法读取配置文件：%1").arg(QDir::toNativeSeparators(path)));
      return;
    }
    const QString model = DeviceModel();
    if (QString::fromStdString(rules::BackupModel(ini)) == model) break;
    const int answer = ShowMessageBox(
        kMsgBoxQuestion, QStringLiteral("请选择正确的%1配置文件").arg(model),
        QStringLiteral("重新选择"));
    if (answer != kMsgBoxOk) return;
  }
  const rules::BackupReading reading = rules::ReadBackup(ini, Variant());
  if (reading.fault != rules::BackupFault::kNone) {
    Note(QString::fromStdString(reading.error));
    return;
  }
  // Well-formed addresses that would still cut the device off its network.
  if (const char* unreachable = rules::CheckNetReach(reading.content.net)) {
    Note(QString::fromUtf8(rules::kFileNetRefusedText) + QString::fromUtf8(unreachable));
    return;
  }
  // The old table holds more than the file: the device's own bytes are read while the user
  // confirms, and kept.
  std::optional<bool> tableRead;  // empty while the answer is awaited
  if (Variant() == rules::BackupVariant::kNew) {
    tableRead = true;
  } else {
    Common().m_configCtrl->QueryOldWorkMode();
    m_wait->Start({{QHC_NTF_WORK_MODE, {}}}, [&tableRead](bool ok) { tableRead = ok; });
  }
  const bool confirmed =
      ShowNetChangeBox(QString::fromStdString(reading.content.time),
                       QString::fromStdString(reading.content.model), path);
  if (!confirmed || !Connected()) return m_wait->Cancel();
  if (tableRead) return SendImport(reading.content, *tableRead);
  // Still waiting for the table: the sends go once it is there.
  m_wait->Then([this, content = reading.content](bool ok) { SendImport(content, ok); });
}

void CConfigBackup::SendImport(const qhc::rules::BackupContent& content, bool tableRead) {
  CQhcConfigCtrl* ctrl = Common().m_configCtrl;
  if (!tableRead || ctrl == nullptr || !Connected()) {
    Note(QStringLiteral("导入失败"));
    return;
  }
  // The device takes the file's address at the restart that follows the network save.
  TQH250NetParam current{};
  ctrl->GetNetParam(&current);
  CRestartWatch::Instance()->NetworkWritten(current.dwIP, content.net.dwIP);
  ctrl->SetNetParam(content.net);
  if (Variant() == rules::BackupVariant::kOld) {
    TQH250WorkMode device{};
    ctrl->GetOldWorkMode(&device);
    ctrl->SetOldWorkMode(rules::KeepUnstoredOldFields(device, content.oldTable));
    return;
  }
  for (const TQH250SigleMode& mode : content.modes) ctrl->SetWorkMode(mode);
  ctrl->SetRadioSet(content.radio);
  ctrl->SetUartSet(content.uart);
}
