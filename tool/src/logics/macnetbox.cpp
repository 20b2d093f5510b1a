#include "logics/macnetbox.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <algorithm>
#include <thread>

#include "appframe/windowmanager.h"
#include "common/address.h"
#include "common/codepage.h"
#include "logics/background.h"
#include "logics/messagebox.h"
#include "qhcrules/address.h"
#include "qhcrules/devicelist.h"
#include "qhcrules/network.h"
#include "qhcsearch/neighbour.h"

namespace {

const QString kBox = QStringLiteral("qhcmacnet");
// A free address is one nobody answers for; a second is enough on a link where answers take
// milliseconds.
constexpr std::chrono::milliseconds kNeighbourWait(1000);

// What the box being opened is for; each box takes its own copy when it is created.
MacAction g_action = MacAction::kSetNetwork;
std::vector<TDevSearchInfo> g_devices;
std::vector<u32> g_others;

QString Identity(const TDevSearchInfo& d) {
  return QString::fromStdString(qhc::rules::DeviceIdentity(d));
}

bool PublishesChallenge(const TDevSearchInfo& d) { return d.ExtKind == qhcsearch::kExtChallenge; }

struct Outcome {
  QStringList lines;  // one per device
  QString error;      // the conflict check could not be made: nothing was sent
};

// The addresses for the devices: the typed one for a single device (it must be free), else
// consecutive ones from it. Runs off the UI thread: the conflict check waits for answers.
std::vector<std::optional<u32>> PlanAddresses(const std::vector<TDevSearchInfo>& devices,
                                              const std::vector<u32>& others, u32 start, u32 mask,
                                              QString* error) {
  const u32 reference = devices.front().dwIP;
  auto taken = [&](u32 address) {
    if (!error->isEmpty()) return true;
    if (std::find(others.begin(), others.end(), address) != others.end()) return true;
    const qhcsearch::NeighbourAnswer answer =
        qhcsearch::AskNeighbour(address, reference, kNeighbourWait);
    if (!answer.error.empty()) {
      *error = QString::fromStdString(answer.error);
      return true;
    }
    if (!answer.hardware) return false;
    // One of the devices being given addresses may answer for its own.
    return std::none_of(devices.begin(), devices.end(), [&](const TDevSearchInfo& d) {
      return std::equal(d.Mac, d.Mac + 6, answer.hardware->begin());
    });
  };
  if (devices.size() == 1) return {taken(start) ? std::nullopt : std::optional<u32>(start)};
  return qhc::rules::AssignConsecutiveAddresses(start, mask, devices.size(), taken);
}

Outcome SendNetwork(std::vector<TDevSearchInfo> devices, const std::vector<u32>& others,
                    TQH250NetParam net, const std::string& password) {
  Outcome out;
  const u32 start = qhc::rules::HostOrderToAddress(net.dwIP);
  const u32 mask = qhc::rules::HostOrderToAddress(net.dwSubMask);
  const auto plan = PlanAddresses(devices, others, start, mask, &out.error);
  if (!out.error.isEmpty()) return out;
  for (size_t i = 0; i < devices.size(); ++i) {
    TDevSearchInfo& d = devices[i];
    QString line = Identity(d) + QStringLiteral("  ") + HostOrderToText(d.dwIP);
    if (!plan[i]) {
      out.lines << line + QStringLiteral("  ") +
                       QString::fromUtf8(devices.size() == 1 ? qhc::rules::kAddressConflictText
                                                             : "无可用IP地址");
      continue;
    }
    net.dwIP = qhc::rules::HostOrderToAddress(*plan[i]);
    auto record = qhc::rules::MacNetParamRecord(net);
    const bool sent = SendNetPrmMsgS(&d, qhc::rules::kMacUser, password.c_str(), record.data());
    out.lines << line + QStringLiteral(" → ") + HostOrderToText(*plan[i]) +
                     (sent ? QStringLiteral("  已发送") : QStringLiteral("  发送失败"));
  }
  return out;
}

Outcome SendReboot(const std::vector<TDevSearchInfo>& devices, const std::string& password) {
  Outcome out;
  for (const TDevSearchInfo& d : devices) {
    // As with the network settings: authenticated where the device offers a challenge.
    const bool auth = PublishesChallenge(d);
    const bool sent = SendRebootMsg(d.dwIP, d.Mac, auth ? d.Challenge : nullptr,
                                    auth ? qhc::rules::kMacUser : nullptr,
                                    auth ? password.c_str() : nullptr);
    out.lines << Identity(d) + QStringLiteral("  ") + HostOrderToText(d.dwIP) +
                     (sent ? QStringLiteral("  已发送重启") : QStringLiteral("  发送失败"));
  }
  return out;
}

}  // namespace

void ShowMacNetBox(MacAction action, std::vector<TDevSearchInfo> devices, std::vector<u32> others) {
  if (devices.empty()) return;
  g_action = action;
  g_devices = std::move(devices);
  g_others = std::move(others);
  IWindowManager::Instance()->ShowWindow(kBox);
}

