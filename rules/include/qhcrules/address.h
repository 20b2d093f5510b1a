// Dotted IPv4 texts as the user types them into the pages and passes them to qhc.
#pragma once

#include <string>
#include <string_view>

#include "mox/types.h"

namespace qhc::rules {

// The check every address field goes through: 7 to 15 characters, only digits and exactly
// three dots, no "..", no leading '0' or '.', no trailing '.', no group of more than three
// digits or above 255.
bool IsDottedAddress(std::string_view text);

// Four decimal numbers printed again as "%d.%d.%d.%d" (leading zeros go); "" and any text that
// is not four numbers of at most 255 come back as they are.
std::string NormalizeDotted(std::string_view text);

// Socket-address form (a.b.c.d = a + b<<8 + c<<16 + d<<24), as the device records carry it.
// Text to address: 0 for "" or a text that is not four numbers.
u32 DottedToAddress(std::string_view text);
// Address to text: "" for 0 (the pages show an unset address as an empty field).
std::string AddressToDottedOrEmpty(u32 address);

// The host-order numbers of search records (192.168.1.2 = 0xC0A80102).
u32 HostOrderToAddress(u32 hostOrder);
std::string HostOrderToDotted(u32 hostOrder);
u32 DottedToHostOrder(std::string_view text);  // 0 for "" or not four numbers

// A subnet mask is one run of ones from the top bit down (255.255.254.0); 255.0.255.0 draws no
// subnet, nor does 0.0.0.0. Socket-address form.
bool IsContiguousMask(u32 mask);
// Whether two addresses lie in the one subnet `mask` draws (socket-address form).
bool InSameSubnet(u32 a, u32 b, u32 mask);

}  // namespace qhc::rules
