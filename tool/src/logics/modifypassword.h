// The password page of the tool frame: checks the current password against the one used at
// login, rates the new one, checks the confirmation and sends the change. It also owns the help
// window with the password rules and the frame's check before leaving the page.
#pragma once

#include <QPoint>
#include <optional>
#include <string>

#include "appframe/notifyui.h"
#include "appframe/singleton.h"

class QLineEdit;

class CModifyPasswordLogic : public CNotifyUIImpl,
                             public AutoUIFactory::Singleton<CModifyPasswordLogic> {
 public:
  // Fills in the password page's part of the tool frame's leave rules.
  CModifyPasswordLogic();

 protected:
  DECLARE_NOTIFY_MAP();
  // The frame's start: the help window is hidden and put beside the main window.
  void OnFrameInit(TNotifyUI& msg);
  void OnInputCurPassword(TNotifyUI& msg);
  void OnInputNewPassword(TNotifyUI& msg);
  void OnInputCfmPassword(TNotifyUI& msg);
  void OnInputNewPwdChange(TNotifyUI& msg);
  void OnCurPwdVisibleClicked(TNotifyUI& msg);
  void OnNewPwdVisibleClicked(TNotifyUI& msg);
  void OnCfmPwdVisibleClicked(TNotifyUI& msg);
  void OnShowPasswordHelp(TNotifyUI& msg);
  void OnSaveNewPwdClicked(TNotifyUI& msg);
  void OnQhcPasswordModified(WParam wParam, LParam lParam, bool& handled);
  void OnQhcDisconnected(WParam wParam, LParam lParam, bool& handled);

 private:
  // Whether the frame may leave the page; asks about unsaved input.
  bool LeaveCheck();
  // The same for log out and reboot, as a CToolFrameLogic::LeaveAnswer.
  int CodedLeaveCheck();
  // Empty edits, no hints, and a successful change shows the network page.
  void ResetPage();
  // Both forms of the leave check; `keepPage` is the boolean form, whose save leaves the
  // network page alone when it succeeds (the user is on the way elsewhere).
  int AskBeforeLeaving(bool keepPage);
  // Checks the input and sends the change; false when the input is refused.
  bool Save();
  void ConfirmationFocused();
  // Compares the current password with the login's and shows the result.
  void CheckCurrentPassword();
  void RateNewPassword();
  bool NewPasswordRule();
  void ClearChecks();
  void ToggleVisibility(const char* edit, const char* visibleCase, const char* invisibleCase);
  // Gives an edit the focus without running its focus handler: the caller runs it.
  void FocusQuietly(const char* name);
  QString Text(const char* edit) const;
  // The edit's text as the device stores text.
  std::string DeviceText(const char* edit) const;
  QLineEdit* Edit(const char* name) const;

  bool m_currentChecked = false;
  bool m_currentCorrect = false;
  bool m_newChecked = false;
  bool m_newAcceptable = false;
  bool m_newEqualsCurrent = false;
  bool m_backToNetworkPage = true;

  // The password of the change sent and not yet answered.
  std::optional<std::string> m_sentPassword;
  bool m_movingFocus = false;
  QPoint m_mainWindowPos;  // where the main window was when the help window was placed
};
