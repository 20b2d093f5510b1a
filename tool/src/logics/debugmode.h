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
  void OnQhcDisconnected(WParam wParam, LParam lParam, bool& handled);

 private:
  // Writes the option when it differs from the device. With `askRestart` the user is asked
  // first whether the device may restart, which it then does once the write is taken; false
  // when declined (nothing is written, the input stays).
  bool Save(bool askRestart);
  bool OptionSelected() const;

  CReadRetry m_retry;
  bool m_restartAfterSave = false;  // the user agreed: the write's success restarts the device
};
