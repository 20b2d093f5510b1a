#include "logics/workingmode.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "appframe/services.h"
#include "bridge/qchcommon.h"
#include "common/codepage.h"
#include "logics/listtaborder.h"
#include "logics/messagebox.h"
#include "logics/tipbox.h"
#include "logics/toolframe.h"
#include "qhclib/notify.h"
#include "qhcrules/device.h"
#include "uikit/listui.h"

namespace rules = qhc::rules;

namespace {

// The tab layouts holding each generation's power-on (page 0) and power-off (page 1) settings.
const char* const kQH250Tab = "RelayACTab";
const char* const kQH250LTab = "QH250LRelayACTab";
const char* const kOldTab = "OldRelayACTab";

CQchCommon& Common() { return *CQchCommon::Instance(); }
CQhcConfigCtrl* Config() { return Common().m_configCtrl; }

// Both power-event pages, and every list row, name their controls alike: they are looked up
// inside the page or row, never in the whole window.
template <class T>
T* In(QWidget* scope, const char* name) {
  // The search goes through all levels below scope, so a narrow scope matters wherever a name
  // occurs twice. A null scope gives null, which lets lookups be chained without checks.
  return scope != nullptr ? scope->findChild<T*>(QLatin1String(name)) : nullptr;
}

// What the page shows by program is no user input: the controls report nothing.
void Select(QAbstractButton* option) {
  // Null is accepted here and in the helpers below, so one filling routine serves layouts that
  // lack some of the controls.
  if (option == nullptr) return;
  const QSignalBlocker quiet(option);
  option->setChecked(true);
}

void SetEntry(QComboBox* combo, int index) {
  if (combo == nullptr) return;
  const QSignalBlocker quiet(combo);
  combo->setCurrentIndex(index);
}

// A missing combo answers -1, the same as a combo with nothing selected.
int Entry(const QComboBox* combo) { return combo != nullptr ? combo->currentIndex() : -1; }

// Only a changed text is set, so an edit being typed in keeps its cursor.
void SetText(QLineEdit* edit, const std::string& text) {
  const QString shown = QString::fromStdString(text);
  if (edit != nullptr && edit->text() != shown) edit->setText(shown);
}

std::string Text(const QLineEdit* edit) {
  return edit != nullptr ? edit->text().toStdString() : std::string();
}

bool Checked(const QAbstractButton* option) { return option != nullptr && option->isChecked(); }

void Show(QWidget* control, bool on) {
  if (control != nullptr) control->setVisible(on);
}

// The edit must not be null. The names cover both the page-level delays and those inside list
// rows, which share them.
bool IsDelayEdit(const QWidget* edit) {
  static const QStringList kDelayEdits = {"ACDelayEdt", "SwitchDelayEdt", "ComDelayEdt",
                                          "IRDelayEdt"};
  return kDelayEdits.contains(edit->objectName());
}

// The device's record of a mode as last read (zeros before it answered).
TQH250SigleMode CachedMode(u32 mode) {
  TQH250SigleMode record{};
  // Mode goes in as the key: it tells GetWorkMode which of the cached records to copy out.
  record.Mode = mode;
  if (Config() != nullptr) Config()->GetWorkMode(&record);
  return record;
}

// The power-event page (of the QH250 or QH250-L layout) holding a control, or null.
QWidget* PageOf(QWidget* control) {
  for (QWidget* w = control; w != nullptr; w = w->parentWidget()) {
    QWidget* up = w->parentWidget();
    if (qobject_cast<QStackedWidget*>(up) != nullptr &&
        (up->objectName() == QLatin1String(kQH250Tab) ||
         up->objectName() == QLatin1String(kQH250LTab))) {
      return w;
    }
  }
  return nullptr;
}

}  // namespace

// The two lists of a power-event page: serial items (one per port) and infrared items (one per
// emitter).
struct CWorkingModeLogic::ListKind {
  bool serial;
  const char* itemTemplate;
  const char* choiceCombo;  // the item's port or emitter
  int maxItems;             // also the number of ports or emitters
  int itemHeight;
  const char* bothCase;  // the item offers add and delete
  const char* lastCase;  // delete only
};

const CWorkingModeLogic::ListKind CWorkingModeLogic::kSerialList{
    true, "ComListItem", "ComIndexCombo", int(rules::kMaxSerialItems), 60, "BothCom", "DelCom"};
const CWorkingModeLogic::ListKind CWorkingModeLogic::kIrList{
    false, "IRListItem", "IRSendCombo", int(rules::kMaxIrItems), 30, "BothIR", "DelIR"};

// The controls of one power-event page. The QH250-L pages have the relays only; the serial and
// infrared groups are then empty.
struct CWorkingModeLogic::EventPage {
  struct Group {
    QAbstractButton* on = nullptr;
    QAbstractButton* off = nullptr;
    QWidget* delayLayout = nullptr;  // hidden while the group is off (not the AC relay's)
    QLineEdit* delay = nullptr;
    QAbstractButton* add = nullptr;  // the page-level add button
    uikit::ListUI* list = nullptr;
  };

