#include <chrono>
#include <cstring>

#include "app/app_state.h"
#include "log/log_internal.h"
#include "mox/log.h"
#include "mox/mem.h"
#include "node/node_internal.h"

namespace {

int Deliver(CMessage* msg, bool dropIfFull, int timeout, const char* droppedText) {
  const u16 dstApp = MoxAppOf(msg->dstid);
  if (msg->dstnode != 0) return mox::NodeMsgPost(msg, timeout, false);
  switch (mox::EnqueueToApp(dstApp, msg, dropIfFull, timeout)) {
    case mox::Enqueue::kOk:
      return 0;
    case mox::Enqueue::kNoApp:
      MoxFreeMem(msg);
      MoxLog(255, "Mox: postmsg, app%d not exists\n", dstApp);
      mox::ThePlatform().failedAppPosts.fetch_add(1, std::memory_order_relaxed);
      return 1;
    case mox::Enqueue::kFull:
      MoxFreeMem(msg);
      MoxPrintf(TRUE, FALSE, droppedText, dstApp);
      return 1;
    case mox::Enqueue::kWriteFailed:
      MoxFreeMem(msg);
      MoxPrintf(TRUE, FALSE, "Mox: postmsg, send message to app%d failed, discard it.\n", dstApp);
      return 1;
  }
  return 1;
}

// Checks shared by both forms; false means refused.
bool Admissible(u32 dstid, u16 event, u8 type) {
  if (MoxAppOf(dstid) == 0 && type != MOX_MSG_GSYNC && event != MOX_SYNC_ACK_EVENT) return false;
  if (mox::ThePlatform().quitting.load(std::memory_order_relaxed) && event != MOX_QUIT) return false;
  return true;
}

void NoteLastPostEvent(u32 srcid, u16 event) {
  if (MoxAppOf(srcid) == 0) return;
  const mox::AppUse src(MoxAppOf(srcid));
  if (src.get() != nullptr) {
    MoxAppAccess::State(*src.get()).lastPostEvent.store(event, std::memory_order_relaxed);
  }
}

void TraceGlobalPost(const char* text, u32 dstid, u16 event, const void* content, u16 length,
                     u32 dstnode, u32 srcid, u32 srcnode, const char* alias, u8 aliasLen) {
  BOOL toScreen, toFile;
  if (!mox::TraceWanted(nullptr, TRC_MSG, &toScreen, &toFile)) return;
  CMessage shown{srcnode, dstnode, dstid, srcid, MOX_MSG_ASYNC, event, length,
                 const_cast<u8*>(static_cast<const u8*>(content)), nullptr, 0, 0,
                 const_cast<u8*>(reinterpret_cast<const u8*>(alias)), aliasLen};
  char head[64];
  std::snprintf(head, sizeof head, text, "NULL", 0);
  mox::TraceMessage(toScreen, toFile, head, &shown);
}

}  // namespace

mox::Platform& mox::ThePlatform() {
  static Platform platform;
  return platform;
}

mox::Enqueue mox::EnqueueToApp(u16 appId, CMessage* msg, bool dropIfFull, int timeout) {
  const AppUse use(appId);
  CApp* app = use.get();
  MoxMailbox* box =
      app ? MoxAppAccess::State(*app).mainBox.load(std::memory_order_acquire) : nullptr;
  if (box == nullptr) return Enqueue::kNoApp;
  MoxAppState& s = MoxAppAccess::State(*app);
  const u32 limit = s.maxMsgWaiting.load(std::memory_order_relaxed);
  const u32 waiting = CountIncoming(*app, dropIfFull ? limit : UINT32_MAX);
  if (dropIfFull && waiting >= limit) {
    s.msgDropped.fetch_add(1, std::memory_order_relaxed);
    app->MsgIncomeNumDec();
    return Enqueue::kFull;
  }
  if (!box->Send(&msg, sizeof msg, timeout)) {
    s.msgDropped.fetch_add(1, std::memory_order_relaxed);
    app->MsgIncomeNumDec();
    return Enqueue::kWriteFailed;
  }
  return Enqueue::kOk;
}

bool mox::TraceWanted(CApp* app, u16 flag, BOOL* toScreen, BOOL* toFile) {
  const u16 scrn = app ? app->ScrnTrcFlag() : MoxGlobScrnTrcFlag();
  const u16 file = app ? app->FileTrcFlag() : MoxGlobFileTrcFlag();
  *toScreen = (scrn & flag) ? TRUE : FALSE;
  *toFile = (file & flag) ? TRUE : FALSE;
  return *toScreen || *toFile;
}

