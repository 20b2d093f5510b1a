#include "logics/networksetup.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <iterator>

#include "bridge/qchcommon.h"
#include "common/codepage.h"
#include "logics/devicelist.h"
#include "logics/messagebox.h"
#include "logics/restartwatch.h"
#include "logics/searchequipment.h"
#include "logics/tipbox.h"
#include "logics/toolframe.h"
#include "qhcrules/address.h"
#include "qhcrules/network.h"

namespace rules = qhc::rules;

namespace {

constexpr int kRebootDelayMs = 3000;
// In the order of the fields of qhc::rules::NetFields.
constexpr const char* kEdits[] = {"DeviceIPEdt", "DeviceSubmaskEdt", "DeviceGatewayEdt",
                                  "MqttIPEdt", "MqttPortEdt"};

CQchCommon& Common() { return *CQchCommon::Instance(); }

// The parameters the configuration control holds; zeros without one.
TQH250NetParam CachedNetParam() {
  TQH250NetParam param{};
  if (Common().m_configCtrl != nullptr) Common().m_configCtrl->GetNetParam(&param);
  return param;
}

// The device takes new parameters only when it starts again. One-shot: a second save while it
// runs starts it again, so quick saves still end in one reboot.
QTimer& RebootTimer() {
  static QTimer* timer = [] {
    auto* t = new QTimer(qApp);
    t->setSingleShot(true);
    t->setInterval(kRebootDelayMs);
    QObject::connect(t, &QTimer::timeout, [] {
      if (Common().m_configCtrl == nullptr) return;
      CRestartWatch::Instance()->RebootOrdered();
      Common().m_configCtrl->Reboot();
    });
    return t;
  }();
  return *timer;
}

// The tool's own list: what the search found, and every row the search window shows (one shown
// offline may come back with its address).
std::vector<TDevSearchInfo> ListedDevices() {
  std::vector<TDevSearchInfo> listed;
  if (Common().m_searchCtrl != nullptr) Common().m_searchCtrl->GetResults(&listed);
  CSearchEquipmentLogic* search = CSearchEquipmentLogic::Instance();
  if (CDeviceList* list = search != nullptr ? search->DeviceList() : nullptr) {
    const CDeviceListModel& model = list->Model();
    for (int r = 0; r < model.rowCount(); ++r) listed.push_back(model.Record(r));
  }
  return listed;
}

}  // namespace

CNetworkSetupLogic::CNetworkSetupLogic() {
  // Hears the device's notifications from the start, before any restart it has to follow.
  CRestartWatch::Instance();
  if (CToolFrameLogic* frame = CToolFrameLogic::Instance()) {
    PageLeaveRule& rule = frame->Rule(CToolFrameLogic::kNetworkPage);
    rule.save = [] { return Instance() != nullptr && Instance()->Save(); };
    rule.logoutSave = rule.save;
  }
}

BEGIN_NOTIFY_MAP(CNetworkSetupLogic)
  NOTIFY_ROW("SaveNetWorkBut", "click", OnSaveNetWorkButClicked)
  NOTIFY_ROW("IPCheckBtn", "click", OnIPCheckBtnClicked)
  NOTIFY_ROW("DeviceIPEdt", "textchanged", OnDevIPEditTextChange)
  NOTIFY_ROW("DeviceSubmaskEdt", "textchanged", OnEditTextChange)
  NOTIFY_ROW("DeviceGatewayEdt", "textchanged", OnEditTextChange)
  NOTIFY_ROW("MqttIPEdt", "textchanged", OnEditTextChange)
  NOTIFY_ROW("MqttPortEdt", "textchanged", OnEditTextChange)
  MESSAGE_ROW(QHC_NTF_NET_PARAM, OnQhcNetWorkReflesh)
  MESSAGE_ROW(QHC_NTF_SET_NET_PARAM, OnQhcNetWorkChangeRsp)
  MESSAGE_ROW(QHC_NTF_IP_CHECKED, OnQhcIPChecked)
  MESSAGE_ROW(QHC_NTF_DISCONNECTED, OnQhcDisconnected)
  CONTROL_ROW("DeviceIPEdt", QLineEdit)
  CONTROL_ROW("DeviceSubmaskEdt", QLineEdit)
  CONTROL_ROW("DeviceGatewayEdt", QLineEdit)
  CONTROL_ROW("MqttIPEdt", QLineEdit)
  CONTROL_ROW("MqttPortEdt", QLineEdit)
  CONTROL_ROW("IPCheckBtn", QPushButton)
  CONTROL_ROW("SaveNetWorkBut", QPushButton)
END_NOTIFY_MAP()

std::string CNetworkSetupLogic::Field(const char* edit) const {
  auto* e = m_pm->FindControl<QLineEdit>(QString::fromLatin1(edit));
  return e != nullptr ? ToDeviceText(e->text()) : std::string();
}

rules::NetFields CNetworkSetupLogic::Fields() const {
  return {Field(kEdits[0]), Field(kEdits[1]), Field(kEdits[2]), Field(kEdits[3]), Field(kEdits[4])};
}

