#include "timer/timer_queue.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "mem/pool.h"
#include "mox/mem.h"

namespace mox {

namespace {

u32 Hi(u64 v) { return u32(v >> 32); }
u32 Lo(u64 v) { return u32(v); }

}  // namespace

// Disposes of what the wheel hands out during a round; runs under the queue lock.
class TimerQueue::Expiry final : public TimerWheel::Sink {
 public:
  explicit Expiry(TimerQueue& queue) : m_queue(queue) {}

  bool Post(const TmBlk& blk) override { return m_queue.m_env.post(blk); }

  void Due(const TmBlk& blk) override {
    if (blk.appId >= 1 && blk.appId <= MOX_MAX_APP_ID && m_queue.m_env.processed) {
      m_queue.m_env.processed(blk.appId);
    }
  }

  void Finished(TmBlk* blk, bool /*dropped*/) override {
    m_queue.ForgetLocked(blk);
    // A block with its own data belongs to whoever set it until KillTimer(TmBlk*).
    if (blk->hasData == 0) m_queue.FreeBlock(blk);
  }

  void Fault(TimerWheel::Fault fault) override {
    if (fault == TimerWheel::Fault::kAbsListBroken) {
      m_queue.Print("mox bug in abstimerrun\n");
    } else {
      m_queue.Print("pointer is null in TimerQueue::ListDel, mem ruined\n");
      m_queue.ShowZonesLocked();
    }
  }

