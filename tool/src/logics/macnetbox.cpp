/*
 * Gives new network settings to picked devices, or reboots them, and reports one result line per
 * device. A request passes from the opening call through shared variables into the box, then
 * through the field checks and a fresh read of the devices' records to a worker thread that does
 * the sending. The results return to the UI thread by a queued call. For a reboot, a watch then
 * rewrites the lines round by round until each watched device has reached a final stage. The box
 * stays busy throughout, and the watches must be stopped before it goes.
 */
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
#include "logics/devicelist.h"
#include "logics/messagebox.h"
#include "logics/searchequipment.h"
#include "qhcrules/address.h"
#include "qhcrules/devicelist.h"
#include "qhcrules/network.h"
#include "qhcsearch/neighbour.h"

namespace {

// The one window name used to show, find and close the box.
const QString kBox = QStringLiteral("qhcmacnet");
// A free address is one nobody answers for; a second is enough on a link where answers take
// milliseconds.
constexpr std::chrono::milliseconds kNeighbourWait(1000);

// What the box being opened is for; each box takes its own copy when it is created.
MacAction g_action = MacAction::kSetNetwork;
std::vector<TDevSearchInfo> g_devices;
// Addresses known to be in use; PlanAddresses counts them as taken without asking the network.
std::vector<u32> g_others;
// Read afresh in each round of a reboot watch, so a change also reaches a watch already running.
qhc::rules::RebootWatchBounds g_rebootBounds;

// The same text heads a result line and finds the device's row in the list.
QString Identity(const TDevSearchInfo& d) {
  return QString::fromStdString(qhc::rules::DeviceIdentity(d));
}

// Decides two things: whether a reboot request carries user and password, and whether the device
// is asked for a fresh record before sending.
bool PublishesChallenge(const TDevSearchInfo& d) { return d.ExtKind == qhcsearch::kExtChallenge; }

// Lines and sent flags follow the order of the devices passed in; WatchReboot relies on equal
// indexes.
struct Outcome {
  QStringList lines;  // one per device
  QString error;      // the conflict check could not be made: nothing was sent
  std::vector<bool> sent;  // reboot: per device, whether its request went out
};

QString Line(const TDevSearchInfo& d, const QString& result) {
  return Identity(d) + QStringLiteral("  ") + HostOrderToText(d.dwIP) + QStringLiteral("  ") +
         result;
}

// The addresses for the devices: the typed one for a single device (it must be free), else
// consecutive ones from it. Runs off the UI thread: the conflict check waits for answers.
std::vector<std::optional<u32>> PlanAddresses(const std::vector<TDevSearchInfo>& devices,
                                              const std::vector<u32>& others, u32 start, u32 mask,
                                              QString* error) {
  // The list must not be empty here; ShowMacNetBox and OnOkBtnClicked both turn an empty one away.
  const u32 reference = devices.front().dwIP;
  auto taken = [&](u32 address) {
    // After a failed check each further address counts as taken without another wait. The
    // resulting plan is worthless, but SendNetwork drops it as soon as it sees the error.
    if (!error->isEmpty()) return true;
    if (std::find(others.begin(), others.end(), address) != others.end()) return true;
    // Asked only after the known addresses were searched, since this can block for the full
    // second.
    const qhcsearch::NeighbourAnswer answer =
        qhcsearch::AskNeighbour(address, reference, kNeighbourWait);
    if (!answer.error.empty()) {
      *error = QString::fromStdString(answer.error);
      return true;
    }
    // Silence within the wait means the address is free.
    if (!answer.hardware) return false;
    // One of the devices being given addresses may answer for its own.
    return std::none_of(devices.begin(), devices.end(), [&](const TDevSearchInfo& d) {
      // An answer from one of the chosen devices does not block an address. Say devices at .10,
      // .11 and .12 are to get addresses from .11 on: .11 answers with the second device's MAC, so
      // it is still available to the plan.
      return std::equal(d.Mac, d.Mac + 6, answer.hardware->begin());
    });
  };
  // A single device gets the typed address or none at all; no neighbouring address is tried in its
  // place.
  if (devices.size() == 1) return {taken(start) ? std::nullopt : std::optional<u32>(start)};
  return qhc::rules::AssignConsecutiveAddresses(start, mask, devices.size(), taken);
}

// Devices and net are copies because both are worked on: the send call takes a non-const record,
// and net gets a new address for each device.
Outcome SendNetwork(std::vector<TDevSearchInfo> devices, const std::vector<u32>& others,
                    TQH250NetParam net, const std::string& password) {
  Outcome out;
  const u32 start = qhc::rules::HostOrderToAddress(net.dwIP);
  const u32 mask = qhc::rules::HostOrderToAddress(net.dwSubMask);
  const auto plan = PlanAddresses(devices, others, start, mask, &out.error);
  // Leaving here, before the loop, is what makes a failed conflict check mean that no device was
  // sent anything.
  if (!out.error.isEmpty()) return out;
  for (size_t i = 0; i < devices.size(); ++i) {
    TDevSearchInfo& d = devices[i];
    QString line = Identity(d) + QStringLiteral("  ") + HostOrderToText(d.dwIP);
    // A device without an address gets its own line and is skipped; the others are still sent
    // theirs.
    if (!plan[i]) {
      out.lines << line + QStringLiteral("  ") +
                       QString::fromUtf8(devices.size() == 1 ? qhc::rules::kAddressConflictText
                                                             : "无可用IP地址");
      continue;
    }
    // The conversion that took the typed address out of net also puts the planned one in, so it
    // has to be its own inverse. The other fields of net are the same for each device.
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
    // Challenge, user and password go together: either all three are given or all three are null.
    const bool sent = SendRebootMsg(d.dwIP, d.Mac, auth ? d.Challenge : nullptr,
                                    auth ? qhc::rules::kMacUser : nullptr,
                                    auth ? password.c_str() : nullptr);
    // Failures are recorded too, otherwise the flags would slip against the device indexes.
    out.sent.push_back(sent);
    // Sent is all that is known yet; the watch tells the rest.
    out.lines << Line(
        d, QString::fromUtf8(sent ? qhc::rules::RebootStageText(qhc::rules::RebootStage::kWaiting)
                                  : qhc::rules::kMacSendFailedText));
  }
  return out;
}

// The list's word on a device: offline (it missed the last rounds of the quiet search).
bool ListedOffline(const TDevSearchInfo& d) {
  // Without a search logic, a list or a row for the device the answer is false, so an unknown
  // device is treated as online.
  CSearchEquipmentLogic* search = CSearchEquipmentLogic::Instance();
  CDeviceList* list = search != nullptr ? search->DeviceList() : nullptr;
  if (list == nullptr) return false;
  const int row = list->Model().RowOf(qhc::rules::DeviceIdentity(d));
  return row >= 0 && list->Model().Offline(row);
}

}  // namespace

