// The pending-timer store: a five-level timing wheel on a 100 ms grid for relative timers and a
// list ordered by calendar time for absolute timers. It knows nothing of tasks, locks, pools or
// applications: time comes in as arguments and every expiry goes out through a Sink, so the whole
// behaviour can be driven with a fake clock.
#pragma once

#include "mox/timer.h"
#include "mox/types.h"

namespace mox {

class TimerWheel {
 public:
  static constexpr u64 kStepMs = 100;
  static constexpr u32 kL1Slots = 256;
  static constexpr u32 kLnSlots = 64;
  static constexpr u32 kMaxStepsPerRound = 513;
  static constexpr u16 kMaxRetries = 100;
  static constexpr u64 kRetryExtraMs = 101;
  static constexpr u32 kZoneBytes = 20480;
  static constexpr u32 kRecentMax = 255;

  // TmBlk::level values besides the wheel levels 1..5.
  static constexpr u8 kAbsList = 0;
  static constexpr u8 kUnlinked = 0xFF;
  static constexpr u8 kNotRecent = 0xFF;

  enum class Fault { kNullLink, kAbsListBroken };

  // Receives what the wheel cannot decide itself. All calls happen inside Advance/WalkAbsolute.
  class Sink {
   public:
    // Delivers the expiry message; true when it was accepted.
    virtual bool Post(const TmBlk& blk) = 0;
    // A relative block was taken from its level-1 slot (before its expiry is posted).
    virtual void Due(const TmBlk& blk) { (void)blk; }
    // The block has left the wheel for good: fired (dropped = false) or given up after too many
    // refused posts (dropped = true). The sink owns it from now on.
    virtual void Finished(TmBlk* blk, bool dropped) = 0;
    virtual void Fault(TimerWheel::Fault fault) { (void)fault; }

   protected:
    ~Sink() = default;
  };

  struct Counters {
    u32 active = 0;     // blocks linked into a slot or the absolute list
    u32 reordered = 0;  // refused posts that were re-queued
    u32 exceedTtl = 0;  // blocks given up after too many refused posts
    u32 killed = 0;     // pending blocks removed by a kill
  };

  TimerWheel();
  TimerWheel(const TimerWheel&) = delete;
  TimerWheel& operator=(const TimerWheel&) = delete;

  // Empties every list (without touching the blocks), zeroes the counters and the guard zones and
  // sets the current step to nowMs / 100.
  void Reset(u64 nowMs);

  // Expiry of a timer of delayMs set at nowMs: the delay counts from the next grid point, so a
  // delay of 0 fires on the next step and 250 ms fire 300 to 400 ms later.
  static u64 DueTime(u64 nowMs, u32 delayMs) { return (nowMs / kStepMs + 1) * kStepMs + delayMs; }
  // The step a block of expiry E belongs to: E rounded up to whole steps.
  static u64 StepOf(u64 expiryMs) { return expiryMs == 0 ? 0 : (expiryMs - 1) / kStepMs + 1; }

  u64 CurrentStep() const { return m_step; }
  const Counters& Stats() const { return m_counters; }
  void CountKilled() { ++m_counters.killed; }

  // Links a relative block by blk->expiry. False when it lies 2^32 steps or more ahead: the block
  // then stays unlinked and never fires.
  bool AddRelative(TmBlk* blk);
  // Links an absolute block by blk->absTime, behind every block with the same or an earlier time.
  void AddAbsolute(TmBlk* blk);
  static bool IsLinked(const TmBlk* blk) { return blk->level != kUnlinked; }
  // Removes a linked block from its list. False (nothing changed) when its links are missing.
  bool Unlink(TmBlk* blk);

  // One round of the timer task: processes every step up to nowMs / 100, at most 513 of them.
  void Advance(u64 nowMs, Sink& sink);
  // Posts every absolute block whose time is not after nowSec; stops at the first later one.
  void WalkAbsolute(s64 nowSec, Sink& sink);

