// The settings menu ("qhcSetMenu"): password page, reboot, about page, help document.
#pragma once

#include <QPoint>

#include "appframe/notifyui.h"
#include "appframe/singleton.h"

class CSetMenuLogic : public CNotifyUIImpl, public AutoUIFactory::Singleton<CSetMenuLogic> {
 public:
  // Where the menu opens (screen coordinates): under the search window's settings button, kept
  // inside that window.
  static QPoint Position(const QWidget* menu);

 protected:
  DECLARE_NOTIFY_MAP();
  void OnCreate(TNotifyUI& msg);
  void OnInit(TNotifyUI& msg);
  void OnMdPwdItemClicked(TNotifyUI& msg);
  void OnRebootItemClicked(TNotifyUI& msg);
  void OnAboutInfoItemClicked(TNotifyUI& msg);
  void OnHelpFileItemClicked(TNotifyUI& msg);

 private:
  void HideMenu();
};
