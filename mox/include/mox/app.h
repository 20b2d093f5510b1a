// Applications, instances, messages and local delivery.
#pragma once

#include <mutex>

#include "mox/os.h"
#include "mox/types.h"

struct TmBlk;
class CApp;

// ---- identifiers ----------------------------------------------------------------------------
constexpr u16 MOX_MAX_APP_ID = 4096;

constexpr u16 MOX_INS_PENDING = 0;
constexpr u16 MOX_INS_ALIAS = 0xFFFB;
constexpr u16 MOX_INS_DAEMON = 0xFFFC;
constexpr u16 MOX_INS_ECHO = 0xFFFD;
constexpr u16 MOX_INS_EACH_ACK = 0xFFFE;
constexpr u16 MOX_INS_EACH = 0xFFFF;

constexpr u32 MoxGlobalId(u16 app, u16 ins) { return (u32(app) << 16) | ins; }
constexpr u16 MoxAppOf(u32 globalId) { return u16(globalId >> 16); }
constexpr u16 MoxInsOf(u32 globalId) { return u16(globalId & 0xFFFF); }

// ---- message types and system events --------------------------------------------------------
constexpr u16 MOX_MSG_ASYNC = 0;
constexpr u16 MOX_MSG_SYNC = 1;
constexpr u16 MOX_MSG_SYNC_ACK = 2;
constexpr u16 MOX_MSG_GSYNC = 3;
constexpr u16 MOX_MSG_GSYNC_ACK = 4;
constexpr u16 MOX_MSG_TIMEOUT = 5;
constexpr u16 MOX_MSG_RAW = 6;

constexpr u16 MOX_CONFIRM = 255;
constexpr u16 MOX_POWERON = 256;
constexpr u16 MOX_SWITCHMASTER = 257;
constexpr u16 MOX_SWITCHSLAVE = 258;
constexpr u16 MOX_OVERFLOW = 259;
constexpr u16 MOX_EXCEPTION_IND = 260;
constexpr u16 MOX_INSNOTEXIST = 261;
constexpr u16 MOX_DISCONNECT = 262;
constexpr u16 MOX_BROADCASTACK = 263;
constexpr u16 MOX_NODECLOSE = 264;
constexpr u16 MOX_NETBRAECHO = 265;
constexpr u16 MOX_NETBRAECHOACK = 272;
constexpr u16 MOX_QUIT = 288;
constexpr u16 MOX_NETSTATEST = 289;
constexpr u16 MOX_NETSTATESTACK = 290;
constexpr u16 MOX_APPCONN_ACK = 291;

constexpr u16 MOX_SYNC_ACK_EVENT = 60001;
constexpr u32 MOX_SEND_TIMER = 10000;

// Results of the synchronous sends.
constexpr int MOX_SEND_OK = 0;
constexpr int MOX_SEND_FAIL = 1;
constexpr int MOX_SEND_TIMEOUT = 3;
constexpr int MOX_SEND_NOBUF = 4;
constexpr int MOX_SEND_EMPTY = 9;

// The message record. It heads a single pool block: record, then `length` content bytes, then
// `dstAliasLen` alias bytes; `content` and `dstAlias` point into that block.
struct CMessage {
  u32 srcnode;  // type 6: byte count of the raw data
  u32 dstnode;  // type 6: the node the data belongs to
  u32 dstid;
  u32 srcid;
  u16 type;
  u16 event;
  u16 length;
  u8* content;
  u8* output;  // reply data attached by reply(), owned by the message
  u16 outlen;
  u16 reserved;
  u8* dstAlias;
  u8 dstAliasLen;
};

// Raw-data callback: (context, node id, data, byte count).
typedef void (*MOXRAWCALLBACK)(uintptr_t context, s32 nodeId, const char* data, u32 length);

// ---- instances ------------------------------------------------------------------------------
class CInstance {
 public:
  CInstance() = default;
  CInstance(const CInstance&) = delete;
  CInstance& operator=(const CInstance&) = delete;
  virtual ~CInstance() = default;

  virtual void DaemonInstanceEntry(CMessage* msg, CApp* app);
  virtual void InstanceEntry(CMessage* msg) = 0;
  virtual void InstanceDump(u32 param);
  virtual void DaemonInstanceDump(u32 param);
  virtual void InstanceExit();