  // Unlinks every pending block and hands it to take (platform stop).
  template <class F>
  void DrainAll(F take) {
    auto drainList = [&](TmBlk* head) {
      while (head->next != head) {
        TmBlk* blk = head->next;
        UnlinkRaw(blk);
        take(blk);
      }
    };
    for (auto& head : m_tv1) drainList(&head);
    for (auto& level : m_tvn) {
      for (auto& head : level) drainList(&head);
    }
    drainList(&m_abs);
    m_recentCount = 0;
    m_counters.active = 0;
  }

  // Views. level 0 = the absolute list, 1..5 = the wheel levels.
  template <class F>
  void ForEachInLevel(int level, F visit) const {
    auto walk = [&](const TmBlk* head) {
      for (const TmBlk* b = head->next; b != nullptr && b != head; b = b->next) visit(*b);
    };
    if (level == 0) {
      walk(&m_abs);
    } else if (level == 1) {
      for (const auto& head : m_tv1) walk(&head);
    } else if (level >= 2 && level <= 5) {
      for (const auto& head : m_tvn[level - 2]) walk(&head);
    }
  }
  template <class F>
  void ForEachRecent(F visit) const {
    for (u32 i = 0; i < m_recentCount; ++i) visit(i, *m_recent[i]);
  }
  // Calls bad(position, value) for every non-zero byte of guard zone 1 or 2; true when intact.
  template <class F>
  bool CheckZone(int zone, F bad) const {
    const u8* bytes = zone == 1 ? m_zone1 : m_zone2;
    bool intact = true;
    for (u32 i = 0; i < kZoneBytes; ++i) {
      if (bytes[i] != 0) {
        intact = false;
        bad(i, bytes[i]);
      }
    }
    return intact;
  }
  // The guard zone itself, so that tests can damage it.
  u8* ZoneBytes(int zone) { return zone == 1 ? m_zone1 : m_zone2; }

 private:
  TmBlk* SlotFor(u64 step, u8* level, int cascadeLevel, u32 cascadeSlot);
  bool Insert(TmBlk* blk, int cascadeLevel, u32 cascadeSlot);
  void Cascade(int level, u32 slot);
  void Expire(TmBlk* blk, Sink& sink);
  static void InitHead(TmBlk* head);
  static void LinkTail(TmBlk* head, TmBlk* blk);
  static void LinkBefore(TmBlk* pos, TmBlk* blk);
  static void UnlinkRaw(TmBlk* blk);
  static void Detach(TmBlk* head, TmBlk* into);
  void Track(TmBlk* blk);
  void Untrack(TmBlk* blk);

  u64 m_step = 0;
  Counters m_counters;
  TmBlk m_abs;
  TmBlk* m_recent[kRecentMax] = {};
  u32 m_recentCount = 0;
  // The guard zones sit directly before and after the slot arrays: a stray write that runs off
  // either end lands in a zone, where showtimerzone can see it.
  u8 m_zone1[kZoneBytes];
  TmBlk m_tv1[kL1Slots];
  TmBlk m_tvn[4][kLnSlots];
  u8 m_zone2[kZoneBytes];
};

// Statistics of the platform time as the timer task reads it.
struct TickTrack {
  u64 tickBase = 0;    // upper part of the platform time (2^32 per wrap)
  u32 tickLast = 0;    // lower 32 bits at the last read
  u64 current = 0;     // last platform time read
  u64 previous = 0;    // the read before it
  u32 wraps = 0;       // reads where the 32-bit tick went backwards
  u32 errorTicks = 0;  // reads whose 32-bit tick was 0xFFFFFFFF
  u32 jumps = 0;       // reads that moved 100 ms or more since the previous one
  u64 maxJump = 0;
  u64 jumpFrom = 0;  // the platform time before and after the last jump
  u64 jumpTo = 0;

  void Reset(u64 nowMs);
  void Observe(u64 nowMs);
};

}  // namespace mox
