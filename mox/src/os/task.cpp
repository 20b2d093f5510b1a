#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "mox/log.h"
#include "mox/os.h"
#include "os/os_internal.h"

// One record per thread that has a handle. Reference counted: the thread itself holds one
// reference while it runs, every handle given out holds one more.
struct MoxTask {
  std::atomic<int> refs{1};
  pthread_t thread{};
  u32 tid = 0;
  u8 priority = 120;
  MOXTASKENTRY entry = nullptr;
  uintptr_t param = 0;
  std::atomic<bool> suspended{false};
  std::atomic<bool> terminate{false};  // MoxTaskTerminate: end in the next platform wait
  std::mutex lock;
  std::condition_variable endedCv;  // also signals start and resume
  bool started = false;
  bool ended = false;
};

namespace {

// Real-time signal that parks a thread for MoxTaskSuspend from another thread.
const int kSuspendSignal = SIGRTMIN + 3;
// Real-time signal that interrupts the wait of a task that is to end (MoxTaskTerminate).
const int kWakeSignal = SIGRTMIN + 4;
// How long MoxTaskTerminate keeps interrupting the task's wait before it gives up waiting.
constexpr int kTerminateWaitMs = 1000;
constexpr u32 kTerminatePollMs = 10;

__attribute__((tls_model("initial-exec"))) thread_local MoxTask* t_self = nullptr;

void Release(MoxTask* task) {
  if (task != nullptr && task->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete task;
}

void MarkEnded(MoxTask* task) {
  {
    std::lock_guard lock(task->lock);
    task->ended = true;
  }
  task->endedCv.notify_all();
}

// Ends the record of the current thread however the thread finishes (return, MoxTaskExit,
// cancellation).
struct ThreadGuard {
  MoxTask* task;
  ~ThreadGuard() {
    t_self = nullptr;
    MarkEnded(task);
    Release(task);
  }
};

// Threads the platform did not start get a record the first time they ask for their handle.
struct ForeignThread {
  MoxTask* task = nullptr;
  ~ForeignThread() {
    if (task != nullptr) {
      MarkEnded(task);
      Release(task);
    }
  }
};
thread_local ForeignThread t_foreign;

MoxTask* Self() {
  if (t_self != nullptr) return t_self;
  if (t_foreign.task == nullptr) {
    auto* task = new MoxTask;
    task->thread = pthread_self();
    task->tid = u32(syscall(SYS_gettid));
    t_foreign.task = task;
    t_self = task;
  }
  return t_foreign.task;
}

// Mox priority -> (representative Mox priority, nice value applied best effort).
struct PriorityClass {
  u8 low;
  u8 representative;
  int nice;
};
constexpr PriorityClass kClasses[] = {
    {0, 0, -10}, {50, 50, -5}, {100, 100, -2}, {120, 120, 0}, {150, 150, 5}, {200, 200, 10},
};

const PriorityClass& ClassOf(u8 priority) {
  const PriorityClass* found = &kClasses[0];
  for (const auto& c : kClasses) {
    if (priority >= c.low) found = &c;
  }
  return *found;
}

void ApplyNice(u32 tid, u8 priority) {
  // Raising priority needs privilege; an unprivileged run simply keeps the default.
  setpriority(PRIO_PROCESS, id_t(tid), ClassOf(priority).nice);
}

void* ThreadMain(void* arg) {
  auto* task = static_cast<MoxTask*>(arg);
  t_self = task;
  ThreadGuard guard{task};
  {
    std::lock_guard lock(task->lock);
    task->tid = u32(syscall(SYS_gettid));
    task->started = true;
  }
  task->endedCv.notify_all();
  task->entry(task->param);
  return nullptr;
}

void OnSuspendSignal(int) {
  MoxTask* task = t_self;
  if (task == nullptr) return;
  const int savedErrno = errno;  // sigsuspend sets it; the interrupted code may be reading it
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  sigdelset(&mask, kSuspendSignal);
  sigdelset(&mask, kWakeSignal);
  while (task->suspended.load(std::memory_order_acquire) &&
         !task->terminate.load(std::memory_order_acquire)) {
    sigsuspend(&mask);
  }
  errno = savedErrno;
}

// Its only job is to be delivered: without SA_RESTART the interrupted wait returns.
void OnWakeSignal(int) {}

void InstallSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = OnSuspendSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NODEFER;
    sigaction(kSuspendSignal, &sa, nullptr);
    sa.sa_handler = OnWakeSignal;
    sa.sa_flags = 0;
    sigaction(kWakeSignal, &sa, nullptr);
  });
}

