// The tool frame ("qhtoolframer"): the configuration pages of the logged-in device as one tab
// layout, the status line, the model variants, power polling and the checks before leaving a
// page with unsaved input.
#pragma once

#include <QString>
#include <array>
#include <functional>
#include <optional>

#include "appframe/notifyui.h"
#include "appframe/singleton.h"

// What the frame needs of a page before leaving it. The pages fill in their parts when they
// are built.
struct PageLeaveRule {
  QString saveButton;             // enabled while the page holds unsaved input
  std::function<bool()> save;     // the page's save; false when it rejects its input
  std::function<void()> discard;  // read the device's values again
  // The save used at log out and reboot; empty: the page is not checked there.
  std::function<bool()> logoutSave;
  bool logoutIgnoresSaveResult = false;
  // Pages with a check of their own (the password page).
  std::function<bool()> leaveCheck;
  std::function<int()> codedLeaveCheck;
  std::function<void()> reset;
};

class CToolFrameLogic : public CNotifyUIImpl, public AutoUIFactory::Singleton<CToolFrameLogic> {
 public:
  // The pages of "ToolFrameSlideTab" by index; the last two open from the settings menu.
  enum Page : int {
    kNetworkPage,
    kInfraredPage,
    kSerialportPage,
    kRadioPage,
    kWorkingModePage,
    kBackupUpgradePage,
    kDebugModePage,
    kPasswordPage,
    kAboutPage,
    kPageCount
  };
  // What CheckUnsavedChanges (and the password page's coded leave check) answers.
  enum LeaveAnswer : int { kStayOnPage = 1, kLeaveDiscarded = 2, kLeavePage = 3 };
  // The user's answer to "是否保存当前修改内容".
  enum class SaveAnswer { kSave, kDiscard, kStay };

  CToolFrameLogic();

  bool OnUserActivity(TNotifyUI& msg) override;

  // A LeaveAnswer: stay, leave with the input discarded, or leave (nothing pending, or saved).
  int CheckUnsavedChanges();
  // Whether the current page may be left (asks about unsaved input).
  bool LeavePage();
  // Asks "是否保存当前修改内容" with 保存, 不保存 and 取消: 取消, the box's close and Escape
  // mean stay, with nothing saved and nothing discarded. Every page asks it through here.
  SaveAnswer AskToSave();
  // Whether the program may end now (the main window's close): a running firmware upgrade and
  // the current page's unsaved input are asked about first, the latter as logging out asks.
  bool MayQuit();
  void RefreshAfterLogin();
  bool DefaultPassword() const { return m_defaultPassword; }
  void SetDefaultPassword(bool on) { m_defaultPassword = on; }

  int CurrentPage() const;
  void SelectPage(int page);
  // Selects the page's option (none for a menu page) without the option reporting it.
  void ReselectOption(int page);
  void ResetPasswordPage();
  PageLeaveRule& Rule(int page) { return m_rules[page]; }

 protected:
  DECLARE_NOTIFY_MAP();
  void OnCreate(TNotifyUI& msg);
  void OnInit(TNotifyUI& msg);
  void OnTabNetworkSetup(TNotifyUI& msg);
  void OnTabInfraredSetup(TNotifyUI& msg);
  void OnTabSerialportSetup(TNotifyUI& msg);
  void OnTabRadioSetup(TNotifyUI& msg);
  void OnTabWorkingMode(TNotifyUI& msg);
  void OnTabBackupUpgrade(TNotifyUI& msg);
  void OnTabDebugModel(TNotifyUI& msg);
  void OnQhcBrdInfoNty(WParam wParam, LParam lParam, bool& handled);
  void OnQhcPowerReflesh(WParam wParam, LParam lParam, bool& handled);
  // Any read of the device that failed (its notification with ok 0).
  void OnQhcReadFailed(WParam wParam, LParam lParam, bool& handled);
  void OnQhcConnected(WParam wParam, LParam lParam, bool& handled);
  void OnQhcDisconnected(WParam wParam, LParam lParam, bool& handled);

 private:
  void OnTab(int page, TNotifyUI& msg);
  void ApplyModelCaseByName();
  QString VersionText() const;
  void RefreshStatusLine();

  bool m_defaultPassword = false;
  bool m_readFailureShown = false;
  std::optional<SaveAnswer> m_lastSaveAnswer;  // of the question asked last
  std::array<PageLeaveRule, kPageCount> m_rules;
};
