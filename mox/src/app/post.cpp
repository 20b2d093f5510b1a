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
  if (CApp* src = mox::AppLookup(MoxAppOf(srcid))) {
    MoxAppAccess::State(*src).lastPostEvent.store(event, std::memory_order_relaxed);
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
  CApp* app = AppLookup(appId);
  MoxMailbox* box = app ? MoxAppAccess::State(*app).mainBox.get() : nullptr;
  if (box == nullptr) return Enqueue::kNoApp;
  MoxAppState& s = MoxAppAccess::State(*app);
  const u32 waiting = CountIncoming(*app, dropIfFull ? s.maxMsgWaiting : UINT32_MAX);
  if (dropIfFull && waiting >= s.maxMsgWaiting) {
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

MOX_API int MoxPostMsg(u32 dstid, u16 event, const void* content, u16 length, u32 dstnode,
                       u32 srcid, u32 srcnode, BOOL dropIfFull, u8 type, int timeout) {
  if (!Admissible(dstid, event, type)) return 1;
  if (content == nullptr) length = 0;
  NoteLastPostEvent(srcid, event);
  if (event == MOX_APPCONN_ACK) {
    MoxPrintf(TRUE, FALSE, "Mox: AppId %d received APP_CONNECT_ACK messaeg\n", MoxAppOf(dstid));
    return 0;
  }
  CMessage* msg =
      mox::NewMessage(dstid, event, content, length, dstnode, srcid, srcnode, type, nullptr, 0);
  if (msg == nullptr) {
    MoxPrintf(TRUE, FALSE, "malloc %ubytes memory for MoxPostMsg failed\n", u32(length));
    return 1;
  }
  return Deliver(msg, dropIfFull, timeout, "Mox: postmsg, app %d's message dropped\n");
}

MOX_API int MoxPostMsgAlias(const char* alias, u8 aliasLen, u16 dstApp, u32 dstnode, u16 event,
                            const void* content, u16 length, u32 srcid, u32 srcnode,
                            BOOL dropIfFull, u8 type, int timeout) {
  if (alias == nullptr || aliasLen == 0) return 1;
  const u32 dstid = MoxGlobalId(dstApp, MOX_INS_ALIAS);
  if (!Admissible(dstid, event, type)) return 1;
  if (content == nullptr) length = 0;
  NoteLastPostEvent(srcid, event);
  if (event == MOX_APPCONN_ACK) {
    MoxPrintf(TRUE, FALSE, "Mox: AppId %d received APP_CONNECT_ACK messaeg\n", dstApp);
    return 0;
  }
  CMessage* msg =
      mox::NewMessage(dstid, event, content, length, dstnode, srcid, srcnode, type, alias, aliasLen);
  if (msg == nullptr) {
    MoxPrintf(TRUE, FALSE, "malloc %ubytes memory for MoxPostMsg failed\n", u32(length));
    return 1;
  }
  return Deliver(msg, dropIfFull, timeout, "Mox: postmsg, App%d's message dropped\n");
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

// Global synchronous send; `post` issues the request once the reply buffer is ready.
template <class PostFn>
int GlobalSend(PostFn post, bool aliasForm, void* ackBuf, u16 ackBufLen, u16* ackLen,
               u16 timeoutMs) {
  mox::Platform& p = mox::ThePlatform();
  std::lock_guard lock(p.lock);
  if (p.replySem == nullptr) MoxSemCCreate(&p.replySem, 0, 1);
  // A reply that came in after an earlier send had given up must not answer this one.
  while (MoxSemTakeByTime(p.replySem, 0)) {
  }
  p.replyLen = 0;
  if (post() != 0) return MOX_SEND_FAIL;
  if (!MoxSemTakeByTime(p.replySem, timeoutMs)) return MOX_SEND_TIMEOUT;

  const u16 len = p.replyLen;
  if (!aliasForm) {
    if (ackLen != nullptr) *ackLen = len;
    if (len == 0) return MOX_SEND_OK;
    if (ackBuf == nullptr || ackBufLen < len) return MOX_SEND_NOBUF;
    std::memcpy(ackBuf, p.replyBuf, len);
    std::memset(p.replyBuf, 0, len);
    p.replyLen = 0;
    return MOX_SEND_OK;
  }
  if (len != 0) {
    if (ackBuf == nullptr || ackBufLen < len) return MOX_SEND_NOBUF;
    std::memcpy(ackBuf, p.replyBuf, len);
    std::memset(p.replyBuf, 0, len);
    p.replyLen = 0;
  } else if (ackBuf != nullptr && ackBufLen != 0) {
    return MOX_SEND_EMPTY;
  }
  if (ackLen != nullptr) *ackLen = len;
  return MOX_SEND_OK;
}

}  // namespace

void mox::GlobalReplyArrived(const void* data, u16 length) {
  Platform& p = ThePlatform();
  if (p.replySem == nullptr) return;
  if (data != nullptr && length != 0) std::memcpy(p.replyBuf, data, length);
  p.replyLen = data != nullptr ? length : 0;
  MoxSemGive(p.replySem);
}

MOX_API int MoxSend(u32 dstid, u16 event, const void* content, u16 length, u32 dstnode, u32 srcid,
                    u32 srcnode, void* ackBuf, u16 ackBufLen, u16* ackLen, u16 timeoutMs) {
  TraceGlobalPost("\nmessage send app %s = %d\n", dstid, event, content, length, dstnode, srcid,
                  srcnode, nullptr, 0);
  return GlobalSend(
      [&] {
        return MoxPostMsg(dstid, event, content, length, dstnode, srcid, srcnode, TRUE,
                          MOX_MSG_GSYNC, 2000);
      },
      false, ackBuf, ackBufLen, ackLen, timeoutMs);
}

MOX_API int MoxSendAlias(const char* alias, u8 aliasLen, u16 dstApp, u32 dstnode, u16 event,
                         const void* content, u16 length, u32 srcid, u32 srcnode, void* ackBuf,
                         u16 ackBufLen, u16* ackLen, u16 timeoutMs) {
  TraceGlobalPost("\nmessage send app %s = %d\n", MoxGlobalId(dstApp, MOX_INS_ALIAS), event,
                  content, length, dstnode, srcid, srcnode, alias, aliasLen);
  return GlobalSend(
      [&] {
        return MoxPostMsgAlias(alias, aliasLen, dstApp, dstnode, event, content, length, srcid,
                               srcnode, TRUE, MOX_MSG_GSYNC, 2000);
      },
      true, ackBuf, ackBufLen, ackLen, timeoutMs);
}
