// Limits of the work-mode records.
#pragma once

#include "mox/types.h"

namespace qhc::rules {

constexpr u32 kMaxDelaySeconds = 180;  // every delay of a work mode
constexpr u32 kMaxSerialBytes = 36;    // serial command and expected answer

// A delay as typed, clamped to 0..180.
u32 ClampDelay(long long seconds);

}  // namespace qhc::rules