void CNetworkSetupLogic::UpdateSaveButton() {
  // Compared normalised: "192.168.001.010" is the address the device has, not a change.
  if (auto* save = m_pm->FindControl<QPushButton>("SaveNetWorkBut")) {
    save->setEnabled(!rules::NetFieldsMatch(CachedNetParam(), Fields()));
  }
}

bool CNetworkSetupLogic::Save() {
  // The cached record is the base, so the reserved word goes back as the device sent it.
  const rules::NetComposition c = rules::ComposeNetParam(CachedNetParam(), Fields());
  if (c.error != nullptr) {
    ShowMessageBox(kMsgBoxNote, QString::fromUtf8(c.error));
    return false;
  }
  if (c.changed) {
    CRestartWatch::Instance()->NetworkWritten(CachedNetParam().dwIP, c.record.dwIP);
    Common().SetNetParam(c.record);
  }
  return true;
}

void CNetworkSetupLogic::OnSaveNetWorkButClicked(TNotifyUI&) { Save(); }

void CNetworkSetupLogic::OnIPCheckBtnClicked(TNotifyUI&) {
  const std::string ip = Field("DeviceIPEdt");
  if (const char* error = rules::CheckDeviceAddressField(ip)) {
    ShowMessageBox(kMsgBoxNote, QString::fromUtf8(error));
    return;
  }
  const u32 address = rules::DottedToHostOrder(rules::NormalizeDotted(ip));
  // Another device of the list holds it: no need to ask the link (which on loopback and in the
  // demo cannot tell).
  if (rules::ListedForAnother(address, Common().m_selectedDevice, ListedDevices())) {
    ShowMessageBox(kMsgBoxNote, QString::fromUtf8(rules::kAddressConflictText));
    m_pm->ApplyCase("caseIPNotCheck");
    return;
  }
  if (auto* check = m_pm->FindControl<QPushButton>("IPCheckBtn")) check->setEnabled(false);
  Common().StartIpCheck(address);
}

void CNetworkSetupLogic::OnDevIPEditTextChange(TNotifyUI&) {
  const bool current = rules::IsCurrentDeviceAddress(CachedNetParam(), Field("DeviceIPEdt"));
  m_pm->ApplyCase(current ? "caseIPIsSave" : "caseIPNotCheck");
  UpdateSaveButton();
}

void CNetworkSetupLogic::OnEditTextChange(TNotifyUI&) { UpdateSaveButton(); }

void CNetworkSetupLogic::OnQhcNetWorkReflesh(WParam ok, LParam, bool&) {
  if (ok == 0) {
    if (m_retry.Again()) Common().QueryNetParam();
    return;
  }
  m_retry.Reset();
  const rules::NetFields f = rules::NetFieldsOf(CachedNetParam());
  const std::string* texts[] = {&f.ip, &f.mask, &f.gateway, &f.mqttIp, &f.mqttPort};
  for (size_t i = 0; i < std::size(kEdits); ++i) {
    if (auto* edit = m_pm->FindControl<QLineEdit>(QString::fromLatin1(kEdits[i]))) {
      edit->setText(FromDeviceText(*texts[i]));
    }
  }
  if (auto* save = m_pm->FindControl<QPushButton>("SaveNetWorkBut")) save->setEnabled(false);
  m_pm->ApplyCase("caseIPIsSave");
}

void CNetworkSetupLogic::OnQhcNetWorkChangeRsp(WParam ok, LParam, bool&) {
  if (ok == 0) {
    ShowTip(QStringLiteral("保存失败"), true);
    return;
  }
  Common().QueryNetParam();
  // Started before the tip, which is modal: the reboot follows the device's answer by 3 s
  // however long the tip stays.
  RebootTimer().start();
  ShowTip(QStringLiteral("保存成功"), true);
}

void CNetworkSetupLogic::OnQhcIPChecked(WParam result, LParam checked, bool&) {
  // A result for an address the field no longer holds says nothing about the one it holds.
  if (LParam(rules::DottedToHostOrder(rules::NormalizeDotted(Field("DeviceIPEdt")))) != checked) {
    return;
  }
  if (result == kIpCheckFree) {
    m_pm->ApplyCase("caseIPCheckOK");
    return;
  }
  if (result == kIpCheckConflict) {
    ShowMessageBox(kMsgBoxNote, QString::fromUtf8(rules::kAddressConflictText));
  } else {
    ShowMessageBox(kMsgBoxNote, QStringLiteral("无法检测IP地址冲突：%1")
                                    .arg(QString::fromStdString(Common().IpCheckError())));
  }
  m_pm->ApplyCase("caseIPNotCheck");
}

void CNetworkSetupLogic::OnQhcDisconnected(WParam, LParam, bool&) {
  // The reboot was meant for the device that is gone, never for the next one logged in.
  RebootTimer().stop();
  auto* save = m_pm->FindControl<QPushButton>("SaveNetWorkBut");
  if (save != nullptr) save->setFocus();
  // What was typed was meant for the device that is gone; kept, it would count as unsaved input
  // of the next one until that one's values arrive.
  for (const char* name : kEdits) {
    if (auto* edit = m_pm->FindControl<QLineEdit>(QString::fromLatin1(name))) edit->clear();
  }
  if (save != nullptr) save->setEnabled(false);
  m_pm->ApplyCase("caseIPIsSave");
}
