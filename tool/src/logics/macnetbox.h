// The box that sends network settings or a reboot to listed devices by MAC, without logging in:
// one device gets the address typed, several get consecutive addresses from the one typed
// (addresses in use are skipped), and each device's result is listed in the box.
#pragma once

#include <QStringList>
#include <string>
#include <vector>

#include "appframe/notifyui.h"
#include "qhclib/protocol.h"
#include "qhcsearch/search.h"

enum class MacAction { kSetNetwork, kReboot };

// Opens the box over the search window for `devices` (not modal). `others`: the host-order
// addresses of the listed devices that are not among them; a new address never takes one.
void ShowMacNetBox(MacAction action, std::vector<TDevSearchInfo> devices, std::vector<u32> others);

class CMacNetBoxLogic : public CNotifyUIImpl {
 protected:
  DECLARE_NOTIFY_MAP();
  void OnCreate(TNotifyUI& msg);
  void OnInit(TNotifyUI& msg);
  void OnDestroy(TNotifyUI& msg);
  void OnCloseBtnClicked(TNotifyUI& msg);
  void OnOkBtnClicked(TNotifyUI& msg);

 private:
  // Checks the fields; false (with the refusal shown) when nothing may be sent.
  bool ReadFields(TQH250NetParam* net, std::string* password);
  void ShowResults(const QStringList& lines);

  MacAction m_action = MacAction::kSetNetwork;
  std::vector<TDevSearchInfo> m_devices;
  std::vector<u32> m_others;
  bool m_busy = false;  // a send is under way
};
