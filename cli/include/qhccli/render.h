// Output forms of a JSON value. The text form is for people: one "path: value" line per field,
// arrays of numbers on one line.
#pragma once

#include <string>
#include <string_view>

#include "qhccli/json_map.h"

namespace qhc::cli {

std::string RenderText(const Json& value);
// `text` (UTF-8) safe to show on a terminal: control characters (C0, DEL, C1) and bytes that are
// no UTF-8 are written as \xNN (\u00NN for C1), so that a device's text cannot move the cursor,
// clear the screen, retitle the window or start a line of its own.
std::string TerminalText(std::string_view text);
// Indented JSON whose arrays of plain values stay on one line; ends with a line break.
std::string DumpJson(const Json& value);

}  // namespace qhc::cli
