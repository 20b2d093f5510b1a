// JSON form of the device structures, both ways. Keys are the structures' field names, in
// structure order. Addresses are dotted text ("192.168.1.2"), texts are strings (the device's
// code page converted to UTF-8), byte arrays are arrays of numbers, arrays of records are arrays
// of objects. Radio ID entries (`RfID`) are objects {"Open": 0|1, "ID": "ABCDEF12"}: byte 0 and
// bytes 1..4 as eight hexadecimal digits.
#pragma once

#include <concepts>
#include <string>

#include <nlohmann/json.hpp>

#include "qhclib/protocol.h"

namespace qhc::cli {

using Json = nlohmann::ordered_json;

template <class T>
concept JsonMapped =
    std::same_as<T, TQhcMsgHead> || std::same_as<T, TQH250LoginInfo> ||
    std::same_as<T, TQH250BrdInfo> || std::same_as<T, TQH250NetParam> ||
    std::same_as<T, TQH250UartModParam> || std::same_as<T, TQH250IrModParam> ||
    std::same_as<T, TQH250FuncMod> || std::same_as<T, TQH250SigleMode> ||
    std::same_as<T, TQH250OldFuncMod> || std::same_as<T, TQH250WorkMode> ||
    std::same_as<T, TQH250RadioSet> || std::same_as<T, TQH250UartSetParam> ||
    std::same_as<T, TQH250UartSet> || std::same_as<T, TIrinstructItem> ||
    std::same_as<T, TIrinstruct> || std::same_as<T, TQH250UpdateInfo> ||
    std::same_as<T, TQH250UpdateNotify> || std::same_as<T, TQH250Power>;

template <JsonMapped T>
Json ToJson(const T& value);

// Writes the fields present in `in` over `inout`. Fields left out keep their values, so a partial
// object edits a record read from the device. Arrays of bytes may be shorter than the field (the
// rest becomes 0); arrays of records must have every element (an element may be {}).
// A changed value is checked against the field's range or value set; a value equal to the one
// already held passes, so what a device reported can always be sent back. Texts must fit their
// field with its terminating NUL. Unknown keys are refused.
// On failure returns false, leaves `inout` as it was and sets `error` to "<field>: <reason>".
template <JsonMapped T>
bool FromJson(const Json& in, T& inout, std::string* error);

// Checks of a work mode that span several fields: every serial port and IR emitter at most once
// in its execution order, and a second IR instruction that follows the first needs a delay (the
// working-mode page's rule and text). Empty when the record is acceptable.
std::string CheckWorkMode(const TQH250SigleMode& mode);

}  // namespace qhc::cli
