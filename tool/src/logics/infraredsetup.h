// The infrared page of the tool frame: the instructions the device has learned, learning a new
// one (the device listens for a remote control while the page keeps the learning alive),
// renaming, deleting, and sending one through either emitter or both.
#pragma once

#include <QPointer>
#include <QVector>
#include <string>
#include <vector>

#include "appframe/notifyui.h"
#include "appframe/singleton.h"
#include "qhclib/protocol.h"

namespace uikit {
class ListUI;
}

class CInfraredSetupLogic : public CNotifyUIImpl,
                            public AutoUIFactory::Singleton<CInfraredSetupLogic> {
 public:
  CInfraredSetupLogic();

 protected:
  DECLARE_NOTIFY_MAP();
  void OnAddInfraredButClicked(TNotifyUI& msg);
  void OnDelInfraredButClicked(TNotifyUI& msg);
  void OnSendInfraredButClicked(TNotifyUI& msg);
  void OnBackButClicked(TNotifyUI& msg);
  void OnStudyInfraredButClicked(TNotifyUI& msg);
  void OnSaveInfraredButClicked(TNotifyUI& msg);
  void OnInfraredSelected(TNotifyUI& msg);
  void OnChangeInfraredButClicked(TNotifyUI& msg);
  void OnUIInfoChange(TNotifyUI& msg);
  void OnInfraredIndexSelectedChanged(TNotifyUI& msg);
  void OnQhcInfredInfoChangeRsp(WParam wParam, LParam lParam, bool& handled);
  void OnQhcInfredStudyRsp(WParam wParam, LParam lParam, bool& handled);
  void OnQhcInfredSendRsp(WParam wParam, LParam lParam, bool& handled);
  void OnQhcInfredSaveRsp(WParam wParam, LParam lParam, bool& handled);
  void OnQhcInfredRefusedRsp(WParam wParam, LParam lParam, bool& handled);
  void OnQhcDisconnected(WParam wParam, LParam lParam, bool& handled);

 private:
  uikit::ListUI* List() const;
  // The slots of the items whose option is selected (items without a valid slot left out).
  std::vector<int> SelectedSlots() const;
  int ComboSlot() const;     // -1 when nothing is selected
  std::string Name() const;  // the edit's name in the device's code page
  // Shows the slot's stored name and selects the slot without the combo reporting it.
  void ShowSlot(const TIrinstruct& table, int slot);
  // Save stays off while the edit view shows the slot's stored name.
  void ChangeCheck();
  // The name and slot of the edit view, checked for learning or saving; the refusal is shown.
  bool CheckInput(const TIrinstruct& table);
  void OnStudyTick();
  bool Studying() const;
  void StopStudy();
  // Stops the learning and, while the link is up, cancels it on the device.
  void CancelStudy();

  u8 m_studyTicks = 0;
  // Rows taken out of the list, refilled at the next fill: building them anew from the
  // template holds the event loop about a millisecond each.
  QVector<QPointer<QWidget>> m_spareRows;
};
