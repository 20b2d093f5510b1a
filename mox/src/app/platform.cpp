#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "log/log_internal.h"
#include "mem/pool.h"
#include "mox/log.h"
#include "mox/mem.h"
#include "mox/node.h"
#include "mox/telnet.h"
#include "mox/timer.h"
#include "node/node_internal.h"

namespace {

constexpr u32 kMaxModuleName = 63;
constexpr u32 kMaxNodeNum = 10240;
constexpr u32 kTaskStopWaitMs = 2000;
constexpr u8 kQuitTaskPriority = 70;
constexpr u32 kQuitTaskStack = 204800;

}  // namespace

namespace {

// Stops what MoxInit started besides the applications: node transport, shell, timers, log.
void StopServices() {
  mox::NodeSysExit();
  TeleDaemonStop();
  TimerSysExit();
  LogSysExit();
}

// Undoes a start that failed half-way.
BOOL InitFailed(const char* text) {
  MoxLog(1, "%s", text);
  MoxLog(1, "Mox: initial fail\n");
  MoxPrintf(TRUE, FALSE, "\n%s", text);
  mox::ThePlatform().quitting = true;
  for (u16 id = 1; id <= MOX_MAX_APP_ID; ++id) {
    if (CApp* app = mox::AppLookup(id)) {
      MoxPostMsg(MoxGlobalId(id, 0), MOX_QUIT, nullptr, 0, 0, MOX_INS_ALIAS, 0, FALSE,
                 MOX_MSG_ASYNC, -1);
      app->WaitTaskEnd(kTaskStopWaitMs);
    }
  }
  StopServices();
  mox::ThePlatform().quitting = false;
  return FALSE;
}

}  // namespace

MOX_API BOOL MoxInit(BOOL telnetEnable, u16 telnetPort, const char* moduleName, u32 maxNodeNum,
                     u32 maxDispatchMsg) {
  mox::Platform& p = mox::ThePlatform();
  std::lock_guard lock(p.lock);
  if (p.initialised) {
    MoxLog(1, "Mox: Mox had been initiated before.\n");
    return FALSE;
  }
  if (maxNodeNum < 1 || maxNodeNum > kMaxNodeNum || maxDispatchMsg < 1 ||
      maxDispatchMsg > kMaxNodeNum) {
    MoxLog(1, "node mem alloc fail, node num[%d]\n", maxNodeNum);
    MoxPrintf(TRUE, FALSE, "node mem alloc fail, node num[%d]\n", maxNodeNum);
    return FALSE;
  }
  if (moduleName != nullptr && std::strlen(moduleName) > kMaxModuleName) {
    MoxLog(1, "Mox: mox module name too long . The Max length is %d\n", kMaxModuleName);
    return FALSE;
  }
  std::snprintf(p.moduleName, sizeof p.moduleName, "%s", moduleName ? moduleName : "mox");
  p.quitting = false;
  mox::NodeSysInit(maxNodeNum, maxDispatchMsg);

  if (!LogSysInit()) {
    MoxLog(1, "Mox: log system init failed.\n");
    return FALSE;
  }
  if (!DispatchSysInit()) return InitFailed("Mox: DispatchSysInit failed.\n");
  SockInit();
  if (!mox::InternalPairInit()) return InitFailed("Mox: create internal listen sock fail\n");
  if (!TimerSysInit()) return InitFailed("Mox: create Timer task fail\n");
  SetTeleSvrPort(telnetPort);
  if (!TeleDaemonStart()) return InitFailed("Mox: create task MoxTeleDeamon fail\n");
  if (telnetEnable) MoxShellStart();
  if (!mox::PostDaemonStart()) return InitFailed("Mox: create  PostDaemon task fail\n");
  if (!mox::NodeManInit(maxNodeNum)) return InitFailed("Mox: node pool initialize fail\n");
  mox::RegisterSystemEvents();
  p.maxHandleMs = 0;
  p.maxMsgWaiting = 0;
  p.failedAppPosts = 0;
  MoxLog(1, "Mox: initial success!\n");
  p.initialised = true;
  return TRUE;
}

MOX_API BOOL IsMoxInitd(void) {
  mox::Platform& p = mox::ThePlatform();
  std::lock_guard lock(p.lock);
  return p.initialised ? TRUE : FALSE;
}

MOX_API BOOL IsMoxQuitting(void) { return mox::ThePlatform().quitting ? TRUE : FALSE; }

MOX_API const char* MoxModuleName(void) { return mox::ThePlatform().moduleName; }

