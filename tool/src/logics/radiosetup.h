// The radio page of the tool frame: the master switch for radio triggering and up to five
// remotes, each of which opens or closes the device. New devices keep these settings in a
// record of their own, old ones in the old work-mode table; the page serves both.
#pragma once

#include "appframe/notifyui.h"
#include "appframe/singleton.h"

namespace qhc::rules {
struct RadioFields;
struct RadioSettings;
}  // namespace qhc::rules

namespace uikit {
class ListUI;
}

class CRadioSetupLogic : public CNotifyUIImpl, public AutoUIFactory::Singleton<CRadioSetupLogic> {
 public:
  // Gives the tool frame this page's save and re-read for its leave checks.
  CRadioSetupLogic();

  // The save button's work: false when the page refuses its input or has no record of the
  // device to start from (the reason is shown); true when the record went out or nothing had
  // changed.
  bool Save();

 protected:
  DECLARE_NOTIFY_MAP();
  void OnInit(TNotifyUI& msg);
  void OnItemDelBtnClicked(TNotifyUI& msg);
  void OnItemAddBtnClicked(TNotifyUI& msg);
  void OnSaveRadioButClicked(TNotifyUI& msg);
  void OnRadioSwitchOptSel(TNotifyUI& msg);
  void OnOpenRadioOptSel(TNotifyUI& msg);
  void OnCloseRadioOptSel(TNotifyUI& msg);
  void OnEditTextChange(TNotifyUI& msg);
  void OnQhcWorkModeReflesh(WParam wParam, LParam lParam, bool& handled);
  void OnQhcWorkModeChangeRsp(WParam wParam, LParam lParam, bool& handled);
  void OnQhcRadioReflesh(WParam wParam, LParam lParam, bool& handled);
  void OnQhcRadioChangeRsp(WParam wParam, LParam lParam, bool& handled);
  void OnQhcDisconnected(WParam wParam, LParam lParam, bool& handled);

 private:
  uikit::ListUI* List() const;
  void Fill(const qhc::rules::RadioSettings& settings);
  // Appends an item whose option pair forms a group of its own.
  QWidget* AppendItem(uikit::ListUI* list);
  void AppendPlaceholder(uikit::ListUI* list);
  qhc::rules::RadioFields Fields() const;
  // Save stays off while the page shows what the device holds, and until the device's record
  // was read.
  void ChangeCheck();
  void SaveResult(WParam ok);
  // The rows' controls between the switch and the save button, as laid out.
  void OrderTabs();

  bool m_recordRead = false;  // the record the page edits came in since the link opened
};
