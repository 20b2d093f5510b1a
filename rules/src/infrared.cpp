#include "qhcrules/infrared.h"

#include <algorithm>
#include <cstring>

namespace qhc::rules {
namespace {

bool ValidSlot(int slot) { return slot >= 0 && slot < QHC_IR_SLOTS; }

bool LettersOnly(std::string_view name) {
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

std::string_view Cut(std::string_view name) { return name.substr(0, kMaxIrNameBytes); }

// The slot's stored entry; the index is set from the slot so that an entry the device left
// without one still addresses the right slot.
TIrinstructItem EntryOf(const TIrinstruct& table, int slot) {
  TIrinstructItem item = ValidSlot(slot) ? table.ir_instruct[slot] : TIrinstructItem{};
  item.IrIndex = u8(slot);
  return item;
}

void SetName(TIrinstructItem& item, std::string_view name) {
  const std::string_view cut = Cut(name);
  std::memset(item.ir_name, 0, sizeof item.ir_name);
  std::memcpy(item.ir_name, cut.data(), cut.size());
}

}  // namespace

bool IrSlotFree(const TIrinstruct& table, int slot) {
  return ValidSlot(slot) && table.ir_instruct[slot].ir_name[0] == 0;
}

std::optional<int> FirstFreeIrSlot(const TIrinstruct& table) {
  for (int slot = 0; slot < QHC_IR_SLOTS; ++slot) {
    if (IrSlotFree(table, slot)) return slot;
  }
  return std::nullopt;
}

std::string_view IrName(const TIrinstruct& table, int slot) {
  if (!ValidSlot(slot)) return {};
  const char* name = table.ir_instruct[slot].ir_name;
  return {name, strnlen(name, sizeof table.ir_instruct[slot].ir_name)};
}

const char* CheckIrName(const TIrinstruct& table, int slot, std::string_view name) {
  if (name.empty()) return kIrNameEmptyText;
  if (!LettersOnly(name)) return kIrNameNotLettersText;
  if (!ValidSlot(slot)) return kIrSlotRangeText;
  for (int other = 0; other < QHC_IR_SLOTS; ++other) {
    if (other != slot && IrName(table, other) == Cut(name)) return kIrNameTakenText;
  }
  return nullptr;
}

bool IrNameUnchanged(const TIrinstruct& table, int slot, std::string_view name) {
  return !name.empty() && LettersOnly(name) && ValidSlot(slot) && Cut(name) == IrName(table, slot);
}

TIrinstructItem IrStudyItem(const TIrinstruct& table, int slot, std::string_view name) {
  TIrinstructItem item = EntryOf(table, slot);
  SetName(item, name);
  item.Irstudy = 1;
  return item;
}

TIrinstructItem IrSaveItem(const TIrinstruct& table, int slot, std::string_view name) {
  TIrinstructItem item = EntryOf(table, slot);
  SetName(item, name);
  item.IrSave = 1;
  return item;
}

TIrinstructItem IrDeleteItem(const TIrinstruct& table, int slot) {
  TIrinstructItem item = EntryOf(table, slot);
  std::memset(item.ir_name, 0, sizeof item.ir_name);
  item.IrSave = 1;
  return item;
}

std::optional<TIrinstructItem> IrSendItem(const TIrinstruct& table, int slot, int emitters) {
  if (emitters < 1 || emitters > 3) return std::nullopt;
  TIrinstructItem item = EntryOf(table, slot);
  item.Irsend = 1;
  item.Ir1Open = (emitters & 1) ? 1 : 0;
  item.Ir2Open = (emitters & 2) ? 1 : 0;
  return item;
}

TIrinstructItem IrStudyTickItem() { return TIrinstructItem{}; }

TIrinstructItem IrStudyTimeoutItem() {
  TIrinstructItem item{};
  item.IrStudytimeout = 1;
  return item;
}

}  // namespace qhc::rules
