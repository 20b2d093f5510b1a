#include "qhcrules/hextext.h"

#include <cstdio>

namespace qhc::rules {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::vector<u8> ReadHexBytes(std::string_view text, size_t maxBytes) {
  std::vector<u8> bytes;
  bool pending = false;  // the last byte holds one digit so far
  for (const char c : text) {
    const int digit = DigitValue(c);
    if (digit < 0) continue;
    if (pending) {
      bytes.back() = static_cast<u8>(bytes.back() << 4 | digit);
      pending = false;
    } else {
      if (bytes.size() == maxBytes) break;
      bytes.push_back(static_cast<u8>(digit));
      pending = true;
    }
  }
  return bytes;
}

std::string HexBytesText(std::span<const u8> bytes) {
  std::string text;
  text.reserve(bytes.size() * 3);
  for (const u8 b : bytes) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02X ", b);
    text += pair;
  }
  return text;
}

}  // namespace qhc::rules