void CMacNetBoxLogic::SetRebootWatchBounds(const qhc::rules::RebootWatchBounds& bounds) {
  g_rebootBounds = bounds;
}

// The shared variables must be set before ShowWindow, because OnCreate copies them. An empty
// selection opens nothing.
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
  // The reboot look wins over the count: three devices to reboot get caseMacReboot, three to be
  // given addresses get caseMacNetMany.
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
  // The first field to fill in: the address, or the password alone for a reboot.
  const char* field = m_action == MacAction::kReboot ? "MacNetPasswordEdt" : "MacNetIPEdt";
  if (QWidget* edit = m_pm->FindControl(field)) edit->setFocus(Qt::OtherFocusReason);
}

// The callbacks of both watches capture this object, so both are stopped before it goes away.
void CMacNetBoxLogic::OnDestroy(TNotifyUI&) {
  EndRebootWatch();
  if (m_refreshId != 0) {
    if (CSearchEquipmentLogic* search = CSearchEquipmentLogic::Instance()) {
      search->StopWatch(m_refreshId);
    }
    m_refreshId = 0;
  }
  HideBackground(m_pm->Window());
}

void CMacNetBoxLogic::OnCloseBtnClicked(TNotifyUI&) {
  HideBackground(m_pm->Window());
  IWindowManager* wm = IWindowManager::Instance();
  // The name may by now belong to another box; only the window of this one is closed.
  if (wm->FindWindow(kBox) == m_pm->Window()) wm->CloseWindow(kBox, kMsgBoxClosed);
}

