/*
 * Gives an instance its alias, its ways to post, send and reply to messages, its state changes and
 * its log. Each of these that needs the application finds it anew from m_appId, and a failed
 * look-up is handled in place. A synchronous send posts a request marked with a fresh tag, may
 * start a timer that carries the same tag, and then reads the application's main mailbox itself
 * until the matching answer or expiry turns up. Other traffic read meanwhile goes to the backup
 * mailbox. The tag counter, the message being handled and the lock over aliases live in the shared
 * MoxAppState.
 */
#include <cstdarg>
#include <cstring>

#include "app/app_state.h"
#include "log/log_internal.h"
#include "mox/log.h"
#include "mox/mem.h"
#include "mox/timer.h"

void CInstance::DaemonInstanceEntry(CMessage* /*msg*/, CApp* app) {
  MoxLog(0,
         "Mox: message received in default daemon instance of app %d.\nCheck your daemon "
         "implementation, please!\n",
         app ? app->AppId() : 0);
}

void CInstance::InstanceDump(u32 /*param*/) {}
void CInstance::DaemonInstanceDump(u32 /*param*/) {}
void CInstance::InstanceExit() {}

// Starts the instance in state 0 without an alias. With maxAliasLen 0, SetAlias refuses every
// alias, because a length of 0 is refused as well.
void CInstance::InitForApp(u16 appId, u16 insId, u8 maxAliasLen) {
  m_appId = appId;
  m_insId = insId;
  m_curState = 0;
  m_maxAliasLen = maxAliasLen;
  m_aliasLen = 0;
  if (maxAliasLen != 0) std::memset(m_alias, 0, sizeof m_alias);
  DelAllInstTimerInfo();
}

// Setting the length to 0 is enough to make GetAlias fail. A DeleteAlias after this no longer
// reaches ClearInstAlias, since it acts on the application only while the length is not 0.
void CInstance::ExitForApp() {
  m_aliasLen = 0;
  DelAllInstTimerInfo();
}

// Returns 0 on success, 5 when the application already has an instance under this alias, and 1 for
// bad arguments, a missing application or a refused entry.
int CInstance::SetAlias(const char* alias, u8 length) {
  if (alias == nullptr || length == 0 || length > m_maxAliasLen) return 1;
  CApp* app = mox::AppLookup(m_appId);
  if (app == nullptr) return 1;
  // Held over both the search and the entry, so that two threads cannot both find the same alias
  // free and then both take it.
  std::lock_guard lock(MoxAppAccess::State(*app).lock);
  if (app->FindInstByAlias(alias, length) != nullptr) return 5;
  if (!app->SetInstAlias(m_insId, alias, length)) return 1;
  // The instance's own copy is written only once the application has accepted the alias, so a
  // refusal leaves the old copy as it was.
  std::memcpy(m_alias, alias, length);
  m_aliasLen = length;
  return 0;
}

void CInstance::DeleteAlias() {
  if (m_aliasLen != 0) {
    if (CApp* app = mox::AppLookup(m_appId)) {
      std::lock_guard lock(MoxAppAccess::State(*app).lock);
      // Passes the instance's own bytes to name the entry, so they may be wiped only after this
      // call.
      app->ClearInstAlias(m_insId, reinterpret_cast<const char*>(m_alias), m_aliasLen);
    }
    std::memset(m_alias, 0, m_aliasLen);
  }
  m_aliasLen = 0;
}

// Copies the bytes without a terminator: a 5-byte alias fits a buffer of 5, and the caller needs
// outLen to know where it ends. On FALSE neither buf nor outLen is written.
BOOL CInstance::GetAlias(char* buf, u8 bufLen, u8* outLen) {
  if (buf == nullptr || m_aliasLen == 0 || bufLen < m_aliasLen) return FALSE;
  std::memcpy(buf, m_alias, m_aliasLen);
  if (outLen != nullptr) *outLen = m_aliasLen;
  return TRUE;
}

