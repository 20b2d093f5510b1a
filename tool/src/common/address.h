// Dotted IPv4 text of the host-order numbers the search records carry (192.168.1.2 = 0xC0A80102).
#pragma once

#include <QString>
#include <string>

#include "mox/types.h"

inline QString HostOrderToText(u32 ip) {
  return QStringLiteral("%1.%2.%3.%4")
      .arg(ip >> 24)
      .arg((ip >> 16) & 0xFF)
      .arg((ip >> 8) & 0xFF)
      .arg(ip & 0xFF);
}

// 0 for an empty text.
u32 TextToHostOrder(const std::string& text);
