// Thin operating-system wrappers: tasks, semaphores, mailboxes, tick, sockets, serial ports and
// system information. Everything above reaches the OS only through these.
#pragma once

#include "mox/types.h"

struct MoxTask;
struct MoxSem;
struct MoxMailbox;
struct termios;

typedef MoxTask* TASKHANDLE;          // null = no task
typedef MoxSem* SEMHANDLE;            // null = no semaphore
typedef MoxMailbox* MAILBOXID;        // read end and write end are the same object here
typedef int SOCKHANDLE;               // -1 = no socket
typedef int SERIALHANDLE;             // -1 = not open

typedef void (*MOXTASKENTRY)(uintptr_t param);

// ---- tasks ----------------------------------------------------------------------------------
// Mox priority: smaller is more urgent. Stored and reported; applied to the thread best effort.
MOX_API TASKHANDLE MoxTaskCreate(MOXTASKENTRY entry, const char* name, u8 priority, u32 stackSize,
                                 uintptr_t param, u16 flags, u32* taskIdOut);
MOX_API void MoxTaskExit(void);
MOX_API BOOL MoxTaskTerminate(TASKHANDLE task);
MOX_API BOOL MoxTaskSetPriority(TASKHANDLE task, u8 priority);
MOX_API BOOL MoxTaskGetPriority(TASKHANDLE task, u8* priority);
MOX_API int MoxTaskSetNice(int a, int b);
MOX_API BOOL MoxTaskSetAffinity(TASKHANDLE task, u32 cpuId, u8 kind);
MOX_API BOOL MoxTaskSuspend(TASKHANDLE task);  // null = the calling task
MOX_API BOOL MoxTaskResume(TASKHANDLE task);
MOX_API TASKHANDLE MoxTaskSelfHandle(void);      // new reference, release with MoxTaskHandleClose
MOX_API u32 MoxTaskSelfID(void);
MOX_API BOOL MoxTaskHandleVerify(TASKHANDLE task);  // TRUE while the thread runs
MOX_API void MoxTaskDelay(u32 ms);
MOX_API void MoxSetPriRealTime(void);
// Waits up to ms for the thread to end (TRUE when it has ended). Not in the original set of
// wrappers; the platform needs it to stop its tasks without fixed sleeps.
MOX_API BOOL MoxTaskWait(TASKHANDLE task, u32 ms);
MOX_API void MoxTaskHandleClose(TASKHANDLE task);


// Task registry (newest first).
MOX_API BOOL MoxTaskRegAdd(TASKHANDLE task, u32 taskId, const char* name);
MOX_API void MoxTaskRegDel(u32 taskId);
typedef BOOL (*MOXTASKWALK)(TASKHANDLE task, u32 taskId, const char* name, void* ctx);  // FALSE stops
MOX_API void MoxTaskRegWalk(MOXTASKWALK visit, void* ctx);
MOX_API u32 MoxTaskRegCount(void);

// ---- semaphores -----------------------------------------------------------------------------
MOX_API BOOL MoxSemBCreate(SEMHANDLE* sem);
MOX_API BOOL MoxSemCCreate(SEMHANDLE* sem, u32 initial, u32 maximum);
MOX_API BOOL MoxSemTake(SEMHANDLE sem);
MOX_API BOOL MoxSemTakeByTime(SEMHANDLE sem, u32 ms);
MOX_API BOOL MoxSemGive(SEMHANDLE sem);
MOX_API void MoxSemDelete(SEMHANDLE sem);

// ---- mailboxes ------------------------------------------------------------------------------
// A bounded queue of fixed-size records. Writes block while full, reads block while empty.
// timeout < 0 waits without limit; timeout >= 0 gives up after that many milliseconds.
MOX_API BOOL MoxCreateMailbox(const char* name, u32 depth, u32 msgSize, MAILBOXID* readEnd,
                              MAILBOXID* writeEnd);
MOX_API BOOL MoxCloseMailbox(MAILBOXID readEnd, MAILBOXID writeEnd);
MOX_API BOOL MoxSndMsg(MAILBOXID writeEnd, const void* msg, u32 length, int timeout);
MOX_API BOOL MoxRcvMsg(MAILBOXID readEnd, int timeout, void* buffer, u32 length, u32* got);
MOX_API u32 MoxMBAvailMsgs(MAILBOXID readEnd, u32 msgSize);

