// The search window ("qhctool"): finds devices, lists them, opens the login for one, and owns
// the logged-in state (inactivity logout, link loss, log out, settings menu, program exit).
#pragma once

#include <QPoint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appframe/notifyui.h"
#include "appframe/singleton.h"
#include "qhcsearch/search.h"

class CDeviceList;
class QTimer;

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
  // The setting of the quiet repeated search: conf.ini, section [Search], key RefreshMs
  // (milliseconds; 10000 when absent, 0 = off). Read at each search the user starts.
  static constexpr const char* kRefreshSection = "Search";
  static constexpr const char* kRefreshKey = "RefreshMs";

  // The device list (null before the window's "windowinit").
  CDeviceList* DeviceList() const { return m_list; }

  // Watching devices after a request by MAC, which no device answers: each round asks every
  // watched device by unicast and tells `round`, per device in the order given, whether it
  // answered since the round before. The first round comes kWatchRoundMs after the start.
  // Returns the watch's id for StopWatch; the watch ends with it (or when the list is emptied).
  using WatchRound = std::function<void(const std::vector<bool>& answered)>;
  static constexpr int kWatchRoundMs = 500;
  int WatchDevices(const std::vector<TDevSearchInfo>& devices, WatchRound round);
  void StopWatch(int id);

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
  // The login button of a row of the list (painted, so no control of its own).
  void OnItemOperateBtnClicked(int viewRow);
  void OnFilterChanged(TNotifyUI& msg);
  void OnExportBtnClicked(TNotifyUI& msg);
  void OnMacNetBtnClicked(TNotifyUI& msg);
  void OnMacRebootBtnClicked(TNotifyUI& msg);
  void OnExitBtnClicked(TNotifyUI& msg);
  void OnRangeReturn(TNotifyUI& msg);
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
  // Starts a search (remembered for the quiet repeat), or queues it while one is in flight:
  // never two at once. Non-zero without a search control.
  int RunSearch(u32 rangeOn, u32 first, u32 last);
  void OnQuietRound();
  void MergeResults();
  void UpdateListState();
  void ShowDeviceMenu(const QPoint& at);
  void StartMacAction(int action);
  void ExportList();
  void ApplyFilter(const QString& text);
  void OnWatchRound();
  // Empties the search control's list (it keeps each answer until then), with the range of the
  // last search kept.
  void RestartSearchList();
  // One detection request to each watched device, off the UI thread.
  void ProbeWatched();

  struct SearchRange {
    u32 on = 0, first = 0, last = 0;
  };
  struct Watch {
    int id = 0;
    std::vector<std::string> identities;
    std::vector<u32> addresses;  // host order
    std::vector<bool> answered;  // since the last round
    WatchRound round;
  };

  TDevSearchInfo m_selectedDevice{};
  QPoint m_backgroundPos;
  CDeviceList* m_list = nullptr;  // owned by the list view, which lives with the window
  std::unique_ptr<QTimer> m_quietTimer;  // the quiet repeat of the last search
  std::unique_ptr<QTimer> m_mergeTimer;  // replies are taken into the list in batches
  std::optional<SearchRange> m_lastSearch;  // none before the first search and after reset
  int m_quietMs = 0;
  bool m_searchInFlight = false;  // from the start until the request went out (2006)
  bool m_searchQueued = false;    // the last search starts when the one in flight is over
  u32 m_boundReached = 0;  // the device bound that turned devices away since the list was emptied
  std::vector<Watch> m_watches;
  std::unique_ptr<QTimer> m_watchTimer;
  int m_lastWatchId = 0;
};