  explicit EventPage(QWidget* p) : page(p) {
    ac = Lookup("ACRow", "EnableForACOpt", "DisEnableForACOpt", nullptr, "ACDelayEdt", nullptr,
                nullptr);
    sw = Lookup("SwitchRow", "EnableForSwitchOpt", "DisEnableForSwitchOpt", "SWDelayLayout",
                "SwitchDelayEdt", nullptr, nullptr);
    com = Lookup("ComRow", "EnableForComOpt", "DisEnableForComOpt", "ComDelayLayout", "ComDelayEdt",
                 "comitemaddbut", "ComListLayout");
    ir = Lookup("IRRow", "EnableForIROpt", "DisEnableForIROpt", "IRDelayLayout", "IRDelayEdt",
                "iritemaddbut", "IRListLayout");
  }

  // Returns a reference into this object, so the EventPage must stay alive while the group is
  // used.
  Group& Of(const ListKind& kind) { return kind.serial ? com : ir; }

  static rules::SerialItemFields SerialItem(QWidget* row) {
    return {Entry(In<QComboBox>(row, "ComIndexCombo")), Text(In<QLineEdit>(row, "ComDelayEdt")),
            Text(In<QLineEdit>(row, "ComOrderEdt")), Text(In<QLineEdit>(row, "BackOrderEdt"))};
  }
  static rules::IrItemFields IrItem(QWidget* row) {
    auto* instruction = In<QComboBox>(row, "IROrderCombo");
    // An entry without a name is a slot that holds no instruction.
    const bool named = instruction != nullptr && !instruction->currentText().isEmpty();
    return {Entry(In<QComboBox>(row, "IRSendCombo")), Entry(instruction),
            Text(In<QLineEdit>(row, "IRDelayEdt")), named};
  }

  // Reads the controls as they stand, without checking them. Missing controls read as off or
  // empty, and list items come in the order of the rows, which ShowDelays relies on to find them
  // again.
  rules::PowerEventFields Fields() const {
    rules::PowerEventFields f;
    f.ac = Checked(ac.on);
    f.acDelay = Text(ac.delay);
    f.sw = Checked(sw.on);
    f.swDelay = Text(sw.delay);
    f.serial = Checked(com.on);
    f.serialDelay = Text(com.delay);
    for (int i = 0; com.list != nullptr && i < com.list->GetCount(); ++i) {
      f.serialItems.push_back(SerialItem(com.list->GetItemAt(i)));
    }
    f.ir = Checked(ir.on);
    f.irDelay = Text(ir.delay);
    for (int i = 0; ir.list != nullptr && i < ir.list->GetCount(); ++i) {
      f.irItems.push_back(IrItem(ir.list->GetItemAt(i)));
    }
    return f;
  }

  // The delays as collected (out-of-range ones clamped to 180).
  void ShowDelays(const rules::PowerEventFields& shown) const {
    SetText(ac.delay, shown.acDelay);
    SetText(sw.delay, shown.swDelay);
    SetText(com.delay, shown.serialDelay);
    SetText(ir.delay, shown.irDelay);
    for (size_t i = 0; com.list != nullptr && i < shown.serialItems.size(); ++i) {
      SetText(In<QLineEdit>(com.list->GetItemAt(int(i)), "ComDelayEdt"),
              shown.serialItems[i].delay);
    }
    for (size_t i = 0; ir.list != nullptr && i < shown.irItems.size(); ++i) {
      SetText(In<QLineEdit>(ir.list->GetItemAt(int(i)), "IRDelayEdt"), shown.irItems[i].delay);
    }
  }

  QWidget* page;
  Group ac, sw, com, ir;

 private:
  Group Lookup(const char* rowName, const char* on, const char* off, const char* delayLayout,
               const char* delay, const char* add, const char* list) const {
    Group g;
    // The group's own row is the scope because list items reuse names: ComDelayEdt and
    // comitemaddbut, for example, exist in ComRow and in the serial items. A search of the whole
    // page could return an item's control instead.
    QWidget* row = In<QWidget>(page, rowName);
    g.on = In<QAbstractButton>(row, on);
    g.off = In<QAbstractButton>(row, off);
    if (delayLayout != nullptr) g.delayLayout = In<QWidget>(row, delayLayout);
    g.delay = In<QLineEdit>(row, delay);
    if (add != nullptr) g.add = In<QAbstractButton>(row, add);
    // The list is looked up in the page, not in the row that holds the group's other controls.
    if (list != nullptr) g.list = In<uikit::ListUI>(page, list);
    return g;
  }
};

namespace {

// The port or emitter each item of a list has selected.
std::vector<int> Choices(const uikit::ListUI* list, const char* combo) {
  std::vector<int> taken;
  for (int i = 0; list != nullptr && i < list->GetCount(); ++i) {
    taken.push_back(Entry(In<QComboBox>(list->GetItemAt(i), combo)));
  }
  return taken;
}

// Hides, in every item's combo, the entries some item has taken (the selected one included).
void HideTakenChoices(const uikit::ListUI* list, const char* combo) {
  const std::vector<int> taken = Choices(list, combo);
  for (int i = 0; list != nullptr && i < list->GetCount(); ++i) {
    auto* box = In<QComboBox>(list->GetItemAt(i), combo);
    auto* view = box != nullptr ? qobject_cast<QListView*>(box->view()) : nullptr;
    for (int j = 0; view != nullptr && j < box->count(); ++j) {
      // Only the row in the popup is hidden. The entry keeps its index and stays the combo's
      // selection, so the index still equals the port or emitter.
      view->setRowHidden(j, std::find(taken.begin(), taken.end(), j) != taken.end());
    }
  }
}

}  // namespace

