// The platform's timer queue, its task and the timer calls of instances.
#include "mox/timer.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "app/app_internal.h"
#include "mem/pool.h"
#include "mox/app.h"
#include "mox/log.h"
#include "mox/os.h"
#include "timer/timer_queue.h"

namespace {

constexpr u32 kTaskPeriodMs = u32(mox::TimerWheel::kStepMs);
constexpr u64 kAbsWalkMs = 3000;  // absolute timers are due at calendar seconds
constexpr u8 kTaskPriority = 40;
constexpr u32 kTaskStack = 204800;
constexpr u32 kTaskEndWaitMs = 5000;

mox::TimerEnv PlatformEnv() {
  mox::TimerEnv env;
  env.nowMs = [] { return MoxTickGet64(); };
  env.nowCalendar = [] { return s64(std::time(nullptr)); };
  env.post = [](const TmBlk& blk) {
    const void* content = blk.hasData ? blk.data : static_cast<const void*>(&blk.param);
    const u16 length = blk.hasData ? blk.dataLen : u16(sizeof blk.param);
    // Timeout 0: the queue lock is held, so the post must never wait for room.
    return MoxPostMsg(MoxGlobalId(blk.appId, blk.insId), blk.timerNo, content, length, 0, 0, 0,
                      TRUE, u8(MOX_MSG_TIMEOUT), 0) == 0;
  };
  env.instance = [](u16 app, u16 ins) -> CInstance* {
    CApp* a = mox::AppLookup(app);
    return a != nullptr ? a->InstanceById(ins) : nullptr;
  };
  env.processed = [](u16 app) {
    const mox::AppUse use(app);
    if (use.get() != nullptr) use.get()->TimerProcessedIncrease();
  };
  env.print = [](const char* text) { MoxPrintf(TRUE, FALSE, "%s", text); };
  return env;
}

// Never destroyed: application tasks may still set or kill timers while the process exits.
mox::TimerQueue& Queue() {
  static mox::TimerQueue* queue = new mox::TimerQueue(PlatformEnv());
  return *queue;
}

std::mutex g_lifeLock;  // serialises TimerSysInit and TimerSysExit
TASKHANDLE g_task = nullptr;
// The generation the running task belongs to; changing it tells that task to end.
std::atomic<uintptr_t> g_generation{0};

// Expiries happen only at the wheel's step boundaries, so the task sleeps from one boundary to
// the next instead of waking every few milliseconds to find nothing due.
void TimerTaskEntry(uintptr_t generation) {
  u64 lastWalk = MoxTickGet64();
  while (g_generation.load(std::memory_order_acquire) == generation) {
    const u64 now = MoxTickGet64();
    const bool walk = now - lastWalk >= kAbsWalkMs;
    if (walk) lastWalk = now;
    Queue().RunRound(walk);
    const u64 after = MoxTickGet64();
    const u64 step = mox::TimerWheel::kStepMs;
    // At most one period: TimerSysExit waits for the end of this sleep.
    MoxTaskDelay(u32(std::min<u64>((after / step + 1) * step - after, kTaskPeriodMs)) + 1);
  }
  MoxTaskRegDel(MoxTaskSelfID());
}

bool ValidTarget(u16 app) { return app != 0 && app <= MOX_MAX_APP_ID; }

// Looks up the instance's application; prints the missing-application text when absent.
CApp* OwnApp(u16 appId) {
  CApp* app = mox::AppLookup(appId);
  if (app == nullptr) MoxPrintf(TRUE, FALSE, "AppPool not save %d App\n", appId);
  return app;
}

void TraceTimer(CApp* app, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TraceTimer(CApp* app, const char* format, ...) {
  const BOOL toScreen = (app->ScrnTrcFlag() & TRC_TIMER) != 0;
  const BOOL toFile = (app->FileTrcFlag() & TRC_TIMER) != 0;
  if (!toScreen && !toFile) return;
  char text[128];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) MoxTrcPrintf(toScreen, toFile, "%s", text);
}

}  // namespace

MOX_API BOOL TimerSysInit(void) {
  std::lock_guard life(g_lifeLock);
  if (g_task != nullptr) return TRUE;
  Queue().Start();
  const uintptr_t generation = g_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  u32 taskId = 0;
  g_task = MoxTaskCreate(TimerTaskEntry, "MoxTimerTask", kTaskPriority, kTaskStack, generation, 0,
                         &taskId);
  if (g_task == nullptr) {
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    Queue().Stop();
    return FALSE;
  }
  MoxTaskRegAdd(g_task, taskId, "TimerTask");
  return TRUE;
}

