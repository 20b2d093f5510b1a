// The working-mode page of the tool frame: what the device does at power-on and power-off (relays,
// serial commands, infrared instructions, each with its delay and order), per work mode, for the
// three device generations; saving a mode makes it the active one, and Send lets the device run
// the page's settings at once.
#pragma once

#include <QHash>
#include <QPointer>
#include <QVector>
#include <optional>

#include "appframe/notifyui.h"
#include "appframe/singleton.h"
#include "logics/readretry.h"
#include "logics/workmodebox.h"
#include "qhcrules/workmode.h"

class QWidget;
namespace uikit {
class ListUI;
}

class CWorkingModeLogic : public CNotifyUIImpl, public AutoUIFactory::Singleton<CWorkingModeLogic> {
 public:
  // Gives the tool frame this page's save for its leave checks.
  CWorkingModeLogic();

  // The save button's work: false when the page refuses its input (the reason is shown); true
  // when the mode went out or nothing had changed.
  bool Save();

 protected:
  DECLARE_NOTIFY_MAP();
  void OnInit(TNotifyUI& msg);
  void OnModeComboItemSelectd(TNotifyUI& msg);
  void OnTabOpenRelay(TNotifyUI& msg);
  void OnTabCloseRelay(TNotifyUI& msg);
  void OnQH250LTabOpenRelay(TNotifyUI& msg);
  void OnQH250LTabCloseRelay(TNotifyUI& msg);
  void OnOldQH250TabOpenRelay(TNotifyUI& msg);
  void OnOldQH250TabCloseRelay(TNotifyUI& msg);
  void OnSaveWorkModeButClicked(TNotifyUI& msg);
  void OnSendWorkModeButClicked(TNotifyUI& msg);
  void OnEnableForACOptSelecedChanged(TNotifyUI& msg);
  void OnDisEnableForACOptSelecedChanged(TNotifyUI& msg);
  void OnEnableForSwitchOptSelecedChanged(TNotifyUI& msg);
  void OnDisEnableForSwitchOptSelecedChanged(TNotifyUI& msg);
  void OnEnableForComOptSelecedChanged(TNotifyUI& msg);
  void OnDisEnableForComOptSelecedChanged(TNotifyUI& msg);
  void OnEnableForIROptSelecedChanged(TNotifyUI& msg);
  void OnDisEnableForIROptSelecedChanged(TNotifyUI& msg);
  void OnEditTextChange(TNotifyUI& msg);
  void OnComIndexComboItemSelected(TNotifyUI& msg);
  void OnIRSendComboItemSelected(TNotifyUI& msg);
  void OnComItemDelBtnClicked(TNotifyUI& msg);
  void OnComItemAddBtnClicked(TNotifyUI& msg);
  void OnIRItemDelBtnClicked(TNotifyUI& msg);
  void OnIRItemAddBtnClicked(TNotifyUI& msg);
  void OnQhcBrdInfoNty(WParam wParam, LParam lParam, bool& handled);
  void OnQhcWorkModeReflesh(WParam wParam, LParam lParam, bool& handled);
  void OnQhcInfredInfoReflesh(WParam wParam, LParam lParam, bool& handled);
  void OnQhcWorkModeChangeRsp(WParam wParam, LParam lParam, bool& handled);
  void OnQhcDisconnected(WParam wParam, LParam lParam, bool& handled);

 private:
  CReadRetry m_retry;  // old format: the table read again after a failure
  struct ListKind;
  struct EventPage;
  static const ListKind kSerialList;
  static const ListKind kIrList;

  // Fills the page from the cached mode (ok: the device answered).
  void Refresh(bool ok, u32 mode);
  // The combo names `mode` and the QH250 pages show its cached record: always both together.
  void ShowMode(u32 mode);
  // The QH250 pages hold input that the device's record of the mode they show lacks.
  bool PagesEdited();
  void EnableSaveAsRead();
  void FillOldLayout();
  void FillLayout(const char* tab, const TQH250SigleMode& record);
  void FillPage(EventPage& page, const qhc::rules::PowerEventFields& fields,
                const TQH250FuncMod& flags);

  // The layout's pages collected into a record; delays clamped or checked as `use` says, the
  // clamped ones shown in their edits. Nothing when the skin lacks the layout.
  std::optional<qhc::rules::WorkModeComposition> Compose(qhc::rules::WorkModeLayout layout,
                                                         qhc::rules::WorkModeUse use);
  qhc::rules::WorkModeLayout ShownLayout() const;
  void ChangeCheck();
  void EnableSave(bool on);

  // List editing. AppendItem returns the new row, or null when the list is full; RemoveRow keeps
  // the row for the next append.
  QWidget* AppendItem(uikit::ListUI* list, const ListKind& kind);
  void RemoveRow(uikit::ListUI* list, int index);
  void AddItem(QWidget* sender, const ListKind& kind);
  void RemoveItem(QWidget* sender, const ListKind& kind);
  void AfterListChange(EventPage& page, const ListKind& kind);
  // The list's height by its items, each item's buttons, and the ports or emitters taken hidden
  // in every item.
  void Arrange(uikit::ListUI* list, const ListKind& kind);
  void ShowGroup(QWidget* sender, const ListKind& kind, bool on);
  void FillInstructions(QWidget* row);
  // Rows made from templates join the Tab order at its end: put them where the lists stand.
  static void ChainRows(EventPage& page);

  bool m_qh250L = true;  // the model flag: the last board information named a QH250-L
  WorkModeSend m_send;   // read by the send box and its resend timer
  u32 m_shownMode = 0;   // the mode the combo names and the QH250 pages show
  // The mode the user picked; until then the pages follow the device's active mode.
  std::optional<u32> m_chosenMode;
  bool m_known[3] = {};  // the device's record of the mode has come since the login
  // Saves sent and not answered yet: only their answers are this page's to report.
  int m_savesPending = 0;
  // Rows taken out of each list, kept for reuse: building one from its template holds the event
  // loop up for several milliseconds.
  QHash<const uikit::ListUI*, QVector<QPointer<QWidget>>> m_spareRows;
};
