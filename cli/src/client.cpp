#include "qhccli/client.h"

#include <cstring>
#include <string_view>

#include "mox/app.h"
#include "mox/log.h"
#include "qhclib/eventlog.h"
#include "qhclib/protocol.h"
#include "qhcrules/device.h"
#include "qhcsearch/search.h"

namespace qhc::cli {

namespace {

constexpr size_t kNotesKept = 4096;
constexpr std::string_view kTimeoutText = "接受超时！";

}  // namespace

Library& Library::Get() {
  static Library* library = new Library;
  return *library;
}

Library::Library() {
  Sys().m_notify = this;
  Config().m_notify = this;
  Search().m_notify = this;
  MoxSetScreenSink(&Library::OnScreen, this);
  // The link's time-out lines are event log lines; they appear only for events the filter passes.
  prtrange(QH250_EVT_LAST, QH250_EVT_FIRST);
}

void Library::Notify(u32 message, uintptr_t wParam, uintptr_t lParam) { Add(message, wParam, lParam); }

void Library::Add(u32 message, uintptr_t wParam, uintptr_t lParam) {
  {
    std::lock_guard lock(m_lock);
    m_notes.push_back({m_nextSeq++, message, wParam, lParam});
    if (m_notes.size() > kNotesKept) m_notes.pop_front();
  }
  m_cv.notify_all();
}

u64 Library::Mark() {
  std::lock_guard lock(m_lock);
  return m_nextSeq;
}

std::optional<Note> Library::Wait(u64 from, const std::function<bool(const Note&)>& want,
                                  Clock::time_point deadline) {
  std::unique_lock lock(m_lock);
  std::optional<Note> found;
  u64 next = from;
  m_cv.wait_until(lock, deadline, [&] {
    for (const Note& n : m_notes) {
      if (n.seq < next) continue;
      next = n.seq + 1;
      if (want(n)) {
        found = n;
        return true;
      }
    }
    return false;
  });
  return found;
}

u64 Library::LinkTimeouts(u32 event) {
  std::lock_guard lock(m_lock);
  auto it = m_timeouts.find(event);
  return it == m_timeouts.end() ? 0 : it->second;
}

void Library::Mirror(FILE* file) {
  std::lock_guard lock(m_lock);
  m_mirror = file;
}

void Library::Stop() {
  // In this order: the link, whose close still goes through the platform; the search engine,
  // whose replies do too; then the platform's tasks, the library task among them.
  Sys().Disconnect();
  ExitMspSearch();
  MoxQuit();
}

// Runs on the platform's log task, one call per printed text.
void Library::OnScreen(const char* text, u32 length, void* ctx) {
  auto* self = static_cast<Library*>(ctx);
  const std::string_view line(text, length);
  {
    std::lock_guard lock(self->m_lock);
    if (self->m_mirror != nullptr) std::fwrite(text, 1, length, self->m_mirror);
  }
  if (line.find(kTimeoutText) == std::string_view::npos) return;
  u32 event = 0;
  for (const EventInfo& e : EventTable()) {
    const std::string needle = std::string(": ") + e.name + ".  " + std::string(kTimeoutText);
    if (line.find(needle) != std::string_view::npos) event = e.event;
  }
  {
    std::lock_guard lock(self->m_lock);
    ++self->m_timeouts[event];
  }
  self->Add(kNoteLinkTimeout, event, 0);
}

const char* OutcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::Answered: return "answered";
    case Outcome::LinkTimeout: return "no answer from the device";
    case Outcome::LinkClosed: return "the connection to the device closed";
    case Outcome::NoAnswer: return "no answer in time";
  }
  return "?";
}

Client::Client(std::chrono::milliseconds wait) : m_lib(Library::Get()), m_wait(wait) {}

u8 Client::Connect(const std::string& ip, u16 port) { return m_lib.Sys().Connect(ip.c_str(), port); }

void Client::Disconnect() { m_lib.Sys().Disconnect(); }

bool Client::Connected() { return m_lib.Sys().IsConnected(); }

Reply Client::Ask(u32 ackEvent, u32 notification, const std::function<void()>& send,
                  const std::function<bool(const Note&)>& match) {
  // A request queued while the link is down would go out on the next connection instead.
  if (!Connected()) return {Outcome::LinkClosed, 0, 0};
  const u64 from = m_lib.Mark();
  send();
  return Await(from, notification, ackEvent, Clock::now() + m_wait, match);
}

Reply Client::Await(u64 from, u32 notification, u32 ackEvent, Clock::time_point deadline,
                    const std::function<bool(const Note&)>& match) {
  const auto note = m_lib.Wait(
      from,
      [&](const Note& n) {
        if (n.message == notification) return !match || match(n);
        if (n.message == kNoteLinkTimeout) return ackEvent != 0 && n.wParam == ackEvent;
        return n.message == QHC_NTF_DISCONNECTED;
      },
      deadline);
  if (!note) return {Outcome::NoAnswer, 0, 0};
  if (note->message == kNoteLinkTimeout) return {Outcome::LinkTimeout, 0, 0};
  if (note->message == notification) return {Outcome::Answered, note->wParam, note->lParam};
  // A link that ends an answer halfway logs its time-out first, but the line travels through the
  // log task and may come second: the time-out is the reason then.
  if (ackEvent != 0) {
    MoxLogFlush();
    const auto timedOut = m_lib.Wait(
        from, [&](const Note& n) { return n.message == kNoteLinkTimeout && n.wParam == ackEvent; },
        Clock::now());
    if (timedOut) return {Outcome::LinkTimeout, 0, 0};
  }
  return {Outcome::LinkClosed, note->wParam, note->lParam};
}

LoginReply Client::Login(const std::string& user, const std::string& password) {
  TQH250LoginInfo info{};
  std::strncpy(info.UserName, user.c_str(), sizeof info.UserName - 1);
  std::strncpy(info.Password, password.c_str(), sizeof info.Password - 1);
  CQhcSysCtrl& sys = m_lib.Sys();
  const Reply r = Ask(QH250_EVT_LOGIN_ACK, QHC_NTF_LOGIN, [&] { sys.Login(info); });
  std::memset(info.Password, 0, sizeof info.Password);
  LoginReply out;
  out.outcome = r.outcome;
  if (r.Answered()) {
    TQhcMsgHead head{};
    sys.GetLoginRsp(&head);
    out.optRtn = u16(r.lParam);
    out.tryCount = head.wTryCount;
  }
  return out;
}

Reply Client::ReadBoard(TQH250BrdInfo* board, bool* newFormat) {
  CQhcConfigCtrl& cfg = Config();
  const Reply r = Ask(QH250_EVT_GET_BRD_INFO_ACK, QHC_NTF_BOARD_INFO, [&] { cfg.QueryBoardInfo(); });
  if (!r.Ok()) return r;
  cfg.GetBoardInfo(board);
  // A close clears the cache: the copy counts only when the link still stood after it.
  if (!Connected()) return {Outcome::LinkClosed, 0, 0};
  // Connected by address, without a search record: the board's version decides.
  *newFormat = rules::UsesNewWorkModeFormat(nullptr, board);
  cfg.SetExtendedModel(*newFormat ? 1 : 0);
  return r;
}

}  // namespace qhc::cli
