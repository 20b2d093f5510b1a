#include <cstdio>
#include <mutex>

#include "app/app_state.h"
#include "log/log_internal.h"
#include "mox/log.h"
#include "mox/mem.h"

namespace {

void TraceRecv(CApp& app, const char* format, const CMessage* msg) {
  BOOL toScreen, toFile;
  if (!mox::TraceWanted(&app, TRC_MSG, &toScreen, &toFile)) return;
  char head[128];
  std::snprintf(head, sizeof head, format, app.NameGet(), app.AppId());
  mox::TraceMessage(toScreen, toFile, head, msg);
}

void Enter(CApp& app, CInstance* ins, CMessage* msg) {
  app.InstInfoAdd(ins->GetInsID(), ins->CurState(), msg->event,
                  MoxAppAccess::State(app).lastPostEvent.load(std::memory_order_relaxed));
  ins->InstanceEntry(msg);
}

// Delivers to the next idle instance after the one that took the previous pending message.
void DeliverPending(CApp& app, CMessage* msg) {
  MoxAppState& s = MoxAppAccess::State(app);
  const u16 n = u16(app.InstanceCount());
  s.pendingCursor = u16(s.pendingCursor % n);
  for (u16 step = 1; step <= n; ++step) {
    const u16 candidate = u16((s.pendingCursor + step - 1) % n + 1);
    CInstance* ins = app.InstanceById(candidate);
    if (ins != nullptr && ins->CurState() == 0) {
      s.pendingCursor = candidate;
      Enter(app, ins, msg);
      return;
    }
  }
  MoxPost(msg->srcid, MOX_OVERFLOW, msg->content, msg->length, msg->srcnode, 0, 0, 2000);
}

void DeliverToBusy(CApp& app, CMessage* msg) {
  for (int i = 1; i <= app.InstanceCount(); ++i) {
    CInstance* ins = app.InstanceById(u16(i));
    if (ins != nullptr && ins->CurState() != 0) Enter(app, ins, msg);
  }
}

void Deliver(CApp& app, CMessage* msg) {
  const u16 insId = MoxInsOf(msg->dstid);
  switch (insId) {
    case MOX_INS_PENDING:
      DeliverPending(app, msg);
      return;
    case MOX_INS_DAEMON:
      if (CInstance* daemon = app.InstanceById(MOX_INS_DAEMON)) {
        app.InstInfoAdd(insId, daemon->CurState(), msg->event,
                        MoxAppAccess::State(app).lastPostEvent.load(std::memory_order_relaxed));
        daemon->DaemonInstanceEntry(msg, &app);
      }
      return;
    case MOX_INS_ECHO:
      MoxPost(MoxGlobalId(app.AppId(), 0), MOX_APPCONN_ACK, nullptr, 0, 0, MOX_INS_ALIAS, 0, 2000);
      return;
    case MOX_INS_EACH_ACK:
      DeliverToBusy(app, msg);
      MoxPost(msg->srcid, MOX_BROADCASTACK, msg->content, msg->length, msg->srcnode, msg->dstid,
              msg->dstnode, 2000);
      return;
    case MOX_INS_EACH:
      DeliverToBusy(app, msg);
      return;
    default:
      break;
  }
  if (insId > app.InstanceCount()) {
    MoxLog(1, "Mox: illegal instance appid %d instid %d instmax %d\n", app.AppId(), insId,
           app.InstanceCount());
    MoxLog(1,
           "pMsg srcnode(%d) dstnode(%d) dstid(%d) srcid(%d) type(%d) event(%d) length(%d)\n",
           msg->srcnode, msg->dstnode, msg->dstid, msg->srcid, msg->type, msg->event,
           msg->length);
    return;
  }
  if (CInstance* ins = app.InstanceById(insId)) Enter(app, ins, msg);
}

// Answers a synchronous message once its instance has handled it. The answer carries the
// request's tag back to the sender.
void AnswerSync(CMessage* msg) {
  const u16 tag = msg->reserved;
  if (msg->type == MOX_MSG_SYNC) {
    mox::PostTagged(msg->srcid, MOX_SYNC_ACK_EVENT, msg->output, msg->outlen, msg->srcnode,
                    msg->dstid, msg->dstnode, FALSE, MOX_MSG_SYNC_ACK, 2000, tag, nullptr, 0);
  } else if (msg->type == MOX_MSG_GSYNC) {
    if (msg->srcnode != 0) {
      mox::PostTagged(msg->srcid, MOX_SYNC_ACK_EVENT, msg->output, msg->outlen, msg->srcnode,
                      msg->dstid, msg->dstnode, FALSE, MOX_MSG_GSYNC_ACK, 2000, tag, nullptr, 0);
    } else {
      mox::GlobalReplyArrived(tag, msg->output, msg->outlen);
    }
  } else {
    return;
  }
  if (msg->output != nullptr && msg->outlen != 0) MoxFreeMem(msg->output);
  msg->output = nullptr;
}

}  // namespace

