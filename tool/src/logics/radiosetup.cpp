#include "logics/radiosetup.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QSet>
#include <QVariant>
#include <string>

#include "appframe/services.h"
#include "bridge/qchcommon.h"
#include "common/codepage.h"
#include "logics/listtaborder.h"
#include "logics/messagebox.h"
#include "logics/tipbox.h"
#include "logics/toolframe.h"
#include "qhcrules/radio.h"
#include "uikit/listui.h"

namespace rules = qhc::rules;

namespace {

// The skin's add button of the placeholder item carries this tag; those of real items another.
constexpr int kPlaceholderTag = 1;
// An item filled from the device keeps the place of its entry in this property.
constexpr const char* kPlaceProperty = "radioEntry";

// The page's own text; the refusals come from the rules.
const char* const kNotReadText = "未读取到设备的射频设置，无法保存";

CQchCommon& Common() { return *CQchCommon::Instance(); }
bool NewFormat() { return Common().m_newWorkModeFormat; }

// What the configuration control holds of a record; zeros without it.
template <class Record>
Record CachedRecord(int (CQhcConfigCtrlIF::*get)(Record*)) {
  Record record{};
  if (CQhcConfigCtrl* config = Common().m_configCtrl) (config->*get)(&record);
  return record;
}

// Reads the device's radio settings again; an old device keeps them in its old work-mode table.
void QueryRadio() {
  CQhcConfigCtrl* config = Common().m_configCtrl;
  if (config == nullptr) return;
  if (NewFormat()) {
    config->QueryRadioSet();
  } else {
    config->QueryOldWorkMode();
  }
}

rules::RadioSettings CachedSettings() {
  return NewFormat() ? rules::RadioSettingsOf(CachedRecord(&CQhcConfigCtrlIF::GetRadioSet))
                     : rules::RadioSettingsOf(CachedRecord(&CQhcConfigCtrlIF::GetOldWorkMode));
}

// Composes the device's record from the page and writes it when it changed; the refusal's text
// when the page cannot be saved (empty otherwise).
template <class Record>
std::string SaveRecord(int (CQhcConfigCtrlIF::*get)(Record*),
                       int (CQhcConfigCtrlIF::*set)(Record), const rules::RadioFields& fields) {
  const rules::RadioComposition<Record> c = rules::ComposeRadioSet(CachedRecord(get), fields);
  CQhcConfigCtrl* config = Common().m_configCtrl;
  if (c.fault == rules::RadioFault::kNone && c.changed && config != nullptr) {
    (config->*set)(c.record);
  }
  return rules::RadioFaultText(c.fault, c.row);
}

template <class T>
T* In(QWidget* item, const char* name) {
  return item != nullptr ? item->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

bool IsPlaceholder(const QObject* addButton) {
  return addButton != nullptr && addButton->property("tag").toInt() == kPlaceholderTag;
}

QString GroupName(int n) { return QStringLiteral("itemgroup%1").arg(n); }

}  // namespace

CRadioSetupLogic::CRadioSetupLogic() {
  CToolFrameLogic* frame = CToolFrameLogic::Instance();
  if (frame == nullptr) return;
  PageLeaveRule& rule = frame->Rule(CToolFrameLogic::kRadioPage);
  rule.save = [] { return Instance() != nullptr && Instance()->Save(); };
  rule.logoutSave = rule.save;
  rule.discard = &QueryRadio;
}

BEGIN_NOTIFY_MAP(CRadioSetupLogic)
  NOTIFY_ROW("ToolFrameLayout", "windowinit", OnInit)
  NOTIFY_ROW("itemdelbut", "click", OnItemDelBtnClicked)
  NOTIFY_ROW("itemaddbut", "click", OnItemAddBtnClicked)
  NOTIFY_ROW("SaveRadioBut", "click", OnSaveRadioButClicked)
  NOTIFY_ROW("RadioSwitchOpt", "selectchanged", OnRadioSwitchOptSel)
  NOTIFY_ROW("OpenRadioOpt", "selectchanged", OnOpenRadioOptSel)
  NOTIFY_ROW("CloseRadioOpt", "selectchanged", OnCloseRadioOptSel)
  NOTIFY_ROW("RadioIpEdt", "textchanged", OnEditTextChange)
  MESSAGE_ROW(QHC_NTF_WORK_MODE, OnQhcWorkModeReflesh)
  MESSAGE_ROW(QHC_NTF_SET_WORK_MODE, OnQhcWorkModeChangeRsp)
  MESSAGE_ROW(QHC_NTF_RADIO, OnQhcRadioReflesh)
  MESSAGE_ROW(QHC_NTF_SET_RADIO, OnQhcRadioChangeRsp)
  MESSAGE_ROW(QHC_NTF_DISCONNECTED, OnQhcDisconnected)
  CONTROL_ROW("PeripheralList", uikit::ListUI)
  CONTROL_ROW("RadioSwitchOpt", QAbstractButton)
  CONTROL_ROW("SaveRadioBut", QAbstractButton)
  CONTROL_ROW("RadioIpEdt", QLineEdit)
  CONTROL_ROW("OpenRadioOpt", QAbstractButton)
  CONTROL_ROW("CloseRadioOpt", QAbstractButton)
  CONTROL_ROW("itemaddbut", QAbstractButton)
END_NOTIFY_MAP()

uikit::ListUI* CRadioSetupLogic::List() const {
  return m_pm->FindControl<uikit::ListUI>("PeripheralList");
}

// Nothing to prepare: the device's answers fill the page.
void CRadioSetupLogic::OnInit(TNotifyUI&) {}

// ---- filling -----------------------------------------------------------------------------------

void CRadioSetupLogic::OnQhcRadioReflesh(WParam ok, LParam, bool&) {
  if (!NewFormat() || ok == 0) return;
  m_recordRead = true;
  Fill(CachedSettings());
}

void CRadioSetupLogic::OnQhcWorkModeReflesh(WParam ok, LParam, bool&) {
  if (NewFormat() || ok == 0) return;
  m_recordRead = true;
  Fill(CachedSettings());
}

// The caches are empty now: nothing may be composed from them until the next device answers.
void CRadioSetupLogic::OnQhcDisconnected(WParam, LParam, bool&) {
  m_recordRead = false;
  if (uikit::ListUI* list = List()) list->RemoveAll();
  if (QWidget* save = m_pm->FindControl("SaveRadioBut")) save->setEnabled(false);
}

void CRadioSetupLogic::Fill(const rules::RadioSettings& settings) {
  if (auto* option = m_pm->FindControl<QAbstractButton>("RadioSwitchOpt")) {
    option->setChecked(settings.flag != 0);
  }
  m_pm->ApplyCase(settings.flag != 0 ? "RadioON" : "RadioOFF");
  if (uikit::ListUI* list = List()) {
    list->RemoveAll();
    for (const rules::ShownRadioEntry& shown : rules::ShownRadioEntries(settings)) {
      QWidget* item = AppendItem(list);
      if (item == nullptr) break;
      item->setProperty(kPlaceProperty, shown.slot);
      m_pm->ApplyCase("NormalRadio", item);
      const char* option = shown.entry[0] != 0 ? "OpenRadioOpt" : "CloseRadioOpt";
      if (auto* o = In<QAbstractButton>(item, option)) o->setChecked(true);
      if (auto* edit = In<QLineEdit>(item, "RadioIpEdt")) {
        edit->setText(FromDeviceText(rules::RadioIdText(shown.entry)));
      }
    }
    const int count = list->GetCount();
    if (count == 0) {
      AppendPlaceholder(list);
    } else if (count < QHC_RADIO_IDS) {
      m_pm->ApplyCase("LastRadio", list->GetItemAt(count - 1));
    }
    OrderTabs();
  }
  if (QWidget* save = m_pm->FindControl("SaveRadioBut")) save->setEnabled(false);
}

// ---- list editing ------------------------------------------------------------------------------

QWidget* CRadioSetupLogic::AppendItem(uikit::ListUI* list) {
  QWidget* item = IControlFactory::Instance()->CreateControl(QStringLiteral("PeripheralListItem"));
  if (item == nullptr) return nullptr;
  // Named by position like the device's entries, but never after a group an item still uses:
  // once an item in the middle is gone, the count names a group that is taken.
  QSet<QString> taken;
  for (int i = 0; i < list->GetCount(); ++i) {
    if (auto* o = In<QAbstractButton>(list->GetItemAt(i), "OpenRadioOpt")) {
      taken.insert(o->property("group").toString());
    }
  }
  int n = 0;
  while (taken.contains(GroupName(n))) ++n;
  // The group is read when the list wires the item's controls.
  for (const char* name : {"OpenRadioOpt", "CloseRadioOpt"}) {
    if (auto* o = In<QAbstractButton>(item, name)) o->setProperty("group", GroupName(n));
  }
  list->Add(item);
  return item;
}

void CRadioSetupLogic::AppendPlaceholder(uikit::ListUI* list) {
  if (QWidget* item = AppendItem(list)) m_pm->ApplyCase("NoRadio", item);
}

void CRadioSetupLogic::OnItemDelBtnClicked(TNotifyUI& msg) {
  uikit::ListUI* list = List();
  QWidget* item = list != nullptr ? list->TakeAt(list->GetItemIndex(msg.pSender)) : nullptr;
  if (item == nullptr) return;
  item->deleteLater();  // it holds the button being clicked
  const int count = list->GetCount();
  if (count > 0) {
    m_pm->ApplyCase("LastRadio", list->GetItemAt(count - 1));
  } else {
    AppendPlaceholder(list);
  }
  ChangeCheck();
}

void CRadioSetupLogic::OnItemAddBtnClicked(TNotifyUI& msg) {
  uikit::ListUI* list = List();
  QWidget* item = list != nullptr ? list->GetItemAt(list->GetItemIndex(msg.pSender)) : nullptr;
  if (item == nullptr) return;
  QWidget* editable = item;  // the placeholder becomes the first real item
  if (!IsPlaceholder(msg.pSender)) {
    if (list->GetCount() >= QHC_RADIO_IDS) return;
    m_pm->ApplyCase("NormalRadio", item);
    editable = AppendItem(list);
    if (editable == nullptr) return;
  }
  m_pm->ApplyCase(list->GetCount() < QHC_RADIO_IDS ? "LastRadio" : "NormalRadio", editable);
  OrderTabs();
  if (auto* edit = In<QLineEdit>(editable, "RadioIpEdt")) edit->setFocus();
  ChangeCheck();
}

void CRadioSetupLogic::OrderTabs() {
  PlaceRowsInTabOrder(List(), m_pm->FindControl("RadioSwitchOpt"),
                      m_pm->FindControl("SaveRadioBut"));
}

// ---- change check and save ---------------------------------------------------------------------

rules::RadioFields CRadioSetupLogic::Fields() const {
  rules::RadioFields fields;
  auto* option = m_pm->FindControl<QAbstractButton>("RadioSwitchOpt");
  fields.on = option != nullptr && option->isChecked();
  if (uikit::ListUI* list = List()) {
    for (int i = 0; i < list->GetCount(); ++i) {
      QWidget* item = list->GetItemAt(i);
      if (IsPlaceholder(In<QAbstractButton>(item, "itemaddbut"))) {
        fields.items.push_back({true, {}, false, -1});
        continue;
      }
      auto* edit = In<QLineEdit>(item, "RadioIpEdt");
      auto* open = In<QAbstractButton>(item, "OpenRadioOpt");
      const QVariant place = item->property(kPlaceProperty);
      fields.items.push_back({false, edit != nullptr ? ToDeviceText(edit->text()) : std::string(),
                              open != nullptr && open->isChecked(),
                              place.isValid() ? place.toInt() : -1});
    }
  }
  return fields;
}

void CRadioSetupLogic::ChangeCheck() {
  if (QWidget* save = m_pm->FindControl("SaveRadioBut")) {
    save->setEnabled(m_recordRead && rules::RadioSaveNeeded(CachedSettings(), Fields()));
  }
}

void CRadioSetupLogic::OnRadioSwitchOptSel(TNotifyUI& msg) {
  auto* option = qobject_cast<QAbstractButton*>(msg.pSender);
  m_pm->ApplyCase(option != nullptr && option->isChecked() ? "RadioON" : "RadioOFF");
  ChangeCheck();
}

void CRadioSetupLogic::OnOpenRadioOptSel(TNotifyUI&) { ChangeCheck(); }
void CRadioSetupLogic::OnCloseRadioOptSel(TNotifyUI&) { ChangeCheck(); }
void CRadioSetupLogic::OnEditTextChange(TNotifyUI&) { ChangeCheck(); }

bool CRadioSetupLogic::Save() {
  // Composed from zeros, the record would overwrite what the device holds: for an old device
  // 952 bytes of its work modes.
  if (!m_recordRead) {
    QueryRadio();
    ShowMessageBox(kMsgBoxNote, QString::fromUtf8(kNotReadText));
    return false;
  }
  const rules::RadioFields fields = Fields();
  const std::string error = NewFormat() ? SaveRecord(&CQhcConfigCtrlIF::GetRadioSet,
                                                     &CQhcConfigCtrlIF::SetRadioSet, fields)
                                        : SaveRecord(&CQhcConfigCtrlIF::GetOldWorkMode,
                                                     &CQhcConfigCtrlIF::SetOldWorkMode, fields);
  if (error.empty()) return true;
  ShowMessageBox(kMsgBoxNote, QString::fromStdString(error));
  return false;
}

void CRadioSetupLogic::OnSaveRadioButClicked(TNotifyUI&) { Save(); }

// ---- save results ------------------------------------------------------------------------------

void CRadioSetupLogic::OnQhcRadioChangeRsp(WParam ok, LParam, bool&) {
  if (NewFormat()) SaveResult(ok);
}

// Old devices answer the table's write with the work-mode acknowledgement; the working-mode page
// writes nothing there, so the answer is this page's.
void CRadioSetupLogic::OnQhcWorkModeChangeRsp(WParam ok, LParam, bool&) {
  if (!NewFormat()) SaveResult(ok);
}

void CRadioSetupLogic::SaveResult(WParam ok) {
  if (ok == 0) {
    ShowTip(QStringLiteral("保存失败"), true);
    return;
  }
  // Asked before the tip, which is modal: the page shows the device's record meanwhile.
  QueryRadio();
  ShowTip(QStringLiteral("保存成功"), true);
}
