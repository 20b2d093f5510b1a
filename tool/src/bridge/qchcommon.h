// The UI's access to the device: the session with its three controls, the selected device,
// the current login, and the workers that connect and search off the UI thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "qhclib/configctrl.h"
#include "qhclib/notify.h"
#include "qhclib/protocol.h"
#include "qhclib/searchctrl.h"
#include "qhclib/session.h"
#include "qhclib/sysctrl.h"

// Receives the controls' notifications on library threads and hands each to every registered
// window; the library task only waits while the message is queued.
class CQhcNotifyBridge : public IQhcNotifyTarget {
 public:
  void Notify(u32 message, uintptr_t wParam, uintptr_t lParam) override;
};

// wParam of QHC_NTF_IP_CHECKED.
enum IpCheckResult : uintptr_t { kIpCheckConflict = 0, kIpCheckFree = 1, kIpCheckFailed = 2 };

class CQchCommon {
 public:
  static CQchCommon* Instance();

  // Creates the session and hands the bridge to each control.
  void CreateSession();
  // 0xFFFF without a system control; else 0 with the connect worker started.
  int ConnectAndLogin(TDevSearchInfo device, const char* user, const char* password);
  // Tells the configuration control the work-mode format of the device last connected to; the
  // bridge calls it, on the library task, when a login is accepted.
  void ApplyWorkModeFormat();
  // 0xFFFF without a search control; else 0 with the search worker started.
  int StartSearch(u32 rangeOn, u32 first, u32 last);
  // Asks, off the UI thread, who answers on the device's link for `addressToCheck` (host order)
  // and for the selected device, and posts QHC_NTF_IP_CHECKED with an IpCheckResult and the
  // address checked.
  void StartIpCheck(u32 addressToCheck);
  // Why the last check could not be made (kIpCheckFailed).
  std::string IpCheckError();

  // Configuration operations; 0xFFFF without a configuration control.
  int QueryWorkMode(u32 mode);
  int QueryRadioSet();
  int QueryNetParam();
  int GetBoardInfo(TQH250BrdInfo* out);
  // The board information last read; zeros before the device answered.
  TQH250BrdInfo BoardInfo();
  int SetNetParam(TQH250NetParam param);
  int QueryDebugMode();
  int GetIrInstruct(TIrinstruct* out);
  int SetIrInstruct(TIrinstructItem item);
  int QueryUartSet();

  IQhcNotifyTarget* Bridge() { return &m_bridge; }

  // Read directly by the pages.
  CQhcSession* m_session = nullptr;
  CQhcSysCtrl* m_sysCtrl = nullptr;
  CQhcConfigCtrl* m_configCtrl = nullptr;
  CQhcSearchCtrl* m_searchCtrl = nullptr;
  TDevSearchInfo m_selectedDevice{};
  char m_deviceIp[18] = {};
  u16 m_devicePort = 0;
  TQH250LoginInfo m_loginInfo{};
  bool m_newWorkModeFormat = false;

 private:
  CQchCommon() = default;
  CQhcNotifyBridge m_bridge;
  std::atomic<bool> m_linkFormat{false};  // m_newWorkModeFormat, for the library task
  std::mutex m_ipCheckLock;  // the check worker writes the error, the UI thread reads it
  std::string m_ipCheckError;
};
