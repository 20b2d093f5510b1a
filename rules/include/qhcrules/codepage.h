// Text conversion between code pages through iconv, for the device's 8-bit texts and the INI
// files the Windows tool writes.
#pragma once

#include <string>
#include <string_view>

namespace qhc::rules {

// Converts `in` from code page `from` to `to` (iconv names). What does not convert becomes
// `replacement`, given in the target code: one failed unit is a byte of 8-bit input, a
// character of UTF-8 input or a code unit of UTF-16 input. An unknown code page leaves the
// bytes as they are.
std::string ConvertText(const char* to, const char* from, std::string_view in,
                        std::string_view replacement);

}  // namespace qhc::rules