namespace {

// The format must take a string and then an integer, the application's name and id. A long name is
// cut to fit head.
void TraceSelf(CApp* app, const char* format, u16 appId, const CMessage& shown) {
  BOOL toScreen, toFile;
  if (!mox::TraceWanted(app, TRC_MSG, &toScreen, &toFile)) return;
  char head[128];
  std::snprintf(head, sizeof head, format, app->NameGet(), appId);
  mox::TraceMessage(toScreen, toFile, head, &shown);
}

// Builds a message for tracing only. It borrows the caller's content and alias instead of copying
// them, so it must not outlive the call it is passed to or be freed like a pool block.
CMessage Shown(u32 dstid, u16 event, const void* content, u16 length, u32 dstnode, u32 srcid,
               u8 type, const char* alias, u8 aliasLen) {
  return CMessage{0, dstnode, dstid, srcid, type, event, length,
                  const_cast<u8*>(static_cast<const u8*>(content)), nullptr, 0, 0,
                  const_cast<u8*>(reinterpret_cast<const u8*>(alias)), aliasLen};
}

}  // namespace

int CInstance::post(u32 dstid, u16 event, const void* content, u16 length, u32 dstnode) {
  if (m_appId == 0 || m_appId > MOX_MAX_APP_ID) {
    MoxLog(1, "Mox: instance's appId=%d error.\n", m_appId);
    return 1;
  }
  CApp* app = mox::AppLookup(m_appId);
  if (app == nullptr) {
    MoxLog(1, "Mox: app %d not in app pool\n", m_appId);
    return 1;
  }
  const u32 self = MoxGlobalId(m_appId, m_insId);
  // Traced before the post, so a message that is then refused shows up in the trace too.
  TraceSelf(app, "message post app: %s = %d\n", m_appId,
            Shown(dstid, event, content, length, dstnode, self, MOX_MSG_ASYNC, nullptr, 0));
  return MoxPostMsg(dstid, event, content, length, dstnode, self, 0, TRUE, MOX_MSG_ASYNC, 2000);
}

int CInstance::post(const char* alias, u8 aliasLen, u16 dstApp, u16 event, const void* content,
                    u16 length, u32 dstnode) {
  if (m_appId == 0 || m_appId > MOX_MAX_APP_ID) {
    MoxLog(1, "Mox: instance's appId=%d error.\n", m_appId);
    return 1;
  }
  CApp* app = mox::AppLookup(m_appId);
  if (app == nullptr) {
    MoxLog(1, "app %d not in app pool\n", m_appId);
    return 1;
  }
  const u32 self = MoxGlobalId(m_appId, m_insId);
  TraceSelf(app, "message post app: %s = %d\n", m_appId,
            Shown(MoxGlobalId(dstApp, MOX_INS_ALIAS), event, content, length, dstnode, self,
                  MOX_MSG_ASYNC, alias, aliasLen));
  return MoxPostMsgAlias(alias, aliasLen, dstApp, dstnode, event, content, length, self, 0, TRUE,
                         MOX_MSG_ASYNC, 2000);
}

namespace {

// The next tag of a synchronous send of this application (never 0, the tag of untagged messages).
u16 NextSendTag(MoxAppState& s) {
  // Wraps from 65535 to 0 and steps on to 1. The counter has no lock, so only the application's
  // own task may send.
  if (++s.sendTag == 0) ++s.sendTag;
  return s.sendTag;
}

u32 TimerParamOf(const CMessage& msg) {
  // Content of any other size yields 0, which matches no send because a tag is never 0.
  u32 param = 0;
  if (msg.content != nullptr && msg.length == sizeof param) {
    std::memcpy(&param, msg.content, sizeof param);
  }
  return param;
}

}  // namespace

