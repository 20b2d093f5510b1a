#include "qhcrules/radio.h"

#include <algorithm>
#include <cstdio>

namespace qhc::rules {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The entry an item stands for; nothing when its ID text is not valid.
std::optional<RadioEntry> EntryOf(const RadioItemFields& item) {
  if (item.placeholder) return RadioEntry{};
  const std::optional<RadioId> id = ParseRadioId(item.id);
  if (!id) return std::nullopt;
  RadioEntry entry{};
  entry[0] = item.open ? 1 : 0;
  std::copy(id->begin(), id->end(), entry.begin() + 1);
  return entry;
}

// Entry k of the page; past the list it is absent.
std::optional<RadioEntry> EntryAt(const RadioFields& fields, size_t k) {
  return k < fields.items.size() ? EntryOf(fields.items[k]) : RadioEntry{};
}

bool SameId(const RadioEntry& a, const RadioEntry& b) {
  return std::equal(a.begin() + 1, a.end(), b.begin() + 1);
}

RadioComposition<RadioSettings> Compose(const RadioSettings& cached, const RadioFields& fields) {
  RadioComposition<RadioSettings> c;
  c.record = cached;
  const u8 flag = fields.on ? 1 : 0;
  if (flag != cached.flag) {
    c.record.flag = flag;
    c.changed = true;
  }
  for (size_t k = 0; k < c.record.entries.size(); ++k) {
    const std::optional<RadioEntry> entry = EntryAt(fields, k);
    if (!entry) {
      c.error = kRadioIdFormatText;
      return c;
    }
    if (*entry == cached.entries[k]) continue;
    const auto earlier = c.record.entries.begin() + std::ptrdiff_t(k);
    const bool repeated =
        !RadioEntryAbsent(*entry) &&
        std::any_of(c.record.entries.begin(), earlier,
                    [&](const RadioEntry& before) { return SameId(before, *entry); });
    if (repeated) {
      c.error = kRadioIdRepeatedText;
      return c;
    }
    c.record.entries[k] = *entry;
    c.changed = true;
  }
  return c;
}

// Both records name their radio part the same: the new record as a whole, the old table's
// record 0.
template <class Part>
RadioSettings SettingsOf(const Part& part) {
  RadioSettings s;
  s.flag = part.RfFlag;
  for (size_t k = 0; k < s.entries.size(); ++k) {
    std::copy(std::begin(part.RfID[k]), std::end(part.RfID[k]), s.entries[k].begin());
  }
  return s;
}

template <class Part>
void Store(const RadioSettings& s, Part& part) {
  part.RfFlag = s.flag;
  for (size_t k = 0; k < s.entries.size(); ++k) {
    std::copy(s.entries[k].begin(), s.entries[k].end(), part.RfID[k]);
  }
}

}  // namespace

std::optional<RadioId> ParseRadioId(std::string_view text) {
  if (text.size() != 2 * std::tuple_size_v<RadioId>) return std::nullopt;
  RadioId id{};
  for (size_t i = 0; i < text.size(); ++i) {
    // The digits are read upper-cased, so "abcdef12" names the bytes AB CD EF 12.
    const char c = text[i] >= 'a' && text[i] <= 'z' ? char(text[i] - 'a' + 'A') : text[i];
    const int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    id[i / 2] = u8(id[i / 2] << 4 | digit);
  }
  if (std::all_of(id.begin(), id.end(), [](u8 b) { return b == 0; })) return std::nullopt;
  return id;
}

std::string RadioIdText(const RadioEntry& entry) {
  char text[9];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X", entry[1], entry[2], entry[3], entry[4]);
  return text;
}

bool RadioEntryAbsent(const RadioEntry& entry) {
  return std::all_of(entry.begin() + 1, entry.end(), [](u8 b) { return b == 0; });
}

RadioSettings RadioSettingsOf(const TQH250RadioSet& record) { return SettingsOf(record); }

RadioSettings RadioSettingsOf(const TQH250WorkMode& table) { return SettingsOf(table.FuncMod[0]); }

std::vector<RadioEntry> ShownRadioEntries(const RadioSettings& settings) {
  const auto end = std::find_if(settings.entries.begin(), settings.entries.end(), RadioEntryAbsent);
  return {settings.entries.begin(), end};
}

RadioComposition<TQH250RadioSet> ComposeRadioSet(const TQH250RadioSet& cached,
                                                 const RadioFields& fields) {
  const RadioComposition<RadioSettings> c = Compose(SettingsOf(cached), fields);
  RadioComposition<TQH250RadioSet> out{c.error, cached, c.changed};
  if (c.error == nullptr) Store(c.record, out.record);
  return out;
}

RadioComposition<TQH250WorkMode> ComposeRadioSet(const TQH250WorkMode& cached,
                                                 const RadioFields& fields) {
  const RadioComposition<RadioSettings> c = Compose(SettingsOf(cached.FuncMod[0]), fields);
  RadioComposition<TQH250WorkMode> out{c.error, cached, c.changed};
  if (c.error == nullptr) Store(c.record, out.record.FuncMod[0]);
  return out;
}

bool RadioSaveNeeded(const RadioSettings& cached, const RadioFields& fields) {
  if ((fields.on ? 1 : 0) != cached.flag) return true;
  for (size_t k = 0; k < cached.entries.size(); ++k) {
    const std::optional<RadioEntry> entry = EntryAt(fields, k);
    if (!entry || *entry != cached.entries[k]) return true;
  }
  return false;
}

}  // namespace qhc::rules
