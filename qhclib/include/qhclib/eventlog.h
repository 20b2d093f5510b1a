// The library's log lines for device events, filtered per event by the console switches.
#pragma once

#include "mox/types.h"

enum class QhcDir { Send, Recv, Other };

// One event line: time, direction, event name, then the text (at most 300 bytes).
void QhcEventLog(u32 event, QhcDir dir, const char* format, ...) __attribute__((format(printf, 3, 4)));
// A free text filed under an event (at most 1024 bytes).
void QhcEventMsg(u32 event, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Unfiltered text (at most 1024 bytes).
void QhcPlainLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Whether a line for this event passes the filter.
bool QhcEventLogWanted(u32 event);

// Console switches of the filter.
MOX_API void prt(void);
MOX_API void prtlevel(u32 level);
MOX_API void prtid(u32 event);
MOX_API void prtrange(u32 maxEvent, u32 minEvent);
MOX_API void stopprt(void);
