// The network page of the tool frame: the device's address, mask and gateway and its MQTT
// server, a check that a new address is not taken on the LAN, and the save, which the device
// takes over at the reboot ordered right after it.
#pragma once

#include <string>

#include "appframe/notifyui.h"
#include "appframe/singleton.h"
#include "logics/readretry.h"

namespace qhc::rules {
struct NetFields;
}

class CNetworkSetupLogic : public CNotifyUIImpl,
                           public AutoUIFactory::Singleton<CNetworkSetupLogic> {
 public:
  // Gives the tool frame this page's save for its leave checks.
  CNetworkSetupLogic();

  // The save button's work: false when the page refuses its input (the reason is shown); true
  // when the parameters went out or nothing had changed.
  bool Save();

 protected:
  DECLARE_NOTIFY_MAP();
  void OnSaveNetWorkButClicked(TNotifyUI& msg);
  void OnIPCheckBtnClicked(TNotifyUI& msg);
  void OnDevIPEditTextChange(TNotifyUI& msg);
  void OnEditTextChange(TNotifyUI& msg);
  void OnQhcNetWorkReflesh(WParam wParam, LParam lParam, bool& handled);
  void OnQhcNetWorkChangeRsp(WParam wParam, LParam lParam, bool& handled);
  void OnQhcIPChecked(WParam wParam, LParam lParam, bool& handled);
  void OnQhcDisconnected(WParam wParam, LParam lParam, bool& handled);

 private:
  // An edit's text in the device's code page.
  std::string Field(const char* edit) const;
  qhc::rules::NetFields Fields() const;
  // Save stays off while every field is valid and equal to the device's parameters.
  void UpdateSaveButton();

  CReadRetry m_retry;
};
