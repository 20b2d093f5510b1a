// Relative timers (a five-level wheel on a 100 ms grid) and absolute timers (calendar time).
// Expiry reaches the instance as a message of type MOX_MSG_TIMEOUT whose event is the timer number.
#pragma once

#include "mox/types.h"

struct TmBlk {
  TmBlk* next;
  TmBlk* prev;
  u64 expiry;     // platform time in ms when due (relative timers)
  u16 appId;
  u16 insId;
  u16 timerNo;
  u32 param;      // 4-byte content of the expiry message
  u32 interval;   // requested delay in ms
  u16 retries;    // failed expiry posts so far
  s64 absTime;    // absolute timers: calendar time (s) when due
  u32 hasData;    // 1 = carries its own content
  void* data;     // that content (a pool block)
  u16 dataLen;
  u8 level;       // wheel level the block is linked into (0 = absolute list, 0xFF = unlinked)
  u8 recent;      // index in the queue's list of recent blocks (0xFF = not listed)
  u8 keyed;       // 1 = set by SetTimerEx: found by its application, instance and number
};

MOX_API BOOL TimerSysInit(void);
MOX_API void TimerSysExit(void);  // ends the timer task and frees every pending block
// Replaces a timer of the same application, instance and number set earlier by SetTimerEx or by
// the instance's SetTimer.
MOX_API TmBlk* SetTimerEx(u16 app, u16 ins, u16 timerNo, u32 ms, u32 param);
MOX_API void MoxTimerShow(void);
MOX_API void TimerShowAll(void);
MOX_API void showtimerzone(void);

// Counters of the timer queue, for views and tests.
typedef struct {
  u32 active;       // pending relative and absolute timers
  u32 reordered;    // expiry posts refused and re-queued
  u32 exceedTtl;    // timers dropped after too many refused posts
  u32 killed;
} TMoxTimerStats;
MOX_API void MoxTimerStats(TMoxTimerStats* out);
