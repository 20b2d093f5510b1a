// The infrared page's rules: name checks in their order, free slots, and the bytes of every item
// written to the device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qhcrules/infrared.h"

namespace {

using namespace qhc::rules;

// A table as the device keeps it: entry k holds index k, some carry stray bytes that the items
// must copy.
TIrinstruct Table(std::initializer_list<std::pair<int, const char*>> named) {
  TIrinstruct t{};
  for (int k = 0; k < QHC_IR_SLOTS; ++k) t.ir_instruct[k].IrIndex = u8(k);
  for (const auto& [slot, name] : named) {
    std::strncpy(t.ir_instruct[slot].ir_name, name, sizeof t.ir_instruct[slot].ir_name);
  }
  return t;
}

std::string Bytes(const TIrinstructItem& item) {
  return {reinterpret_cast<const char*>(&item), sizeof item};
}

// An item from its eight leading bytes and its name, with the rest of the name field zero.
TIrinstructItem Item(std::initializer_list<u8> head, const char* name) {
  TIrinstructItem item{};
  std::memcpy(&item, std::data(head), head.size());
  std::strncpy(item.ir_name, name, sizeof item.ir_name);
  return item;
}

// The stored entry asked to be sent through the emitters marked 1.
TIrinstructItem Sent(TIrinstructItem entry, u8 ir1, u8 ir2) {
  entry.Irsend = 1;
  entry.Ir1Open = ir1;
  entry.Ir2Open = ir2;
  return entry;
}

TEST(IrName, ChecksRunInOrderAndTheSlotItselfIsNoDuplicate) {
  const TIrinstruct table = Table({{3, "Power"}, {5, "Volume"}});
  struct Case {
    int slot;
    std::string name;
    const char* text;  // null: accepted
  };
  const Case cases[] = {
      {3, "", kIrNameEmptyText},
      {10, "", kIrNameEmptyText},
      {3, "Tv1", kIrNameNotLettersText},
      {3, "Tv On", kIrNameNotLettersText},
      {3, "\xe7\x94\xb5\xe8\xa7\x86", kIrNameNotLettersText},  // a Chinese word
      {3, "\xb5\xe7\xca\xd3", kIrNameNotLettersText},          // the same in the ANSI code page
      {3, "Tv_", kIrNameNotLettersText},
      {10, "Tv1", kIrNameNotLettersText},
      {10, "Tv", kIrSlotRangeText},
      {-1, "Tv", kIrSlotRangeText},
      {10, "Volume", kIrSlotRangeText},
      {3, "Power", nullptr},
      {3, "Volume", kIrNameTakenText},
      {0, "Volume", kIrNameTakenText},
      {3, "volume", nullptr},  // exact comparison
      {3, "Volum", nullptr},
      {0, "AbcdefghijklmnopqrsTooLong", nullptr},
      {9, "ZzZ", nullptr},
  };
  for (const Case& c : cases) {
    const char* got = CheckIrName(table, c.slot, c.name);
    EXPECT_STREQ(got ? got : "(accepted)", c.text ? c.text : "(accepted)")
        << "slot " << c.slot << " name \"" << c.name << '"';
  }
}

TEST(IrName, ALongNameIsComparedByTheBytesTheDeviceKeeps) {
  const TIrinstruct table = Table({{2, "Abcdefghijklmnopqrs"}});  // 19 letters
  EXPECT_STREQ(CheckIrName(table, 4, "AbcdefghijklmnopqrsXYZ"), kIrNameTakenText);
  EXPECT_EQ(CheckIrName(table, 2, "AbcdefghijklmnopqrsXYZ"), nullptr);
  EXPECT_TRUE(IrNameUnchanged(table, 2, "AbcdefghijklmnopqrsXYZ"));
}

TEST(IrName, UnchangedOnlyForAValidNameEqualToTheSlotsOwn) {
  const TIrinstruct table = Table({{3, "Power"}, {5, "Volume"}});
  struct Case {
    int slot;
    const char* name;
    bool unchanged;
  };
  const Case cases[] = {
      {3, "Power", true}, {3, "Powe", false}, {3, "Volume", false}, {5, "Volume", true},
      {4, "", false},     {10, "", false},    {-1, "Power", false}, {3, "Power ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IrNameUnchanged(table, c.slot, c.name), c.unchanged)
        << "slot " << c.slot << " name \"" << c.name << '"';
  }
}

TEST(IrSlots, FreeWhileTheNameIsEmptyAndFirstFreeInSlotOrder) {
  TIrinstruct table = Table({{0, "A"}, {1, "B"}, {3, "C"}});
  EXPECT_FALSE(IrSlotFree(table, 0));
  EXPECT_TRUE(IrSlotFree(table, 2));
  EXPECT_FALSE(IrSlotFree(table, 10));
  EXPECT_FALSE(IrSlotFree(table, -1));
  EXPECT_EQ(FirstFreeIrSlot(table), 2);
  for (int k = 0; k < QHC_IR_SLOTS; ++k) table.ir_instruct[k].ir_name[0] = 'x';
  EXPECT_EQ(FirstFreeIrSlot(table), std::nullopt);
  EXPECT_EQ(std::string(kIrTableFullText), "红外学习指令已达上限");
}

TEST(IrSlots, NameStopsAtTheTerminatorOrTheFieldsEnd) {
  TIrinstruct table = Table({{1, "Fan"}});
  std::memset(table.ir_instruct[2].ir_name, 'q', sizeof table.ir_instruct[2].ir_name);
  EXPECT_EQ(IrName(table, 1), "Fan");
  EXPECT_EQ(IrName(table, 0), "");
  EXPECT_EQ(IrName(table, 2), std::string(20, 'q'));
  EXPECT_EQ(IrName(table, 10), "");
}

TEST(IrItems, EachActionWritesTheSlotsEntryWithItsOwnBytes) {
  TIrinstruct table = Table({{4, "Old"}});
  // Stray bytes of a stored entry travel with every copy of it.
  table.ir_instruct[4].IrStudyEnd = 7;
  std::memcpy(table.ir_instruct[4].ir_name + 10, "junk", 4);
  TIrinstructItem deleted = Item({0, 4, 0, 0, 0, 7, 0, 1}, "");
  struct Case {
    const char* what;
    TIrinstructItem got;
    TIrinstructItem want;
  };
  const Case cases[] = {
      {"study", IrStudyItem(table, 4, "New"), Item({1, 4, 0, 0, 0, 7, 0, 0}, "New")},
      {"study free", IrStudyItem(table, 6, "Fan"), Item({1, 6, 0, 0, 0, 0, 0, 0}, "Fan")},
      {"save", IrSaveItem(table, 4, "New"), Item({0, 4, 0, 0, 0, 7, 0, 1}, "New")},
      {"delete", IrDeleteItem(table, 4), deleted},
      {"send 1", *IrSendItem(table, 4, 1), Sent(table.ir_instruct[4], 1, 0)},
      {"send 2", *IrSendItem(table, 4, 2), Sent(table.ir_instruct[4], 0, 1)},
      {"send both", *IrSendItem(table, 4, 3), Sent(table.ir_instruct[4], 1, 1)},
      {"tick", IrStudyTickItem(), TIrinstructItem{}},
      {"time-out", IrStudyTimeoutItem(), Item({0, 0, 0, 0, 0, 0, 1, 0}, "")},
  };
  for (const Case& c : cases) EXPECT_EQ(Bytes(c.got), Bytes(c.want)) << c.what;
  EXPECT_EQ(IrSendItem(table, 4, 0), std::nullopt);
  EXPECT_EQ(IrSendItem(table, 4, 4), std::nullopt);
}

TEST(IrItems, AnEntryWithoutItsIndexIsStillAddressedBySlot) {
  const TIrinstruct table{};  // a device that leaves free entries all zero
  EXPECT_EQ(IrStudyItem(table, 7, "Fan").IrIndex, 7);
  EXPECT_EQ(IrSendItem(table, 7, 3)->IrIndex, 7);
  EXPECT_EQ(IrDeleteItem(table, 7).IrIndex, 7);
}

TEST(IrItems, NamesAreCutSoTheFieldStaysTerminated) {
  const TIrinstruct table = Table({});
  const std::string longName(30, 'a');
  for (const TIrinstructItem& item :
       {IrStudyItem(table, 1, longName), IrSaveItem(table, 1, longName)}) {
    EXPECT_EQ(std::string(item.ir_name, sizeof item.ir_name),
              std::string(kMaxIrNameBytes, 'a') + '\0');
  }
  EXPECT_EQ(kMaxIrNameBytes, 19u);
}

}  // namespace