CMessage* mox::NewMessage(u32 dstid, u16 event, const void* content, u16 length, u32 dstnode,
                          u32 srcid, u32 srcnode, u8 type, const char* alias, u8 aliasLen) {
  if (content == nullptr || length == 0) {
    content = nullptr;
    length = 0;
  }
  auto* block = static_cast<u8*>(MoxAllocMem(u32(sizeof(CMessage)) + length + aliasLen));
  if (block == nullptr) return nullptr;
  auto* msg = reinterpret_cast<CMessage*>(block);
  *msg = CMessage{};
  msg->srcnode = srcnode;
  msg->dstnode = dstnode;
  msg->dstid = dstid;
  msg->srcid = srcid;
  msg->type = type;
  msg->event = event;
  msg->length = length;
  if (length != 0) {
    msg->content = block + sizeof(CMessage);
    std::memcpy(msg->content, content, length);
  }
  if (aliasLen != 0) {
    msg->dstAlias = block + sizeof(CMessage) + length;
    std::memcpy(msg->dstAlias, alias, aliasLen);
    msg->dstAliasLen = aliasLen;
  }
  return msg;
}

int mox::PostTagged(u32 dstid, u16 event, const void* content, u16 length, u32 dstnode, u32 srcid,
                    u32 srcnode, BOOL dropIfFull, u8 type, int timeout, u16 tag, const char* alias,
                    u8 aliasLen) {
  if (!Admissible(dstid, event, type)) return 1;
  if (content == nullptr) length = 0;
  NoteLastPostEvent(srcid, event);
  if (event == MOX_APPCONN_ACK) {
    MoxPrintf(TRUE, FALSE, "Mox: AppId %d received APP_CONNECT_ACK messaeg\n", MoxAppOf(dstid));
    return 0;
  }
  CMessage* msg =
      NewMessage(dstid, event, content, length, dstnode, srcid, srcnode, type, alias, aliasLen);
  if (msg == nullptr) {
    MoxPrintf(TRUE, FALSE, "malloc %ubytes memory for MoxPostMsg failed\n", u32(length));
    return 1;
  }
  msg->reserved = tag;
  return Deliver(msg, dropIfFull, timeout,
                 alias != nullptr ? "Mox: postmsg, App%d's message dropped\n"
                                  : "Mox: postmsg, app %d's message dropped\n");
}

MOX_API int MoxPostMsg(u32 dstid, u16 event, const void* content, u16 length, u32 dstnode,
                       u32 srcid, u32 srcnode, BOOL dropIfFull, u8 type, int timeout) {
  return mox::PostTagged(dstid, event, content, length, dstnode, srcid, srcnode, dropIfFull, type,
                         timeout, 0, nullptr, 0);
}

MOX_API int MoxPostMsgAlias(const char* alias, u8 aliasLen, u16 dstApp, u32 dstnode, u16 event,
                            const void* content, u16 length, u32 srcid, u32 srcnode,
                            BOOL dropIfFull, u8 type, int timeout) {
  if (alias == nullptr || aliasLen == 0) return 1;
  return mox::PostTagged(MoxGlobalId(dstApp, MOX_INS_ALIAS), event, content, length, dstnode, srcid,
                         srcnode, dropIfFull, type, timeout, 0, alias, aliasLen);
}

MOX_API int MoxPost(u32 dstid, u16 event, const void* content, u16 length, u32 dstnode, u32 srcid,
                    u32 srcnode, int timeout) {
  TraceGlobalPost("message post app: %s = %d\n", dstid, event, content, length, dstnode, srcid,
                  srcnode, nullptr, 0);
  return MoxPostMsg(dstid, event, content, length, dstnode, srcid, srcnode, TRUE, MOX_MSG_ASYNC,
                    timeout);
}

MOX_API int MoxPostAlias(const char* alias, u8 aliasLen, u16 dstApp, u32 dstnode, u16 event,
                         const void* content, u16 length, u32 srcid, u32 srcnode, int timeout) {
  TraceGlobalPost("message post app: %s = %d\n", MoxGlobalId(dstApp, MOX_INS_ALIAS), event,
                  content, length, dstnode, srcid, srcnode, alias, aliasLen);
  return MoxPostMsgAlias(alias, aliasLen, dstApp, dstnode, event, content, length, srcid, srcnode,
                         TRUE, MOX_MSG_ASYNC, timeout);
}

