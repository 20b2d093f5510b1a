// Device texts are NUL-terminated 8-bit strings in the device's code page (GBK); the command
// line reads and writes UTF-8.
#pragma once

#include <cstddef>
#include <string>

namespace qhc::cli {

// The text up to the first NUL or `size` bytes. Bytes that are no GBK character become U+FFFD.
std::string DeviceTextToUtf8(const char* text, size_t size);
// False when `text` is no valid UTF-8 or holds a character GBK lacks.
bool Utf8ToDeviceText(const std::string& text, std::string* out);

}  // namespace qhc::cli
