// The radio page's rules: ID texts, the entries shown, composing either record from the page's
// items with its two refusals, and change tracking.
#include <gtest/gtest.h>

#include <cstring>

#include "qhcrules/radio.h"

namespace {

using namespace qhc::rules;

constexpr RadioEntry kA{1, 0x11, 0x22, 0x33, 0x44};
constexpr RadioEntry kB{0, 0xAB, 0xCD, 0xEF, 0x12};
constexpr RadioEntry kC{1, 0x00, 0x00, 0x00, 0x01};

TQH250RadioSet RadioSet(u8 flag, std::initializer_list<RadioEntry> entries) {
  TQH250RadioSet r{};
  r.RfFlag = flag;
  r.Reserved[0] = 0x5A;  // carried as the device sent it
  r.Reserved[1] = 0xA5;
  size_t k = 0;
  for (const RadioEntry& e : entries) std::memcpy(r.RfID[k++], e.data(), e.size());
  return r;
}

// An item the user added, and one that shows device entry `slot`.
RadioItemFields Item(const char* id, bool open) { return {false, id, open, -1}; }
RadioItemFields Shown(int slot, const char* id, bool open) { return {false, id, open, slot}; }
RadioItemFields Placeholder() { return {true, "", false, -1}; }

bool Same(const TQH250RadioSet& a, const TQH250RadioSet& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(RadioId, ExactlyEightHexDigitsInEitherCaseAndNotAllZero) {
  struct Case {
    const char* text;
    std::optional<RadioId> id;
  };
  const Case cases[] = {
      {"abcdef12", RadioId{0xAB, 0xCD, 0xEF, 0x12}},
      {"ABCDEF12", RadioId{0xAB, 0xCD, 0xEF, 0x12}},
      {"aBcDeF12", RadioId{0xAB, 0xCD, 0xEF, 0x12}},
      {"00000001", RadioId{0, 0, 0, 1}},
      {"10000000", RadioId{0x10, 0, 0, 0}},
      {"00000000", std::nullopt},  // would read as no remote at all
      {"0000000", std::nullopt},
      {"000000001", std::nullopt},
      {"", std::nullopt},
      {"ABCDEF1G", std::nullopt},
      {"abcdefgh", std::nullopt},
      {"ABCDEF1 ", std::nullopt},
      {" ABCDEF1", std::nullopt},
      {"0x123456", std::nullopt},
      {"-1234567", std::nullopt},
      {"\260\241123456", std::nullopt},  // a two-byte character of the device's code page
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRadioId(c.text), c.id) << '"' << c.text << '"';
  }
}

TEST(RadioId, ShownAsEightUpperCaseDigitsThatReadBackTheSame) {
  for (const RadioEntry& e : {kA, kB, kC}) {
    const std::string text = RadioIdText(e);
    const std::optional<RadioId> back = ParseRadioId(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_TRUE(std::equal(back->begin(), back->end(), e.begin() + 1)) << text;
  }
  EXPECT_EQ(RadioIdText(kB), "ABCDEF12");
  EXPECT_EQ(RadioIdText(kC), "00000001");
}

TEST(RadioEntries, EveryEntryHoldingAnIdIsListedWithItsPlace) {
  // An absent entry is one without ID; its open/close byte does not count.
  constexpr RadioEntry kAbsentOpen{1, 0, 0, 0, 0};
  using Shown = std::vector<ShownRadioEntry>;
  struct Case {
    const char* what;
    TQH250RadioSet record;
    Shown shown;
  };
  const Case cases[] = {
      {"none", RadioSet(1, {}), {}},
      {"two", RadioSet(1, {kA, kB}), {{0, kA}, {1, kB}}},
      {"all five", RadioSet(0, {kA, kB, kC, kA, kB}),
       {{0, kA}, {1, kB}, {2, kC}, {3, kA}, {4, kB}}},
      {"after a gap", RadioSet(1, {kA, {}, kC}), {{0, kA}, {2, kC}}},
      {"after an absent first one", RadioSet(1, {{}, kB, kC}), {{1, kB}, {2, kC}}},
      {"absent with the open byte set", RadioSet(1, {kA, kAbsentOpen, kC}), {{0, kA}, {2, kC}}},
      {"the last one only", RadioSet(1, {{}, {}, {}, {}, kB}), {{4, kB}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ShownRadioEntries(RadioSettingsOf(c.record)), c.shown);
  }
}

TEST(RadioComposition, ItemsBecomeEntriesInListOrder) {
  const TQH250RadioSet cached = RadioSet(1, {kA, kB});
  struct Case {
    const char* what;
    RadioFields fields;
    TQH250RadioSet record;
    bool changed;
  };
  const Case cases[] = {
      {"as cached", {true, {Item("11223344", true), Item("ABCDEF12", false)}}, cached, false},
      {"lower case names the same ID", {true, {Item("11223344", true), Item("abcdef12", false)}},
       cached, false},
      {"switched off", {false, {Item("11223344", true), Item("ABCDEF12", false)}},
       RadioSet(0, {kA, kB}), true},
      {"close instead of open", {true, {Item("11223344", false), Item("ABCDEF12", false)}},
       RadioSet(1, {{0, 0x11, 0x22, 0x33, 0x44}, kB}), true},
      {"a third remote", {true, {Item("11223344", true), Item("ABCDEF12", false),
                                 Item("00000001", true)}},
       RadioSet(1, {kA, kB, kC}), true},
      {"the first one deleted", {true, {Item("ABCDEF12", false)}}, RadioSet(1, {kB}), true},
      {"all deleted: the placeholder stays", {true, {Placeholder()}}, RadioSet(1, {}), true},
      {"the same remote moved up", {true, {Item("ABCDEF12", false), Item("11223344", true)}},
       RadioSet(1, {kB, kA}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RadioComposition<TQH250RadioSet> r = ComposeRadioSet(cached, c.fields);
    EXPECT_EQ(r.fault, RadioFault::kNone);
    EXPECT_TRUE(Same(r.record, c.record));
    EXPECT_EQ(r.changed, c.changed);
  }
}

// Items that show device entries write back to those entries; what no item shows stays as the
// device holds it, unless the user deleted it.
TEST(RadioComposition, ShownItemsKeepTheirEntriesAndAddedOnesTakeTheFirstFree) {
  constexpr RadioEntry kAbsentOpen{1, 0, 0, 0, 0};
  const TQH250RadioSet cached = RadioSet(1, {kA, kAbsentOpen, kB, {}, kC});
  const RadioItemFields a = Shown(0, "11223344", true);
  const RadioItemFields b = Shown(2, "ABCDEF12", false);
  const RadioItemFields c = Shown(4, "00000001", true);
  struct Case {
    const char* what;
    RadioFields fields;
    TQH250RadioSet record;
    bool changed;
  };
  const Case cases[] = {
      {"as shown", {true, {a, b, c}}, cached, false},
      {"switched off", {false, {a, b, c}}, RadioSet(0, {kA, kAbsentOpen, kB, {}, kC}), true},
      {"the middle one deleted", {true, {a, c}}, RadioSet(1, {kA, kAbsentOpen, {}, {}, kC}),
       true},
      {"one added: the first entry without ID",
       {true, {a, b, c, Item("55667788", false)}},
       RadioSet(1, {kA, {0, 0x55, 0x66, 0x77, 0x88}, kB, {}, kC}), true},
      {"deleted and added: the deleted one's entry",
       {true, {b, Item("55667788", true), c}},
       RadioSet(1, {{1, 0x55, 0x66, 0x77, 0x88}, kAbsentOpen, kB, {}, kC}), true},
      {"all deleted", {true, {Placeholder()}}, RadioSet(1, {{}, kAbsentOpen}), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const RadioComposition<TQH250RadioSet> r = ComposeRadioSet(cached, k.fields);
    EXPECT_EQ(r.fault, RadioFault::kNone);
    EXPECT_TRUE(Same(r.record, k.record));
    EXPECT_EQ(r.changed, k.changed);
    EXPECT_EQ(RadioSaveNeeded(RadioSettingsOf(cached), k.fields), k.changed);
  }
}

TEST(RadioComposition, ABadIdOrARepeatedOneStopsTheSaveNamingItsRow) {
  const TQH250RadioSet cached = RadioSet(1, {kA, kB});
  const RadioItemFields a = Shown(0, "11223344", true);
  const RadioItemFields b = Shown(1, "ABCDEF12", false);
  struct Case {
    const char* what;
    std::vector<RadioItemFields> items;
    RadioFault fault;
    int row;
  };
  const Case cases[] = {
      {"too short", {Shown(0, "1122334", true)}, RadioFault::kBadId, 1},
      {"not hexadecimal", {a, Shown(1, "ABCDEFGH", false)}, RadioFault::kBadId, 2},
      {"all zero", {a, Shown(1, "00000000", true)}, RadioFault::kBadId, 2},
      {"empty new item", {a, b, Item("", true)}, RadioFault::kBadId, 3},
      {"a new item repeats the first", {a, b, Item("11223344", false)}, RadioFault::kRepeatedId,
       3},
      {"repeated in the other case", {a, b, Item("abcdef12", true)}, RadioFault::kRepeatedId, 3},
      {"a changed item repeats an earlier one", {a, Shown(1, "11223344", true)},
       RadioFault::kRepeatedId, 2},
      {"a changed item repeats a later one that stays", {Shown(0, "ABCDEF12", true), b},
       RadioFault::kRepeatedId, 1},
      // Entry by entry: what comes first in the list decides the message.
      {"repeated before a bad one", {a, Shown(1, "11223344", false), Item("XYZ", true)},
       RadioFault::kRepeatedId, 2},
      {"bad before a repeated one", {Shown(0, "XYZ", true), b, Item("ABCDEF12", true)},
       RadioFault::kBadId, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RadioComposition<TQH250RadioSet> r = ComposeRadioSet(cached, {true, c.items});
    EXPECT_EQ(r.fault, c.fault);
    EXPECT_EQ(r.row, c.row);
    EXPECT_TRUE(Same(r.record, cached));  // nothing of a refused page goes anywhere
  }
  // Only a changed entry is held against the others: a repeat the device already holds
  // neither stops the save nor counts as a change.
  const TQH250RadioSet repeated = RadioSet(1, {kA, kA});
  const RadioFields asShown{true, {a, Shown(1, "11223344", true)}};
  EXPECT_EQ(ComposeRadioSet(repeated, asShown).fault, RadioFault::kNone);
  EXPECT_FALSE(ComposeRadioSet(repeated, asShown).changed);
  EXPECT_FALSE(RadioSaveNeeded(RadioSettingsOf(repeated), asShown));

  EXPECT_EQ(RadioFaultText(RadioFault::kBadId, 3), "第3行射频ID格式错误！");
  EXPECT_EQ(RadioFaultText(RadioFault::kRepeatedId, 2), "第2行设备已存在，请确认ID信息重新添加");
  EXPECT_EQ(RadioFaultText(RadioFault::kNone, 1), "");
}

TEST(RadioComposition, TheOldTableKeepsEveryOtherByte) {
  TQH250WorkMode cached;
  auto* bytes = reinterpret_cast<u8*>(&cached);
  for (size_t i = 0; i < sizeof cached; ++i) bytes[i] = u8(i * 7 + 3);
  // Record 0 holds two remotes and three absent entries; every other byte has a pattern.
  cached.FuncMod[0].RfFlag = 0;
  std::memcpy(cached.FuncMod[0].RfID[0], kA.data(), kA.size());
  std::memcpy(cached.FuncMod[0].RfID[1], kB.data(), kB.size());
  std::memset(cached.FuncMod[0].RfID[2], 0, 3 * QHC_RADIO_ID_BYTES);
  const RadioSettings before = RadioSettingsOf(cached);
  EXPECT_EQ(ShownRadioEntries(before), (std::vector<ShownRadioEntry>{{0, kA}, {1, kB}}));

  const RadioFields fields{true, {Shown(0, "11223344", false), Shown(1, "abcdef12", true),
                                  Item("00000001", true)}};
  EXPECT_TRUE(RadioSaveNeeded(before, fields));
  const RadioComposition<TQH250WorkMode> r = ComposeRadioSet(cached, fields);
  ASSERT_EQ(r.fault, RadioFault::kNone);
  EXPECT_TRUE(r.changed);
  const TQH250OldFuncMod& zero = r.record.FuncMod[0];
  EXPECT_EQ(zero.RfFlag, 1);
  const u8 expected[QHC_RADIO_IDS][QHC_RADIO_ID_BYTES] = {
      {0, 0x11, 0x22, 0x33, 0x44}, {1, 0xAB, 0xCD, 0xEF, 0x12}, {1, 0, 0, 0, 1}, {}, {}};
  EXPECT_EQ(std::memcmp(zero.RfID, expected, sizeof expected), 0);
  // Everything outside record 0's radio fields is byte for byte what the device sent.
  const size_t radioStart = offsetof(TQH250OldFuncMod, RfFlag);
  const size_t radioEnd = sizeof(TQH250OldFuncMod);
  const auto* out = reinterpret_cast<const u8*>(&r.record);
  for (size_t i = 0; i < sizeof cached; ++i) {
    if (i >= radioStart && i < radioEnd) continue;
    ASSERT_EQ(out[i], bytes[i]) << "byte " << i;
  }
  EXPECT_FALSE(RadioSaveNeeded(RadioSettingsOf(r.record), fields));

  // A refusal leaves the table as it was.
  const RadioComposition<TQH250WorkMode> refused =
      ComposeRadioSet(cached, {true, {Shown(0, "11223344", true), Shown(1, "11223344", true)}});
  EXPECT_EQ(refused.fault, RadioFault::kRepeatedId);
  EXPECT_EQ(std::memcmp(&refused.record, &cached, sizeof cached), 0);
}

TEST(RadioChangeCheck, SaveIsOfferedForAChangeOrForTextTheSaveWouldRefuse) {
  const RadioSettings cached = RadioSettingsOf(RadioSet(1, {kA, kB}));
  struct Case {
    const char* what;
    RadioFields fields;
    bool needed;
  };
  const Case cases[] = {
      {"as cached", {true, {Item("11223344", true), Item("ABCDEF12", false)}}, false},
      {"as cached, typed in lower case", {true, {Item("11223344", true), Item("abcdef12", false)}},
       false},
      {"switch", {false, {Item("11223344", true), Item("ABCDEF12", false)}}, true},
      {"open/close", {true, {Item("11223344", true), Item("ABCDEF12", true)}}, true},
      {"an ID", {true, {Item("11223344", true), Item("ABCDEF13", false)}}, true},
      {"one removed", {true, {Item("11223344", true)}}, true},
      {"an empty item added",
       {true, {Item("11223344", true), Item("ABCDEF12", false), Item("", true)}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RadioSaveNeeded(cached, c.fields), c.needed);
  }
  // An entry no item shows any more was deleted: saving drops it.
  const RadioSettings gap = RadioSettingsOf(RadioSet(1, {kA, {}, kC}));
  EXPECT_TRUE(RadioSaveNeeded(gap, {true, {Shown(0, "11223344", true)}}));
  EXPECT_FALSE(
      RadioSaveNeeded(gap, {true, {Shown(0, "11223344", true), Shown(2, "00000001", true)}}));
}

}  // namespace
