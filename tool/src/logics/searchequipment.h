// The search window ("qhctool"): finds devices, lists them, opens the login for one, and owns
// the logged-in state (inactivity logout, link loss, log out, settings menu, program exit).
#pragma once

#include <QPoint>
#include <functional>
#include <vector>

#include "appframe/notifyui.h"
#include "appframe/singleton.h"
#include "qhcsearch/search.h"

class CSearchEquipmentLogic : public CNotifyUIImpl,
                              public AutoUIFactory::Singleton<CSearchEquipmentLogic> {
 public:
  CSearchEquipmentLogic();

  // Any click, selection or text change here or in the tool frame restarts the inactivity
  // logout.
  bool OnUserActivity(TNotifyUI& msg) override;
  const TDevSearchInfo& SelectedDevice() const { return m_selectedDevice; }
  // Moves the background to this window's corner when it is elsewhere.
  void RefreshBackgroundPosition();

  // 300000 ms unless changed (tests shorten it).
  static void SetInactivityPeriodMs(int ms);
  // What ending the program does: the process ends at once (tests replace it).
  static void SetExitHandler(std::function<void()> handler);

 protected:
  DECLARE_NOTIFY_MAP();
  void OnCreate(TNotifyUI& msg);
  void OnInit(TNotifyUI& msg);
  void OnMove(TNotifyUI& msg);
  void OnDestory(TNotifyUI& msg);
  void OnSetBtnClicked(TNotifyUI& msg);
  void OnMinBtnClicked(TNotifyUI& msg);
  void OnCloseBtnClicked(TNotifyUI& msg);
  void OnSearchBtnClicked(TNotifyUI& msg);
  void OnResetBtnClicked(TNotifyUI& msg);
  void OnItemOperateBtnClicked(TNotifyUI& msg);
  void OnExitBtnClicked(TNotifyUI& msg);
  void OnOptSearchTypeAllSel(TNotifyUI& msg);
  void OnOptSearchTypeIPSel(TNotifyUI& msg);
  void OnQhcSearchFinish(WParam wParam, LParam lParam, bool& handled);
  void OnQhcDevReflesh(WParam wParam, LParam lParam, bool& handled);
  void OnQhcConnected(WParam wParam, LParam lParam, bool& handled);
  void OnQhcDisconnected(WParam wParam, LParam lParam, bool& handled);
  void OnQhcReBoot(WParam wParam, LParam lParam, bool& handled);

 private:
  void RestartInactivityTimer();
  void LogOutView();  // hide the tool frame, show the logged-out state
  void SetSearchEnabled(bool enabled);
  // Range search input; false (with its message shown) when it is refused.
  bool StartRangeSearch();
  void FillList(const std::vector<TDevSearchInfo>& devices);

  TDevSearchInfo m_selectedDevice{};
  QPoint m_backgroundPos;
};