namespace {

// The stop itself; runs on a thread that none of its waits waits for.
void QuitPlatform() {
  mox::Platform& p = mox::ThePlatform();
  std::lock_guard lock(p.lock);
  if (!p.initialised) return;
  MoxPrintf(TRUE, FALSE, "Mox:  User quit Mox, please wait...\n");
  p.quitting = true;

  CApp* apps[MOX_MAX_APP_ID + 1] = {};
  for (u16 id = 1; id <= MOX_MAX_APP_ID; ++id) {
    apps[id] = mox::AppLookup(id);
    if (apps[id] != nullptr) {
      MoxPostMsg(MoxGlobalId(id, 0), MOX_QUIT, nullptr, 0, 0, MOX_INS_ALIAS, 0, FALSE,
                 MOX_MSG_ASYNC, -1);
    }
  }
  for (u16 id = 1; id <= MOX_MAX_APP_ID; ++id) {
    if (apps[id] != nullptr && !apps[id]->WaitTaskEnd(kTaskStopWaitMs)) {
      MoxLog(1, "Mox: Wait task %s exit failed, terminate it.\n", apps[id]->NameGet());
    }
  }
  StopServices();

  // Whatever registered itself and still runs gets a last chance, then is cut off.
  MoxTaskRegDel(MoxTaskSelfID());
  struct Pending {
    TASKHANDLE task;
    u32 id;
    std::string name;
  };
  std::vector<Pending> pending;
  MoxTaskRegWalk(
      [](TASKHANDLE task, u32 id, const char* name, void* ctx) -> BOOL {
        static_cast<std::vector<Pending>*>(ctx)->push_back({mox::TaskRef(task), id, name});
        return TRUE;
      },
      &pending);
  for (const Pending& t : pending) {
    if (!MoxTaskWait(t.task, kTaskStopWaitMs)) {
      // The log task is gone by now; this is the only place left to say it.
      std::fprintf(stderr, "Mox: Wait task %s exit failed, terminate it.\n", t.name.c_str());
      MoxTaskTerminate(t.task);
    }
    MoxTaskHandleClose(t.task);
    MoxTaskRegDel(t.id);
  }
  // An application whose task was cut off never got to QuitApp: do it for it, so that its id is
  // free and nothing is left in its mailboxes.
  for (u16 id = 1; id <= MOX_MAX_APP_ID; ++id) {
    CApp* app = mox::AppLookup(id);
    if (app != nullptr && !MoxTaskHandleVerify(MoxAppAccess::State(*app).task)) app->QuitApp();
  }

  mox::FreeDescriptions();
  mox::DestroyAllPools();
  p.initialised = false;
}

void QuitTaskEntry(uintptr_t) { QuitPlatform(); }

bool IsRegisteredTask(u32 id) {
  struct Search {
    u32 id;
    bool found;
  } search{id, false};
  MoxTaskRegWalk(
      [](TASKHANDLE, u32 taskId, const char*, void* ctx) -> BOOL {
        auto* s = static_cast<Search*>(ctx);
        s->found = taskId == s->id;
        return s->found ? FALSE : TRUE;
      },
      &search);
  return search.found;
}

}  // namespace

// On a task that the stop itself waits for (an application's task, the shell's, any registered
// task) the stop runs on a task of its own and MoxQuit returns at once: the caller is not waited
// for, and its own service ends it once the call is back in its loop.
MOX_API void MoxQuit(void) {
  const u32 self = MoxTaskSelfID();
  if (IsRegisteredTask(self)) {
    MoxTaskRegDel(self);
    if (TASKHANDLE stopper = MoxTaskCreate(QuitTaskEntry, "MoxQuitTask", kQuitTaskPriority,
                                           kQuitTaskStack, 0, 0, nullptr)) {
      MoxTaskHandleClose(stopper);
      return;
    }
  }
  QuitPlatform();
}

MOX_API u32 MoxGetLocalID(void) { return 0; }
MOX_API int MoxEnableBroadcastAck(void) { return 0; }
MOX_API int MoxSetLogEventDataLength(void) { return 0; }
MOX_API void MoxTaskSafe(void) {}
MOX_API void MoxTaskUnsafe(void) {}

MOX_API void MoxAppEchoTest(u16 app) {
  if (app == 0 || app > MOX_MAX_APP_ID) return;
  MoxPost(MoxGlobalId(app, MOX_INS_ECHO), 0, nullptr, 0, 0, MOX_INS_ALIAS, 0, 2000);
}

MOX_API u32 MoxMaxHandleMs(void) { return mox::ThePlatform().maxHandleMs; }
MOX_API u32 MoxMaxMsgWaiting(void) { return mox::ThePlatform().maxMsgWaiting; }
MOX_API u32 MoxFailedAppPosts(void) { return mox::ThePlatform().failedAppPosts; }

MOX_API u32 MoxAliasHash(const char* alias, u8 length) {
  u32 h = 0;
  for (u8 i = 0; i < length; ++i) h = h * 33 + u32(s32(static_cast<signed char>(alias[i])));
  return h;
}

void MoxAliasCycleLog(const char* what, u32 steps) { MoxPrintf(TRUE, FALSE, what, steps); }
