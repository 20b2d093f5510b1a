// Device texts (names, versions, models, user names) are 8-bit text in the device's code page,
// GBK by default ("QHC_DEVICE_CODEPAGE" names another iconv code page); the UI works in
// Unicode and converts at this boundary.
#pragma once

#include <QString>
#include <string>

// Up to the first NUL or `size` bytes; bytes that do not convert become U+FFFD.
QString FromDeviceText(const char* text, size_t size);
inline QString FromDeviceText(const std::string& text) {
  return FromDeviceText(text.data(), text.size());
}
// Characters the code page lacks become '?'.
std::string ToDeviceText(const QString& text);
