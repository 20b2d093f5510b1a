#include "qhccli/devtext.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qhc::cli {

namespace {

constexpr const char* kDeviceCharset = "GBK";

bool Ascii(const char* p, size_t n) {
  return std::all_of(p, p + n, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Converts all of [p, p+n); on an invalid or incomplete sequence calls `bad` (which may append a
// replacement) and skips one byte, or gives up when `bad` returns false.
template <class OnBad>
bool Convert(const char* to, const char* from, const char* p, size_t n, std::string* out, OnBad bad) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out->clear();
  char* in = const_cast<char*>(p);
  size_t inLeft = n;
  char buf[256];
  bool ok = true;
  while (inLeft > 0 && ok) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    const size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    out->append(buf, size_t(o - buf));
    if (r != size_t(-1) || errno == E2BIG) continue;
    ok = bad(out);
    if (ok) ++in, --inLeft;
  }
  iconv_close(cd);
  return ok;
}

}  // namespace

std::string DeviceTextToUtf8(const char* text, size_t size) {
  const size_t n = strnlen(text, size);
  if (Ascii(text, n)) return std::string(text, n);
  std::string out;
  const bool ok = Convert("UTF-8", kDeviceCharset, text, n, &out, [](std::string* o) {
    o->append("\xEF\xBF\xBD");
    return true;
  });
  // Without the converter the bytes are kept only where they are plain ASCII.
  if (!ok) {
    out.clear();
    for (size_t i = 0; i < n; ++i) {
      if (static_cast<unsigned char>(text[i]) < 0x80) out += text[i];
      else out.append("\xEF\xBF\xBD");
    }
  }
  return out;
}

bool Utf8ToDeviceText(const std::string& text, std::string* out) {
  if (Ascii(text.data(), text.size())) {
    *out = text;
    return true;
  }
  return Convert(kDeviceCharset, "UTF-8", text.data(), text.size(), out,
                 [](std::string*) { return false; });
}

}  // namespace qhc::cli
