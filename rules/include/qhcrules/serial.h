// Value sets of the serial-port settings and how a stored value maps onto a choice.
#pragma once

#include <span>

#include "mox/types.h"

namespace qhc::rules {

inline constexpr u32 kBaudRates[] = {300,   600,   1200,  2400,  4800,  9600,
                                     19200, 38400, 43000, 56000, 57600, 115200};
inline constexpr u32 kParities[] = {0, 8, 24};             // none, odd, even
inline constexpr u32 kDataBits[] = {0x10000, 0x20000, 0x30000};  // 6, 7, 8 bits
inline constexpr u32 kStopBits[] = {0, 256};               // 1, 2

// The index of a stored value in its set; a value outside the set shows the first entry.
int ChoiceIndex(std::span<const u32> set, u32 value);
bool InSet(std::span<const u32> set, u32 value);

}  // namespace qhc::rules
