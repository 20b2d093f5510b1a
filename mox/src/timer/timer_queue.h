// The timer queue: the wheel plus the queue lock, the timer blocks and the instances' timer-info
// records. The platform has one (driven by the timer task); tests build their own with a fake
// clock and a fake post.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "mox/app.h"
#include "mox/timer.h"
#include "timer/timer_wheel.h"

namespace mox {

struct TimerEnv {
  std::function<u64()> nowMs;        // platform time in milliseconds
  std::function<s64()> nowCalendar;  // calendar time in seconds
  // Posts the expiry message of blk; true when accepted.
  std::function<bool(const TmBlk& blk)> post;
  // The instance that owns (app, ins) timers, or null.
  std::function<CInstance*(u16 app, u16 ins)> instance;
  // Counts a relative timer taken from the wheel for its application.
  std::function<void(u16 app)> processed;
  // Screen output of the views and of the fault reports.
  std::function<void(const char* text)> print;
};

class TimerQueue {
 public:
  explicit TimerQueue(TimerEnv env);
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Empties the wheel at the current time and accepts timers from now on.
  void Start();
  // Frees every pending block (and its timer-info record) and refuses timers from now on.
  void Stop();

  // One round of the timer task; walkAbsolute on every 300th round.
  void RunRound(bool walkAbsolute);

  // Relative timer for (app, ins). A timer of the same number recorded for owner, or set for
  // (app, ins) without record, is killed first. With record the new block is recorded for owner;
  // without, it is kept under (app, ins, timerNo) so that the next set of that number finds it.
  // Null when refused.
  TmBlk* SetRelative(CInstance* owner, u16 app, u16 ins, u16 timerNo, u32 ms, u32 param,
                     bool record);
  // Relative timer carrying a copy of data; the block stays with the caller until KillBlock.
  TmBlk* SetWithData(u16 app, u16 ins, u16 timerNo, u32 ms, const void* data, u16 length);
  // Absolute timer due at calendar second when (already checked to be in the future); replaces a
  // running timer of that number like SetRelative.
  TmBlk* SetAbsolute(CInstance* owner, u16 app, u16 ins, u16 timerNo, s64 when, u32 param);

  // 0 when the recorded timer timerNo of owner was killed, 1 when none is recorded.
  int KillNumber(CInstance* owner, u16 app, u16 ins, u32 timerNo);
  // As KillNumber, for an absolute timer only.
  int KillAbsolute(CInstance* owner, u16 app, u16 ins, u32 timerNo);
  // 0 when blk belonged to (app, ins) and was freed with its data, 1 otherwise.
  int KillBlock(CInstance* owner, u16 app, u16 ins, TmBlk* blk);

  // Counters as of the last completed operation; needs no lock.
  TMoxTimerStats Stats() const;

  // The views of the debug shell, written through TimerEnv::print.
  void ShowCounters(u32 freeBlocks);
  void ShowAll(u32 freeBlocks);
  void ShowZones();

  // Direct access for tests; only while no round runs.
  TimerWheel& WheelForTest() { return *m_wheel; }

 private:
  class Expiry;

  TmBlk* NewBlock(u16 app, u16 ins, u16 timerNo, u32 ms, u32 param);
  void FreeBlock(TmBlk* blk);
  void UnlinkLocked(TmBlk* blk);
  void KillRecordedLocked(CInstance* owner, u16 app, u16 ins, u32 timerNo);
  void KillKeyedLocked(u16 app, u16 ins, u16 timerNo);
  static u64 KeyOf(u16 app, u16 ins, u16 timerNo) {
    return u64(app) << 32 | u64(ins) << 16 | timerNo;
  }
  void ForgetLocked(TmBlk* blk);
  void DrainLocked();
  void PublishLocked();
  void ShowZonesLocked();
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

  TimerEnv m_env;
  std::mutex m_lock;  // the queue lock
  bool m_running = false;
  std::unordered_map<u64, TmBlk*> m_keyed;  // blocks set without record, by KeyOf
  std::unique_ptr<TimerWheel> m_wheel;
  TickTrack m_ticks;
  std::atomic<u32> m_active{0};
  std::atomic<u32> m_reordered{0};
  std::atomic<u32> m_exceedTtl{0};
  std::atomic<u32> m_killed{0};
};

// Removes owner's timer-info record that points at blk, if there is one.
void DelInstTimerInfoOf(CInstance& owner, const TmBlk* blk);

// Calendar second of a local date and time; false when a field is out of range, the date does
// not exist (30 February) or the time is not after nowSec.
bool AbsTimeFromLocal(u16 year, u8 month, u8 day, u8 hour, u8 minute, u8 second, s64 nowSec,
                      s64* out);

}  // namespace mox
