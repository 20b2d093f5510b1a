// The radio page's rules: remote IDs as text, the entries a device record holds, composing the
// record from the page's items and comparing them with it. New devices keep the radio settings
// in a record of their own, old ones in record 0 of the old work-mode table. The page lists
// every entry that holds an ID, wherever it is in the record, and writes each back to its place:
// what the user did not touch stays as the device holds it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qhclib/protocol.h"

namespace qhc::rules {

// One entry: byte 0 = 1 when the remote opens (powers on) the device, 0 when it closes it;
// bytes 1..4 = the ID.
using RadioEntry = std::array<u8, QHC_RADIO_ID_BYTES>;
using RadioId = std::array<u8, QHC_RADIO_ID_BYTES - 1>;

// Why the page refuses to save, with the row it is about.
enum class RadioFault { kNone, kBadId, kRepeatedId };
// The message for the user, naming the row (counted from 1); empty for kNone.
std::string RadioFaultText(RadioFault fault, int row);

// The ID typed as exactly eight hexadecimal digits, first byte first; either case reads the
// same. Nothing for any other length, another character, or an all-zero ID (which would read
// as an absent entry).
std::optional<RadioId> ParseRadioId(std::string_view text);
// The ID of an entry as the page shows it: eight upper-case digits.
std::string RadioIdText(const RadioEntry& entry);

// An entry whose four ID bytes are zero holds no remote, whatever its byte 0.
bool RadioEntryAbsent(const RadioEntry& entry);

// The radio part of either record.
struct RadioSettings {
  u8 flag = 0;  // `RfFlag`: radio triggering on
  std::array<RadioEntry, QHC_RADIO_IDS> entries{};
};
RadioSettings RadioSettingsOf(const TQH250RadioSet& record);
RadioSettings RadioSettingsOf(const TQH250WorkMode& table);

// An entry the page lists and its place in the record (0..4).
struct ShownRadioEntry {
  int slot = 0;
  RadioEntry entry{};
  bool operator==(const ShownRadioEntry&) const = default;
};
// The entries the page lists: every one that holds an ID, in the record's order.
std::vector<ShownRadioEntry> ShownRadioEntries(const RadioSettings& settings);

// One item of the page's list as its controls hold it.
struct RadioItemFields {
  bool placeholder = false;  // the item that only offers to add one; stands for no entry
  std::string id;            // "RadioIpEdt", in the device's code page
  bool open = false;         // "OpenRadioOpt" selected
  // The place of the entry the item was filled from; -1 for an item the user added, which
  // takes the first place no item keeps (one without ID, or one whose item was deleted).
  int slot = -1;
};

struct RadioFields {
  bool on = false;                     // "RadioSwitchOpt" selected
  std::vector<RadioItemFields> items;  // in list order; added ones past a free place are ignored
};

template <class Record>
struct RadioComposition {
  RadioFault fault = RadioFault::kNone;
  int row = 0;           // the list row (from 1) the fault is about
  Record record{};       // the cached record with the page applied (as cached on a fault)
  bool changed = false;  // whether anything differs from the cached record
};
// Row by row in list order, the first failing one gives the fault: an item whose ID text fails
// ParseRadioId is kBadId; a changed entry whose ID an earlier row holds, or a later row the user
// did not change, is kRepeatedId. An entry that held an ID and that no item keeps any more (its
// item was deleted) is written absent (zeros); every other byte stays as cached.
RadioComposition<TQH250RadioSet> ComposeRadioSet(const TQH250RadioSet& cached,
                                                 const RadioFields& fields);
// The same on record 0 of the old table; every other byte stays as the device sent it.
RadioComposition<TQH250WorkMode> ComposeRadioSet(const TQH250WorkMode& cached,
                                                 const RadioFields& fields);

// Change tracking: true when the switch or an entry differs from the record, or the page would
// be refused (so that saving shows why).
bool RadioSaveNeeded(const RadioSettings& cached, const RadioFields& fields);

}  // namespace qhc::rules