BEGIN_NOTIFY_MAP(CMacNetBoxLogic)
  NOTIFY_ROW("MacNetLayout", "windowcreate", OnCreate)
  NOTIFY_ROW("MacNetLayout", "windowinit", OnInit)
  NOTIFY_ROW("MacNetLayout", "windowdestroy", OnDestroy)
  NOTIFY_ROW("MacNetCloseBtn", "click", OnCloseBtnClicked)
  NOTIFY_ROW("MacNetCancelBtn", "click", OnCloseBtnClicked)
  NOTIFY_ROW("MacNetOkBtn", "click", OnOkBtnClicked)
  CONTROL_ROW("MacNetDeviceLab", QLabel)
  CONTROL_ROW("MacNetIPEdt", QLineEdit)
  CONTROL_ROW("MacNetMaskEdt", QLineEdit)
  CONTROL_ROW("MacNetGatewayEdt", QLineEdit)
  CONTROL_ROW("MacNetPasswordEdt", QLineEdit)
  CONTROL_ROW("MacNetResultText", QPlainTextEdit)
END_NOTIFY_MAP()

void CMacNetBoxLogic::OnCreate(TNotifyUI&) {
  m_action = g_action;
  m_devices = g_devices;
  m_others = g_others;
  PlaceOverParentOnTop(m_pm->Window());
  ShowBackground(m_pm->Window());
}

void CMacNetBoxLogic::OnInit(TNotifyUI&) {
  if (m_devices.empty()) return;
  const bool one = m_devices.size() == 1;
  m_pm->ApplyCase(m_action == MacAction::kReboot ? "caseMacReboot"
                  : one                          ? "caseMacNetOne"
                                                 : "caseMacNetMany");
  const TDevSearchInfo& first = m_devices.front();
  if (auto* label = m_pm->FindControl<QLabel>("MacNetDeviceLab")) {
    label->setText(one ? QStringLiteral("MAC %1    IP %2")
                             .arg(Identity(first), HostOrderToText(first.dwIP))
                       : QStringLiteral("已选择 %1 台设备").arg(m_devices.size()));
  }
  // The fields start from the first device's settings as its search reply carries them.
  const qhc::rules::NetFields fields =
      qhc::rules::NetFieldsOf(qhc::rules::NetParamOfSearchRecord(first));
  const std::pair<const char*, const std::string*> edits[] = {
      {"MacNetIPEdt", &fields.ip}, {"MacNetMaskEdt", &fields.mask},
      {"MacNetGatewayEdt", &fields.gateway}};
  for (const auto& [name, text] : edits) {
    if (auto* edit = m_pm->FindControl<QLineEdit>(name)) edit->setText(FromDeviceText(*text));
  }
}

void CMacNetBoxLogic::OnDestroy(TNotifyUI&) { HideBackground(m_pm->Window()); }

void CMacNetBoxLogic::OnCloseBtnClicked(TNotifyUI&) {
  HideBackground(m_pm->Window());
  IWindowManager* wm = IWindowManager::Instance();
  if (wm->FindWindow(kBox) == m_pm->Window()) wm->CloseWindow(kBox, kMsgBoxClosed);
}

bool CMacNetBoxLogic::ReadFields(TQH250NetParam* net, std::string* password) {
  auto text = [this](const char* name) {
    auto* edit = m_pm->FindControl<QLineEdit>(name);
    return edit != nullptr ? ToDeviceText(edit->text()) : std::string();
  };
  const char* refusal = nullptr;
  if (m_action == MacAction::kSetNetwork) {
    // The network page's rules and texts; the MQTT fields stay as the device reported them.
    const TQH250NetParam reported = qhc::rules::NetParamOfSearchRecord(m_devices.front());
    qhc::rules::NetFields fields = qhc::rules::NetFieldsOf(reported);
    fields.ip = text("MacNetIPEdt");
    fields.mask = text("MacNetMaskEdt");
    fields.gateway = text("MacNetGatewayEdt");
    const qhc::rules::NetComposition composed = qhc::rules::ComposeNetParam(reported, fields);
    refusal = composed.error;
    *net = composed.record;
  }
  *password = text("MacNetPasswordEdt");
  if (refusal == nullptr) refusal = qhc::rules::CheckMacPassword(*password);
  if (refusal == nullptr) return true;
  ShowMessageBox(kMsgBoxNote, QString::fromUtf8(refusal));
  return false;
}

void CMacNetBoxLogic::OnOkBtnClicked(TNotifyUI&) {
  if (m_busy || m_devices.empty()) return;
  TQH250NetParam net{};
  std::string password;
  if (!ReadFields(&net, &password)) return;
  m_busy = true;
  if (QWidget* ok = m_pm->FindControl("MacNetOkBtn")) ok->setEnabled(false);
  ShowResults({QStringLiteral("正在发送…")});
  QPointer<QWidget> window(m_pm->Window());
  std::thread([this, window, action = m_action, devices = m_devices, others = m_others, net,
               password] {
    const Outcome out = action == MacAction::kReboot
                            ? SendReboot(devices, password)
                            : SendNetwork(devices, others, net, password);
    QMetaObject::invokeMethod(
        qApp,
        [this, window = std::move(window), out] {
          if (window == nullptr) return;  // the box was closed meanwhile
          m_busy = false;
          if (QWidget* ok = m_pm->FindControl("MacNetOkBtn")) ok->setEnabled(true);
          if (!out.error.isEmpty()) {
            ShowResults({});
            ShowMessageBox(kMsgBoxNote, QStringLiteral("无法检测IP地址冲突：%1").arg(out.error));
            return;
          }
          ShowResults(out.lines);
        },
        Qt::QueuedConnection);
  }).detach();
}

void CMacNetBoxLogic::ShowResults(const QStringList& lines) {
  if (auto* results = m_pm->FindControl<QPlainTextEdit>("MacNetResultText")) {
    results->setPlainText(lines.join('\n'));
  }
}
