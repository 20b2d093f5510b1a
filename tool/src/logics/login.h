// The login window ("qhclogin"): user name and password for the picked device, tips for refused
// logins, and the saved logins of each device address.
#pragma once

#include "appframe/notifyui.h"

class CLoginLogic : public CNotifyUIImpl {
 protected:
  DECLARE_NOTIFY_MAP();
  void OnCreate(TNotifyUI& msg);
  void OnInit(TNotifyUI& msg);
  void OnDestroy(TNotifyUI& msg);
  void OnCloseBtnClicked(TNotifyUI& msg);
  void OnLoginBtnClicked(TNotifyUI& msg);
  void OnCheckAutoLoginSel(TNotifyUI& msg);
  void OnCheckRemPassWordSel(TNotifyUI& msg);
  void OnShowTipTimer(TNotifyUI& msg);
  void OnQhcConnected(WParam wParam, LParam lParam, bool& handled);
  void OnQhcDisconnected(WParam wParam, LParam lParam, bool& handled);

 private:
  void ShowTip(const QString& text);
  // The user name, else the password when only that is missing, else the login button.
  void FocusFirstToFillIn();
  void StartLogin(const QString& user, const QString& password);
  void SaveLogin();
  bool Checked(const char* name) const;
  void SetChecked(const char* name, bool on);
};
