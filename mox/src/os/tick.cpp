#include <ctime>

#include "mox/os.h"

// The monotonic clock is 64 bits wide already, so the 64-bit tick never wraps; the 32-bit tick
// is its low half and wraps like the original after about 49.7 days.
MOX_API u64 MoxTickGet64(void) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return u64(ts.tv_sec) * 1000u + u64(ts.tv_nsec) / 1000000u;
}

MOX_API u32 MoxTickGet(void) { return u32(MoxTickGet64()); }

MOX_API u32 MoxClkRateGet(void) { return 1000; }
