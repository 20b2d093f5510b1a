#include "logics/infraredsetup.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QSignalBlocker>
#include <QTimer>

#include "appframe/services.h"
#include "bridge/qchcommon.h"
#include "common/codepage.h"
#include "logics/listtaborder.h"
#include "logics/messagebox.h"
#include "logics/tipbox.h"
#include "qhcrules/infrared.h"
#include "uikit/listui.h"

namespace rules = qhc::rules;

namespace {

constexpr int kStudyTickMs = 1000;
// Ticks that keep a learning alive; the next one gives up.
constexpr u8 kStudyTicks = 10;

constexpr const char* kLearnFailedText = "红外指令学习失败请重试";

// What the user is told when the device refuses or gives up an operation.
struct RefusalText {
  QhcIrOperation operation;
  const char* text;
};
constexpr RefusalText kRefusalTexts[] = {
    {kIrLearn, kLearnFailedText},
    {kIrSave, "保存失败"},
    {kIrSend, "指令发送失败"},
    {kIrDelete, "删除失败"},
};

CQchCommon& Common() { return *CQchCommon::Instance(); }

// All free without a configuration control.
TIrinstruct CachedTable() {
  TIrinstruct table{};
  Common().GetIrInstruct(&table);
  return table;
}

void QueryTable() {
  if (Common().m_configCtrl != nullptr) Common().m_configCtrl->QueryIrInstruct();
}

bool ValidSlot(int slot) { return slot >= 0 && slot < QHC_IR_SLOTS; }

// The study timer: one page, so one learning at a time.
QTimer& StudyTimer() {
  static QTimer* timer = [] {
    auto* t = new QTimer(qApp);
    t->setInterval(kStudyTickMs);
    return t;
  }();
  return *timer;
}

template <class T>
T* In(QWidget* item, const char* name) {
  return item != nullptr ? item->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

// The slot an item shows: its number minus 1; -1 when it shows none.
int ItemSlot(QWidget* item) {
  auto* number = In<QLabel>(item, "NumLab");
  bool ok = false;
  const int n = number != nullptr ? number->text().toInt(&ok) : 0;
  return ok ? n - 1 : -1;
}

}  // namespace

CInfraredSetupLogic::CInfraredSetupLogic() {
  QObject::connect(&StudyTimer(), &QTimer::timeout, [] {
    if (Instance() != nullptr) Instance()->OnStudyTick();
  });
}

BEGIN_NOTIFY_MAP(CInfraredSetupLogic)
  NOTIFY_ROW("AddInfraredBut", "click", OnAddInfraredButClicked)
  NOTIFY_ROW("DelInfraredBut", "click", OnDelInfraredButClicked)
  NOTIFY_ROW("SendInfraredBut", "click", OnSendInfraredButClicked)
  NOTIFY_ROW("BackBut", "click", OnBackButClicked)
  NOTIFY_ROW("StudyInfraredBut", "click", OnStudyInfraredButClicked)
  NOTIFY_ROW("SaveInfraredBut", "click", OnSaveInfraredButClicked)
  NOTIFY_ROW("SelOpt", "selectchanged", OnInfraredSelected)
  NOTIFY_ROW("OperateBtn", "click", OnChangeInfraredButClicked)
  NOTIFY_ROW("OrderNameEdt", "textchanged", OnUIInfoChange)
  NOTIFY_ROW("OrderNumCombo", "itemselect", OnInfraredIndexSelectedChanged)
  MESSAGE_ROW(QHC_NTF_INFRARED, OnQhcInfredInfoChangeRsp)
  MESSAGE_ROW(QHC_NTF_IR_LEARNING, OnQhcInfredStudyRsp)
  MESSAGE_ROW(QHC_NTF_IR_SENT, OnQhcInfredSendRsp)
  MESSAGE_ROW(QHC_NTF_IR_SAVED, OnQhcInfredSaveRsp)
  MESSAGE_ROW(QHC_NTF_IR_REFUSED, OnQhcInfredRefusedRsp)
  MESSAGE_ROW(QHC_NTF_DISCONNECTED, OnQhcDisconnected)
  CONTROL_ROW("InfraredList", uikit::ListUI)
  CONTROL_ROW("DelInfraredBut", QAbstractButton)
  CONTROL_ROW("SendInfraredBut", QAbstractButton)
  CONTROL_ROW("SaveInfraredBut", QAbstractButton)
  CONTROL_ROW("InfraredTipLabel", QLabel)
  CONTROL_ROW("OrderNameEdt", QLineEdit)
  CONTROL_ROW("OrderNumCombo", QComboBox)
END_NOTIFY_MAP()

uikit::ListUI* CInfraredSetupLogic::List() const {
  return m_pm->FindControl<uikit::ListUI>("InfraredList");
}

// ---- list ---------------------------------------------------------------------------------------

void CInfraredSetupLogic::OnQhcInfredInfoChangeRsp(WParam ok, LParam, bool&) {
  // A failed read leaves the list as it showed the last table read.
  if (ok == 0) return;
  const TIrinstruct table = CachedTable();
  if (uikit::ListUI* list = List()) {
    while (list->GetCount() > 0) {
      if (QWidget* row = list->TakeAt(list->GetCount() - 1)) m_spareRows.append(row);
    }
    for (int slot = 0; slot < QHC_IR_SLOTS; ++slot) {
      if (rules::IrSlotFree(table, slot)) continue;
      QWidget* item = nullptr;
      while (item == nullptr && !m_spareRows.isEmpty()) item = m_spareRows.takeLast();
      if (item == nullptr) {
        item = IControlFactory::Instance()->CreateControl(QStringLiteral("InfreredListItem"));
      }
      if (item == nullptr) break;
      if (auto* option = In<QAbstractButton>(item, "SelOpt")) {
        const QSignalBlocker quiet(option);  // a fresh row, not the user's choice
        option->setChecked(false);
      }
      list->Add(item);
      const TIrinstructItem& entry = table.ir_instruct[slot];
      if (auto* index = In<QLabel>(item, "IndexLab"))
        index->setText(QString::number(list->GetCount()));
      if (auto* name = In<QLabel>(item, "NameLab")) {
        name->setText(FromDeviceText(entry.ir_name, sizeof entry.ir_name));
      }
      if (auto* number = In<QLabel>(item, "NumLab"))
        number->setText(QString::number(entry.IrIndex + 1));
    }
  }
  for (const char* name : {"DelInfraredBut", "SendInfraredBut"}) {
    if (QWidget* button = m_pm->FindControl(name)) button->setEnabled(false);
  }
  // Tab goes through the rows, then the buttons beneath them.
  QWidget* add = m_pm->FindControl("AddInfraredBut");
  QWidget* del = m_pm->FindControl("DelInfraredBut");
  QWidget* send = m_pm->FindControl("SendInfraredBut");
  PlaceRowsInTabOrder(List(), nullptr, add);
  if (add != nullptr && del != nullptr && send != nullptr) {
    QWidget::setTabOrder(add, del);
    QWidget::setTabOrder(del, send);
  }
  // Only free slots can take a new instruction.
  if (auto* combo = m_pm->FindControl<QComboBox>("OrderNumCombo")) {
    if (auto* view = qobject_cast<QListView*>(combo->view())) {
      for (int slot = 0; slot < QHC_IR_SLOTS && slot < combo->count(); ++slot) {
        view->setRowHidden(slot, !rules::IrSlotFree(table, slot));
      }
    }
  }
  ChangeCheck();
}

std::vector<int> CInfraredSetupLogic::SelectedSlots() const {
  std::vector<int> selected;
  uikit::ListUI* list = List();
  for (int i = 0; list != nullptr && i < list->GetCount(); ++i) {
    QWidget* item = list->GetItemAt(i);
    auto* option = In<QAbstractButton>(item, "SelOpt");
    if (option != nullptr && option->isChecked() && ValidSlot(ItemSlot(item))) {
      selected.push_back(ItemSlot(item));
    }
  }
  return selected;
}

void CInfraredSetupLogic::OnInfraredSelected(TNotifyUI&) {
  int selected = 0;
  uikit::ListUI* list = List();
  for (int i = 0; list != nullptr && i < list->GetCount(); ++i) {
    auto* option = In<QAbstractButton>(list->GetItemAt(i), "SelOpt");
    if (option != nullptr && option->isChecked()) ++selected;
  }
  if (QWidget* del = m_pm->FindControl("DelInfraredBut")) del->setEnabled(selected >= 1);
  if (QWidget* send = m_pm->FindControl("SendInfraredBut")) send->setEnabled(selected == 1);
}

void CInfraredSetupLogic::OnDelInfraredButClicked(TNotifyUI&) {
  const TIrinstruct table = CachedTable();
  for (int slot : SelectedSlots()) Common().SetIrInstruct(rules::IrDeleteItem(table, slot));
}

void CInfraredSetupLogic::OnSendInfraredButClicked(TNotifyUI&) {
  for (int slot : SelectedSlots()) {
    // Asked for every send: the box starts with no emitter chosen.
    const int emitters = ShowIrChoiceBox();
    const std::optional<TIrinstructItem> item = rules::IrSendItem(CachedTable(), slot, emitters);
    if (!item) return;
    Common().SetIrInstruct(*item);
  }
}

void CInfraredSetupLogic::OnQhcInfredSendRsp(WParam, LParam, bool&) {
  ShowTip(QStringLiteral("指令发送成功"), true);
}

// ---- edit view ----------------------------------------------------------------------------------

int CInfraredSetupLogic::ComboSlot() const {
  auto* combo = m_pm->FindControl<QComboBox>("OrderNumCombo");
  return combo != nullptr ? combo->currentIndex() : -1;
}

std::string CInfraredSetupLogic::Name() const {
  auto* edit = m_pm->FindControl<QLineEdit>("OrderNameEdt");
  return edit != nullptr ? ToDeviceText(edit->text()) : std::string();
}

void CInfraredSetupLogic::ShowSlot(const TIrinstruct& table, int slot) {
  if (auto* edit = m_pm->FindControl<QLineEdit>("OrderNameEdt")) {
    edit->setText(FromDeviceText(std::string(rules::IrName(table, slot))));
  }
  if (auto* combo = m_pm->FindControl<QComboBox>("OrderNumCombo")) {
    const QSignalBlocker quiet(combo);
    combo->setCurrentIndex(slot);
  }
}

void CInfraredSetupLogic::OnAddInfraredButClicked(TNotifyUI&) {
  const TIrinstruct table = CachedTable();
  const std::optional<int> slot = rules::FirstFreeIrSlot(table);
  if (!slot) {
    ShowMessageBox(kMsgBoxNote, QString::fromUtf8(rules::kIrTableFullText));
    return;
  }
  m_pm->ApplyCase("caseShowAdd");
  m_pm->ApplyCase("caseShowStudy");
  if (auto* tip = m_pm->FindControl<QLabel>("InfraredTipLabel"))
    tip->setText(QStringLiteral("新增指令"));
  ShowSlot(table, *slot);  // a free slot: the name starts empty
  if (QWidget* combo = m_pm->FindControl("OrderNumCombo")) combo->setEnabled(true);
  if (QWidget* save = m_pm->FindControl("SaveInfraredBut")) save->setEnabled(false);
}

void CInfraredSetupLogic::OnChangeInfraredButClicked(TNotifyUI& msg) {
  uikit::ListUI* list = List();
  const int slot =
      list != nullptr ? ItemSlot(list->GetItemAt(list->GetItemIndex(msg.pSender))) : -1;
  if (ValidSlot(slot)) {
    ShowSlot(CachedTable(), slot);
    if (QWidget* combo = m_pm->FindControl("OrderNumCombo")) combo->setEnabled(false);
    if (QWidget* save = m_pm->FindControl("SaveInfraredBut")) save->setEnabled(false);
  }
  m_pm->ApplyCase("caseShowAdd");
  m_pm->ApplyCase("caseShowStudyAndSave");
  if (auto* tip = m_pm->FindControl<QLabel>("InfraredTipLabel"))
    tip->setText(QStringLiteral("修改指令"));
}

void CInfraredSetupLogic::OnBackButClicked(TNotifyUI&) { m_pm->ApplyCase("caseShowList"); }

void CInfraredSetupLogic::OnInfraredIndexSelectedChanged(TNotifyUI&) {
  const int slot = ComboSlot();
  if (ValidSlot(slot)) ShowSlot(CachedTable(), slot);
  ChangeCheck();
}

void CInfraredSetupLogic::OnUIInfoChange(TNotifyUI&) { ChangeCheck(); }

void CInfraredSetupLogic::ChangeCheck() {
  if (QWidget* save = m_pm->FindControl("SaveInfraredBut")) {
    save->setEnabled(!rules::IrNameUnchanged(CachedTable(), ComboSlot(), Name()));
  }
}

bool CInfraredSetupLogic::CheckInput(const TIrinstruct& table) {
  const char* refusal = rules::CheckIrName(table, ComboSlot(), Name());
  if (refusal == nullptr) return true;
  ShowMessageBox(kMsgBoxNote, QString::fromUtf8(refusal));
  return false;
}

void CInfraredSetupLogic::OnSaveInfraredButClicked(TNotifyUI&) {
  const TIrinstruct table = CachedTable();
  if (!CheckInput(table)) return;
  Common().SetIrInstruct(rules::IrSaveItem(table, ComboSlot(), Name()));
}

// Deletes are acknowledged as saves too. The library reads the table again by itself.
void CInfraredSetupLogic::OnQhcInfredSaveRsp(WParam, LParam, bool&) {
  m_pm->ApplyCase("caseShowList");
}

// ---- learning -----------------------------------------------------------------------------------

bool CInfraredSetupLogic::Studying() const { return StudyTimer().isActive(); }

void CInfraredSetupLogic::StopStudy() {
  StudyTimer().stop();
  m_studyTicks = 0;
}

void CInfraredSetupLogic::OnStudyInfraredButClicked(TNotifyUI&) {
  const TIrinstruct table = CachedTable();
  if (!CheckInput(table)) return;
  Common().SetIrInstruct(rules::IrStudyItem(table, ComboSlot(), Name()));
  StopStudy();
  StudyTimer().start();
  // Last: the tip runs its own loop until the learning's outcome replaces it. Closed by the user
  // instead, it ends the learning; with the link gone there is nothing left to end.
  const int end = RunTip(QStringLiteral("指令学习中..."), false);
  if (end != kTipDone && Studying()) CancelStudy();
}

// The device is asked once a second how the learning goes; it gives up after the last tick.
void CInfraredSetupLogic::OnStudyTick() {
  if (++m_studyTicks <= kStudyTicks) {
    Common().SetIrInstruct(rules::IrStudyTickItem());
    return;
  }
  CancelStudy();
  ShowTip(QString::fromUtf8(kLearnFailedText), true);
}

// The device stops listening for the remote only when told so.
void CInfraredSetupLogic::CancelStudy() {
  StopStudy();
  CQhcSysCtrl* sys = Common().m_sysCtrl;
  if (sys != nullptr && sys->IsConnected()) Common().SetIrInstruct(rules::IrStudyTimeoutItem());
}

void CInfraredSetupLogic::OnQhcInfredStudyRsp(WParam finished, LParam, bool&) {
  // A tick that crossed the end of the learning is answered with the end once more.
  if (finished != 1 || !Studying()) return;
  StopStudy();
  m_pm->ApplyCase("caseShowList");
  QueryTable();
  ShowTip(QStringLiteral("学习成功"), true);
}

void CInfraredSetupLogic::OnQhcInfredRefusedRsp(WParam operation, LParam, bool&) {
  if (operation == kIrLearn) {
    // A learning the page has ended already stays ended, whatever the device says of it late.
    if (!Studying()) return;
    StopStudy();
  }
  // A cancel has no text: the page itself ended the learning it answers.
  for (const RefusalText& r : kRefusalTexts) {
    if (r.operation == operation) ShowTip(QString::fromUtf8(r.text), true);
  }
}

void CInfraredSetupLogic::OnQhcDisconnected(WParam, LParam, bool&) {
  // Nothing to keep alive on a closed link (the learning's tip goes by itself); the next login
  // starts from the list.
  StopStudy();
  m_pm->ApplyCase("caseShowList");
}