namespace {

// Handles one message taken for the application and frees it; false when it was MOX_QUIT and the
// application has quit. Runs with the run lock held.
bool Process(CApp& app, MoxAppState& s, CMessage* msg) {
  if (msg->type == MOX_MSG_RAW) {
    MOXRAWCALLBACK callback;
    uintptr_t context;
    {
      std::lock_guard lock(s.lock);
      callback = s.rawCallback;
      context = s.rawContext;
    }
    if (callback != nullptr) {
      callback(context, s32(msg->dstnode), reinterpret_cast<const char*>(msg->content),
               msg->srcnode);
    }
  } else if (msg->length == 0 && msg->content != nullptr) {
    MoxLog(1, "Mox: CMessage length is zero but content isn't empty.\n");
  } else if (msg->event == MOX_QUIT) {
    if (s.current == msg) s.current = nullptr;
    MoxFreeMem(msg);
    app.QuitApp();
    return false;
  } else if (mox::ThePlatform().quitting.load(std::memory_order_relaxed)) {
    // discarded while the platform stops
  } else if (msg->type == MOX_MSG_SYNC_ACK || msg->type == MOX_MSG_GSYNC_ACK) {
    TraceRecv(app, "Mox: unexpected syncack message recved in app: %s = %d\n", msg);
  } else if (msg->type == MOX_MSG_TIMEOUT && msg->event == MOX_SEND_TIMER) {
    // The timer of a send that has ended: it expired while the reply was being taken.
  } else {
    bool deliver = true;
    if (MoxInsOf(msg->dstid) == MOX_INS_ALIAS) {
      CInstance* ins = app.FindInstByAlias(reinterpret_cast<const char*>(msg->dstAlias),
                                           msg->dstAliasLen);
      if (ins == nullptr) {
        TraceRecv(app, "alias message recved but instance not found, app: %s = %d\n", msg);
        deliver = false;
      } else {
        msg->dstid = MoxGlobalId(app.AppId(), ins->GetInsID());
      }
    }
    if (deliver) {
      TraceRecv(app, "message recved app: %s = %d\n", msg);
      const u64 start = MoxTickGet64();
      Deliver(app, msg);
      AnswerSync(msg);
      mox::RaiseMax(mox::ThePlatform().maxHandleMs, u32(MoxTickGet64() - start));
    }
  }
  if (s.current == msg) s.current = nullptr;
  MoxFreeMem(msg->output);
  MoxFreeMem(msg);
  return true;
}

}  // namespace

bool mox::RunOnReader(u16 appId, CMessage* msg) {
  if (msg->event == MOX_QUIT || msg->type == MOX_MSG_SYNC_ACK || msg->type == MOX_MSG_TIMEOUT) {
    return false;
  }
  const AppUse use(appId);
  CApp* app = use.get();
  if (app == nullptr) return false;
  MoxAppState& s = MoxAppAccess::State(*app);
  if (!s.runOnReader.load(std::memory_order_relaxed)) return false;
  // Busy (a message in hand, or the task between taking one and handling it): the message queues
  // behind, so the application still sees one message at a time and in order.
  std::unique_lock run(s.runLock, std::try_to_lock);
  if (!run.owns_lock()) return false;
  MoxMailbox* box = s.mainBox.load(std::memory_order_acquire);
  if (box == nullptr || box->IsShut() || box->Count() != 0 || s.bakMsgNum.load() != 0 ||
      s.detached.load(std::memory_order_acquire) || !s.running.load() ||
      ThePlatform().quitting.load(std::memory_order_relaxed)) {
    return false;
  }
  CountIncoming(*app, 0);
  app->MsgProcessedNumInc();
  Process(*app, s, msg);
  return true;
}

void mox::MoxAppEntry(uintptr_t param) {
  CApp& app = *reinterpret_cast<CApp*>(param);
  MoxAppState& s = MoxAppAccess::State(app);
  // However the task ends (quit, its CApp gone, cut off by MoxQuit), it gives back the message
  // it was handling, leaves the registry and lets go of the state, which CreateApp took for it.
  struct Hold {
    MoxAppState* state;
    ~Hold() {
      if (CMessage* msg = state->current) {
        state->current = nullptr;
        MoxFreeMem(msg->output);
        MoxFreeMem(msg);
      }
      MoxTaskRegDel(MoxTaskSelfID());
      ReleaseAppState(state);
    }
  } hold{&s};
  MoxMailbox* const mainBox = s.mainBox.load(std::memory_order_acquire);
  MoxMailbox* const bakBox = s.bakBox;
  // Detached: the CApp object is gone (destroyed from inside this task, or while it was stuck).
  while (!s.detached.load(std::memory_order_acquire)) {
    {
      // Taking a message and handling it is one step under the run lock: a node's receive task
      // that may run a message itself (RunOnReader) finds the application busy in between.
      std::unique_lock run(s.runLock);
      CMessage* msg = nullptr;
      u32 got = 0;
      bool taken = false;
      if (s.bakMsgNum.load() > 0) {
        // Set aside by a synchronous send of this task: they go first.
        taken = bakBox->Receive(&msg, sizeof msg, &got, 0);
        if (taken) {
          app.BakMsgNumDec();
        } else if (!s.running || bakBox->IsShut()) {
          return;
        }
      }
      if (!taken) {
        taken = mainBox->Receive(&msg, sizeof msg, &got, 0);
        if (taken) app.MsgProcessedNumInc();
      }
      if (taken) {
        if (msg == nullptr) {
          MoxLog(1, "Mox: MoxAppEntry MoxRcvMsg fail, addr=%d.\n", 0);
          continue;
        }
        s.current = msg;
        if (!Process(app, s, msg)) return;
        continue;
      }
    }
    if (!mainBox->WaitReadable(-1)) {
      if (!s.running || mainBox->IsShut()) return;
      MoxPrintf(TRUE, FALSE, "mox:MoxAppEntry app:%d queue out failed!\n", s.appId);
    }
  }
}
