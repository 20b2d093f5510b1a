// The debug page's rule: what saving the option would write, if anything.
#pragma once

#include <optional>

#include "mox/types.h"

namespace qhc::rules {

// 1 when switching on a device reporting 0, 0 when switching off one reporting 1, else nothing
// (any other device value never counts as a change).
std::optional<u8> DebugModeToWrite(bool optionSelected, u8 deviceValue);

}  // namespace qhc::rules