// Waits on the own mailbox for the reply of a synchronous send; everything else that arrives
// meanwhile is set aside in the backup mailbox and handled afterwards in arrival order. The reply
// and the send timer count only when they carry this send's tag: what an earlier send left
// behind (a reply that came too late, a timer that expired while its reply was being taken) is
// dropped.
int CInstance::AwaitSyncReply(CApp& app, u16 tag, bool timed, void* ackBuf, u16 ackBufLen,
                              u16* ackLen) {
  MoxAppState& s = MoxAppAccess::State(app);
  // Loaded once for the whole wait. Should the mailbox be replaced meanwhile, this one still
  // exists but is shut, and the loop ends through IsShut.
  MoxMailbox* const mainBox = s.mainBox.load(std::memory_order_acquire);
  auto fail = [&] {
    if (timed) KillTimer(MOX_SEND_TIMER);
    return MOX_SEND_FAIL;
  };
  CMessage* reply = nullptr;
  while (reply == nullptr) {
    CMessage* msg = nullptr;
    u32 got = 0;
    if (!mainBox->Receive(&msg, sizeof msg, &got, -1)) {
      if (mainBox->IsShut()) return fail();
      continue;
    }
    // Counted as soon as it has left the main mailbox, even if it is only set aside; otherwise
    // income minus processed would overstate what is waiting.
    app.MsgProcessedNumInc();
    if (msg == nullptr) {
      MoxLog(1, "Mox: CInstance::send MoxRcvMsg fail, addr=%d.\n", 0);
      continue;
    }
    // Tested before the type, so that a quit takes effect at once instead of being set aside until
    // the send ends. MoxTaskExit must not return, as msg is already freed here.
    if (msg->event == MOX_QUIT) {
      MoxFreeMem(msg);
      app.QuitApp();
      MoxTaskExit();
    }
    switch (msg->type) {
      // Example: the send with tag 7 timed out and the next one waits with tag 8. The late answer
      // tagged 7 is neither 8 nor 0, so it is freed and the wait goes on.
      case MOX_MSG_SYNC_ACK:
        // Untagged: from a node peer that does not echo the tag.
        if (msg->reserved == tag || msg->reserved == 0) {
          reply = msg;
        } else {
          MoxFreeMem(msg);
        }
        break;
      case MOX_MSG_TIMEOUT:
        if (msg->event == MOX_SEND_TIMER) {
          const bool mine = TimerParamOf(*msg) == tag;
          MoxFreeMem(msg);
          // Returns without KillTimer, since the timer has just expired. An expiry with another
          // tag belongs to an earlier send and does not end this wait.
          if (mine) return MOX_SEND_TIMEOUT;
          break;
        }
        [[fallthrough]];
      case MOX_MSG_ASYNC:
      case MOX_MSG_SYNC:
      case MOX_MSG_GSYNC:
        // Never block here: this task is the only reader of the backup mailbox.
        if (!s.bakBox->Send(&msg, sizeof msg, 0)) {
          MoxFreeMem(msg);
          MoxLog(1, "Mox: send message to mailbox failed in CInstance::send().\n");
          return fail();
        }
        app.BakMsgNumInc();
        break;
      default:
        MoxFreeMem(msg);
        MoxLog(1, "Mox: unknown message type encountered in CInstance::send.\n");
        return fail();
    }
  }
  // When the timer has expired already, its expiry is queued behind the reply; it no longer
  // carries the tag of a waiting send and is dropped where it is read.
  if (timed) KillTimer(MOX_SEND_TIMER);

  // A reply without content counts as empty, whatever its length field says.
  const u16 len = reply->content != nullptr ? reply->length : 0;
  int result = MOX_SEND_OK;
  if (len != 0) {
    // Nothing is copied in part: 12 bytes for a buffer of 8 give MOX_SEND_NOBUF, and ackLen stays
    // untouched.
    if (ackBuf == nullptr || ackBufLen < len) {
      result = MOX_SEND_NOBUF;
    } else {
      std::memcpy(ackBuf, reply->content, len);
    }
  } else if (ackBuf != nullptr && ackBufLen != 0) {
    // Only a caller that offered a buffer is told of an empty reply; without one the same reply is
    // MOX_SEND_OK with length 0.
    result = MOX_SEND_EMPTY;
  }
  if (result == MOX_SEND_OK && ackLen != nullptr) *ackLen = len;
  MoxFreeMem(reply);
  return result;
}

// Must run on the application's own task, because it reads that task's mailbox. With timeoutMs 0
// no timer is set, and the wait lasts until an answer, a quit, a shut mailbox or an error ends it.
int CInstance::send(u32 dstid, u16 event, const void* content, u16 length, u32 dstnode,
                    void* ackBuf, u16 ackBufLen, u16* ackLen, u16 timeoutMs) {
  CApp* app = mox::AppLookup(m_appId);
  if (app == nullptr) {
    MoxPrintf(TRUE, FALSE, "Mox: fatal error in CInstance::send(): pcApp is NULL.\n");
    return MOX_SEND_FAIL;
  }
  const u32 self = MoxGlobalId(m_appId, m_insId);
  TraceSelf(app, "message send app %s = %d\n", m_appId,
            Shown(dstid, event, content, length, dstnode, self, MOX_MSG_SYNC, nullptr, 0));
  const u16 tag = NextSendTag(MoxAppAccess::State(*app));
  if (mox::PostTagged(dstid, event, content, length, dstnode, self, 0, TRUE, MOX_MSG_SYNC, 2000,
                      tag, nullptr, 0) != 0) {
    return MOX_SEND_FAIL;
  }
  // Started only after the post has succeeded, so a refused request leaves no timer behind. The
  // tag travels as the timer's parameter and comes back in the expiry message.
  if (timeoutMs != 0) SetTimer(MOX_SEND_TIMER, timeoutMs, tag);
  return AwaitSyncReply(*app, tag, timeoutMs != 0, ackBuf, ackBufLen, ackLen);
}

