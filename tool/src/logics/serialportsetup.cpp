#include "logics/serialportsetup.h"

#include <QComboBox>
#include <QPushButton>

#include "appframe/services.h"
#include "bridge/qchcommon.h"
#include "logics/messagebox.h"
#include "logics/tipbox.h"
#include "logics/toolframe.h"
#include "uikit/listui.h"

namespace rules = qhc::rules;

namespace {

CQhcConfigCtrl* Config() { return CQchCommon::Instance()->m_configCtrl; }

// The settings the device reported last; zeros before any answer.
TQH250UartSet CachedUartSet() {
  TQH250UartSet set{};
  if (Config() != nullptr) Config()->GetUartSet(&set);
  return set;
}

// The combos of one port's item and the choice each stands for.
struct PortCombo {
  const char* name;
  int rules::UartPortChoices::*choice;
};
constexpr PortCombo kCombos[] = {
    {"ComboComRate", &rules::UartPortChoices::rate},
    {"ComboComParity", &rules::UartPortChoices::parity},
    {"ComboComData", &rules::UartPortChoices::data},
    {"ComboComStop", &rules::UartPortChoices::stop},
    {"ComboComType", &rules::UartPortChoices::type},
};

QComboBox* Combo(QWidget* item, const char* name) {
  return item != nullptr ? item->findChild<QComboBox*>(QString::fromLatin1(name)) : nullptr;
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
  while (list != nullptr && list->GetCount() < rules::kUartPorts) {
    QWidget* item = IControlFactory::Instance()->CreateControl(QStringLiteral("SerialListItem"));
    if (item == nullptr) break;
    list->Add(item);
    // Names the port and shows the protocol type on the third only.
    m_pm->ApplyCase(QStringLiteral("caseComPort%1").arg(list->GetCount()), item);
  }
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
  const rules::UartChoices choices = rules::UartChoicesOf(CachedUartSet());
  uikit::ListUI* list = Ports();
  for (int p = 0; list != nullptr && p < rules::kUartPorts; ++p) {
    for (const PortCombo& c : kCombos) {
      if (QComboBox* combo = Combo(list->GetItemAt(p), c.name)) {
        combo->setCurrentIndex(choices[size_t(p)].*c.choice);
      }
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
  const rules::UartComposition c = rules::ComposeUartSet(CachedUartSet(), Choices());
  if (c.changed && Config() != nullptr) Config()->SetUartSet(c.record);
  return true;
}

void CSerialportSetupLogic::OnSaveSerialportButClicked(TNotifyUI&) { Save(); }

// Nothing to do: the next device's settings replace what the page shows.
void CSerialportSetupLogic::OnQhcDisconnected(WParam, LParam, bool&) {}

void CSerialportSetupLogic::OnUartInfoChange(WParam ok, LParam, bool&) {
  if (ok == 0) {
    ShowTip(QStringLiteral("保存失败"), true);
    return;
  }
  if (Config() != nullptr) Config()->QueryUartSet();
  const QString question = QStringLiteral("修改串口配置需要重启设备，是否确定重启？");
  if (ShowMessageBox(kMsgBoxQuestion, question) == kMsgBoxOk && Config() != nullptr) {
    Config()->Reboot();
  }
}