// False means the user has already been shown the reason. The outputs may have been written even
// then, and net stays untouched for a reboot.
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
  // The password is checked only when the network fields passed, so the user sees one refusal at a
  // time.
  if (refusal == nullptr) refusal = qhc::rules::CheckMacPassword(*password);
  if (refusal == nullptr) return true;
  ShowMessageBox(kMsgBoxNote, QString::fromUtf8(refusal));
  return false;
}

void CMacNetBoxLogic::OnOkBtnClicked(TNotifyUI&) {
  // From here the box stays busy until an error, the network results or the end of the reboot
  // watch releases it.
  if (m_busy || m_devices.empty()) return;
  TQH250NetParam net{};
  std::string password;
  if (!ReadFields(&net, &password)) return;
  SetBusy(true);
  RefreshThenSend(net, password);
}

// A challenge is part of the record, so devices that publish one are read again first. Those
// listed offline are left out, as waiting for them would only delay the rest. The callback holds
// its own copies of net and password because the caller's locals are gone when it runs.
void CMacNetBoxLogic::RefreshThenSend(const TQH250NetParam& net, const std::string& password) {
  std::vector<TDevSearchInfo> asked;
  for (const TDevSearchInfo& d : m_devices) {
    if (PublishesChallenge(d) && !ListedOffline(d)) asked.push_back(d);
  }
  CSearchEquipmentLogic* search = CSearchEquipmentLogic::Instance();
  m_refreshRounds = 0;
  m_refreshId = asked.empty() || search == nullptr
                    ? 0
                    : search->WatchDevices(asked, [this, net, password](
                                                      const std::vector<bool>& answered) {
                        OnRefreshRound(answered, net, password);
                      });
  // An id of 0 means that no watch runs, so no callback would ever come to do the sending.
  if (m_refreshId == 0) return Send(net, password);
  ShowResults({QStringLiteral("正在读取设备当前状态…")});
}

void CMacNetBoxLogic::OnRefreshRound(const std::vector<bool>& answered,
                                     const TQH250NetParam& net, const std::string& password) {
  // A device silent for this long is sent the record the list holds; the result says the rest.
  constexpr int kRefreshRounds = 3;
  const bool all = std::all_of(answered.begin(), answered.end(), [](bool a) { return a; });
  // The counter moves only when someone is still silent: rounds 1 and 2 return here, round 3 goes
  // on regardless. If all have answered, the first round is enough.
  if (!all && ++m_refreshRounds < kRefreshRounds) return;
  if (CSearchEquipmentLogic* search = CSearchEquipmentLogic::Instance()) {
    search->StopWatch(m_refreshId);
    // The round merged the answers into the list: its records are the devices' current ones.
    if (CDeviceList* list = search->DeviceList()) {
      for (TDevSearchInfo& d : m_devices) {
        // A device that no longer has a row keeps the record it came with.
        const int row = list->Model().RowOf(qhc::rules::DeviceIdentity(d));
        if (row >= 0) d = list->Model().Record(row);
      }
    }
  }
  m_refreshId = 0;
  Send(net, password);
}

