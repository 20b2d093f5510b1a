#include "logics/serialportsetup.h"

#include <QComboBox>
#include <QPushButton>
#include <span>
#include <utility>

#include "appframe/services.h"
#include "bridge/qchcommon.h"
#include "logics/listtaborder.h"
#include "logics/messagebox.h"
#include "logics/tipbox.h"
#include "logics/toolframe.h"
#include "uikit/listui.h"

namespace rules = qhc::rules;

namespace {

// The page's texts.
const char* const kRestartQuestion = "修改串口配置需要重启设备，是否确定重启？";
const char* const kSaveFailed = "保存失败";
// The entry for a stored value that a list does not offer: a rate shows as the number itself.
const char* const kOtherValue = "其他(%1)";

CQhcConfigCtrl* Config() { return CQchCommon::Instance()->m_configCtrl; }

bool Connected() {
  CQhcSysCtrl* sys = CQchCommon::Instance()->m_sysCtrl;
  return sys != nullptr && sys->IsConnected();
}

// The settings the device reported last; zeros before any answer.
TQH250UartSet CachedUartSet() {
  TQH250UartSet set{};
  if (Config() != nullptr) Config()->GetUartSet(&set);
  return set;
}

// The combos of one port's item, the choice each stands for and the values it offers; the
// skin's entries are those values in order.
struct PortCombo {
  const char* name;
  int rules::UartPortChoices::*choice;
  std::span<const u32> values;
  u32 TQH250UartSetParam::*field;
};
constexpr PortCombo kCombos[] = {
    {"ComboComRate", &rules::UartPortChoices::rate, rules::kBaudRates, &TQH250UartSetParam::Baud},
    {"ComboComParity", &rules::UartPortChoices::parity, rules::kParities,
     &TQH250UartSetParam::Parity},
    {"ComboComData", &rules::UartPortChoices::data, rules::kDataBits, &TQH250UartSetParam::Date},
    {"ComboComStop", &rules::UartPortChoices::stop, rules::kStopBits, &TQH250UartSetParam::Stop},
    {"ComboComType", &rules::UartPortChoices::type, rules::kProtocolTypes,
     &TQH250UartSetParam::Protocl},
};

QComboBox* Combo(QWidget* item, const char* name) {
  return item != nullptr ? item->findChild<QComboBox*>(QString::fromLatin1(name)) : nullptr;
}

QString OtherValueText(const PortCombo& c, u32 value) {
  if (c.field == &TQH250UartSetParam::Baud) return QString::number(value);
  return QString::fromUtf8(kOtherValue).arg(value);
}

}  // namespace

CSerialportSetupLogic::CSerialportSetupLogic() {
  // Log out and reboot do not ask about this page: only leaving it does.
  if (CToolFrameLogic* frame = CToolFrameLogic::Instance()) {
    frame->Rule(CToolFrameLogic::kSerialportPage).save = [] {
      return Instance() != nullptr && Instance()->Save();
    };
  }
}

BEGIN_NOTIFY_MAP(CSerialportSetupLogic)
  NOTIFY_ROW("SaveSerialportBut", "click", OnSaveSerialportButClicked)
  NOTIFY_ROW("ComboComRate", "itemselect", OnUIInfoChange)
  NOTIFY_ROW("ComboComParity", "itemselect", OnUIInfoChange)
  NOTIFY_ROW("ComboComData", "itemselect", OnUIInfoChange)
  NOTIFY_ROW("ComboComStop", "itemselect", OnUIInfoChange)
  NOTIFY_ROW("ComboComType", "itemselect", OnUIInfoChange)
  MESSAGE_ROW(QHC_NTF_DISCONNECTED, OnQhcDisconnected)
  MESSAGE_ROW(QHC_NTF_UART, OnUartInfoflesh)
  MESSAGE_ROW(QHC_NTF_SET_UART, OnUartInfoChange)
  CONTROL_ROW("SerialList", uikit::ListUI)
  CONTROL_ROW("SaveSerialportBut", QPushButton)
  CONTROL_ROW("ComboComRate", QComboBox)
  CONTROL_ROW("ComboComParity", QComboBox)
  CONTROL_ROW("ComboComData", QComboBox)
  CONTROL_ROW("ComboComStop", QComboBox)
  CONTROL_ROW("ComboComType", QComboBox)
