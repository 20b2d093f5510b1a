// The serial page's rules, shared with qhc: value sets of the line settings, how a stored value
// maps onto a choice, and the record composed from the choices of the three ports. Devices
// report values outside the sets too (a port never set up holds zeros; rates such as 14400):
// the page shows such a value as one more choice after the set's and writes it back unchanged.
#pragma once

#include <array>
#include <span>

#include "qhclib/protocol.h"

namespace qhc::rules {

inline constexpr u32 kBaudRates[] = {300,   600,   1200,  2400,  4800,  9600,
                                     19200, 38400, 43000, 56000, 57600, 115200};
inline constexpr u32 kParities[] = {0, 8, 24};             // none, odd, even
inline constexpr u32 kDataBits[] = {0x10000, 0x20000, 0x30000};  // 6, 7, 8 bits
inline constexpr u32 kStopBits[] = {0, 256};               // 1, 2
// The third port's protocol is stored as the index of its type; the skin names the types.
inline constexpr u32 kProtocolTypes[] = {0, 1};
inline constexpr int kUartPorts = 3;
inline constexpr int kTypedUartPort = 2;  // only the third port has a protocol type

// The index of a stored value in its set; a value outside the set is the choice after the
// set's entries (the set's size).
int ChoiceIndex(std::span<const u32> set, u32 value);
// The stored value a choice stands for: an entry of the set, or for the choice after them the
// value `kept` as the device reported it; no choice (-1) or anything else means the first entry.
u32 ChoiceValue(std::span<const u32> set, int index, u32 kept);

// The combo choices of one port's item on the serial page.
struct UartPortChoices {
  int rate = 0, parity = 0, data = 0, stop = 0;
  int type = 0;  // read for the third port only
};
using UartChoices = std::array<UartPortChoices, kUartPorts>;

// What the page shows for a record.
UartChoices UartChoicesOf(const TQH250UartSet& record);

struct UartComposition {
  TQH250UartSet record{};  // the cached record with the choices applied
  bool changed = false;    // whether a value the user chose differs from the cached record
};
// The protocol of ports 1 and 2 is written as 0, without that counting as a change.
UartComposition ComposeUartSet(const TQH250UartSet& cached, const UartChoices& choices);

}  // namespace qhc::rules
