// Version text and the debug-shell commands of the tool.
#pragma once

#include <string>

#include "mox/types.h"

// "V6.0.0.4.0." followed by the build date as YYYYMMDD, from a compiler date such as
// "Mar 26 2020" (an unknown month gives 00).
std::string VersionTextFor(const char* buildDate);
// The version text of this build.
std::string VersionText();

MOX_API void help(void);
MOX_API void showver(void);