  int SetAlias(const char* alias, u8 length);
  void DeleteAlias();
  BOOL GetAlias(char* buf, u8 bufLen, u8* outLen);
  u8 GetAliasLen() const { return m_aliasLen; }
  u16 GetAppID() const { return m_appId; }
  u16 GetInsID() const { return m_insId; }
  u32 CurState() const { return m_curState; }
  u32 LastState() const { return m_lastState; }

  // Timer carrying its own content; the block stays with the caller until KillTimer(TmBlk*).
  int SetTimer(TmBlk** out, u32 timerNo, s32 ms, const void* data, u16 length);
  int KillTimer(TmBlk* blk);

  // Bookkeeping of running timers (timer number -> timer block).
  BOOL AddInstTimerInfo(u32 timerNo, void* handle);
  BOOL DelInstTimerInfo(u32 timerNo);
  void DelAllInstTimerInfo();
  void* FindInstTimerInfo(u32 timerNo);

 protected:
  int post(u32 dstid, u16 event, const void* content = nullptr, u16 length = 0, u32 dstnode = 0);
  int post(const char* alias, u8 aliasLen, u16 dstApp, u16 event, const void* content, u16 length,
           u32 dstnode);
  int send(u32 dstid, u16 event, const void* content, u16 length, u32 dstnode, void* ackBuf,
           u16 ackBufLen, u16* ackLen, u16 timeoutMs);
  int send(const char* alias, u8 aliasLen, u16 dstApp, u16 event, const void* content, u16 length,
           u32 dstnode, void* ackBuf, u16 ackBufLen, u16* ackLen, u16 timeoutMs);
  int reply(const void* data, u16 length);
  int SetSyncAck(const void* data, u16 length) { return reply(data, length); }
  void NextState(u32 state, const char* stateName = nullptr);
  void log(u8 level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  int SetTimer(u32 timerNo, s32 ms, u32 param = 0);
  int SetAbsTimer(u32 timerNo, u16 year, u8 month, u8 day, u8 hour, u8 minute, u8 second,
                  u32 param);
  int KillTimer(u32 timerNo);
  int KillAbsTimer(u32 timerNo);

 private:
  friend class CApp;
  friend struct MoxInstanceAccess;
  template <class, int, class, u8>
  friend class zTemplate;

  struct TimerInfo;  // pooled record: next, timer number, timer block
  void InitForApp(u16 appId, u16 insId, u8 maxAliasLen);
  void ExitForApp();
  int AwaitSyncReply(CApp& app, u16 tag, bool timed, void* ackBuf, u16 ackBufLen, u16* ackLen);

  u16 m_appId = 0;
  u16 m_insId = 0;
  u8 m_alias[255] = {};
  u8 m_aliasLen = 0;
  u8 m_maxAliasLen = 0;
  u32 m_curState = 0;
  u32 m_lastState = 0;
  std::mutex m_timerInfoLock;
  TimerInfo* m_timerInfo = nullptr;
};

// ---- applications ---------------------------------------------------------------------------
struct MoxAppState;  // mailboxes, counters, history and task of one application

class CApp {
 public:
  CApp();
  CApp(const CApp&) = delete;
  CApp& operator=(const CApp&) = delete;
  virtual ~CApp();

  virtual CInstance* InstanceById(u16 insId) = 0;
  virtual BOOL SetInstAlias(u16 insId, const char* alias, u8 length) = 0;
  virtual CInstance* FindInstByAlias(const char* alias, u8 length) = 0;
  virtual int InstanceCount() = 0;
  virtual u8 MaxAliasLength() = 0;
  virtual BOOL ResetAliasIndex() = 0;
  virtual BOOL ClearInstAlias(u16 insId, const char* alias, u8 length) = 0;

  int CreateApp(const char* name, u16 appId, u8 priority, u16 queueSize, u32 stackSize);
  void QuitApp();
  void SetName(const char* name);
  char* NameGet();
  BOOL SetPriority(u8 priority);
  u8 GetPriority();
  void SetAppCallBack(MOXRAWCALLBACK callback, uintptr_t context);

