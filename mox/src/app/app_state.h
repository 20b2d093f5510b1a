// The state of one application behind CApp, and the platform-wide state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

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
  std::atomic<u32> maxMsgWaiting{0};  // read by posters while CreateApp may set it anew
  // A pool block, never freed while the state lives: NameGet hands the pointer out, and views on
  // other threads read it while the application quits. A name that is replaced is kept in
  // retiredNames (under the app lock).
  std::atomic<char*> name{nullptr};
  std::vector<char*> retiredNames;
  // Every mailbox stays until the state is freed, so a post that looked the application up
  // before QuitApp, or before CreateApp replaced a mailbox of another depth, finds a shut mailbox
  // rather than freed memory. `mailboxes` owns them all.
  std::atomic<MoxMailbox*> mainBox{nullptr};
  MoxMailbox* bakBox = nullptr;
  std::vector<std::unique_ptr<MoxMailbox>> mailboxes;
  // The object and the running task each hold the state; the last to let go frees it, so a task
  // that outlives its CApp (destroyed from inside the task, or stuck past the destructor's wait)
  // never runs on freed state.
  std::atomic<u32> holders{1};
  // Set when the CApp object is gone while its task still runs: the task ends as soon as it is
  // back in its loop.
  std::atomic<bool> detached{false};
  u16 sendTag = 0;  // last tag of CInstance::send; the task's own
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
  std::atomic<u8> priority{100};
  u32 stackSize = 0;
  mox::SpinLock lock;  // the app lock
  u8 historyHead = 0;
  u8 historyTail = 0;
  HistoryRecord history[kHistorySize] = {};
  // Both under the app lock: a callback is never called with another callback's context.
  MOXRAWCALLBACK rawCallback = nullptr;
  uintptr_t rawContext = 0;
  std::atomic<bool> running{false};
  // Held while a message is taken and handled, by the task or by a node's receive task running
  // the message itself (CApp::SetRunOnReader).
  std::mutex runLock;
  std::atomic<bool> runOnReader{false};
};

struct MoxAppAccess {
  static MoxAppState& State(CApp& app) { return *app.m_state; }
};

namespace mox {

// Hand-over of the reply of MoxSend from the task that answers to the waiting sender. Created with
// the platform object, before anyone can send or answer.
struct GlobalReply {
  std::mutex lock;  // guards every field
  std::condition_variable arrived;
  u16 awaited = 0;  // tag of the send that waits now; 0 = none
  u16 lastTag = 0;
  bool ready = false;
  u16 length = 0;
  u8 data[65535] = {};
};

// Everything the platform keeps once per process.
struct Platform {
  std::mutex lock;  // the platform lock; also serialises MoxSend
  std::atomic<bool> initialised{false};
  std::atomic<bool> quitting{false};
  char moduleName[64] = "mox";
  GlobalReply reply;
  std::atomic<u32> maxHandleMs{0};
  std::atomic<u32> maxMsgWaiting{0};
  std::atomic<u32> failedAppPosts{0};
};
Platform& ThePlatform();

// The application task entry.
void MoxAppEntry(uintptr_t app);

// Drops the caller's hold on an application's state; the last holder frees it.
void ReleaseAppState(MoxAppState* state);

// Builds a message block: record, content, alias. Null when no block could be had.
CMessage* NewMessage(u32 dstid, u16 event, const void* content, u16 length, u32 dstnode,
                     u32 srcid, u32 srcnode, u8 type, const char* alias, u8 aliasLen);

// MoxPostMsg, or with an alias its alias form, carrying a tag in the message's reserved field.
// Synchronous sends tag their request, the answer carries the tag back, and a sender takes only
// the answer with its own tag: a late answer to an earlier send never answers a later one.
int PostTagged(u32 dstid, u16 event, const void* content, u16 length, u32 dstnode, u32 srcid,
               u32 srcnode, BOOL dropIfFull, u8 type, int timeout, u16 tag, const char* alias,
               u8 aliasLen);

// Writes a message into an application's main mailbox; the caller keeps the block unless kOk.
// With dropIfFull the count rule refuses a full mailbox (msgDropped + 1).
enum class Enqueue { kOk, kNoApp, kFull, kWriteFailed };
Enqueue EnqueueToApp(u16 appId, CMessage* msg, bool dropIfFull, int timeout);

// Trace helpers: the flags of an application (or the global pair for app 0).
bool TraceWanted(CApp* app, u16 flag, BOOL* toScreen, BOOL* toFile);

// Hands the reply to a global synchronous send to the waiting MoxSend, when it is the answer to
// that send (tag) and the send still waits; otherwise the reply is dropped.
void GlobalReplyArrived(u16 tag, const void* data, u16 length);

// Counts one more incoming message (msgIncome + 1, keeping msgWaitingTop) and returns the
// waiting count: exact whenever it is at least `limit` or a new top, otherwise a bound below it.
u32 CountIncoming(CApp& app, u32 limit);

// Runs a message read from a node at once on the calling (receive) thread, when the application
// allows it and is idle: nothing queued, nothing in hand. False leaves the block to the caller,
// who queues it as usual.
bool RunOnReader(u16 appId, CMessage* msg);

// Raises a platform-wide maximum.
void RaiseMax(std::atomic<u32>& max, u32 value);

}  // namespace mox
