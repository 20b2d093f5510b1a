#include "qhcrules/workmode.h"

#include <algorithm>

namespace qhc::rules {

u32 ClampDelay(long long seconds) {
  return static_cast<u32>(std::clamp<long long>(seconds, 0, kMaxDelaySeconds));
}

}  // namespace qhc::rules