// The worker gets copies of all it needs and touches no member or widget; those are used only in
// the queued part, which runs in the application's thread. The thread is detached, so closing the
// box does not wait for it.
void CMacNetBoxLogic::Send(const TQH250NetParam& net, const std::string& password) {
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
          // This test must stay ahead of any use of the members, since the object may have gone
          // with its window.
          if (window == nullptr) return;  // the box was closed meanwhile
          if (!out.error.isEmpty()) {
            SetBusy(false);
            ShowResults({});
            ShowMessageBox(kMsgBoxNote, QStringLiteral("无法检测IP地址冲突：%1").arg(out.error));
            return;
          }
          // Kept as a member so that later reboot rounds can replace single lines.
          m_lines = out.lines;
          ShowResults(m_lines);
          if (m_action == MacAction::kReboot) {
            WatchReboot(out.sent);
          } else {
            SetBusy(false);
          }
        },
        Qt::QueuedConnection);
  }).detach();
}

void CMacNetBoxLogic::SetBusy(bool busy) {
  m_busy = busy;
  if (QWidget* ok = m_pm->FindControl("MacNetOkBtn")) ok->setEnabled(!busy);
}

void CMacNetBoxLogic::WatchReboot(const std::vector<bool>& sent) {
  m_watched.clear();
  std::vector<TDevSearchInfo> watched;
  for (size_t i = 0; i < m_devices.size() && i < sent.size(); ++i) {
    if (!sent[i]) continue;
    // Such a device was silent before the request, so its silence afterwards would tell nothing
    // about a reboot.
    if (ListedOffline(m_devices[i])) {
      m_lines[qsizetype(i)] =
          Line(m_devices[i], QString::fromUtf8(qhc::rules::kRebootSentToOfflineText));
      continue;
    }
    m_watched.push_back({i, {}});
    watched.push_back(m_devices[i]);
  }
  ShowResults(m_lines);
  CSearchEquipmentLogic* search = CSearchEquipmentLogic::Instance();
  // Started before the watch, so that the first round already finds a running clock. It counts
  // from here, not from each single send.
  m_sentAt.start();
  m_watchId = watched.empty() || search == nullptr
                  ? 0
                  : search->WatchDevices(watched, [this](const std::vector<bool>& answered) {
                      OnRebootRound(answered);
                    });
  if (m_watchId == 0) {
    // Nothing to watch with: what was sent is all that can be said.
    m_watched.clear();
    SetBusy(false);
  }
}

void CMacNetBoxLogic::OnRebootRound(const std::vector<bool>& answered) {
  const u32 elapsed = u32(m_sentAt.elapsed());
  bool open = false;
  for (size_t i = 0; i < m_watched.size() && i < answered.size(); ++i) {
    Watched& w = m_watched[i];
    // A final stage is left alone, whatever the device answers in later rounds.
    if (qhc::rules::IsFinal(w.watch.stage)) continue;
    w.watch = qhc::rules::NextRebootWatch(w.watch, answered[i], elapsed, g_rebootBounds);
    m_lines[qsizetype(w.line)] =
        Line(m_devices[w.line], QString::fromUtf8(qhc::rules::RebootStageText(w.watch.stage)));
    // One device short of a final stage is enough to keep the watch going for another round.
    open = open || !qhc::rules::IsFinal(w.watch.stage);
  }
  ShowResults(m_lines);
  if (!open) {
    EndRebootWatch();
    SetBusy(false);
  }
}

// Called when the last device is final and again when the box is destroyed; the zeroed id turns
// the second call into nothing.
void CMacNetBoxLogic::EndRebootWatch() {
  if (m_watchId == 0) return;
  if (CSearchEquipmentLogic* search = CSearchEquipmentLogic::Instance()) {
    search->StopWatch(m_watchId);
  }
  m_watchId = 0;
}

// Replaces the whole text, so callers pass the full set of lines and an empty list clears the
// field.
void CMacNetBoxLogic::ShowResults(const QStringList& lines) {
  if (auto* results = m_pm->FindControl<QPlainTextEdit>("MacNetResultText")) {
    results->setPlainText(lines.join('\n'));
  }
}
