// Entry points of the log object used inside the platform.
#pragma once

#include <cstdarg>

#include "mox/types.h"

struct CMessage;

namespace mox {

enum LogKind : u8 { kLogOrdinary = 0, kLogAlwaysScreen = 1 };

// Formats in the caller's thread (at most 5999 characters) and queues one record.
void LogQuePrintV(LogKind kind, BOOL toScreen, BOOL toFile, const char* format, va_list args);

// Queues text that is already formatted.
void LogQueWrite(LogKind kind, BOOL toScreen, BOOL toFile, const char* text, u32 length);

// Writes "text" followed by the dump of msg when a trace target is asked for.
void TraceMessage(BOOL toScreen, BOOL toFile, const char* text, const ::CMessage* msg);

// Screen output to the debug shell's client (telnet.cpp). shellEcho marks the shell's own
// prompts and echo, which a client sees before it has logged in.
void TelnetScreenWrite(const char* text, u32 length, bool shellEcho);

// Registers the sixteen system event names.
void RegisterSystemEvents();

// Frees the event and application description tables.
void FreeDescriptions();

// TRUE when message dumps show up to 1136 content bytes instead of 160 (MoxMsgDumpSet).
BOOL LongDumpEnabled();

// Queue counters of the log object, for views and tests.
struct LogCounters {
  u32 msgIncome;
  u32 msgProcessed;
  u32 msgDropped;
};
LogCounters LogCountersGet();

}  // namespace mox