// The frame must exist before this page, otherwise the rules stay unset. Setting both saves means
// that unsaved input is asked about on a page change and on log out alike. The lambdas keep this,
// so the page must live as long as they can be called.
CWorkingModeLogic::CWorkingModeLogic() {
  CToolFrameLogic* frame = CToolFrameLogic::Instance();
  if (frame == nullptr) return;
  PageLeaveRule& rule = frame->Rule(CToolFrameLogic::kWorkingModePage);
  rule.save = [this] { return Save(); };
  rule.logoutSave = [this] { return Save(); };
}

BEGIN_NOTIFY_MAP(CWorkingModeLogic)
  NOTIFY_ROW("ToolFrameLayout", "windowinit", OnInit)
  NOTIFY_ROW("ModeCombo", "itemselect", OnModeComboItemSelectd)
  NOTIFY_ROW("OpenRelayOpt", "selectchanged", OnTabOpenRelay)
  NOTIFY_ROW("CloseRelayOpt", "selectchanged", OnTabCloseRelay)
  NOTIFY_ROW("QH250LOpenRelayOpt", "selectchanged", OnQH250LTabOpenRelay)
  NOTIFY_ROW("QH250LCloseRelayOpt", "selectchanged", OnQH250LTabCloseRelay)
  NOTIFY_ROW("OldOpenRelayOpt", "selectchanged", OnOldQH250TabOpenRelay)
  NOTIFY_ROW("OldCloseRelayOpt", "selectchanged", OnOldQH250TabCloseRelay)
  NOTIFY_ROW("SaveWorkModeBut", "click", OnSaveWorkModeButClicked)
  NOTIFY_ROW("SendWorkModeBut", "click", OnSendWorkModeButClicked)
  NOTIFY_ROW("EnableForACOpt", "selectchanged", OnEnableForACOptSelecedChanged)
  NOTIFY_ROW("DisEnableForACOpt", "selectchanged", OnDisEnableForACOptSelecedChanged)
  NOTIFY_ROW("EnableForSwitchOpt", "selectchanged", OnEnableForSwitchOptSelecedChanged)
  NOTIFY_ROW("DisEnableForSwitchOpt", "selectchanged", OnDisEnableForSwitchOptSelecedChanged)
  NOTIFY_ROW("EnableForComOpt", "selectchanged", OnEnableForComOptSelecedChanged)
  NOTIFY_ROW("DisEnableForComOpt", "selectchanged", OnDisEnableForComOptSelecedChanged)
  NOTIFY_ROW("EnableForIROpt", "selectchanged", OnEnableForIROptSelecedChanged)
  NOTIFY_ROW("DisEnableForIROpt", "selectchanged", OnDisEnableForIROptSelecedChanged)
  NOTIFY_ROW("ACDelayEdt", "textchanged", OnEditTextChange)
  NOTIFY_ROW("SwitchDelayEdt", "textchanged", OnEditTextChange)
  NOTIFY_ROW("ComDelayEdt", "textchanged", OnEditTextChange)
  NOTIFY_ROW("IRDelayEdt", "textchanged", OnEditTextChange)
  NOTIFY_ROW("ComOrderEdt", "textchanged", OnEditTextChange)
  NOTIFY_ROW("BackOrderEdt", "textchanged", OnEditTextChange)
  NOTIFY_ROW("IROrderCombo", "itemselect", OnEditTextChange)
  NOTIFY_ROW("ComIndexCombo", "itemselect", OnComIndexComboItemSelected)
  NOTIFY_ROW("IRSendCombo", "itemselect", OnIRSendComboItemSelected)
  NOTIFY_ROW("comitemdelbut", "click", OnComItemDelBtnClicked)
  NOTIFY_ROW("comitemaddbut", "click", OnComItemAddBtnClicked)
  NOTIFY_ROW("iritemdelbut", "click", OnIRItemDelBtnClicked)
  NOTIFY_ROW("iritemaddbut", "click", OnIRItemAddBtnClicked)
  MESSAGE_ROW(QHC_NTF_BOARD_INFO, OnQhcBrdInfoNty)
  MESSAGE_ROW(QHC_NTF_WORK_MODE, OnQhcWorkModeReflesh)
  MESSAGE_ROW(QHC_NTF_INFRARED, OnQhcInfredInfoReflesh)
  MESSAGE_ROW(QHC_NTF_SET_WORK_MODE, OnQhcWorkModeChangeRsp)
  MESSAGE_ROW(QHC_NTF_DISCONNECTED, OnQhcDisconnected)
  CONTROL_ROW("ModeCombo", QComboBox)
  CONTROL_ROW("RelayACTab", QStackedWidget)
  CONTROL_ROW("QH250LRelayACTab", QStackedWidget)
  CONTROL_ROW("OldRelayACTab", QStackedWidget)
  CONTROL_ROW("SaveWorkModeBut", QAbstractButton)
  CONTROL_ROW("ACRow", QWidget)
  CONTROL_ROW("EnableForACOpt", QAbstractButton)
  CONTROL_ROW("DisEnableForACOpt", QAbstractButton)
  CONTROL_ROW("ACDelayEdt", QLineEdit)
  CONTROL_ROW("SwitchRow", QWidget)
  CONTROL_ROW("EnableForSwitchOpt", QAbstractButton)
  CONTROL_ROW("DisEnableForSwitchOpt", QAbstractButton)
  CONTROL_ROW("SWDelayLayout", QWidget)
  CONTROL_ROW("SwitchDelayEdt", QLineEdit)
  CONTROL_ROW("ComRow", QWidget)
  CONTROL_ROW("EnableForComOpt", QAbstractButton)
  CONTROL_ROW("DisEnableForComOpt", QAbstractButton)
  CONTROL_ROW("ComDelayLayout", QWidget)
  CONTROL_ROW("ComDelayEdt", QLineEdit)
  CONTROL_ROW("comitemaddbut", QAbstractButton)
  CONTROL_ROW("ComListLayout", uikit::ListUI)
  CONTROL_ROW("IRRow", QWidget)
  CONTROL_ROW("EnableForIROpt", QAbstractButton)
  CONTROL_ROW("DisEnableForIROpt", QAbstractButton)
  CONTROL_ROW("IRDelayLayout", QWidget)
  CONTROL_ROW("IRDelayEdt", QLineEdit)
  CONTROL_ROW("iritemaddbut", QAbstractButton)
  CONTROL_ROW("IRListLayout", uikit::ListUI)
  CONTROL_ROW("ComIndexCombo", QComboBox)
  CONTROL_ROW("ComOrderEdt", QLineEdit)
  CONTROL_ROW("BackOrderEdt", QLineEdit)
  CONTROL_ROW("IRSendCombo", QComboBox)
  CONTROL_ROW("IROrderCombo", QComboBox)
  CONTROL_ROW("EnableForOpenOpt", QAbstractButton)
  CONTROL_ROW("DisEnableForOpenOpt", QAbstractButton)
  CONTROL_ROW("OpenDelayEdt", QLineEdit)
  CONTROL_ROW("EnableForCloseOpt", QAbstractButton)
  CONTROL_ROW("DisEnableForCloseOpt", QAbstractButton)
  CONTROL_ROW("CloseDelayEdt", QLineEdit)
