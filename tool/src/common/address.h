// Dotted IPv4 text of the host-order numbers the search records carry, as the windows show it.
#pragma once

#include <QString>

#include "qhcrules/address.h"

inline QString HostOrderToText(u32 ip) {
  return QString::fromStdString(qhc::rules::HostOrderToDotted(ip));
}
