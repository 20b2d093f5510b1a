// Byte strings typed as hexadecimal text (the serial commands of a work mode).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mox/types.h"

namespace qhc::rules {

// Anything but a hexadecimal digit is dropped, so blanks, commas or "0x" need no rules of their
// own; digits pair up high nibble first, a last lone digit is a byte of its own (0..15), and
// reading stops at maxBytes.
std::vector<u8> ReadHexBytes(std::string_view text, size_t maxBytes);

// Each byte as two upper-case digits followed by a blank: {1, 10} is "01 0A ".
std::string HexBytesText(std::span<const u8> bytes);

}  // namespace qhc::rules