 private:
  TimerQueue& m_queue;
};

TimerQueue::TimerQueue(TimerEnv env) : m_env(std::move(env)), m_wheel(new TimerWheel) {}

TimerQueue::~TimerQueue() { Stop(); }

void TimerQueue::Print(const char* format, ...) {
  if (!m_env.print) return;
  char text[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) m_env.print(text);
}

void TimerQueue::PublishLocked() {
  const TimerWheel::Counters& c = m_wheel->Stats();
  m_active.store(c.active, std::memory_order_relaxed);
  m_reordered.store(c.reordered, std::memory_order_relaxed);
  m_exceedTtl.store(c.exceedTtl, std::memory_order_relaxed);
  m_killed.store(c.killed, std::memory_order_relaxed);
}

TMoxTimerStats TimerQueue::Stats() const {
  return TMoxTimerStats{
      m_active.load(std::memory_order_relaxed), m_reordered.load(std::memory_order_relaxed),
      m_exceedTtl.load(std::memory_order_relaxed), m_killed.load(std::memory_order_relaxed)};
}

TmBlk* TimerQueue::NewBlock(u16 app, u16 ins, u16 timerNo, u32 ms, u32 param) {
  CMoxStack& pool = TimerStack();
  if (pool.PayloadSize() < sizeof(TmBlk)) return nullptr;
  auto* blk = static_cast<TmBlk*>(pool.GetStack());
  if (blk == nullptr) return nullptr;
  *blk = TmBlk{};
  blk->appId = app;
  blk->insId = ins;
  blk->timerNo = timerNo;
  blk->param = param;
  blk->interval = ms;
  blk->level = TimerWheel::kUnlinked;
  blk->recent = TimerWheel::kNotRecent;
  return blk;
}

void TimerQueue::FreeBlock(TmBlk* blk) {
  // Keyed blocks are only ever freed under the queue lock.
  if (blk->keyed != 0) m_keyed.erase(KeyOf(blk->appId, blk->insId, blk->timerNo));
  if (blk->data != nullptr) MoxFreeMem(blk->data);
  // Scrubbed, so that a late KillTimer(TmBlk*) with a stale pointer finds no owner.
  *blk = TmBlk{};
  blk->level = TimerWheel::kUnlinked;
  blk->recent = TimerWheel::kNotRecent;
  TimerStack().ReturnStack(blk);
}

void TimerQueue::UnlinkLocked(TmBlk* blk) {
  if (!TimerWheel::IsLinked(blk)) return;
  if (!m_wheel->Unlink(blk)) {
    Print("pointer is null in TimerQueue::ListDel, mem ruined\n");
    ShowZonesLocked();
  }
}

void TimerQueue::ForgetLocked(TmBlk* blk) {
  if (!m_env.instance) return;
  if (CInstance* owner = m_env.instance(blk->appId, blk->insId)) DelInstTimerInfoOf(*owner, blk);
}

void TimerQueue::KillRecordedLocked(CInstance* owner, u16 app, u16 ins, u32 timerNo) {
  auto* blk = static_cast<TmBlk*>(owner->FindInstTimerInfo(timerNo));
  if (blk == nullptr) return;
  // A record always names a live block: expiry and kills drop the record under this lock
  // before the block is freed.
  if (blk->appId == app && blk->insId == ins && blk->timerNo == u16(timerNo)) {
    UnlinkLocked(blk);
    m_wheel->CountKilled();
    FreeBlock(blk);
  }
  owner->DelInstTimerInfo(timerNo);
}

void TimerQueue::KillKeyedLocked(u16 app, u16 ins, u16 timerNo) {
  if (m_keyed.empty()) return;
  const auto found = m_keyed.find(KeyOf(app, ins, timerNo));
  if (found == m_keyed.end()) return;
  TmBlk* blk = found->second;
  UnlinkLocked(blk);
  m_wheel->CountKilled();
  FreeBlock(blk);
}

void TimerQueue::DrainLocked() {
  m_wheel->DrainAll([this](TmBlk* blk) {
    ForgetLocked(blk);
    FreeBlock(blk);
  });
}

void TimerQueue::Start() {
  std::lock_guard lock(m_lock);
  DrainLocked();
  const u64 now = m_env.nowMs();
  m_wheel->Reset(now);
  m_ticks.Reset(now);
  m_running = true;
  PublishLocked();
}

void TimerQueue::Stop() {
  std::lock_guard lock(m_lock);
  m_running = false;
  DrainLocked();
  PublishLocked();
}

void TimerQueue::RunRound(bool walkAbsolute) {
  std::lock_guard lock(m_lock);
  if (!m_running) return;
  const u64 now = m_env.nowMs();
  m_ticks.Observe(now);
  Expiry sink(*this);
  m_wheel->Advance(now, sink);
  if (walkAbsolute) m_wheel->WalkAbsolute(m_env.nowCalendar(), sink);
  PublishLocked();
}

TmBlk* TimerQueue::SetRelative(CInstance* owner, u16 app, u16 ins, u16 timerNo, u32 ms, u32 param,
                               bool record) {
  TmBlk* blk = NewBlock(app, ins, timerNo, ms, param);
  if (blk == nullptr) return nullptr;
  std::lock_guard lock(m_lock);
  if (!m_running) {
    FreeBlock(blk);
    return nullptr;
  }
  if (owner != nullptr) KillRecordedLocked(owner, app, ins, timerNo);
  KillKeyedLocked(app, ins, timerNo);
  blk->expiry = TimerWheel::DueTime(m_env.nowMs(), ms);
  m_wheel->AddRelative(blk);
  if (!record) {
    m_keyed[KeyOf(app, ins, timerNo)] = blk;
    blk->keyed = 1;
  } else if (owner != nullptr && !owner->AddInstTimerInfo(timerNo, blk)) {
    // Recorded before the lock is released, so that the expiry always finds the record.
    UnlinkLocked(blk);
    FreeBlock(blk);
    blk = nullptr;
  }
  PublishLocked();
  return blk;
}

TmBlk* TimerQueue::SetWithData(u16 app, u16 ins, u16 timerNo, u32 ms, const void* data,
                               u16 length) {
  TmBlk* blk = NewBlock(app, ins, timerNo, ms, 0);
  if (blk == nullptr) return nullptr;
  blk->hasData = 1;
  if (data != nullptr && length != 0) {
    blk->data = MoxAllocMem(length);
    if (blk->data == nullptr) {
      FreeBlock(blk);
      return nullptr;
    }
    std::memcpy(blk->data, data, length);
    blk->dataLen = length;
  }
  std::lock_guard lock(m_lock);
  if (!m_running) {
    FreeBlock(blk);
    return nullptr;
  }
  blk->expiry = TimerWheel::DueTime(m_env.nowMs(), ms);
  m_wheel->AddRelative(blk);
  PublishLocked();
  return blk;
}

TmBlk* TimerQueue::SetAbsolute(CInstance* owner, u16 app, u16 ins, u16 timerNo, s64 when,
                               u32 param) {
  TmBlk* blk = NewBlock(app, ins, timerNo, 0, param);
  if (blk == nullptr) return nullptr;
  blk->absTime = when;
  std::lock_guard lock(m_lock);
  if (!m_running) {
    FreeBlock(blk);
    return nullptr;
  }
  if (owner != nullptr) KillRecordedLocked(owner, app, ins, timerNo);
  KillKeyedLocked(app, ins, timerNo);
  m_wheel->AddAbsolute(blk);
  if (owner != nullptr && !owner->AddInstTimerInfo(timerNo, blk)) {
    UnlinkLocked(blk);
    FreeBlock(blk);
    blk = nullptr;
  }
  PublishLocked();
  return blk;
}

int TimerQueue::KillNumber(CInstance* owner, u16 app, u16 ins, u32 timerNo) {
  if (owner == nullptr) return 1;
  std::lock_guard lock(m_lock);
  if (owner->FindInstTimerInfo(timerNo) == nullptr) return 1;
  KillRecordedLocked(owner, app, ins, timerNo);
  PublishLocked();
  return 0;
}

int TimerQueue::KillAbsolute(CInstance* owner, u16 app, u16 ins, u32 timerNo) {
  if (owner == nullptr) return 1;
  std::lock_guard lock(m_lock);
  auto* blk = static_cast<TmBlk*>(owner->FindInstTimerInfo(timerNo));
  if (blk == nullptr || blk->level != TimerWheel::kAbsList) return 1;
  KillRecordedLocked(owner, app, ins, timerNo);
  PublishLocked();
  return 0;
}

int TimerQueue::KillBlock(CInstance* owner, u16 app, u16 ins, TmBlk* blk) {
  if (blk == nullptr) return 1;
  std::lock_guard lock(m_lock);
  if (blk->appId != app || blk->insId != ins) return 1;
  if (TimerWheel::IsLinked(blk)) {
    UnlinkLocked(blk);
    m_wheel->CountKilled();
  }
  if (owner != nullptr) DelInstTimerInfoOf(*owner, blk);
  FreeBlock(blk);
  PublishLocked();
  return 0;
}

void TimerQueue::ShowCounters(u32 freeBlocks) {
  const TMoxTimerStats s = Stats();
  Print("total active timer %d \n", s.active);
  Print("total free timer %d \n", freeBlocks);
  Print("total killed timer %d \n", s.killed);
  Print("total %d times reorder timer dueto post <timeout> failed \n", s.reordered);
  Print("total %d timer dropped dueto exceed TTL\n", s.exceedTtl);
}

void TimerQueue::ShowAll(u32 freeBlocks) {
  ShowCounters(freeBlocks);
  // The listing waits up to a second for the lock, trying again every millisecond (a timed mutex
  // would do the same, but ThreadSanitizer does not follow its timed wait).
  std::unique_lock lock(m_lock, std::try_to_lock);
  for (int tries = 0; !lock.owns_lock() && tries < 1000; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.try_lock();
  }
  if (!lock.owns_lock()) return;
  const u64 now = m_env.nowMs();
  const TickTrack& t = m_ticks;
  Print("m_uTickBase(0x%x 0x%x)\n", Hi(t.tickBase), Lo(t.tickBase));
  Print("m_dwTickLast(0x%x)\n", t.tickLast);
  Print("currentTick(0x%x 0x%x)\n", Hi(now), Lo(now));
  Print("currentTickTemp(0x%x 0x%x)\n", Hi(t.current), Lo(t.current));
  const u64 step = m_wheel->CurrentStep();
  Print("m_nBaseTick(0x%x 0x%x)\n", Hi(step), Lo(step));
  Print("g_qwMaxTimeout(0x%x 0x%x)\n", Hi(t.maxJump), Lo(t.maxJump));
  Print("g_dwErrorTick(0x%x)\n", t.errorTicks);
  Print("g_dwCarryTick(0x%x)\n", t.wraps);
  Print("g_dwTimeout1000ms(0x%x)\n", t.jumps);
  Print("g_qwTimeout1000msLastTick(0x%x 0x%x)\n", Hi(t.jumpFrom), Lo(t.jumpFrom));
  Print("g_qwTimeout1000msCurrTick(0x%x 0x%x)\n", Hi(t.jumpTo), Lo(t.jumpTo));
  const s64 nowSec = m_env.nowCalendar ? m_env.nowCalendar() : 0;
  m_wheel->ForEachRecent([&](u32 index, const TmBlk& b) {
    u64 left = 0;
    if (b.level == TimerWheel::kAbsList) {
      if (b.absTime > nowSec) left = u64(b.absTime - nowSec) * 1000;
    } else if (b.expiry > now) {
      left = b.expiry - now;
    }
    Print("Timer Item%d: target appId=%d, instId=%d, timerid=%d, timeleft=0x%x 0x%x ticks\n", index,
          b.appId, b.insId, b.timerNo, Hi(left), Lo(left));
  });
  for (int level = 1; level <= 5; ++level) {
    if (level == 1) {
      Print("TV1:\n");
    } else {
      Print("TV%d:\n", level);
    }
    m_wheel->ForEachInLevel(level, [&](const TmBlk& b) {
      Print("Timer target appId=%d, instId=%d, timerid=%d, 0x%x 0x%x ticks\n", b.appId, b.insId,
            b.timerNo, Hi(b.expiry), Lo(b.expiry));
    });
  }
}

void TimerQueue::ShowZones() {
  std::lock_guard lock(m_lock);
  ShowZonesLocked();
}

void TimerQueue::ShowZonesLocked() {
  for (int zone = 1; zone <= 2; ++zone) {
    const bool intact = m_wheel->CheckZone(zone, [&](u32 pos, u8 value) {
      Print("mox timer zone%d pos[%d] value[%d]\n", zone, pos, value);
    });
    if (!intact) Print("timer zone%d ruined\n", zone);
  }
  Print("timer zone check finished\n");
}

bool AbsTimeFromLocal(u16 year, u8 month, u8 day, u8 hour, u8 minute, u8 second, s64 nowSec,
                      s64* out) {
  if (month > 12 || day > 31 || hour > 23 || minute > 59 || second > 59) return false;
  std::tm tm{};
  tm.tm_year = int(year) - 1900;
  tm.tm_mon = int(month) - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const std::time_t when = std::mktime(&tm);
  if (when == std::time_t(-1)) return false;
  // mktime normalises what does not exist (month 0, 30 February, a skipped hour); such a date
  // does not convert.
  if (tm.tm_year != int(year) - 1900 || tm.tm_mon != int(month) - 1 || tm.tm_mday != day ||
      tm.tm_hour != hour || tm.tm_min != minute || tm.tm_sec != second) {
    return false;
  }
  if (s64(when) <= nowSec) return false;
  *out = s64(when);
  return true;
}

}  // namespace mox
