// The infrared page's rules, shared with 'qhc ir': instruction names, free slots, and the items
// each action writes to the device.
#pragma once

#include <optional>
#include <string_view>

#include "mox/types.h"
#include "qhclib/protocol.h"

namespace qhc::rules {

// The longest name the device keeps terminated in its 20-byte field.
constexpr size_t kMaxIrNameBytes = sizeof(TIrinstructItem::ir_name) - 1;

// Texts for the user.
constexpr const char* kIrTableFullText = "红外学习指令已达上限";
constexpr const char* kIrNameEmptyText = "红外指令名称不能为空";
constexpr const char* kIrNameNotLettersText = "红外指令名称只能为英文字符";
constexpr const char* kIrSlotRangeText = "红外指令编号只能为0到9之间";
constexpr const char* kIrNameTakenText = "红外指令名称重复";

// A slot is free while its name is empty.
bool IrSlotFree(const TIrinstruct& table, int slot);
// The first free slot, or none when all ten are used.
std::optional<int> FirstFreeIrSlot(const TIrinstruct& table);
// The stored name of a slot (up to its terminator or the field's end).
std::string_view IrName(const TIrinstruct& table, int slot);

// Checks a name for learning or saving into `slot`, in this order: empty, not letters only
// (A-Z, a-z), slot outside 0..9, the name of another slot (the slot itself does not count).
// Null when the name may be used, else the text above. A name longer than kMaxIrNameBytes is
// compared and written cut to that length (the page's edit does not take more).
const char* CheckIrName(const TIrinstruct& table, int slot, std::string_view name);

// Whether the page's save button has nothing to save: a valid name equal to the slot's own.
bool IrNameUnchanged(const TIrinstruct& table, int slot, std::string_view name);

// Items written with SetIrInstruct. `slot` is 0..9; names are cut to kMaxIrNameBytes.
TIrinstructItem IrStudyItem(const TIrinstruct& table, int slot, std::string_view name);
TIrinstructItem IrSaveItem(const TIrinstruct& table, int slot, std::string_view name);
TIrinstructItem IrDeleteItem(const TIrinstruct& table, int slot);
// emitters: 1 = emitter 1, 2 = emitter 2, 3 = both; none for 0 or anything else.
std::optional<TIrinstructItem> IrSendItem(const TIrinstruct& table, int slot, int emitters);
TIrinstructItem IrStudyTickItem();     // all zero: keeps the learning alive
TIrinstructItem IrStudyTimeoutItem();  // cancels the learning on the device

}  // namespace qhc::rules
