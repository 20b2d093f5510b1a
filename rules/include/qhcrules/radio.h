// The radio page's rules: remote IDs as text, the entries a device record holds, composing the
// record from the page's items and comparing them with it. New devices keep the radio settings
// in a record of their own, old ones in record 0 of the old work-mode table.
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

constexpr const char* kRadioIdFormatText = "射频ID格式错误！";
constexpr const char* kRadioIdRepeatedText = "设备已存在，请确认ID信息重新添加";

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

// The entries the page lists: those before the first absent one.
std::vector<RadioEntry> ShownRadioEntries(const RadioSettings& settings);

// One item of the page's list as its controls hold it.
struct RadioItemFields {
  bool placeholder = false;  // the item that only offers to add one; reads as an absent entry
  std::string id;            // "RadioIpEdt", in the device's code page
  bool open = false;         // "OpenRadioOpt" selected
};

struct RadioFields {
  bool on = false;                     // "RadioSwitchOpt" selected
  std::vector<RadioItemFields> items;  // in list order; beyond the fifth are ignored
};

template <class Record>
struct RadioComposition {
  const char* error = nullptr;  // UTF-8 message for the user; null when the page may be saved
  Record record{};              // the cached record with the page applied (as cached on error)
  bool changed = false;         // whether anything differs from the cached record
};
// Entry by entry in list order, the first failing one gives the message: an item whose ID text
// fails ParseRadioId gives kRadioIdFormatText; a changed entry whose ID an earlier entry
// already holds gives kRadioIdRepeatedText. Entries past the list are written absent (zeros).
RadioComposition<TQH250RadioSet> ComposeRadioSet(const TQH250RadioSet& cached,
                                                 const RadioFields& fields);
// The same on record 0 of the old table; every other byte stays as the device sent it.
RadioComposition<TQH250WorkMode> ComposeRadioSet(const TQH250WorkMode& cached,
                                                 const RadioFields& fields);

// Change tracking: true when the switch or an entry differs from the record, or an item's ID
// text is not valid (so that saving shows why).
bool RadioSaveNeeded(const RadioSettings& cached, const RadioFields& fields);

}  // namespace qhc::rules
