// The box that sends network settings or a reboot to listed devices by MAC, without logging in:
// one device gets the address typed, several get consecutive addresses from the one typed
// (addresses in use are skipped), and each device's result is listed in the box. No device
// answers these requests: after a reboot the box watches the search for each device leaving and
// coming back, and says what it saw.
#pragma once

#include <QElapsedTimer>
#include <QStringList>
#include <string>
#include <vector>

#include "appframe/notifyui.h"
#include "qhclib/protocol.h"
#include "qhcrules/devicelist.h"
#include "qhcsearch/search.h"

enum class MacAction { kSetNetwork, kReboot };

// Opens the box over the search window for `devices` (not modal). `others`: the host-order
// addresses of the listed devices that are not among them; a new address never takes one.
void ShowMacNetBox(MacAction action, std::vector<TDevSearchInfo> devices, std::vector<u32> others);

class CMacNetBoxLogic : public CNotifyUIImpl {
 public:
  // How long a reboot is watched for (tests shorten it).
  static void SetRebootWatchBounds(const qhc::rules::RebootWatchBounds& bounds);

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
  void SetBusy(bool busy);
  // A device that publishes a challenge takes a new one at every start: the digest is made over
  // the one it answers with now. Asks the devices first, then sends (Send).
  void RefreshThenSend(const TQH250NetParam& net, const std::string& password);
  void OnRefreshRound(const std::vector<bool>& answered, const TQH250NetParam& net,
                      const std::string& password);
  void Send(const TQH250NetParam& net, const std::string& password);
  // After the requests went out (sent[i] for m_devices[i]): watches the devices that were sent
  // one and answer the search.
  void WatchReboot(const std::vector<bool>& sent);
  void OnRebootRound(const std::vector<bool>& answered);
  void EndRebootWatch();

  MacAction m_action = MacAction::kSetNetwork;
  std::vector<TDevSearchInfo> m_devices;
  std::vector<u32> m_others;
  bool m_busy = false;  // a send is under way, or its result is being watched
  QStringList m_lines;  // one per device
  struct Watched {
    size_t line;
    qhc::rules::RebootWatch watch;
  };
  std::vector<Watched> m_watched;
  int m_watchId = 0;
  QElapsedTimer m_sentAt;
  int m_refreshId = 0;      // the watch asking for the devices' current records
  int m_refreshRounds = 0;  // rounds of it so far
};
