// One epoll thread with timers that serves every device sharing it. All device state is guarded
// by the loop's lock: callbacks run with it held, and outside callers take it with Lock().
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "mox/types.h"

namespace qh250sim::detail {

using Clock = std::chrono::steady_clock;

class Loop {
 public:
  using IoFn = std::function<void(u32 events)>;
  using TimerFn = std::function<void()>;

  Loop();
  ~Loop();  // ends the thread
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Recursive, so that callbacks may call the devices' public operations.
  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(m_lock); }

  // The rest expects the lock to be held.
  void Start();  // starts the thread once
  u64 Watch(int fd, u32 events, IoFn fn);
  void Rewatch(u64 id, u32 events);
  void Unwatch(u64 id);  // leaves the descriptor open
  u64 After(Clock::duration delay, TimerFn fn, const void* owner);
  u64 At(Clock::time_point when, TimerFn fn, const void* owner);
  void Cancel(u64 timer);
  void CancelAll(const void* owner);

 private:
  struct Timer {
    u64 id;
    const void* owner;
    TimerFn fn;
  };
  struct Watched {
    int fd;
    std::shared_ptr<IoFn> fn;
  };
  using TimerMap = std::multimap<Clock::time_point, Timer>;

  void Run();
  void Wake();
  int TimeoutMs();

  std::recursive_mutex m_lock;
  int m_epoll = -1;
  int m_wake = -1;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  u64 m_nextId = 1;  // 0 is the wake descriptor's tag
  std::unordered_map<u64, Watched> m_watched;
  TimerMap m_timers;
  std::unordered_map<u64, TimerMap::iterator> m_timerIndex;
};

}  // namespace qh250sim::detail
