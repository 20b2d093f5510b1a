// What the host side of a firmware upgrade needs to know about its own addresses: which local
// address a device reaches this host on, and whether a UDP port is taken there (the tftp server
// listening, or something else in its way).
#pragma once

#include <optional>
#include <string>

#include "mox/types.h"

namespace qhcsearch {

// The address (dotted quad) this host uses towards `device`:`port`, as the routing table picks
// it; nothing is sent. None when `device` is no IPv4 address or there is no route.
std::optional<std::string> LocalAddressTowards(const std::string& device, u16 port);

enum class Listening { Yes, No, Unknown };

// Whether something holds UDP `address`:`port`: our own bind fails with "in use" exactly then.
// A port this process may not bind (below 1024 without privilege) is looked up in the kernel's
// socket table instead. Unknown when neither tells (say, no such local address).
Listening UdpPortHeld(const std::string& address, u16 port);

// Whether process `pid` holds a UDP socket bound to `address`:`port` (or to every address on
// that port): the server started for an upgrade listens, rather than something else that keeps
// it from binding. False when the process's or the kernel's tables cannot be read.
bool UdpPortHeldBy(int pid, const std::string& address, u16 port);

}  // namespace qhcsearch
