// qhc fleet: one job over many devices. Jobs that log in run one qhc worker process per device
// (a process holds one device session), a few at a time; set-net needs no login and is sent by
// MAC from this process.
#pragma once

#include <string>

#include "commands.h"

namespace qhc::cli {

// The words and options of a fleet job, before anything is read or sent: empty when fine.
std::string CheckFleet(const Invocation& inv);
// Runs the job: one progress line per device as it finishes, with --json a summary on standard
// output. kExitSomeFailed when any device failed; the others are carried out all the same.
Result RunFleet(const Invocation& inv);
// The usage lines of the fleet jobs.
std::string FleetUsage();

}  // namespace qhc::cli
