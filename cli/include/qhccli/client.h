// A synchronous client over the device library: each call sends one request and waits for the
// notification that answers it, for the link's own time-out line, for the link to close, or for a
// deadline, whichever comes first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "qhclib/configctrl.h"
#include "qhclib/notify.h"
#include "qhclib/searchctrl.h"
#include "qhclib/session.h"
#include "qhclib/sysctrl.h"
#include "qhcrules/login.h"

namespace qhc::cli {

using Clock = std::chrono::steady_clock;

// A notification of a control, or a note made from the library's log.
struct Note {
  u64 seq;
  u32 message;
  uintptr_t wParam;
  uintptr_t lParam;
};

// The link gave up waiting for an acknowledgement ("接受超时！"); wParam = the awaited event.
constexpr u32 kNoteLinkTimeout = 1;

// The session of this process, the notification target of its controls and the reader of the
// library's screen log. The search engine binds its port when the session starts: set the search
// port and adapters before the first Get. Created on first use and kept until the process ends: the library task
// may deliver to it at any time.
class Library final : public IQhcNotifyTarget {
 public:
  static Library& Get();

  CQhcSysCtrl& Sys() { return *m_session.SysCtrl(); }
  CQhcConfigCtrl& Config() { return *m_session.ConfigCtrl(); }
  CQhcSearchCtrl& Search() { return *m_session.SearchCtrl(); }
  // 0 when the platform and the library started.
  int StartResult() const { return m_session.StartResult(); }

  // The sequence number of the next note.
  u64 Mark();
  // The first note from `from` on that `want` accepts, or none at the deadline.
  std::optional<Note> Wait(u64 from, const std::function<bool(const Note&)>& want, Clock::time_point deadline);
  // Time-out lines the link has logged so far for this awaited event.
  u64 LinkTimeouts(u32 event);
  // Copies every screen-log line to `file` as well (null stops it).
  void Mirror(FILE* file);
  // The end of a process that ran the library: its threads stop before exit() destroys the
  // static objects they use. The session and its controls stay, reachable until the end, with
  // nothing running their handlers any more.
  void Stop();

  void Notify(u32 message, uintptr_t wParam, uintptr_t lParam) override;

 private:
  Library();
  static void OnScreen(const char* text, u32 length, void* ctx);
  void Add(u32 message, uintptr_t wParam, uintptr_t lParam);

  CQhcSession m_session;
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::deque<Note> m_notes;  // the newest ones; old notes are forgotten
  u64 m_nextSeq = 1;
  std::map<u32, u64> m_timeouts;
  FILE* m_mirror = nullptr;
};

enum class Outcome {
  Answered,     // the notification came
  LinkTimeout,  // the link logged its time-out for the request
  LinkClosed,   // the link closed first
  NoAnswer,     // nothing by the deadline
};

const char* OutcomeText(Outcome outcome);

struct Reply {
  Outcome outcome = Outcome::NoAnswer;
  uintptr_t wParam = 0;
  uintptr_t lParam = 0;
  bool Answered() const { return outcome == Outcome::Answered; }
  // For the notifications whose wParam is the success flag.
  bool Ok() const { return Answered() && wParam == 1; }
};

struct LoginReply {
  Outcome outcome = Outcome::NoAnswer;
  u16 optRtn = 0;
  u16 tryCount = 0;
  // The device let us in (possibly with its default password still set).
  bool Accepted() const {
    return outcome == Outcome::Answered && rules::DescribeLogin(optRtn, tryCount).loggedIn;
  }
};

class Client {
 public:
  // `wait`: how long one request may take at most, queueing behind a heartbeat included.
  explicit Client(std::chrono::milliseconds wait);

  Library& Lib() { return m_lib; }
  CQhcConfigCtrl& Config() { return m_lib.Config(); }

  // 0 connected, 104 no socket, 255 no connection within the link's connect time-out.
  u8 Connect(const std::string& ip, u16 port);
  void Disconnect();
  bool Connected();

  LoginReply Login(const std::string& user, const std::string& password);

  // Runs `send` (which queues one request whose acknowledgement is `ackEvent`) and waits for
  // `notification`; `match` may narrow which one counts.
  Reply Ask(u32 ackEvent, u32 notification, const std::function<void()>& send,
            const std::function<bool(const Note&)>& match = nullptr);

  // Waits, from the note `from` on, for `notification`, the link's time-out for `ackEvent` (0:
  // none) or the link's close.
  Reply Await(u64 from, u32 notification, u32 ackEvent, Clock::time_point deadline,
              const std::function<bool(const Note&)>& match = nullptr);

  // Reads the board information and tells the configuration control the work-mode format its
  // version implies. `newFormat` is set only when the answer came.
  Reply ReadBoard(TQH250BrdInfo* board, bool* newFormat);

 private:
  Library& m_lib;
  std::chrono::milliseconds m_wait;
};

}  // namespace qhc::cli
