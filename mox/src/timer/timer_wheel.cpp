#include "timer/timer_wheel.h"

#include <cstring>

namespace mox {

namespace {

// Per level (index 1..5): the shift that turns a step into a slot number, and how many steps
// ahead of the current one the level reaches.
constexpr u32 kLevelShift[6] = {0, 0, 8, 14, 20, 26};
constexpr u64 kLevelSpan[6] = {0, 1ull << 8, 1ull << 14, 1ull << 20, 1ull << 26, 1ull << 32};

}  // namespace

TimerWheel::TimerWheel() { Reset(0); }

void TimerWheel::Reset(u64 nowMs) {
  m_step = nowMs / kStepMs;
  m_counters = Counters{};
  m_abs = TmBlk{};
  InitHead(&m_abs);
  for (auto& head : m_tv1) {
    head = TmBlk{};
    InitHead(&head);
  }
  for (auto& level : m_tvn) {
    for (auto& head : level) {
      head = TmBlk{};
      InitHead(&head);
    }
  }
  m_recentCount = 0;
  std::memset(m_zone1, 0, sizeof m_zone1);
  std::memset(m_zone2, 0, sizeof m_zone2);
}

void TimerWheel::InitHead(TmBlk* head) {
  head->next = head;
  head->prev = head;
  head->level = kUnlinked;
  head->recent = kNotRecent;
}

void TimerWheel::LinkBefore(TmBlk* pos, TmBlk* blk) {
  blk->next = pos;
  blk->prev = pos->prev;
  pos->prev->next = blk;
  pos->prev = blk;
}

void TimerWheel::LinkTail(TmBlk* head, TmBlk* blk) { LinkBefore(head, blk); }

void TimerWheel::UnlinkRaw(TmBlk* blk) {
  blk->prev->next = blk->next;
  blk->next->prev = blk->prev;
  blk->next = nullptr;
  blk->prev = nullptr;
  blk->level = kUnlinked;
  blk->recent = kNotRecent;
}

// Moves the whole list of head into the (uninitialised) sentinel into; head becomes empty.
void TimerWheel::Detach(TmBlk* head, TmBlk* into) {
  InitHead(into);
  if (head->next == head) return;
  into->next = head->next;
  into->prev = head->prev;
  into->next->prev = into;
  into->prev->next = into;
  InitHead(head);
}

void TimerWheel::Track(TmBlk* blk) {
  ++m_counters.active;
  if (m_recentCount < kRecentMax) {
    blk->recent = u8(m_recentCount);
    m_recent[m_recentCount++] = blk;
  } else {
    blk->recent = kNotRecent;
  }
}

void TimerWheel::Untrack(TmBlk* blk) {
  if (m_counters.active > 0) --m_counters.active;
  const u8 index = blk->recent;
  if (index != kNotRecent && index < m_recentCount && m_recent[index] == blk) {
    TmBlk* last = m_recent[--m_recentCount];
    m_recent[index] = last;
    last->recent = index;
  }
  blk->recent = kNotRecent;
}

TmBlk* TimerWheel::SlotFor(u64 step, u8* level, int cascadeLevel, u32 cascadeSlot) {
  const u64 c = m_step;
  if (step < c) {
    *level = 1;
    return &m_tv1[c % kL1Slots];
  }
  const u64 ahead = step - c;
  for (int lv = 1; lv <= 5; ++lv) {
    if (ahead >= kLevelSpan[lv]) continue;
    *level = u8(lv);
    if (lv == 1) return &m_tv1[step % kL1Slots];
    u32 slot = u32(step >> kLevelShift[lv]) % kLnSlots;
    // Never put a block back into the slot that is being emptied.
    if (lv == cascadeLevel && slot == cascadeSlot) slot = (slot + 1) % kLnSlots;
    return &m_tvn[lv - 2][slot];
  }
  return nullptr;
}

bool TimerWheel::Insert(TmBlk* blk, int cascadeLevel, u32 cascadeSlot) {
  u8 level = kUnlinked;
  TmBlk* head = SlotFor(StepOf(blk->expiry), &level, cascadeLevel, cascadeSlot);
  if (head == nullptr) {
    blk->next = nullptr;
    blk->prev = nullptr;
    blk->level = kUnlinked;
    return false;
  }
  LinkTail(head, blk);
  blk->level = level;
  return true;
}

bool TimerWheel::AddRelative(TmBlk* blk) {
  blk->recent = kNotRecent;
  if (!Insert(blk, 0, 0)) return false;
  Track(blk);
  return true;
}

void TimerWheel::AddAbsolute(TmBlk* blk) {
  TmBlk* pos = m_abs.next;
  while (pos != &m_abs && pos->absTime <= blk->absTime) pos = pos->next;
  LinkBefore(pos, blk);
  blk->level = kAbsList;
  blk->recent = kNotRecent;
  Track(blk);
}

bool TimerWheel::Unlink(TmBlk* blk) {
  if (blk->next == nullptr || blk->prev == nullptr) return false;
  Untrack(blk);
  UnlinkRaw(blk);
  return true;
}

void TimerWheel::Cascade(int level, u32 slot) {
  TmBlk list;
  Detach(&m_tvn[level - 2][slot], &list);
  while (list.next != &list) {
    TmBlk* blk = list.next;
    const u8 recent = blk->recent;
    UnlinkRaw(blk);
    blk->recent = recent;  // still pending: keeps its place in the recent list
    Insert(blk, level, slot);
  }
}

void TimerWheel::Expire(TmBlk* blk, Sink& sink) {
  if (sink.Post(*blk)) {
    sink.Finished(blk, false);
    return;
  }
  ++blk->retries;
  if (blk->retries <= kMaxRetries) {
    ++m_counters.reordered;
    blk->expiry += u64(blk->interval) + kRetryExtraMs;
    AddRelative(blk);
    return;
  }
  ++m_counters.exceedTtl;
  sink.Finished(blk, true);
}

void TimerWheel::Advance(u64 nowMs, Sink& sink) {
  const u64 target = nowMs / kStepMs;
  for (u32 done = 0; m_step <= target && done < kMaxStepsPerRound; ++done) {
    if (m_step % kL1Slots == 0) {
      // Refill level 1 from the level above; each level that wraps refills from the next.
      for (int lv = 2; lv <= 5; ++lv) {
        const u32 slot = u32(m_step >> kLevelShift[lv]) % kLnSlots;
        Cascade(lv, slot);
        if (slot != 0) break;
      }
    }
    const u64 step = m_step++;
    TmBlk due;
    Detach(&m_tv1[step % kL1Slots], &due);
    while (due.next != &due) {
      TmBlk* blk = due.next;
      Untrack(blk);
      UnlinkRaw(blk);
      sink.Due(*blk);
      Expire(blk, sink);
    }
  }
}

void TimerWheel::WalkAbsolute(s64 nowSec, Sink& sink) {
  TmBlk* blk = m_abs.next;
  while (blk != &m_abs) {
    if (blk == nullptr || blk->next == nullptr || blk->prev == nullptr) {
      sink.Fault(Fault::kAbsListBroken);
      return;
    }
    if (blk->absTime > nowSec) return;
    TmBlk* next = blk->next;
    if (sink.Post(*blk)) {
      Untrack(blk);
      UnlinkRaw(blk);
      sink.Finished(blk, false);
    }
    blk = next;
  }
}

void TickTrack::Reset(u64 nowMs) {
  *this = TickTrack{};
  tickBase = nowMs & ~u64(0xFFFFFFFF);
  tickLast = u32(nowMs);
  current = nowMs;
  previous = nowMs;
}

void TickTrack::Observe(u64 nowMs) {
  const u32 low = u32(nowMs);
  if (low == 0xFFFFFFFFu) ++errorTicks;
  if (low < tickLast) ++wraps;
  tickLast = low;
  tickBase = nowMs & ~u64(0xFFFFFFFF);
  previous = current;
  current = nowMs;
  if (nowMs >= previous && nowMs - previous >= TimerWheel::kStepMs) {
    const u64 jump = nowMs - previous;
    ++jumps;
    if (jump > maxJump) maxJump = jump;
    jumpFrom = previous;
    jumpTo = nowMs;
  }
}

}  // namespace mox