END_NOTIFY_MAP()

void CWorkingModeLogic::OnInit(TNotifyUI&) {
  SetEntry(m_pm->FindControl<QComboBox>("ModeCombo"), 0);
  m_shownMode = 0;
}

// ---- generation and filling ---------------------------------------------------------------------

void CWorkingModeLogic::OnQhcBrdInfoNty(WParam, LParam, bool&) {
  if (!Common().m_newWorkModeFormat) {
    m_pm->ApplyCase("caseQH250WorkModeOLD");
    return;
  }
  m_qh250L = rules::ModelFromHardType(true, Common().BoardInfo().wHardType) ==
             rules::ModelVariant::QH250L;
  m_pm->ApplyCase(m_qh250L ? "caseQH250LWorkMode" : "caseQH250WorkMode");
  if (m_qh250L) ShowMode(0);  // its only mode
  EnableSaveAsRead();
}

void CWorkingModeLogic::OnQhcWorkModeReflesh(WParam ok, LParam mode, bool&) {
  Refresh(ok != 0, static_cast<u32>(mode));
}

void CWorkingModeLogic::OnQhcInfredInfoReflesh(WParam ok, LParam, bool&) {
  if (!Common().m_newWorkModeFormat) {
    Refresh(ok != 0, m_shownMode);
    return;
  }
  // The items show instruction names: fill again the mode the pages show, and keep showing it.
  if (ok == 0) return;
  ShowMode(m_shownMode);
  EnableSaveAsRead();
}

void CWorkingModeLogic::OnQhcDisconnected(WParam, LParam, bool&) {
  // What the next device holds, and which mode its user wants, is its own.
  m_chosenMode.reset();
  std::fill(std::begin(m_known), std::end(m_known), false);
  m_savesPending = 0;
}

void CWorkingModeLogic::Refresh(bool ok, u32 mode) {
  if (!Common().m_newWorkModeFormat) {
    if (ok) {
      m_retry.Reset();
      FillOldLayout();
    } else if (Config() != nullptr && m_retry.Again()) {
      Config()->QueryOldWorkMode();
    }
    return;
  }
  // The device keeps modes 0 to 2 only; an answer about another is in no cache.
  if (!ok || mode > 2) return;
  m_known[mode] = true;
  const TQH250SigleMode record = CachedMode(mode);
  bool refilled = false;  // the layout in use
  if (mode == 0) {        // the QH250-L has mode 0 only
    FillLayout(kQH250LTab, record);
    refilled = m_qh250L;
  }
  // The pages show the mode the user picked, else the device's active one. They move only to a
  // mode whose record has come, and the combo with them: answers that come while the user picks
  // another mode never leave one mode's settings under another one's name.
  const u32 wanted = m_chosenMode          ? *m_chosenMode
                     : record.CurrMod <= 2 ? record.CurrMod
                                           : m_shownMode;
  if (wanted == mode || (wanted != m_shownMode && m_known[wanted])) {
    ShowMode(wanted);
    refilled = refilled || !m_qh250L;
  }
  if (refilled) EnableSaveAsRead();
}

void CWorkingModeLogic::EnableSaveAsRead() {
  // As read, the pages hold no input; only a mode other than the active one is offered for
  // saving (that makes it active). The QH250-L has no other mode.
  EnableSave(!m_qh250L && m_shownMode != CachedMode(m_shownMode).CurrMod);
}

void CWorkingModeLogic::ShowMode(u32 mode) {
  SetEntry(m_pm->FindControl<QComboBox>("ModeCombo"), static_cast<int>(mode));
  m_shownMode = mode;
  FillLayout(kQH250Tab, CachedMode(mode));
}