// A task told to end leaves here; pthread_exit unwinds its stack, so its guards still run.
void EndIfTerminated(MoxTask* self) {
  if (self != nullptr && self->terminate.load(std::memory_order_acquire)) pthread_exit(nullptr);
}

}  // namespace

MOX_API TASKHANDLE MoxTaskCreate(MOXTASKENTRY entry, const char* /*name*/, u8 priority,
                                 u32 stackSize, uintptr_t param, u16 /*flags*/, u32* taskIdOut) {
  if (entry == nullptr) return nullptr;
  InstallSignalHandlers();
  auto* task = new MoxTask;
  task->refs.store(2);  // the thread and the caller's handle
  task->entry = entry;
  task->param = param;
  task->priority = ClassOf(priority).representative;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) {
    pthread_attr_setstacksize(&attr, std::max<size_t>(stackSize, PTHREAD_STACK_MIN));
  }
  const int rc = pthread_create(&task->thread, &attr, ThreadMain, task);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete task;
    return nullptr;
  }
  // The kernel thread id is only known inside the thread; it publishes it before running entry.
  {
    std::unique_lock lock(task->lock);
    task->endedCv.wait(lock, [&] { return task->started; });
  }
  ApplyNice(task->tid, task->priority);
  if (taskIdOut != nullptr) *taskIdOut = task->tid;
  return task;
}

MOX_API void MoxTaskExit(void) { pthread_exit(nullptr); }

// The task ends in the platform wait it is in or reaches next (mailbox, semaphore, delay);
// elsewhere a thread is cancelled at the system's cancellation points. Waits up to 1 s for the
// end, interrupting the task's wait every 10 ms: a wake that came just before the task went to
// sleep is not lost.
MOX_API BOOL MoxTaskTerminate(TASKHANDLE task) {
  if (task == nullptr) return FALSE;
  {
    std::lock_guard lock(task->lock);
    if (task->ended) return FALSE;
    task->terminate.store(true, std::memory_order_release);
    pthread_cancel(task->thread);
  }
  if (task == t_self) pthread_exit(nullptr);
  InstallSignalHandlers();
  const mox::Deadline deadline(kTerminateWaitMs);
  do {
    {
      // Under the lock the thread has not passed MarkEnded, so its id is still valid.
      std::lock_guard lock(task->lock);
      if (task->ended) return TRUE;
      pthread_kill(task->thread, kWakeSignal);
    }
  } while (!MoxTaskWait(task, kTerminatePollMs) && deadline.Remaining() != 0);
  return TRUE;
}

MOX_API BOOL MoxTaskSetPriority(TASKHANDLE task, u8 priority) {
  if (task == nullptr) return FALSE;
  task->priority = ClassOf(priority).representative;
  ApplyNice(task->tid, priority);
  return TRUE;
}

MOX_API BOOL MoxTaskGetPriority(TASKHANDLE task, u8* priority) {
  if (task == nullptr || priority == nullptr) return FALSE;
  *priority = task->priority;
  return TRUE;
}

MOX_API int MoxTaskSetNice(int a, int b) {
  printf("\nonly linux support settasknice:(%d,%d)\n", a, b);
  return 1;
}