namespace {

// Global synchronous send; `post` issues the request with the send's tag.
template <class PostFn>
int GlobalSend(PostFn post, bool aliasForm, void* ackBuf, u16 ackBufLen, u16* ackLen,
               u16 timeoutMs) {
  mox::Platform& p = mox::ThePlatform();
  std::lock_guard serial(p.lock);
  mox::GlobalReply& r = p.reply;
  u16 tag;
  {
    std::lock_guard lock(r.lock);
    if (++r.lastTag == 0) ++r.lastTag;  // 0 means "nobody waits"
    tag = r.lastTag;
    r.awaited = tag;
    r.ready = false;
    r.length = 0;
  }
  if (post(tag) != 0) {
    std::lock_guard lock(r.lock);
    r.awaited = 0;
    return MOX_SEND_FAIL;
  }
  std::unique_lock lock(r.lock);
  const bool answered =
      r.arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return r.ready; });
  // From here on no reply is taken any more: one that comes late is dropped on arrival.
  r.awaited = 0;
  if (!answered) return MOX_SEND_TIMEOUT;

  const u16 len = r.length;
  if (!aliasForm) {
    if (ackLen != nullptr) *ackLen = len;
    if (len == 0) return MOX_SEND_OK;
    if (ackBuf == nullptr || ackBufLen < len) return MOX_SEND_NOBUF;
    std::memcpy(ackBuf, r.data, len);
    std::memset(r.data, 0, len);
    r.length = 0;
    return MOX_SEND_OK;
  }
  if (len != 0) {
    if (ackBuf == nullptr || ackBufLen < len) return MOX_SEND_NOBUF;
    std::memcpy(ackBuf, r.data, len);
    std::memset(r.data, 0, len);
    r.length = 0;
  } else if (ackBuf != nullptr && ackBufLen != 0) {
    return MOX_SEND_EMPTY;
  }
  if (ackLen != nullptr) *ackLen = len;
  return MOX_SEND_OK;
}

}  // namespace

void mox::GlobalReplyArrived(u16 tag, const void* data, u16 length) {
  GlobalReply& r = ThePlatform().reply;
  {
    std::lock_guard lock(r.lock);
    // An untagged reply comes from a node peer that does not echo the tag: it answers whatever
    // send waits, as it always did.
    if (r.awaited == 0 || (tag != 0 && tag != r.awaited) || r.ready) return;
    if (data == nullptr) length = 0;
    if (length != 0) std::memcpy(r.data, data, length);
    r.length = length;
    r.ready = true;
  }
  r.arrived.notify_one();
}

MOX_API int MoxSend(u32 dstid, u16 event, const void* content, u16 length, u32 dstnode, u32 srcid,
                    u32 srcnode, void* ackBuf, u16 ackBufLen, u16* ackLen, u16 timeoutMs) {
  TraceGlobalPost("\nmessage send app %s = %d\n", dstid, event, content, length, dstnode, srcid,
                  srcnode, nullptr, 0);
  return GlobalSend(
      [&](u16 tag) {
        return mox::PostTagged(dstid, event, content, length, dstnode, srcid, srcnode, TRUE,
                               MOX_MSG_GSYNC, 2000, tag, nullptr, 0);
      },
      false, ackBuf, ackBufLen, ackLen, timeoutMs);
}

MOX_API int MoxSendAlias(const char* alias, u8 aliasLen, u16 dstApp, u32 dstnode, u16 event,
                         const void* content, u16 length, u32 srcid, u32 srcnode, void* ackBuf,
                         u16 ackBufLen, u16* ackLen, u16 timeoutMs) {
  TraceGlobalPost("\nmessage send app %s = %d\n", MoxGlobalId(dstApp, MOX_INS_ALIAS), event,
                  content, length, dstnode, srcid, srcnode, alias, aliasLen);
  return GlobalSend(
      [&](u16 tag) {
        if (alias == nullptr || aliasLen == 0) return 1;
        return mox::PostTagged(MoxGlobalId(dstApp, MOX_INS_ALIAS), event, content, length, dstnode,
                               srcid, srcnode, TRUE, MOX_MSG_GSYNC, 2000, tag, alias, aliasLen);
      },
      true, ackBuf, ackBufLen, ackLen, timeoutMs);
}