bool CWorkingModeLogic::PagesEdited() {
  const auto composed = Compose(rules::WorkModeLayout::QH250, rules::WorkModeUse::ChangeCheck);
  if (!composed) return false;
  if (!composed->error.empty()) return true;
  // Which mode is active is no input of these pages.
  TQH250SigleMode page = composed->record;
  const TQH250SigleMode device = CachedMode(m_shownMode);
  page.CurrMod = device.CurrMod;
  return !rules::SameWorkMode(page, device);
}

void CWorkingModeLogic::FillLayout(const char* tab, const TQH250SigleMode& record) {
  auto* stack = m_pm->FindControl<QStackedWidget>(tab);
  if (stack == nullptr) return;
  // Index 0 is the power-on event and 1 the power-off event, in the fields, in the raw record and
  // in the pages of the tab layout alike. The raw flags go along because the lists need their
  // exact value, which the fields reduce to on or off.
  const rules::WorkModeFields fields = rules::WorkModeFieldsOf(record);
  for (int i = 0; i < 2; ++i) {
    EventPage page(stack->widget(i));
    FillPage(page, fields.events[i], record.FuncMod[i]);
  }
}

void CWorkingModeLogic::FillPage(EventPage& page, const rules::PowerEventFields& f,
                                 const TQH250FuncMod& flags) {
  Select(f.ac ? page.ac.on : page.ac.off);
  SetText(page.ac.delay, f.acDelay);
  Select(f.sw ? page.sw.on : page.sw.off);
  SetText(page.sw.delay, f.swDelay);
  Show(page.sw.delayLayout, f.sw);

  // The lists follow a flag of exactly 1, as the device reads it; any other non-zero value still
  // shows the group as enabled. The rows there are filled again, those missing appended.
  auto fillList = [&](const ListKind& kind, bool on, const std::string& delay, bool listed,
                      size_t items, auto&& fillRow) {
    EventPage::Group& g = page.Of(kind);
    if (g.list == nullptr) return;
    Select(on ? g.on : g.off);
    SetText(g.delay, delay);
    Show(g.delayLayout, on);
    const int count = static_cast<int>(std::min<size_t>(items, kind.maxItems));
    while (g.list->GetCount() > count) RemoveRow(g.list, g.list->GetCount() - 1);
    while (g.list->GetCount() < count && AppendItem(g.list, kind) != nullptr) {
    }
    for (int i = 0; i < g.list->GetCount(); ++i) fillRow(g.list->GetItemAt(i), i);
    Show(g.list, listed);
    Show(g.add, listed && g.list->GetCount() == 0);
    Arrange(g.list, kind);
  };
  fillList(kSerialList, f.serial, f.serialDelay, flags.UartFlag == 1, f.serialItems.size(),
           [&](QWidget* row, int i) {
             const rules::SerialItemFields& item = f.serialItems[i];
             SetEntry(In<QComboBox>(row, "ComIndexCombo"), item.port);
             SetText(In<QLineEdit>(row, "ComDelayEdt"), item.delay);
             SetText(In<QLineEdit>(row, "ComOrderEdt"), item.send);
             SetText(In<QLineEdit>(row, "BackOrderEdt"), item.expect);
           });
  fillList(kIrList, f.ir, f.irDelay, flags.IrSend == 1, f.irItems.size(), [&](QWidget* row, int i) {
    const rules::IrItemFields& item = f.irItems[i];
    SetEntry(In<QComboBox>(row, "IRSendCombo"), item.emitter);
    FillInstructions(row);
    SetEntry(In<QComboBox>(row, "IROrderCombo"), item.instruction);
    SetText(In<QLineEdit>(row, "IRDelayEdt"), item.delay);
  });
  ChainRows(page);
}

void CWorkingModeLogic::ChainRows(EventPage& page) {
  // Each list follows its group's row, whose add button is its last control.
  PlaceRowsInTabOrder(page.com.list, page.com.add, nullptr);
  PlaceRowsInTabOrder(page.ir.list, page.ir.add, nullptr);
}

// The old table holds just one relay setting for each event: a flag and a delay. A flag other than
// 1 shows as off.
void CWorkingModeLogic::FillOldLayout() {
  auto* stack = m_pm->FindControl<QStackedWidget>(kOldTab);
  if (stack == nullptr || Config() == nullptr) return;
  TQH250WorkMode table{};
  Config()->GetOldWorkMode(&table);
  struct OldPage {
    const char* on;
    const char* off;
    const char* delay;
  };
  const OldPage pages[] = {{"EnableForOpenOpt", "DisEnableForOpenOpt", "OpenDelayEdt"},
                           {"EnableForCloseOpt", "DisEnableForCloseOpt", "CloseDelayEdt"}};
  for (int i = 0; i < 2; ++i) {
    QWidget* page = stack->widget(i);
    const TQH250OldFuncMod& m = table.FuncMod[i];
    Select(In<QAbstractButton>(page, m.AcFlag == 1 ? pages[i].on : pages[i].off));
    SetText(In<QLineEdit>(page, pages[i].delay), std::to_string(m.AcDelay));
  }
  // Input in this layout is never saved, so the button must stay off; enabled, it would make the
  // frame ask about changes when the page is left.
  EnableSave(false);
}

