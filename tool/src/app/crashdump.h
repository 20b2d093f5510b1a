// Writes "Exception.dmp" into the current directory when the process dies of a fatal signal:
// the signal, the thread and its call stack. The process then ends as the signal demands.
#pragma once

void InstallCrashDumpWriter();
void RemoveCrashDumpWriter();
