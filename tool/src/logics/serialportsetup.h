// The serial-port page of the tool frame: line settings of the device's three serial ports,
// which the device takes over only when it starts again, so a save offers the reboot.
#pragma once

#include "appframe/notifyui.h"
#include "appframe/singleton.h"
#include "qhcrules/serial.h"

namespace uikit {
class ListUI;
}

class CSerialportSetupLogic : public CNotifyUIImpl,
                              public AutoUIFactory::Singleton<CSerialportSetupLogic> {
 public:
  // Gives the tool frame this page's save for its leave check.
  CSerialportSetupLogic();

  // Writes the settings when they differ from the device's, once the user agreed to the restart
  // that puts them into effect; false when declined (nothing is written, the input stays).
  bool Save();

 protected:
  DECLARE_NOTIFY_MAP();
  void OnSaveSerialportButClicked(TNotifyUI& msg);
  void OnUIInfoChange(TNotifyUI& msg);
  void OnQhcDisconnected(WParam wParam, LParam lParam, bool& handled);
  void OnUartInfoflesh(WParam wParam, LParam lParam, bool& handled);
  void OnUartInfoChange(WParam wParam, LParam lParam, bool& handled);

 private:
  // The list with one item per port; the items are made on first use.
  uikit::ListUI* Ports();
  qhc::rules::UartChoices Choices();

  bool m_restartAfterSave = false;  // the user agreed: the write's success restarts the device
};