void CWorkingModeLogic::FillInstructions(QWidget* row) {
  auto* combo = In<QComboBox>(row, "IROrderCombo");
  if (combo == nullptr) return;
  TIrinstruct table{};
  Common().GetIrInstruct(&table);
  QStringList names;
  for (const TIrinstructItem& item : table.ir_instruct) {
    names << FromDeviceText(item.ir_name, sizeof item.ir_name);
  }
  // The count is compared first, so the loop runs only over equally long lists and stops at the
  // first difference. Returning early keeps the selection, which clear would drop.
  bool same = combo->count() == names.size();
  for (int k = 0; same && k < names.size(); ++k) same = combo->itemText(k) == names[k];
  if (same) return;  // a refill with the names shown already
  // Clearing and adding both move the current index; without the blocker each move could be taken
  // for a choice by the user.
  const QSignalBlocker quiet(combo);
  combo->clear();
  combo->addItems(names);
  // Entry k is always instruction k; an unnamed one stays, hidden.
  if (auto* view = qobject_cast<QListView*>(combo->view())) {
    for (int k = 0; k < names.size(); ++k) view->setRowHidden(k, names[k].isEmpty());
  }
}

// ---- collecting, change check, save, send -------------------------------------------------------

rules::WorkModeLayout CWorkingModeLogic::ShownLayout() const {
  return m_qh250L ? rules::WorkModeLayout::QH250L : rules::WorkModeLayout::QH250;
}

std::optional<rules::WorkModeComposition> CWorkingModeLogic::Compose(rules::WorkModeLayout layout,
                                                                     rules::WorkModeUse use) {
  auto* stack = m_pm->FindControl<QStackedWidget>(
      layout == rules::WorkModeLayout::QH250 ? kQH250Tab : kQH250LTab);
  if (stack == nullptr) return std::nullopt;
  rules::WorkModeFields fields;
  fields.mode = static_cast<int>(m_shownMode);
  std::vector<EventPage> pages;
  for (int i = 0; i < 2; ++i) {
    pages.emplace_back(stack->widget(i));
    fields.events[i] = pages[i].Fields();
  }
  rules::WorkModeComposition composed = rules::ComposeWorkMode(fields, layout, use);
  for (int i = 0; i < 2; ++i) pages[i].ShowDelays(composed.shown.events[i]);
  return composed;
}

void CWorkingModeLogic::EnableSave(bool on) {
  if (QWidget* save = m_pm->FindControl("SaveWorkModeBut")) save->setEnabled(on);
}

void CWorkingModeLogic::ChangeCheck() {
  if (!Common().m_newWorkModeFormat) return;  // the old layout is shown only
  const rules::WorkModeLayout layout = ShownLayout();
  const auto composed = Compose(layout, rules::WorkModeUse::ChangeCheck);
  if (!composed) return;
  // Input that stands for no value is offered for saving, so that the save says why not.
  EnableSave(!composed->error.empty() ||
             !rules::SameWorkMode(composed->record, CachedMode(composed->record.Mode), layout));
}

bool CWorkingModeLogic::Save() {
  if (!Common().m_newWorkModeFormat) return true;
  const rules::WorkModeLayout layout = ShownLayout();
  auto composed = Compose(layout, rules::WorkModeUse::Save);
  if (!composed) return true;
  if (!composed->error.empty()) {
    ShowMessageBox(kMsgBoxNote, QString::fromStdString(composed->error));
    return false;
  }
  if (rules::SameWorkMode(composed->record, CachedMode(composed->record.Mode), layout)) {
    ChangeCheck();
    return true;
  }
  composed->record.ModeOperate = rules::kModeSave;
  if (Config() == nullptr) return false;
  Config()->SetWorkMode(composed->record);
  ++m_savesPending;
  return true;
}

void CWorkingModeLogic::OnSaveWorkModeButClicked(TNotifyUI&) { Save(); }

void CWorkingModeLogic::OnQhcWorkModeChangeRsp(WParam ok, LParam, bool&) {
  // This page saves nothing on an old-format device; there the answer is the radio page's.
  if (!Common().m_newWorkModeFormat) return;
  if (m_savesPending == 0) {
    // Not a save of this page: a configuration import, or a device that also accepts a test run
    // so. Nothing to report; the modes are read again, unless a test is running, whose answers
    // would otherwise come every second.
    if (ok != 0 && !WorkModeRunShown()) {
      for (u32 mode : {0u, 1u, 2u}) Common().QueryWorkMode(mode);
    }
    return;
  }
  --m_savesPending;
  if (ok == 0) {
    ShowTip(QStringLiteral("保存失败"), true);
    return;
  }
  // Asked before the tip, which is modal: the answers fill the page while it shows.
  for (u32 mode : {0u, 1u, 2u}) Common().QueryWorkMode(mode);
  ShowTip(QStringLiteral("保存成功"), true);
}

void CWorkingModeLogic::OnSendWorkModeButClicked(TNotifyUI&) {
  if (ShowWorkModeChoiceBox(&m_send) != kMsgBoxOk) return;
  // Only a simulation goes out: any other operation code would have the device store the page.
  if (m_send.sendType != rules::kModeSimulateOpen && m_send.sendType != rules::kModeSimulateClose) {
    return;
  }
  // The board decides what the device can run, whichever layout shows.
  const bool qh250L =
      rules::ModelFromHardType(true, Common().BoardInfo().wHardType) == rules::ModelVariant::QH250L;
  m_send.pending = TQH250SigleMode{};
  auto composed = Compose(qh250L ? rules::WorkModeLayout::QH250L : rules::WorkModeLayout::QH250,
                          rules::WorkModeUse::Send);
  if (!composed) return;
  if (!composed->error.empty()) {
    ShowMessageBox(kMsgBoxNote, QString::fromStdString(composed->error));
    return;
  }
  m_send.pending = composed->record;
  m_send.pending.ModeOperate = m_send.sendType;
  ShowWorkModeStateBox(&m_send);
  if (Config() != nullptr) Config()->SetWorkMode(m_send.pending);
}