  void MsgIncomeNumInc();
  void MsgIncomeNumDec();
  void MsgProcessedNumInc();
  u32 GetMsgIncomeNum();
  u32 GetMsgWaitingNum();
  BOOL BakMsgNumInc();
  BOOL BakMsgNumDec();
  u32 GetBakMsgNum();
  void TimerProcessedIncrease();
  void LogLevelSet(u8 fileLevel, u8 scrnLevel);
  void TrcFlagSet(u16 fileFlags, u16 scrnFlags);
  void InstInfoAdd(u16 insId, u32 state, u16 eventRecv, u16 eventSend);
  void InstInfoShow();

  // Read-outs for the views, the log and tests.
  u16 AppId() const;
  u32 MsgProcessed() const;
  u32 MsgDropped() const;
  u32 MsgWaitingTop() const;
  u32 MaxMsgWaiting() const;
  u32 TimerProcessed() const;
  u8 ScrnLogLevel() const;
  u8 FileLogLevel() const;
  u16 ScrnTrcFlag() const;
  u16 FileTrcFlag() const;
  u32 StackSize() const;
  BOOL IsRunning() const;  // between CreateApp and the end of its task

  // Lets the node receive task run a message from a node itself while the application is idle,
  // which saves the hand-off to the application task (a wake-up per message). Messages still
  // come one at a time and in order, but not always on the application's task: only for
  // applications whose handlers are short and never wait for node traffic (a synchronous send to
  // a node from a handler run there would wait for the thread that has to read its answer).
  // Off by default.
  void SetRunOnReader(BOOL on);

  // Waits up to ms for the application task to end after MOX_QUIT (TRUE when it has ended).
  BOOL WaitTaskEnd(u32 ms);

 protected:
  // Derived templates call this first in their destructor: it ends the task while the
  // instances still exist.
  void StopBeforeDestruction();

 private:
  friend struct MoxAppAccess;
  MoxAppState* m_state;
};

// ---- the application template ---------------------------------------------------------------
class CAppNoData {};

// I: instance class (derives from CInstance); N: ordinary instances 1..N; AppData: extra base;
// MAXALIAS: longest alias.
template <class I, int N, class AppData = CAppNoData, u8 MAXALIAS = 0>
class zTemplate : public CApp, public AppData {
  static_assert(N >= 1 && N < 0xFFFB, "instance count out of range");

 public:
  zTemplate() { ResetAliasIndex(); }
  ~zTemplate() override { StopBeforeDestruction(); }

  CInstance* InstanceById(u16 insId) override {
    if (insId == MOX_INS_DAEMON) return &m_daemon;
    if (insId >= 1 && insId <= N) return &m_instances[insId - 1];
    return nullptr;
  }
  I* Instance(u16 insId) { return static_cast<I*>(InstanceById(insId)); }

  int InstanceCount() override { return N; }
  u8 MaxAliasLength() override { return MAXALIAS; }

  BOOL ResetAliasIndex() override {
    for (auto* table : {m_primary, m_overflow}) {
      for (int i = 0; i < N; ++i) table[i] = AliasEntry{};
    }
    m_overflowUsed = 0;
    return TRUE;
  }

  BOOL SetInstAlias(u16 insId, const char* alias, u8 length) override;
  CInstance* FindInstByAlias(const char* alias, u8 length) override;
  BOOL ClearInstAlias(u16 insId, const char* alias, u8 length) override;

 private:
  static constexpr u32 kEnd = 0xFFFF;
  static constexpr u16 kFree = 0xFFFF;
  struct AliasEntry {
    u32 bucket = 0;
    u32 next = kEnd;  // overflow index of the next entry of the chain
    u16 insId = kFree;
  };

  static u32 Bucket(const char* alias, u8 length);
  static bool Matches(const CInstance& ins, const char* alias, u8 length);

