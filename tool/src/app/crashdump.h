// Writes "Exception.dmp" when the process dies of a fatal signal: the signal, the thread and its
// call stack. The process then ends as the signal demands.
//
// The dump goes to the user's state folder, $XDG_STATE_HOME/qhc100 (~/.local/state/qhc100 when
// the variable is unset, empty or relative): the program's own folder is not writable once
// installed. The folder is made (mode 0700) when the writer is installed, because the handler
// may only open a path prepared beforehand.
#pragma once

#include <string>

struct CrashDumpPlace {
  std::string path;     // the dump's file; empty when no folder could be had
  std::string problem;  // why not; a crash then writes its report to standard error instead
};

// Prepares the folder from the environment as it is now and installs the handler.
CrashDumpPlace InstallCrashDumpWriter();
void RemoveCrashDumpWriter();
