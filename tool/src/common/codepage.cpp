#include "common/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

const char* DeviceCodePage() {
  static const std::string page = [] {
    const QByteArray configured = qgetenv("QHC_DEVICE_CODEPAGE");
    return configured.isEmpty() ? std::string("GBK") : configured.toStdString();
  }();
  return page.c_str();
}

// Length of the UTF-8 sequence that starts with this byte (1 for a stray byte).
size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Converts with iconv; what does not convert becomes `replacement` (in the target code). A
// failed unit is one byte of 8-bit input, or one character of UTF-8 input.
std::string Convert(const char* to, const char* from, const char* in, size_t inSize,
                    const std::string& replacement, bool utf8Input) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(in, inSize);
  std::string out;
  std::vector<char> buffer(inSize * 4 + 16);
  char* src = const_cast<char*>(in);
  size_t left = inSize;
  while (left > 0) {
    char* dst = buffer.data();
    size_t room = buffer.size();
    const size_t rc = iconv(cd, &src, &left, &dst, &room);
    out.append(buffer.data(), dst - buffer.data());
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      out += replacement;  // invalid or incomplete input: skip one unit
      const size_t unit = utf8Input ? Utf8Length(static_cast<unsigned char>(*src)) : 1;
      const size_t skip = std::min(left, unit);
      src += skip;
      left -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

QString FromDeviceText(const char* text, size_t size) {
  const size_t length = strnlen(text, size);
  const std::string utf8 = Convert("UTF-8", DeviceCodePage(), text, length, "\xEF\xBF\xBD", false);
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string ToDeviceText(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return Convert(DeviceCodePage(), "UTF-8", utf8.constData(), static_cast<size_t>(utf8.size()),
                 "?", true);
}