// ---- user input ---------------------------------------------------------------------------------

void CWorkingModeLogic::OnModeComboItemSelectd(TNotifyUI&) {
  auto* combo = m_pm->FindControl<QComboBox>("ModeCombo");
  const u32 chosen = rules::WorkModeIndex(Entry(combo));
  if (chosen == m_shownMode) return;
  // The pages go with another mode: their input is asked about as leaving the page asks, the
  // combo naming the mode they still show meanwhile. 取消 and the box's close stay on it with
  // nothing done, as does a save that refuses the input; 不保存 drops the input.
  SetEntry(combo, static_cast<int>(m_shownMode));
  CToolFrameLogic* frame = CToolFrameLogic::Instance();
  if (frame != nullptr && Common().m_newWorkModeFormat && PagesEdited()) {
    switch (frame->AskToSave()) {
      case CToolFrameLogic::SaveAnswer::kSave:
        if (!Save()) return;
        break;
      case CToolFrameLogic::SaveAnswer::kDiscard:
        break;
      case CToolFrameLogic::SaveAnswer::kStay:
        return;
    }
  }
  m_chosenMode = chosen;
  ShowMode(chosen);
  ChangeCheck();
}

namespace {

// Switches only between the power-on and power-off pages. Both stay filled while hidden, and
// Compose reads both, so no leave check is needed.
void SelectTab(uikit::PaintManager* pm, const char* tab, int page) {
  if (auto* stack = pm->FindControl<QStackedWidget>(tab)) stack->setCurrentIndex(page);
}

}  // namespace

void CWorkingModeLogic::OnTabOpenRelay(TNotifyUI&) { SelectTab(m_pm, kQH250Tab, 0); }
void CWorkingModeLogic::OnTabCloseRelay(TNotifyUI&) { SelectTab(m_pm, kQH250Tab, 1); }
void CWorkingModeLogic::OnQH250LTabOpenRelay(TNotifyUI&) { SelectTab(m_pm, kQH250LTab, 0); }
void CWorkingModeLogic::OnQH250LTabCloseRelay(TNotifyUI&) { SelectTab(m_pm, kQH250LTab, 1); }
void CWorkingModeLogic::OnOldQH250TabOpenRelay(TNotifyUI&) { SelectTab(m_pm, kOldTab, 0); }
void CWorkingModeLogic::OnOldQH250TabCloseRelay(TNotifyUI&) { SelectTab(m_pm, kOldTab, 1); }

void CWorkingModeLogic::OnEnableForACOptSelecedChanged(TNotifyUI&) { ChangeCheck(); }
void CWorkingModeLogic::OnDisEnableForACOptSelecedChanged(TNotifyUI&) { ChangeCheck(); }

void CWorkingModeLogic::OnEnableForSwitchOptSelecedChanged(TNotifyUI& msg) {
  // The sender decides the page, so the power-on and power-off delays are shown and hidden
  // separately. A sender outside the known layouts gives an empty view and changes nothing.
  Show(EventPage(PageOf(msg.pSender)).sw.delayLayout, true);
  ChangeCheck();
}

void CWorkingModeLogic::OnDisEnableForSwitchOptSelecedChanged(TNotifyUI& msg) {
  Show(EventPage(PageOf(msg.pSender)).sw.delayLayout, false);
  ChangeCheck();
}

// Hides or shows a group without touching its rows, so items typed in are still there when it is
// switched on again. The change check runs last and also picks up the new state of the options.
void CWorkingModeLogic::ShowGroup(QWidget* sender, const ListKind& kind, bool on) {
  EventPage page(PageOf(sender));
  EventPage::Group& g = page.Of(kind);
  Show(g.delayLayout, on);
  Show(g.list, on);
  Show(g.add, on && g.list != nullptr && g.list->GetCount() == 0);
  ChangeCheck();
}

void CWorkingModeLogic::OnEnableForComOptSelecedChanged(TNotifyUI& msg) {
  ShowGroup(msg.pSender, kSerialList, true);
}
void CWorkingModeLogic::OnDisEnableForComOptSelecedChanged(TNotifyUI& msg) {
  ShowGroup(msg.pSender, kSerialList, false);
}
void CWorkingModeLogic::OnEnableForIROptSelecedChanged(TNotifyUI& msg) {
  ShowGroup(msg.pSender, kIrList, true);
}
void CWorkingModeLogic::OnDisEnableForIROptSelecedChanged(TNotifyUI& msg) {
  ShowGroup(msg.pSender, kIrList, false);
}

void CWorkingModeLogic::OnEditTextChange(TNotifyUI& msg) {
  // A delay out of range shows as 180 at once, in whichever layout it was typed.
  auto* edit = qobject_cast<QLineEdit*>(msg.pSender);
  // The order edits and the instruction combo share this handler; the cast and the name check keep
  // their contents from being treated as delays.
  if (edit != nullptr && IsDelayEdit(edit)) {
    if (const auto corrected = rules::CorrectedDelayText(Text(edit))) SetText(edit, *corrected);
  }
  ChangeCheck();
}