END_NOTIFY_MAP()

uikit::ListUI* CSerialportSetupLogic::Ports() {
  auto* list = m_pm->FindControl<uikit::ListUI>("SerialList");
  if (list == nullptr || list->GetCount() >= rules::kUartPorts) return list;
  while (list->GetCount() < rules::kUartPorts) {
    QWidget* item = IControlFactory::Instance()->CreateControl(QStringLiteral("SerialListItem"));
    if (item == nullptr) break;
    list->Add(item);
    // Names the port and shows the protocol type on the third only.
    m_pm->ApplyCase(QStringLiteral("caseComPort%1").arg(list->GetCount()), item);
  }
  PlaceRowsInTabOrder(list, nullptr, m_pm->FindControl("SaveSerialportBut"));
  return list;
}

rules::UartChoices CSerialportSetupLogic::Choices() {
  rules::UartChoices choices{};
  uikit::ListUI* list = Ports();
  for (int p = 0; list != nullptr && p < rules::kUartPorts; ++p) {
    for (const PortCombo& c : kCombos) {
      // No selection (-1) counts as the first entry.
      if (QComboBox* combo = Combo(list->GetItemAt(p), c.name)) {
        choices[size_t(p)].*c.choice = combo->currentIndex();
      }
    }
  }
  return choices;
}

void CSerialportSetupLogic::OnUartInfoflesh(WParam ok, LParam, bool&) {
  // A failed read leaves the page as it showed the last settings read.
  if (ok == 0) return;
  const TQH250UartSet cached = CachedUartSet();
  const rules::UartChoices choices = rules::UartChoicesOf(cached);
  uikit::ListUI* list = Ports();
  for (int p = 0; list != nullptr && p < rules::kUartPorts; ++p) {
    for (const PortCombo& c : kCombos) {
      QComboBox* combo = Combo(list->GetItemAt(p), c.name);
      if (combo == nullptr) continue;
      // A value the list does not offer is shown as it is, in an entry after the list's; each
      // fill makes that entry anew.
      const int offered = int(c.values.size());
      while (combo->count() > offered) combo->removeItem(combo->count() - 1);
      const int index = choices[size_t(p)].*c.choice;
      if (index == offered) combo->addItem(OtherValueText(c, cached.UartSetParam[p].*c.field));
      combo->setCurrentIndex(index);
    }
  }
  if (QWidget* save = m_pm->FindControl("SaveSerialportBut")) save->setEnabled(false);
}

void CSerialportSetupLogic::OnUIInfoChange(TNotifyUI&) {
  if (QWidget* save = m_pm->FindControl("SaveSerialportBut")) {
    save->setEnabled(rules::ComposeUartSet(CachedUartSet(), Choices()).changed);
  }
}

bool CSerialportSetupLogic::Save() {
  if (!rules::ComposeUartSet(CachedUartSet(), Choices()).changed) return true;
  // The device takes the settings only when it starts again, so the user decides on both at
  // once, before anything is written. Declined: the page keeps its input.
  if (ShowMessageBox(kMsgBoxQuestion, QString::fromUtf8(kRestartQuestion)) != kMsgBoxOk) {
    return false;
  }
  // The question ran a loop of its own: the link may be gone, the settings read again.
  const rules::UartComposition c = rules::ComposeUartSet(CachedUartSet(), Choices());
  if (!Connected() || Config() == nullptr) return false;
  if (!c.changed) return true;
  m_restartAfterSave = true;
  Config()->SetUartSet(c.record);
  return true;
}

void CSerialportSetupLogic::OnSaveSerialportButClicked(TNotifyUI&) { Save(); }

// The next device's settings replace what the page shows; a restart agreed on is off.
void CSerialportSetupLogic::OnQhcDisconnected(WParam, LParam, bool&) {
  m_restartAfterSave = false;
}

void CSerialportSetupLogic::OnUartInfoChange(WParam ok, LParam, bool&) {
  // Only this page's own save restarts the device; another write (an import) has its own say.
  const bool restart = std::exchange(m_restartAfterSave, false);
  if (ok == 0) {
    ShowTip(QString::fromUtf8(kSaveFailed), true);
    return;
  }
  if (Config() == nullptr) return;
  Config()->QueryUartSet();
  if (restart) Config()->Reboot();
}
