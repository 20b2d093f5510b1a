// The box the working-mode page's Send uses twice: modally, to choose a simulated power-on or
// power-off, then without blocking, to show how the device carries it out output by output.
#pragma once

#include <memory>

#include <QString>
#include <QTimer>

#include "appframe/notifyui.h"
#include "qhclib/protocol.h"

// What the working-mode page and its box share: the page composes the record, the box stores
// the chosen send type and repeats the record while the device runs it.
struct WorkModeSend {
  u32 sendType = 0;           // qhc::rules::kModeSimulateOpen or kModeSimulateClose; 0 before any
  TQH250SigleMode pending{};  // the record being sent, `ModeOperate` = sendType
};

// Opens the choice box modally over the dimmed search window and returns its close result
// (kMsgBoxOk, kMsgBoxClosed, or kMsgBoxCancel on link loss). OK stores the chosen type in
// `send->sendType`; with no option chosen OK asks for one and the box stays.
int ShowWorkModeChoiceBox(WorkModeSend* send);

// Opens the state box without waiting. It writes `send->pending` again every second until the
// device's final report (a simulation only: a record with another operation is never
// repeated), shows each report's results and closes on link loss. The caller writes the record
// the first time. `send` must outlive the box (the page owns it).
void ShowWorkModeStateBox(WorkModeSend* send);

// A state box is up: the device is running a test.
bool WorkModeRunShown();

class CWorkModeBoxLogic : public CNotifyUIImpl {
 protected:
  DECLARE_NOTIFY_MAP();
  void OnCreate(TNotifyUI& msg);
  void OnInit(TNotifyUI& msg);
  void OnDestroy(TNotifyUI& msg);
  void OnCloseBtnClicked(TNotifyUI& msg);
  void OnOKBtnClicked(TNotifyUI& msg);
  void OnQhcDisconnected(WParam wParam, LParam lParam, bool& handled);
  void OnQhcWorkModeSendRsp(WParam wParam, LParam lParam, bool& handled);

 private:
  void StopResending();
  void Finish(int result);
  bool m_choice = true;     // choice mode; else state mode
  bool m_runShown = false;  // counted in WorkModeRunShown
  WorkModeSend* m_send = nullptr;
  std::unique_ptr<QTimer> m_resendTimer;  // state mode, until the final report
};
