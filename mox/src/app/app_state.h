// The state of one application behind CApp, and the platform-wide state.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "app/app_internal.h"
#include "mox/os.h"
#include "os/os_internal.h"

struct MoxAppState {
  struct HistoryRecord {
    u32 state;
    u16 insId;
    u16 eventRecv;
    u16 eventSend;
  };
  static constexpr u8 kHistorySize = 100;

  // Producers write msgIncome, the task writes msgProcessed: keep them on separate cache lines.
  alignas(64) std::atomic<u32> msgIncome{0};
  alignas(64) std::atomic<u32> msgProcessed{0};
  // A recent value of msgProcessed, never ahead of it. Producers read this instead of the task's
  // own counter, so that the task's cache line does not travel with every post; income minus
  // this is an upper bound of the waiting count, checked against the real counter only when
  // the bound reaches a limit.
  std::atomic<u32> processedSeen{0};
  alignas(64) std::atomic<u32> msgWaitingTop{0};
  std::atomic<u32> timerProcessed{0};
  std::atomic<u32> msgDropped{0};
  std::atomic<u32> bakMsgNum{0};
  u32 maxMsgWaiting = 0;
  char* name = nullptr;  // pool block
  // Created on the first CreateApp and kept for the life of the object, so a post racing with
  // QuitApp finds a shut mailbox rather than freed memory.
  std::unique_ptr<MoxMailbox> mainBox;
  std::unique_ptr<MoxMailbox> bakBox;
  u32 taskId = 0;
  TASKHANDLE task = nullptr;
  CMessage* current = nullptr;
  std::atomic<u16> scrnTrcFlag{0};
  std::atomic<u16> fileTrcFlag{0};
  u16 appId = 0;
  u16 pendingCursor = 0;
  std::atomic<u16> lastPostEvent{0};
  std::atomic<u8> scrnLogLevel{0};
  std::atomic<u8> fileLogLevel{0};
  u8 priority = 100;
  u32 stackSize = 0;
  mox::SpinLock lock;  // the app lock
  u8 historyHead = 0;
  u8 historyTail = 0;
  HistoryRecord history[kHistorySize] = {};
  MOXRAWCALLBACK rawCallback = nullptr;
  uintptr_t rawContext = 0;
  std::atomic<bool> running{false};
};

struct MoxAppAccess {
  static MoxAppState& State(CApp& app) { return *app.m_state; }
};

namespace mox {

// Everything the platform keeps once per process.
struct Platform {
  std::mutex lock;  // the platform lock; also serialises MoxSend
  std::atomic<bool> initialised{false};
  std::atomic<bool> quitting{false};
  char moduleName[64] = "mox";
  // Reply buffer of MoxSend.
  u8 replyBuf[65535] = {};
  u16 replyLen = 0;
  SEMHANDLE replySem = nullptr;
  std::atomic<u32> maxHandleMs{0};
  std::atomic<u32> maxMsgWaiting{0};
  std::atomic<u32> failedAppPosts{0};
};
Platform& ThePlatform();

// The application task entry.
void MoxAppEntry(uintptr_t app);

// Builds a message block: record, content, alias. Null when no block could be had.
CMessage* NewMessage(u32 dstid, u16 event, const void* content, u16 length, u32 dstnode,
                     u32 srcid, u32 srcnode, u8 type, const char* alias, u8 aliasLen);

// Writes a message into an application's main mailbox; the caller keeps the block unless kOk.
// With dropIfFull the count rule refuses a full mailbox (msgDropped + 1).
enum class Enqueue { kOk, kNoApp, kFull, kWriteFailed };
Enqueue EnqueueToApp(u16 appId, CMessage* msg, bool dropIfFull, int timeout);

// Trace helpers: the flags of an application (or the global pair for app 0).
bool TraceWanted(CApp* app, u16 flag, BOOL* toScreen, BOOL* toFile);

// Hands the reply of a local global synchronous send to the waiting MoxSend.
void GlobalReplyArrived(const void* data, u16 length);

// Counts one more incoming message (msgIncome + 1, keeping msgWaitingTop) and returns the
// waiting count: exact whenever it is at least `limit` or a new top, otherwise a bound below it.
u32 CountIncoming(CApp& app, u32 limit);

// Raises a platform-wide maximum.
void RaiseMax(std::atomic<u32>& max, u32 value);

}  // namespace mox
