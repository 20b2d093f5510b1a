#include "qhcrules/address.h"

#include <charconv>
#include <cstdio>

namespace qhc::rules {
namespace {

// Exactly four groups of decimal digits, each at most 255; leading zeros are allowed here (the
// field check refuses what it must, normalisation drops them).
bool ParseFour(std::string_view text, u32 (&groups)[4]) {
  const char* p = text.data();
  const char* end = p + text.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    if (p == end || *p < '0' || *p > '9') return false;  // an empty group
    u32 value = 0;
    const auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc() || value > 255) return false;
    groups[i] = value;
    p = next;
  }
  return p == end;
}

std::string Dotted(u32 a, u32 b, u32 c, u32 d) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a & 0xFF, b & 0xFF, c & 0xFF, d & 0xFF);
  return text;
}

}  // namespace

bool IsDottedAddress(std::string_view text) {
  if (text.size() < 7 || text.size() > 15) return false;
  if (text.find("..") != std::string_view::npos) return false;
  if (text.front() == '0' || text.front() == '.' || text.back() == '.') return false;
  int dots = 0, digits = 0, value = 0;
  for (const char c : text) {
    if (c == '.') {
      if (digits > 3 || value >= 256) return false;
      ++dots;
      digits = value = 0;
    } else if (c >= '0' && c <= '9') {
      // Four digits already fail, so the value cannot grow past 9999.
      if (++digits > 3) return false;
      value = value * 10 + (c - '0');
    } else {
      return false;
    }
  }
  return dots == 3 && value < 256;
}

std::string NormalizeDotted(std::string_view text) {
  u32 g[4];
  if (!ParseFour(text, g)) return std::string(text);
  return Dotted(g[0], g[1], g[2], g[3]);
}

u32 DottedToAddress(std::string_view text) {
  u32 g[4];
  if (!ParseFour(text, g)) return 0;
  return g[0] | g[1] << 8 | g[2] << 16 | g[3] << 24;
}

std::string AddressToDottedOrEmpty(u32 address) {
  if (address == 0) return {};
  return Dotted(address, address >> 8, address >> 16, address >> 24);
}

u32 HostOrderToAddress(u32 hostOrder) {
  return hostOrder >> 24 | (hostOrder >> 8 & 0xFF00) | (hostOrder << 8 & 0xFF0000) |
         hostOrder << 24;
}

std::string HostOrderToDotted(u32 hostOrder) {
  return Dotted(hostOrder >> 24, hostOrder >> 16, hostOrder >> 8, hostOrder);
}

u32 DottedToHostOrder(std::string_view text) {
  return HostOrderToAddress(DottedToAddress(text));  // the byte swap is its own inverse
}

bool IsContiguousMask(u32 mask) {
  // In host order the zeros below the ones, plus one, are a single bit.
  const u32 zeros = ~HostOrderToAddress(mask);
  return mask != 0 && (zeros & (zeros + 1)) == 0;
}

bool InSameSubnet(u32 a, u32 b, u32 mask) { return ((a ^ b) & mask) == 0; }

}  // namespace qhc::rules
