// What 'qhc run workmode' prints for each report of a simulated power-on or power-off.
#pragma once

#include <string>

#include "qhccli/json_map.h"

namespace qhc::cli {

// One line: "intermediate" or "final" (by `ModeOperate`), then the state of each output the run
// uses, in result-byte order: "final: AC on, switch sent, COM2 sent, COM2 feedback matched".
// A result byte other than 1 or 2 is an output the run does not use.
std::string WorkModeReportText(const TQH250SigleMode& report);

// {"report": "intermediate"|"final", "ModeOperate": n, then every result byte by its field name}.
Json WorkModeReportJson(const TQH250SigleMode& report);

}  // namespace qhc::cli
