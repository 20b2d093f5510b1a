#include "qhcrules/serial.h"

#include <algorithm>

namespace qhc::rules {

int ChoiceIndex(std::span<const u32> set, u32 value) {
  const auto it = std::find(set.begin(), set.end(), value);
  return it == set.end() ? 0 : static_cast<int>(it - set.begin());
}

bool InSet(std::span<const u32> set, u32 value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace qhc::rules
