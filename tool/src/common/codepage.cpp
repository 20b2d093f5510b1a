/*
 * Converts in both directions by way of UTF-8, the form exchanged with Qt strings.
 */
#include "common/codepage.h"

#include <cstring>

#include "qhcrules/codepage.h"

namespace {

const char* DeviceCodePage() {
  // Set on first use; later changes to the environment variable have no effect.
  static const std::string page = [] {
    const QByteArray configured = qgetenv("QHC_DEVICE_CODEPAGE");
    return configured.isEmpty() ? std::string("GBK") : configured.toStdString();
  }();
  return page.c_str();
}

}  // namespace

QString FromDeviceText(const char* text, size_t size) {
  // A full field may lack a NUL, so the scan stops at `size`.
  const size_t length = strnlen(text, size);
  const std::string utf8 =
      qhc::rules::ConvertText("UTF-8", DeviceCodePage(), {text, length}, "\xEF\xBF\xBD");
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string ToDeviceText(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return qhc::rules::ConvertText(DeviceCodePage(), "UTF-8",
                                 {utf8.constData(), static_cast<size_t>(utf8.size())}, "?");
}