MOX_API BOOL MoxTaskSetAffinity(TASKHANDLE task, u32 cpuId, u8 kind) {
  if (cpuId > 32) {
    MoxPrintf(TRUE, FALSE, "mox:MoxTaskSetAffinity set dwCpuId is too big! dwCpuId=%d\n", cpuId);
    return FALSE;
  }
  if (kind > 1) {
    MoxPrintf(TRUE, FALSE, "mox:MoxTaskSetAffinity set tasktype error! byTaskType=%d\n", kind);
    return FALSE;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpuId, &set);
  if (kind == 1) {
    if (task == nullptr || pthread_setaffinity_np(task->thread, sizeof set, &set) != 0) {
      MoxPrintf(TRUE, FALSE,
                "mox:MoxTaskSetAffinity set ThreadAffinityMask Failed! WSAGetLastError=%d\n",
                errno);
      return FALSE;
    }
    return TRUE;
  }
  // The whole process: every thread it has now.
  bool ok = true;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      if (sched_setaffinity(pid_t(atoi(e->d_name)), sizeof set, &set) != 0) ok = false;
    }
    closedir(dir);
  } else {
    ok = false;
  }
  if (!ok) {
    MoxPrintf(TRUE, FALSE,
              "mox:MoxTaskSetAffinity set ProcessAffinityMask Failed! WSAGetLastError=%d\n",
              errno);
  }
  return ok ? TRUE : FALSE;
}

MOX_API BOOL MoxTaskSuspend(TASKHANDLE task) {
  MoxTask* self = Self();
  if (task == nullptr) task = self;
  if (task->suspended.exchange(true)) return TRUE;
  if (task == self) {
    // Park the caller until someone resumes it.
    std::unique_lock lock(task->lock);
    task->endedCv.wait(lock, [&] { return !task->suspended.load(); });
    return TRUE;
  }
  std::lock_guard lock(task->lock);
  if (task->ended || pthread_kill(task->thread, kSuspendSignal) != 0) {
    task->suspended.store(false);
    return FALSE;
  }
  return TRUE;
}

MOX_API BOOL MoxTaskResume(TASKHANDLE task) {
  if (task == nullptr || !task->suspended.exchange(false)) return FALSE;
  std::lock_guard lock(task->lock);
  task->endedCv.notify_all();
  // Wakes a thread parked in the signal handler; harmless for one parked on the condition.
  if (!task->ended && task != t_self) pthread_kill(task->thread, kSuspendSignal);
  return TRUE;
}

MOX_API TASKHANDLE MoxTaskSelfHandle(void) {
  MoxTask* task = Self();
  task->refs.fetch_add(1, std::memory_order_relaxed);
  return task;
}

MOX_API u32 MoxTaskSelfID(void) { return Self()->tid; }

MOX_API BOOL MoxTaskHandleVerify(TASKHANDLE task) {
  if (task == nullptr) return FALSE;
  std::lock_guard lock(task->lock);
  return task->ended ? FALSE : TRUE;
}

MOX_API BOOL MoxTaskWait(TASKHANDLE task, u32 ms) {
  if (task == nullptr) return FALSE;
  std::unique_lock lock(task->lock);
  return task->endedCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return task->ended; })
             ? TRUE
             : FALSE;
}

MOX_API void MoxTaskHandleClose(TASKHANDLE task) { Release(task); }

TASKHANDLE mox::TaskRef(TASKHANDLE task) {
  if (task != nullptr) task->refs.fetch_add(1, std::memory_order_relaxed);
  return task;
}

bool mox::TaskIsSelf(TASKHANDLE task) { return task != nullptr && task == t_self; }

bool mox::WaitOnWord(std::atomic<u32>& word, u32 expected, int timeoutMs) {
  MoxTask* self = t_self;
  EndIfTerminated(self);
  timespec ts{};
  timespec* limit = nullptr;
  if (timeoutMs >= 0) {
    ts.tv_sec = timeoutMs / 1000;
    ts.tv_nsec = long(timeoutMs % 1000) * 1000000L;
    limit = &ts;
  }
  const int savedErrno = errno;
  const long rc = syscall(SYS_futex, reinterpret_cast<u32*>(&word), FUTEX_WAIT_PRIVATE, expected,
                          limit, nullptr, 0);
  const bool timedOut = rc != 0 && errno == ETIMEDOUT;
  errno = savedErrno;
  EndIfTerminated(self);
  return !timedOut;
}

void mox::WakeWord(std::atomic<u32>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<u32*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

MOX_API void MoxTaskDelay(u32 ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  // A word nobody wakes: the wait ends by its time, or early when the task is terminated.
  static std::atomic<u32> never{0};
  const mox::Deadline deadline(int(std::min<u32>(ms, INT_MAX)));
  for (int left = deadline.Remaining(); left > 0; left = deadline.Remaining()) {
    mox::WaitOnWord(never, 0, left);
  }
}
