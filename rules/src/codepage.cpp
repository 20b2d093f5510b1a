#include "qhcrules/codepage.h"

#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qhc::rules {
namespace {

// The bytes of one bad UTF-8 character: its lead byte and the continuation bytes that follow
// it, as many as the lead byte announces. A stray byte is one of its own.
size_t BadUtf8Length(const char* at, size_t left) {
  const auto byte = [at](size_t i) { return static_cast<unsigned char>(at[i]); };
  size_t length = 1;
  if (byte(0) >= 0xC0 && byte(0) < 0xF8) length = byte(0) >= 0xF0 ? 4 : byte(0) >= 0xE0 ? 3 : 2;
  size_t n = 1;
  while (n < length && n < left && (byte(n) & 0xC0) == 0x80) ++n;
  return n;
}

// How many input bytes a failed conversion skips.
size_t FailedUnit(const char* from, const char* at, size_t left) {
  if (strcasecmp(from, "UTF-8") == 0) return BadUtf8Length(at, left);
  if (strncasecmp(from, "UTF-16", 6) == 0) return std::min<size_t>(left, 2);
  return 1;
}

}  // namespace

std::string ConvertText(const char* to, const char* from, std::string_view in,
                        std::string_view replacement) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(in);
  std::string out;
  std::vector<char> buffer(std::min<size_t>(in.size(), 1 << 16) * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  while (left > 0) {
    char* dst = buffer.data();
    size_t room = buffer.size();
    const size_t rc = iconv(cd, &src, &left, &dst, &room);
    out.append(buffer.data(), static_cast<size_t>(dst - buffer.data()));
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      out += replacement;  // invalid or incomplete input: skip one unit
      const size_t skip = FailedUnit(from, src, left);
      src += skip;
      left -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace qhc::rules
