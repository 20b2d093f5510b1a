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

bool SameId(const RadioEntry& a, const RadioEntry& b) {
  return std::equal(a.begin() + 1, a.end(), b.begin() + 1);
}

struct FaultText {
  RadioFault fault;
  const char* format;  // %d: the row
};
constexpr FaultText kFaultTexts[] = {
    {RadioFault::kBadId, "第%d行射频ID格式错误！"},
    {RadioFault::kRepeatedId, "第%d行设备已存在，请确认ID信息重新添加"},
};

// The place an item was filled from; -1 for an added one and the placeholder.
int OwnPlace(const RadioItemFields& item) {
  return !item.placeholder && item.slot >= 0 && item.slot < QHC_RADIO_IDS ? item.slot : -1;
}

// The place each item writes to: its own, or for an added item the first one no item keeps;
// -1 for the placeholder and for added items past the last free place.
std::vector<int> Places(const RadioFields& fields) {
  std::array<bool, QHC_RADIO_IDS> taken{};
  for (const RadioItemFields& item : fields.items) {
    if (OwnPlace(item) >= 0) taken[size_t(OwnPlace(item))] = true;
  }
  std::vector<int> places;
  for (const RadioItemFields& item : fields.items) {
    int place = OwnPlace(item);
    if (place < 0 && !item.placeholder) {
      const auto free = std::find(taken.begin(), taken.end(), false);
      if (free != taken.end()) {
        *free = true;
        place = int(free - taken.begin());
      }
    }
    places.push_back(place);
  }
  return places;
}

RadioComposition<RadioSettings> Compose(const RadioSettings& cached, const RadioFields& fields) {
  RadioComposition<RadioSettings> c;
  c.record = cached;
  const u8 flag = fields.on ? 1 : 0;
  if (flag != cached.flag) {
    c.record.flag = flag;
    c.changed = true;
  }
  const std::vector<int> places = Places(fields);
  // What each row stands for, and whether it differs from what the device holds there.
  struct Row {
    std::optional<RadioEntry> entry;
    bool changed = false;
  };
  std::vector<Row> rows(fields.items.size());
  std::array<bool, QHC_RADIO_IDS> written{};
  for (size_t i = 0; i < rows.size(); ++i) {
    if (places[i] < 0) continue;
    rows[i].entry = EntryOf(fields.items[i]);
    rows[i].changed = !rows[i].entry || *rows[i].entry != cached.entries[size_t(places[i])];
  }
  auto refuse = [&cached](RadioFault fault, size_t i) {
    return RadioComposition<RadioSettings>{fault, int(i) + 1, cached, false};
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    if (places[i] < 0) continue;
    if (!rows[i].entry) return refuse(RadioFault::kBadId, i);
    const RadioEntry& entry = *rows[i].entry;
    if (rows[i].changed && !RadioEntryAbsent(entry)) {
      for (size_t j = 0; j < rows.size(); ++j) {
        const bool heldBefore = j < i || !rows[j].changed;
        if (j != i && heldBefore && rows[j].entry && SameId(*rows[j].entry, entry)) {
          return refuse(RadioFault::kRepeatedId, i);
        }
      }
    }
    const size_t slot = size_t(places[i]);
    written[slot] = true;
    if (!rows[i].changed) continue;
    c.record.entries[slot] = entry;
    c.changed = true;
  }
  // A place that held a remote and that no row writes any more: its item was deleted.
  for (size_t k = 0; k < written.size(); ++k) {
    if (written[k] || RadioEntryAbsent(cached.entries[k])) continue;
    c.record.entries[k] = RadioEntry{};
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

std::vector<ShownRadioEntry> ShownRadioEntries(const RadioSettings& settings) {
  std::vector<ShownRadioEntry> shown;
  for (size_t k = 0; k < settings.entries.size(); ++k) {
    if (!RadioEntryAbsent(settings.entries[k])) shown.push_back({int(k), settings.entries[k]});
  }
  return shown;
}

std::string RadioFaultText(RadioFault fault, int row) {
  for (const FaultText& t : kFaultTexts) {
    if (t.fault != fault) continue;
    char text[96];
    std::snprintf(text, sizeof text, t.format, row);
    return text;
  }
  return {};
}

RadioComposition<TQH250RadioSet> ComposeRadioSet(const TQH250RadioSet& cached,
                                                 const RadioFields& fields) {
  const RadioComposition<RadioSettings> c = Compose(SettingsOf(cached), fields);
  RadioComposition<TQH250RadioSet> out{c.fault, c.row, cached, c.changed};
  if (c.fault == RadioFault::kNone) Store(c.record, out.record);
  return out;
}

RadioComposition<TQH250WorkMode> ComposeRadioSet(const TQH250WorkMode& cached,
                                                 const RadioFields& fields) {
  const RadioComposition<RadioSettings> c = Compose(SettingsOf(cached.FuncMod[0]), fields);
  RadioComposition<TQH250WorkMode> out{c.fault, c.row, cached, c.changed};
  if (c.fault == RadioFault::kNone) Store(c.record, out.record.FuncMod[0]);
  return out;
}

bool RadioSaveNeeded(const RadioSettings& cached, const RadioFields& fields) {
  const RadioComposition<RadioSettings> c = Compose(cached, fields);
  return c.changed || c.fault != RadioFault::kNone;
}

}  // namespace qhc::rules
