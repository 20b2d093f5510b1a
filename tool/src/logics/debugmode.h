// The debug page of the tool frame: switches the device's debug mode and offers the reboot that
// makes the change take effect.
#pragma once

#include "appframe/notifyui.h"
#include "appframe/singleton.h"
#include "logics/readretry.h"

class CDebugModeLogic : public CNotifyUIImpl, public AutoUIFactory::Singleton<CDebugModeLogic> {
 public:
  // Fills in the debug page's saves in the tool frame's leave rules.
  CDebugModeLogic();

 protected:
  DECLARE_NOTIFY_MAP();
  void OnSaveDebugModeButClicked(TNotifyUI& msg);
  void OnDebugSwitchOptSel(TNotifyUI& msg);
  void OnQhcDebugModeReflesh(WParam wParam, LParam lParam, bool& handled);
  void OnQhcDebugModeChangeRsp(WParam wParam, LParam lParam, bool& handled);

 private:
  // Writes the option when it differs from the device; true: the page never refuses its input.
  bool Save();
  bool OptionSelected() const;

  CReadRetry m_retry;
};
