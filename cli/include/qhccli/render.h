// Output forms of a JSON value. The text form is for people: one "path: value" line per field,
// arrays of numbers on one line.
#pragma once

#include <string>

#include "qhccli/json_map.h"

namespace qhc::cli {

std::string RenderText(const Json& value);
// Indented JSON whose arrays of plain values stay on one line; ends with a line break.
std::string DumpJson(const Json& value);

}  // namespace qhc::cli
