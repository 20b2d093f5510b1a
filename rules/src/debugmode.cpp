#include "qhcrules/debugmode.h"

namespace qhc::rules {

std::optional<u8> DebugModeToWrite(bool optionSelected, u8 deviceValue) {
  if (optionSelected && deviceValue == 0) return u8{1};
  if (!optionSelected && deviceValue == 1) return u8{0};
  return std::nullopt;
}

}  // namespace qhc::rules