int CInstance::send(const char* alias, u8 aliasLen, u16 dstApp, u16 event, const void* content,
                    u16 length, u32 dstnode, void* ackBuf, u16 ackBufLen, u16* ackLen,
                    u16 timeoutMs) {
  CApp* app = mox::AppLookup(m_appId);
  if (app == nullptr) {
    MoxPrintf(TRUE, FALSE, "Mox: fatal error in CInstance::send(): pcApp is NULL.\n");
    return MOX_SEND_FAIL;
  }
  const u32 self = MoxGlobalId(m_appId, m_insId);
  TraceSelf(app, "\nmessage send app %s =%d\n", m_appId,
            Shown(MoxGlobalId(dstApp, MOX_INS_ALIAS), event, content, length, dstnode, self,
                  MOX_MSG_SYNC, alias, aliasLen));
  // PostTagged without an alias would post in the plain form, to an id that names no particular
  // instance.
  if (alias == nullptr || aliasLen == 0) return MOX_SEND_FAIL;
  const u16 tag = NextSendTag(MoxAppAccess::State(*app));
  if (mox::PostTagged(MoxGlobalId(dstApp, MOX_INS_ALIAS), event, content, length, dstnode, self, 0,
                      TRUE, MOX_MSG_SYNC, 2000, tag, alias, aliasLen) != 0) {
    return MOX_SEND_FAIL;
  }
  if (timeoutMs != 0) SetTimer(MOX_SEND_TIMER, timeoutMs, tag);
  return AwaitSyncReply(*app, tag, timeoutMs != 0, ackBuf, ackBufLen, ackLen);
}

// Sends nothing itself: it attaches a copy of the data to the message the application is handling
// now, so it works only while there is one. Empty replies are refused.
int CInstance::reply(const void* data, u16 length) {
  if (data == nullptr || length == 0) return 1;
  CApp* app = mox::AppLookup(m_appId);
  if (app == nullptr) return 1;
  CMessage* current = MoxAppAccess::State(*app).current;
  if (current == nullptr) return 1;
  void* block = MoxAllocMem(length);
  if (block == nullptr) return 1;
  // Copied before the earlier block is freed, so data may point into the previous reply.
  std::memcpy(block, data, length);
  // A second reply to the same message replaces the first; give the first block back.
  MoxFreeMem(current->output);
  current->output = static_cast<u8*>(block);
  current->outlen = length;
  return 0;
}

// The state changes before the application is looked up, so it holds even if the look-up fails and
// only the trace is lost. Going from 0 to 3 to 5 leaves 3 as the last state.
void CInstance::NextState(u32 state, const char* stateName) {
  m_lastState = m_curState;
  m_curState = state;
  CApp* app = mox::AppLookup(m_appId);
  if (app == nullptr) {
    MoxPrintf(TRUE, FALSE, "AppPool not save %d App\n", m_appId);
    return;
  }
  BOOL toScreen, toFile;
  if (!mox::TraceWanted(app, TRC_STATE, &toScreen, &toFile)) return;
  if (stateName != nullptr) {
    MoxTrcPrintf(toScreen, toFile, "Mox: app %d, ins %d, goto state '%s'\n", m_appId, m_insId,
                 stateName);
  } else {
    MoxTrcPrintf(toScreen, toFile, "Mox: app %d, ins %d, goto state %d\n", m_appId, m_insId,
                 state);
  }
}

void CInstance::log(u8 level, const char* format, ...) {
  CApp* app = mox::AppLookup(m_appId);
  if (app == nullptr) return;
  // A line passes when its level is not above the application's: with level 4 set, 4 is written
  // and 5 is not. Screen and file are judged separately.
  const BOOL toScreen = app->ScrnLogLevel() >= level ? TRUE : FALSE;
  const BOOL toFile = app->FileLogLevel() >= level ? TRUE : FALSE;
  if (!toScreen && !toFile) return;
  va_list args;
  va_start(args, format);
  mox::LogQuePrintV(mox::kLogOrdinary, toScreen, toFile, format, args);
  va_end(args);
}
