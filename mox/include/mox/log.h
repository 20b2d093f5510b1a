// Levelled logging, unlevelled printing, trace flags, message dumps and event names.
// Texts are formatted in the caller's thread and written by the log task.
#pragma once

#include "mox/types.h"

struct CMessage;

// Trace flag bits.
constexpr u16 TRC_STATE = 1;
constexpr u16 TRC_MSG = 2;
constexpr u16 TRC_TIMER = 4;

// Longest text one call produces; longer texts are cut.
constexpr u32 kMoxLogTextMax = 5999;

MOX_API void MoxLog(u8 level, const char* format, ...) __attribute__((format(printf, 2, 3)));
MOX_API void MoxPrintf(BOOL toScreen, BOOL toFile, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
MOX_API void MoxTrcPrintf(BOOL toScreen, BOOL toFile, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
MOX_API void MoxDumpPrintf(BOOL toScreen, BOOL toFile, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
MOX_API void MoxMsgTrace(BOOL toScreen, BOOL toFile, const char* text, u32 length);
MOX_API void TeleCmdEcho(const char* text, u32 length);

MOX_API void MoxSetScrnLogLevel(u16 app, u8 level);
MOX_API void MoxSetFileLogLevel(u16 app, u8 level);
MOX_API void MoxSetLogLevel(u16 app, u8 fileLevel, u8 scrnLevel);
MOX_API void MoxSetScrnTrcFlag(u16 app, u16 flags);
MOX_API void MoxSetFileTrcFlag(u16 app, u16 flags);
MOX_API void MoxSetTrcFlag(u16 app, u16 fileFlags, u16 scrnFlags);
MOX_API int MoxTrcAllOn(void);
MOX_API int MoxTrcAllOff(void);
MOX_API void MoxSendTrcOn(void);
MOX_API void MoxSendTrcOff(void);
MOX_API void MoxRcvTrcOn(void);
MOX_API void MoxRcvTrcOff(void);
MOX_API void MoxStopScrnLog(void);
MOX_API void MoxResumeScrnLog(void);

MOX_API BOOL MoxOpenLogFile(const char* name, u32 maxSizeKB, u32 maxFiles);
MOX_API BOOL MoxCloseLogFile(void);
MOX_API u32 MoxFileLogNum(void);
MOX_API u32 MoxScrnLogNum(void);
MOX_API u32 MoxLogFileNo(void);
MOX_API void MoxLogShow(void);

MOX_API void MoxAddEventDesc(const char* name, u16 event);
MOX_API const char* MoxEventDesc(u16 event);
MOX_API void MoxEventDescShow(u16 event);
MOX_API void MoxAppDescAdd(u16 app, const char* text);
MOX_API const char* MoxAppDesc(u16 app);  // the text given to MoxAppDescAdd, or null
MOX_API void MoxCat(const char* path);
MOX_API void moxver(void);
MOX_API int MsgDump2Buf(char* buffer, int size, const CMessage* msg);
MOX_API void MoxMsgDumpSet(BOOL longDump);

MOX_API BOOL LogSysInit(void);
MOX_API void LogSysExit(void);  // queues the stop record and waits for the log task to end

// Where screen output goes. The debug shell installs its client here; with no sink the text is
// discarded, unless MOX_SCREEN_STDERR=1 in the environment mirrors it to standard error.
typedef void (*MOXSCREENSINK)(const char* text, u32 length, void* ctx);
MOX_API void MoxSetScreenSink(MOXSCREENSINK sink, void* ctx);

// Blocks until the log task has written everything queued before this call (tests and shutdown).
MOX_API void MoxLogFlush(void);

// Per-application thresholds and trace flags live in the application; these read the global pair
// and the node traffic switches.
MOX_API u8 MoxGlobScrnLogLevel(void);
MOX_API u8 MoxGlobFileLogLevel(void);
MOX_API u16 MoxGlobScrnTrcFlag(void);
MOX_API u16 MoxGlobFileTrcFlag(void);
MOX_API BOOL MoxSendTrcIsOn(void);
MOX_API BOOL MoxRcvTrcIsOn(void);