void CWorkingModeLogic::OnComIndexComboItemSelected(TNotifyUI& msg) {
  // Only the sender's page is updated: the power-on and power-off lists may use the same port.
  HideTakenChoices(EventPage(PageOf(msg.pSender)).com.list, kSerialList.choiceCombo);
  ChangeCheck();
}

void CWorkingModeLogic::OnIRSendComboItemSelected(TNotifyUI& msg) {
  HideTakenChoices(EventPage(PageOf(msg.pSender)).ir.list, kIrList.choiceCombo);
  ChangeCheck();
}

// ---- list editing -------------------------------------------------------------------------------

void CWorkingModeLogic::Arrange(uikit::ListUI* list, const ListKind& kind) {
  const int count = list->GetCount();
  // Two serial rows of 60 give a height of 120. An empty list keeps a height of 1.
  list->setFixedHeight(count > 0 ? count * kind.itemHeight : 1);
  // Only the last item can be followed, and only while the list can grow.
  for (int i = 0; i < count; ++i) {
    // With two of three serial items present, the first offers delete only and the second offers
    // add and delete. Once the third is there, no item offers add.
    const bool grows = i == count - 1 && count < kind.maxItems;
    m_pm->ApplyCase(grows ? kind.bothCase : kind.lastCase, list->GetItemAt(i));
  }
  HideTakenChoices(list, kind.choiceCombo);
}

// Returns null when the list is full or no row could be made. A row taken from the spares still
// holds its old contents, so the caller has to fill every field.
QWidget* CWorkingModeLogic::AppendItem(uikit::ListUI* list, const ListKind& kind) {
  if (list->GetCount() >= kind.maxItems) return nullptr;
  QWidget* row = nullptr;
  // Spares are kept per list, so a serial row cannot turn up among the infrared ones. The guarded
  // pointers become null when a row is destroyed elsewhere, and the loop passes over those.
  QVector<QPointer<QWidget>>& spare = m_spareRows[list];
  while (row == nullptr && !spare.isEmpty()) row = spare.takeLast();
  if (row == nullptr) {
    row = IControlFactory::Instance()->CreateControl(QString::fromLatin1(kind.itemTemplate));
  }
  if (row != nullptr) list->Add(row);
  return row;
}

// The row is kept for reuse, not destroyed: on a delete click the button that sent the message
// sits inside it.
void CWorkingModeLogic::RemoveRow(uikit::ListUI* list, int index) {
  if (QWidget* row = list->TakeAt(index)) m_spareRows[list].append(row);
}

void CWorkingModeLogic::AddItem(QWidget* sender, const ListKind& kind) {
  EventPage page(PageOf(sender));
  uikit::ListUI* list = page.Of(kind).list;
  if (list == nullptr) return;
  // Read before the row is appended, otherwise the new row's own selection, possibly left from
  // earlier use, would count as taken. With ports 0 and 2 in use the new item gets port 1.
  const std::vector<int> taken = Choices(list, kind.choiceCombo);
  QWidget* row = AppendItem(list, kind);
  if (row == nullptr) return;  // full: a fourth serial or third infrared item is refused
  // A new item: the lowest free port or emitter, the first instruction, nothing typed yet.
  SetEntry(In<QComboBox>(row, kind.choiceCombo), rules::LowestFreeChoice(taken, kind.maxItems));
  if (kind.serial) {
    for (const char* edit : {"ComDelayEdt", "ComOrderEdt", "BackOrderEdt"}) {
      SetText(In<QLineEdit>(row, edit), {});
    }
  } else {
    FillInstructions(row);
    SetEntry(In<QComboBox>(row, "IROrderCombo"), 0);
    SetText(In<QLineEdit>(row, "IRDelayEdt"), {});
  }
  AfterListChange(page, kind);
}

void CWorkingModeLogic::RemoveItem(QWidget* sender, const ListKind& kind) {
  EventPage page(PageOf(sender));
  uikit::ListUI* list = page.Of(kind).list;
  // The sender is a button inside the item, and its position in the list identifies the row. An
  // index below 0 means that it belongs to no row, and nothing is removed.
  const int index = list != nullptr ? list->GetItemIndex(sender) : -1;
  if (index < 0) return;
  RemoveRow(list, index);
  AfterListChange(page, kind);
}

void CWorkingModeLogic::AfterListChange(EventPage& page, const ListKind& kind) {
  EventPage::Group& g = page.Of(kind);
  Show(g.add, Checked(g.on) && g.list->GetCount() == 0);
  Arrange(g.list, kind);
  ChainRows(page);
  ChangeCheck();
}

void CWorkingModeLogic::OnComItemDelBtnClicked(TNotifyUI& msg) {
  RemoveItem(msg.pSender, kSerialList);
}
void CWorkingModeLogic::OnComItemAddBtnClicked(TNotifyUI& msg) {
  AddItem(msg.pSender, kSerialList);
}
void CWorkingModeLogic::OnIRItemDelBtnClicked(TNotifyUI& msg) { RemoveItem(msg.pSender, kIrList); }
void CWorkingModeLogic::OnIRItemAddBtnClicked(TNotifyUI& msg) { AddItem(msg.pSender, kIrList); }