// ---- time -----------------------------------------------------------------------------------
typedef struct {
  u16 year, month, day, hour, minute, second;
} TMoxTimeInfo;

MOX_API u32 MoxTickGet(void);
MOX_API u64 MoxTickGet64(void);
MOX_API u32 MoxClkRateGet(void);
MOX_API BOOL MoxGetTimeInfo(TMoxTimeInfo* info);
MOX_API BOOL MoxSetTimeInfo(const TMoxTimeInfo* info);

// ---- sockets (IPv4) -------------------------------------------------------------------------
MOX_API BOOL SockInit(void);
MOX_API int SockCleanup(void);
MOX_API BOOL SockClose(SOCKHANDLE sock);
MOX_API BOOL SockShutdown(SOCKHANDLE sock, int type);
MOX_API BOOL SockSend(SOCKHANDLE sock, const void* data, u32 length);
MOX_API BOOL SockRecv(SOCKHANDLE sock, void* buffer, u32 size, u32* got);
MOX_API int MOXGetSockError(void);
MOX_API BOOL MOXSetSockNoBlock(SOCKHANDLE sock);
MOX_API u16 MoxAddrListGet(u32* list, u16 max);
MOX_API int MoxPton(int family, const char* text, void* out);
MOX_API const char* MoxNtop(int family, const void* in, char* text, u32 size);
MOX_API u32 MoxGetEthernetAdapterInfo(u32 index, void* out);
MOX_API u32 MoxGetEthernetAdapterInfoAll(void* out);
MOX_API u32 MoxSockMaxRecvMs(void);  // longest single receive seen by SockRecv

// ---- serial ports ---------------------------------------------------------------------------
// Port n is /dev/ttyS(n-1) unless MOX_SERIAL_DEVICE_PATTERN (printf pattern with one %d taking n)
// says otherwise.
MOX_API SERIALHANDLE MoxSerialOpen(u8 port);
MOX_API void MoxSerialClose(SERIALHANDLE h);
MOX_API BOOL MoxSerialRead(SERIALHANDLE h, void* buffer, u32 length, u32* got);
MOX_API BOOL MoxSerialWrite(SERIALHANDLE h, const void* data, u32 length, u32* written);

typedef struct {
  u32 readIntervalMs;      // longest gap between two bytes of one read; 0 = none
  u32 readTotalMs;         // bound of a whole read; 0 = wait without limit
  u32 writeTotalMs;        // bound of a whole write; 0 = wait without limit
} TMoxCommTimeouts;

MOX_API BOOL MoxGetCommState(SERIALHANDLE h, struct termios* settings);
MOX_API BOOL MoxSetCommState(SERIALHANDLE h, const struct termios* settings);
MOX_API BOOL MoxGetCommTimeouts(SERIALHANDLE h, TMoxCommTimeouts* timeouts);
MOX_API BOOL MoxSetCommTimeouts(SERIALHANDLE h, const TMoxCommTimeouts* timeouts);
MOX_API BOOL MoxEscapeCommFunction(SERIALHANDLE h, u32 function);
MOX_API BOOL MoxPurgeComm(SERIALHANDLE h, u32 flags);
MOX_API BOOL MoxClearCommError(SERIALHANDLE h, u32* errors, u32* status);

// ---- system information ---------------------------------------------------------------------
typedef struct {
  u32 totalKB, usedKB, freeKB;
} TMoxMemInfo;
typedef struct {
  u32 totalMB, usedMB, freeMB;
} TMoxDiskInfo;

MOX_API BOOL MoxGetCpuInfo(u8* idlePercent);
MOX_API void MoxCpuShow(void);
MOX_API BOOL MoxGetMemInfo(TMoxMemInfo* info);
MOX_API BOOL MoxGetDiskInfo(const char* path, TMoxDiskInfo* info);
MOX_API void MoxShowBackTrace(void);
MOX_API void MoxPrintModulesList(void);
