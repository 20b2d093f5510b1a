// The backup, upgrade and restore page of the tool frame: export and import of the
// configuration file, the firmware upgrade over the tool's own TFTP server, and the factory
// restore.
#pragma once

#include <QString>
#include <QTimer>
#include <memory>
#include <string>

#include "appframe/notifyui.h"
#include "appframe/singleton.h"
#include "mox/types.h"

class CBackupUpgradeLogic : public CNotifyUIImpl,
                            public AutoUIFactory::Singleton<CBackupUpgradeLogic> {
 public:
  // The port the TFTP server listens on and the device fetches from. Real devices fetch from
  // 69; tests and the demo use a port that needs no privilege, their simulated devices with it.
  static constexpr u16 kDefaultTftpPort = 69;
  static void SetTftpPort(u16 port);
  static u16 TftpPort();

  CBackupUpgradeLogic();
  // A page that goes with its window takes its server and private copy along.
  ~CBackupUpgradeLogic() override;

 protected:
  DECLARE_NOTIFY_MAP();
  void OnTabConfigurationBackup(TNotifyUI& msg);
  void OnTabEquipmentUpgrading(TNotifyUI& msg);
  void OnTabRestoredOriginal(TNotifyUI& msg);
  void OnBackupsBtnClick(TNotifyUI& msg);
  void OnImportBtnClick(TNotifyUI& msg);
  void OnUpgradeFilePathBtnClick(TNotifyUI& msg);
  void OnUpLoadFileBtnClick(TNotifyUI& msg);
  void OnRestoreQhBtnClick(TNotifyUI& msg);
  void OnPWEditTextChange(TNotifyUI& msg);
  void OnQhcRestone(WParam wParam, LParam lParam, bool& handled);
  void OnQhcUpdateFirstAck(WParam wParam, LParam lParam, bool& handled);
  void OnQhcUpdateFirstNty(WParam wParam, LParam lParam, bool& handled);
  void OnQhcUpdateSecondNty(WParam wParam, LParam lParam, bool& handled);
  void OnQhcDisconnected(WParam wParam, LParam lParam, bool& handled);

 private:
  void SelectTab(int tab, TNotifyUI& msg);
  // Starts the TFTP server for the chosen file; the first step follows once it listens.
  void StartUpgrade();
  // Polled after the start: the device tries once, so the server must be listening first.
  void CheckServerListening();
  void SendFirstStep();
  void AdvanceProgress();
  void ShowProgress();
  // The upgrade is over without success: no server, no timers, the file button usable again.
  void EndUpgrade();
  void SetPathButtonEnabled(bool on);
  void SetText(const char* control, const QString& text);

  std::unique_ptr<QTimer> m_listenPoll;
  std::unique_ptr<QTimer> m_firstStepTimer;
  std::unique_ptr<QTimer> m_progressTimer;
  int m_listenChecks = 0;
  int m_progress = 0;        // percent shown while the second step runs, 0..90
  bool m_serving = false;    // this page started the server that runs
  QString m_firmwarePath;    // the file the user chose for the running upgrade
  u32 m_firmwareSize = 0;    // bytes of its private copy, which is what the server serves
  std::string m_tftpAddress;  // the local address the device reaches the server on
  std::string m_deviceIp;     // the one peer the server answers
};
