// What follows a restart the tool orders (network save, import, reboot from the menu): the user
// is told that the device is restarting, and the tool logs in again with the same credentials
// once the device answers, where it stays at its address. A device that takes a new address is
// offered a login there instead. The wait is bounded; a device that does not come back is
// reported as such.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>

#include "appframe/msgmanager.h"
#include "qhcsearch/search.h"

class CAppWindow;

class CRestartWatch : public QObject, public IObserver<tagMsgParam> {
 public:
  // The one watch; it hears the device notifications from its first use on.
  static CRestartWatch* Instance();

  // Network settings went to the logged-in device: it had `before` and takes `after` (socket
  // form) at its next restart. Forgotten when the device refuses them or the link goes.
  void NetworkWritten(u32 before, u32 after);
  // Call right before the reboot request goes to the logged-in device.
  void RebootOrdered();
  // Ends the watch: no message, no login follows. A login already under way is undone.
  void Cancel();
  bool Watching() const { return m_phase != Phase::kIdle; }

  // How long the device may stay away (120 s), and the pause before the first try to reach it
  // again and between tries (2 s, 1 s); tests shorten them.
  static void SetTimings(int waitLimitMs, int firstTryMs, int retryMs);
  static int WaitLimitMs();

  bool Update(const tagMsgParam&) override { return false; }
  bool UpdateAsync(const tagMsgParam& param) override;

 private:
  enum class Phase {
    kIdle,
    kOrdered,    // the reboot request is out; its answer or the link's loss is awaited
    kAsking,     // the device moves: a login at the new address is offered
    kWaiting,    // the device is away; the next try to reach it is due
    kLoggingIn,  // a login is under way
    kUndoing,    // cancelled while a login was under way: it is closed once it answers
    kReporting,  // the login was refused: said once its link is closed
  };

  CRestartWatch();
  void Take(const tagMsgParam& param);
  void OnAway(bool acknowledged);
  void StartWaiting();
  void Try();
  void OnLogin(uintptr_t ok, intptr_t code);
  void GiveUp();
  void Report();
  void Finish();
  // The note shown while the device is away; its closing by the user ends the watch.
  void ShowNote(const QString& text);
  // A box of the watch (the note, or the offer of the new address) with one button.
  void ShowBox(const QString& text, const QString& button, std::function<void()> onOk);
  void CloseNote();
  QString AddressText() const;
  // Hears the list's reset: starting afresh ends the watch.
  void HookReset();

  Phase m_phase = Phase::kIdle;
  bool m_acknowledged = false;  // the device answered the reboot request
  bool m_expired = false;       // the wait limit passed while a login was under way
  std::optional<u32> m_movesTo;  // socket form: the address the next restart takes
  TDevSearchInfo m_device{};  // the record the login takes, at the address the device comes to
  bool m_moved = false;
  std::string m_user, m_password;
  QTimer m_answerTimer;  // bounds the wait for the reboot's answer, or for a refusal's link loss
  QTimer m_limitTimer;   // bounds the device's absence
  QTimer m_tryTimer;
  QPointer<CAppWindow> m_note;
  QString m_noteText;  // of the note, or of the refusal to report
  QPointer<QObject> m_resetHooked;
};
