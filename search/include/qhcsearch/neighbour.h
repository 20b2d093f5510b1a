// Who answers for an IPv4 address on the link that reaches a device: the kernel's neighbour
// table, asked over rtnetlink. A datagram towards the address, sent from the adapter that reaches
// the device, starts resolution; the entry is then read until it is reachable or failed. No raw
// socket, no privilege, and never another adapter than the one the device is reached through.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "mox/types.h"

namespace qhcsearch {

using HardwareAddress = std::array<u8, 6>;

struct NeighbourAnswer {
  std::optional<HardwareAddress> hardware;  // nullopt: nobody answered (or not on that link)
  std::string error;                        // why the question could not be asked; "" when asked
};

// The hardware address that answers for `address` on the adapter through which `device` is
// reached (both host-order numbers, 192.168.1.2 = 0xC0A80102). When an explicit adapter list is
// in force (SetSearchAdapters / QHC_SEARCH_ADAPTERS) that adapter must be on it, else it must be
// a physical adapter; an address outside that adapter's subnets reads as unanswered, and so
// does any address on an adapter that resolves none (loopback). An address that adapter holds
// itself is answered with the adapter's own hardware address: this machine has taken it. Waits at most `timeout` for the answer; the error text is set only when that
// adapter may not be used or the kernel cannot be asked.
NeighbourAnswer AskNeighbour(u32 address, u32 device,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

}  // namespace qhcsearch