  I m_daemon;
  I m_instances[N];
  AliasEntry m_primary[N];
  AliasEntry m_overflow[N];
  u32 m_overflowUsed = 0;
};

// Hash of an alias (signed bytes, h = h * 33 + b); the bucket is hash AND (N - 1).
MOX_API u32 MoxAliasHash(const char* alias, u8 length);
// Prints the cycle diagnostics of the alias index; separate so the template stays small.
void MoxAliasCycleLog(const char* what, u32 steps);

// ---- platform -------------------------------------------------------------------------------
MOX_API BOOL MoxInit(BOOL telnetEnable, u16 telnetPort, const char* moduleName, u32 maxNodeNum,
                     u32 maxDispatchMsg);
MOX_API void MoxQuit(void);
MOX_API BOOL IsMoxInitd(void);
MOX_API BOOL IsMoxQuitting(void);
MOX_API const char* MoxModuleName(void);

MOX_API int MoxPost(u32 dstid, u16 event, const void* content, u16 length, u32 dstnode, u32 srcid,
                    u32 srcnode, int timeout);
MOX_API int MoxPostMsg(u32 dstid, u16 event, const void* content, u16 length, u32 dstnode,
                       u32 srcid, u32 srcnode, BOOL dropIfFull, u8 type, int timeout);
MOX_API int MoxPostAlias(const char* alias, u8 aliasLen, u16 dstApp, u32 dstnode, u16 event,
                         const void* content, u16 length, u32 srcid, u32 srcnode, int timeout);
MOX_API int MoxPostMsgAlias(const char* alias, u8 aliasLen, u16 dstApp, u32 dstnode, u16 event,
                            const void* content, u16 length, u32 srcid, u32 srcnode,
                            BOOL dropIfFull, u8 type, int timeout);
MOX_API int MoxSend(u32 dstid, u16 event, const void* content, u16 length, u32 dstnode, u32 srcid,
                    u32 srcnode, void* ackBuf, u16 ackBufLen, u16* ackLen, u16 timeoutMs);
MOX_API int MoxSendAlias(const char* alias, u8 aliasLen, u16 dstApp, u32 dstnode, u16 event,
                         const void* content, u16 length, u32 srcid, u32 srcnode, void* ackBuf,
                         u16 ackBufLen, u16* ackLen, u16 timeoutMs);

MOX_API u32 MoxGetLocalID(void);
MOX_API int MoxEnableBroadcastAck(void);
MOX_API int MoxSetLogEventDataLength(void);
MOX_API void MoxTaskSafe(void);
MOX_API void MoxTaskUnsafe(void);
MOX_API BOOL MoxSetAppPriority(u16 app, u8 priority);
MOX_API BOOL MoxGetAppPriority(u16 app, u8* priority);
MOX_API void MoxAppEchoTest(u16 app);
MOX_API MAILBOXID SendQueIdFind(u16 app);
MOX_API MAILBOXID RcvQueIdFind(u16 app);

// Views for the debug shell.
MOX_API void MoxInstShow(u16 app);
MOX_API void MoxInstShowAll(void);
MOX_API void MoxInstDump(u16 app, u16 ins, u32 param);
MOX_API void MoxAppShow(void);

// Platform-wide statistics.
MOX_API u32 MoxMaxHandleMs(void);        // longest handling of one message
MOX_API u32 MoxMaxMsgWaiting(void);      // highest mailbox backlog of any application
MOX_API u32 MoxFailedAppPosts(void);     // local posts to absent applications

// ---- zTemplate members ----------------------------------------------------------------------
template <class I, int N, class AppData, u8 MAXALIAS>
u32 zTemplate<I, N, AppData, MAXALIAS>::Bucket(const char* alias, u8 length) {
  return MoxAliasHash(alias, length) & u32(N - 1);
}

template <class I, int N, class AppData, u8 MAXALIAS>
bool zTemplate<I, N, AppData, MAXALIAS>::Matches(const CInstance& ins, const char* alias,
                                                 u8 length) {
  if (ins.m_aliasLen != length) return false;
  for (u8 i = 0; i < length; ++i) {
    if (ins.m_alias[i] != u8(alias[i])) return false;
  }
  return true;
}

template <class I, int N, class AppData, u8 MAXALIAS>
BOOL zTemplate<I, N, AppData, MAXALIAS>::SetInstAlias(u16 insId, const char* alias, u8 length) {
  if (alias == nullptr || length == 0) return FALSE;
  if (insId != MOX_INS_DAEMON) {
    const u32 bucket = Bucket(alias, length);
    if (bucket >= u32(N)) return FALSE;
    AliasEntry& head = m_primary[bucket];
    if (head.insId == kFree) {
      head = AliasEntry{bucket, kEnd, insId};
    } else {
      u32 slot = 0;
      while (slot < u32(N) && m_overflow[slot].insId != kFree) ++slot;
      if (slot == u32(N)) return FALSE;
      u32* link = &head.next;
      u32 steps = 0;
      while (*link != kEnd) {
        if (++steps > u32(N)) {
          MoxAliasCycleLog("SetInstAlias() return Cycle as dwCycTime=%d\n", steps);
          return FALSE;
        }
        link = &m_overflow[*link].next;
      }
      m_overflow[slot] = AliasEntry{bucket, kEnd, insId};
      *link = slot;
      ++m_overflowUsed;
    }
  }
  CInstance* ins = InstanceById(insId);
  if (ins == nullptr || length > MAXALIAS) return TRUE;
  CInstance* holder = FindInstByAlias(alias, length);
  if (holder != nullptr && holder != ins) return FALSE;
  for (u8 i = 0; i < length; ++i) ins->m_alias[i] = u8(alias[i]);
  ins->m_aliasLen = length;
  return TRUE;
}

template <class I, int N, class AppData, u8 MAXALIAS>
CInstance* zTemplate<I, N, AppData, MAXALIAS>::FindInstByAlias(const char* alias, u8 length) {
  if (alias == nullptr || length == 0 || length > MAXALIAS) return nullptr;
  if (Matches(m_daemon, alias, length)) return &m_daemon;
  const u32 bucket = Bucket(alias, length);
  if (bucket >= u32(N)) return nullptr;
  const AliasEntry& head = m_primary[bucket];
  if (head.insId != kFree) {
    CInstance* ins = InstanceById(head.insId);
    if (ins != nullptr && Matches(*ins, alias, length)) return ins;
  }
  u32 steps = 0;
  for (u32 i = head.next; i != kEnd; i = m_overflow[i].next) {
    if (++steps > u32(N) || i >= u32(N)) {
      MoxAliasCycleLog("FindInstByAlias() return Cycle as dwCycTime=%d\n", steps);
      return nullptr;
    }
    CInstance* ins = InstanceById(m_overflow[i].insId);
    if (ins != nullptr && Matches(*ins, alias, length)) return ins;
  }
  return nullptr;
}

template <class I, int N, class AppData, u8 MAXALIAS>
BOOL zTemplate<I, N, AppData, MAXALIAS>::ClearInstAlias(u16 insId, const char* alias, u8 length) {
  if (alias == nullptr || length == 0 || length > MAXALIAS || insId == MOX_INS_DAEMON) return FALSE;
  const u32 bucket = Bucket(alias, length);
  if (bucket >= u32(N)) return FALSE;
  AliasEntry* entry = &m_primary[bucket];
  u32 steps = 0;
  while (entry->insId != insId) {
    if (entry->next == kEnd) return FALSE;
    if (++steps > u32(N)) {
      MoxAliasCycleLog("ClearInstAlias(2) return Cycle as dwCycTime=%d\n", steps);
      return FALSE;
    }
    entry = &m_overflow[entry->next];
  }
  if (entry == &m_primary[bucket] && entry->next == kEnd) {
    *entry = AliasEntry{};
    return TRUE;
  }
  // Keep the chain contiguous: shift later entries forward and free the last one.
  steps = 0;
  while (entry->next != kEnd) {
    if (++steps > u32(N)) {
      MoxAliasCycleLog("ClearInstAlias(3) return Cycle as dwCycTime=%d\n", steps);
      return FALSE;
    }
    AliasEntry& following = m_overflow[entry->next];
    entry->bucket = following.bucket;
    entry->insId = following.insId;
    if (following.next == kEnd) {
      following = AliasEntry{};
      entry->next = kEnd;
      --m_overflowUsed;
      return TRUE;
    }
    entry = &following;
  }
  // The entry was the last of a chain: unlink it from its predecessor.
  AliasEntry* prev = &m_primary[bucket];
  while (prev->next != kEnd && &m_overflow[prev->next] != entry) prev = &m_overflow[prev->next];
  prev->next = kEnd;
  *entry = AliasEntry{};
  --m_overflowUsed;
  return TRUE;
}
