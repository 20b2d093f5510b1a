#include "common/address.h"

#include <cstdio>

u32 TextToHostOrder(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) < 1) return 0;
  return a << 24 | b << 16 | c << 8 | d;
}