MOX_API void TimerSysExit(void) {
  std::lock_guard life(g_lifeLock);
  if (g_task == nullptr) return;
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  if (!MoxTaskWait(g_task, kTaskEndWaitMs)) MoxLog(1, "Mox: timer task did not end in time\n");
  MoxTaskHandleClose(g_task);
  g_task = nullptr;
  Queue().Stop();
}

MOX_API TmBlk* SetTimerEx(u16 app, u16 ins, u16 timerNo, u32 ms, u32 param) {
  if (!ValidTarget(app)) return nullptr;
  CApp* a = mox::AppLookup(app);
  CInstance* owner = a != nullptr ? a->InstanceById(ins) : nullptr;
  return Queue().SetRelative(owner, app, ins, timerNo, ms, param, false);
}

MOX_API void MoxTimerShow(void) { Queue().ShowCounters(mox::TimerStack().FreeCount()); }

MOX_API void TimerShowAll(void) { Queue().ShowAll(mox::TimerStack().FreeCount()); }

MOX_API void showtimerzone(void) { Queue().ShowZones(); }

MOX_API void MoxTimerStats(TMoxTimerStats* out) {
  if (out != nullptr) *out = Queue().Stats();
}

int CInstance::SetTimer(u32 timerNo, s32 ms, u32 param) {
  if (!ValidTarget(m_appId) || m_insId == MOX_INS_ALIAS) return 1;
  CApp* app = OwnApp(m_appId);
  if (app == nullptr) return 1;
  TraceTimer(app, "app %d, ins %d set timer %d\n", m_appId, m_insId, timerNo);
  // A negative delay is already due.
  const u32 delay = ms < 0 ? 0 : u32(ms);
  return Queue().SetRelative(this, m_appId, m_insId, u16(timerNo), delay, param, true) != nullptr
             ? 0
             : 1;
}

int CInstance::SetTimer(TmBlk** out, u32 timerNo, s32 ms, const void* data, u16 length) {
  if (out == nullptr || !ValidTarget(m_appId) || m_insId == MOX_INS_ALIAS) return 1;
  if (mox::AppLookup(m_appId) == nullptr) {
    MoxLog(1, "Mox: app %d not in app pool\n", m_appId);
    return 1;
  }
  const u32 delay = ms < 0 ? 0 : u32(ms);
  TmBlk* blk = Queue().SetWithData(m_appId, m_insId, u16(timerNo), delay, data, length);
  if (blk == nullptr) return 1;
  *out = blk;
  return 0;
}

int CInstance::SetAbsTimer(u32 timerNo, u16 year, u8 month, u8 day, u8 hour, u8 minute, u8 second,
                           u32 param) {
  if (!ValidTarget(m_appId) || m_insId == MOX_INS_ALIAS) return 1;
  CApp* app = OwnApp(m_appId);
  if (app == nullptr) return 1;
  s64 when = 0;
  if (!mox::AbsTimeFromLocal(year, month, day, hour, minute, second, s64(std::time(nullptr)),
                             &when)) {
    return 1;
  }
  TraceTimer(app, "app %d, ins %d set AbsTimer %d\n", m_appId, m_insId, timerNo);
  return Queue().SetAbsolute(this, m_appId, m_insId, u16(timerNo), when, param) != nullptr ? 0 : 1;
}

int CInstance::KillTimer(u32 timerNo) {
  CApp* app = OwnApp(m_appId);
  if (app == nullptr) return 1;
  TraceTimer(app, "app %d, ins %d kill timer %d\n", m_appId, m_insId, timerNo);
  return Queue().KillNumber(this, m_appId, m_insId, timerNo);
}

int CInstance::KillTimer(TmBlk* blk) {
  CApp* app = OwnApp(m_appId);
  if (app == nullptr) return 1;
  TraceTimer(app, "app %d, ins %d kill timer 0x%x\n", m_appId, m_insId,
             unsigned(reinterpret_cast<uintptr_t>(blk)));
  return Queue().KillBlock(this, m_appId, m_insId, blk);
}

int CInstance::KillAbsTimer(u32 timerNo) {
  CApp* app = OwnApp(m_appId);
  if (app == nullptr) return 1;
  TraceTimer(app, "app %d, ins %d del AbsTimer %d\n", m_appId, m_insId, timerNo);
  return Queue().KillAbsolute(this, m_appId, m_insId, timerNo);
}
