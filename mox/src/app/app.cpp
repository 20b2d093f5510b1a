#include <algorithm>
#include <cstring>
#include <thread>

#include "app/app_state.h"
#include "log/log_internal.h"
#include "mox/log.h"
#include "mox/mem.h"
#include "mox/timer.h"

namespace {

constexpr u32 kMinAppStack = 819200;
constexpr u8 kMinAppPriority = 80;
constexpr u32 kMaxAppQueue = 1024;
constexpr u32 kStopWaitMs = 5000;  // how long a destructor waits for the task to end

struct alignas(64) AppSlot {
  std::atomic<CApp*> app{nullptr};
  std::atomic<u32> users{0};  // AppUse objects of this slot
};

struct AppPool {
  std::mutex lock;
  AppSlot slots[MOX_MAX_APP_ID + 1];
};

AppPool& ThePool() {
  static AppPool pool;
  return pool;
}

char* CopyName(const char* name) {
  const size_t n = std::strlen(name);
  auto* copy = static_cast<char*>(MoxAllocMem(u32(n + 1)));
  if (copy != nullptr) std::memcpy(copy, name, n + 1);
  return copy;
}

// Shuts a mailbox and gives back what is queued in it; nobody will read it any more.
void ShutAndFree(mox::Mailbox& box) {
  box.Shut();
  box.Drain([](const void* record) {
    CMessage* msg;
    std::memcpy(&msg, record, sizeof msg);
    MoxFreeMem(msg);
  });
}

// The mailbox for a new run of the application: the previous one, open again, when the depth is
// unchanged; otherwise a new one, the previous staying shut until the state is freed.
MoxMailbox* OpenMailbox(MoxAppState& s, MoxMailbox* previous, u32 depth) {
  if (previous != nullptr && previous->Depth() == depth) {
    previous->Reopen(depth);
    return previous;
  }
  s.mailboxes.push_back(std::make_unique<MoxMailbox>(depth, u32(sizeof(CMessage*))));
  return s.mailboxes.back().get();
}

void SetNameOf(MoxAppState& s, const char* name) {
  const char* current = s.name.load(std::memory_order_acquire);
  if (current != nullptr && std::strcmp(current, name) == 0) return;
  char* copy = CopyName(name);
  std::lock_guard lock(s.lock);
  if (char* old = s.name.exchange(copy, std::memory_order_acq_rel)) s.retiredNames.push_back(old);
}

// Clears the application's pool slot when it still holds this application.
void ClearSlot(u16 appId, CApp* app) {
  if (appId == 0 || appId > MOX_MAX_APP_ID) return;
  AppPool& pool = ThePool();
  std::lock_guard poolLock(pool.lock);
  pool.slots[appId].app.compare_exchange_strong(app, nullptr, std::memory_order_seq_cst);
}

// After ClearSlot: waits until no thread that found the application in the slot still uses it.
// Whoever looks the slot up from now on finds it empty, so the wait is short.
void WaitUnused(u16 appId) {
  if (appId == 0 || appId > MOX_MAX_APP_ID) return;
  const std::atomic<u32>& users = ThePool().slots[appId].users;
  while (users.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

}  // namespace

void mox::ReleaseAppState(MoxAppState* state) {
  if (state->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  MoxTaskHandleClose(state->task);
  for (auto& box : state->mailboxes) ShutAndFree(*box);
  MoxFreeMem(state->name.load());
  for (char* name : state->retiredNames) MoxFreeMem(name);
  delete state;
}

CApp* mox::AppLookup(u16 appId) {
  if (appId == 0 || appId > MOX_MAX_APP_ID) return nullptr;
  return ThePool().slots[appId].app.load(std::memory_order_acquire);
}

mox::AppUse::AppUse(u16 appId) {
  if (appId == 0 || appId > MOX_MAX_APP_ID) return;
  AppSlot& slot = ThePool().slots[appId];
  // Counted before the look-up: a QuitApp that cleared the slot either sees this use and waits
  // for it, or this look-up finds the slot empty.
  slot.users.fetch_add(1, std::memory_order_seq_cst);
  m_users = &slot.users;
  m_app = slot.app.load(std::memory_order_seq_cst);
}

mox::AppUse::~AppUse() {
  if (m_users != nullptr) m_users->fetch_sub(1, std::memory_order_release);
}

void mox::RaiseMax(std::atomic<u32>& max, u32 value) {
  u32 seen = max.load(std::memory_order_relaxed);
  while (value > seen && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

CApp::CApp() : m_state(new MoxAppState) {}

CApp::~CApp() {
  StopBeforeDestruction();
  MoxAppState* s = m_state;
  if (s->task != nullptr && MoxTaskHandleVerify(s->task)) {
    // The task still runs: this is its own task, or it is stuck past the wait. Nothing reaches it
    // through this object any more; back in its loop it ends, and it lets go of the state last.
    ClearSlot(s->appId, this);
    s->detached.store(true, std::memory_order_release);
    s->mainBox.load(std::memory_order_acquire)->Shut();
    s->bakBox->Shut();
    WaitUnused(s->appId);
  }
  mox::ReleaseAppState(s);
}

void CApp::StopBeforeDestruction() {
  MoxAppState& s = *m_state;
  // Never started, or destroyed by its own task, which cannot wait for itself.
  if (s.task == nullptr || mox::TaskIsSelf(s.task)) return;
  if (s.running.load()) {
    MoxPostMsg(MoxGlobalId(s.appId, 0), MOX_QUIT, nullptr, 0, 0, MoxGlobalId(0, MOX_INS_ALIAS), 0,
               FALSE, MOX_MSG_ASYNC, int(kStopWaitMs));
  }
  // Also after QuitApp: the task may still be on its way out.
  WaitTaskEnd(kStopWaitMs);
}

int CApp::CreateApp(const char* name, u16 appId, u8 priority, u16 queueSize, u32 stackSize) {
  if (appId == 0 || appId > MOX_MAX_APP_ID) {
    MoxLog(1, "Mox: illegal appId=%d.\n", appId);
    return 1;
  }
  AppPool& pool = ThePool();
  std::unique_lock poolLock(pool.lock);
  if (pool.slots[appId].app.load() != nullptr || m_state->running.load()) {
    MoxLog(1, "Mox: app%d create twice, maybe cause to unexpected issue.\n", appId);
    return 1;
  }
  MoxAppState& s = *m_state;
  s.priority = std::max(priority, kMinAppPriority);
  if (name == nullptr) {
    MoxLog(1, "Mox: CApp::CreateApp sename is NULL\n");
    return 1;
  }
  SetNameOf(s, name);

  ResetAliasIndex();
  s.appId = appId;
  s.maxMsgWaiting = std::min<u32>(queueSize, kMaxAppQueue);
  s.scrnTrcFlag = 0;
  s.fileTrcFlag = 0;
  s.scrnLogLevel = 0;
  s.fileLogLevel = 0;
  s.historyHead = s.historyTail = 0;
  s.msgIncome = 0;
  s.msgProcessed = 0;
  s.processedSeen = 0;
  s.msgDropped = 0;
  s.msgWaitingTop = 0;
  s.timerProcessed = 0;
  s.bakMsgNum = 0;
  s.pendingCursor = 0;
  s.current = nullptr;

  CInstance* daemon = InstanceById(MOX_INS_DAEMON);
  if (daemon == nullptr) {
    MoxLog(1, "Instance daemon cannot be null!\n");
    return 1;
  }
  daemon->InitForApp(appId, MOX_INS_DAEMON, MaxAliasLength());
  const int count = InstanceCount();
  for (int i = 1; i <= count; ++i) {
    CInstance* ins = InstanceById(u16(i));
    if (ins == nullptr) {
      MoxLog(1, "Mox: Instance%d is NULL\n", i);
      continue;
    }
    ins->InitForApp(appId, u16(i), MaxAliasLength());
  }

  // A depth of 0 would refuse every post; the mailbox itself needs at least one slot.
  const u32 depth = std::max<u32>(s.maxMsgWaiting.load(), 1);
  MoxMailbox* mainBox = OpenMailbox(s, s.mainBox.load(std::memory_order_relaxed), depth);
  s.mainBox.store(mainBox, std::memory_order_release);
  s.bakBox = OpenMailbox(s, s.bakBox, depth);

  s.stackSize = std::max(stackSize, kMinAppStack);
  MoxTaskHandleClose(s.task);
  s.running = true;
  s.holders.fetch_add(1, std::memory_order_relaxed);  // the task's, released when it ends
  s.task = MoxTaskCreate(mox::MoxAppEntry, NameGet(), s.priority.load(), s.stackSize,
                         reinterpret_cast<uintptr_t>(this), 0, &s.taskId);
  if (s.task == nullptr) {
    s.holders.fetch_sub(1, std::memory_order_relaxed);
    s.running = false;
    mainBox->Shut();
    s.bakBox->Shut();
    MoxLog(1, "Mox: create %s task fail\n", NameGet());
    return 1;
  }
  MoxTaskRegAdd(s.task, s.taskId, NameGet());
  pool.slots[appId].app.store(this, std::memory_order_seq_cst);
  return 0;
}

void CApp::QuitApp() {
  MoxAppState& s = *m_state;
  ClearSlot(s.appId, this);
  {
    std::lock_guard appLock(s.lock);
    auto exitInstance = [](CInstance* ins) {
      if (ins == nullptr) return;
      ins->InstanceExit();
      ins->ExitForApp();
    };
    exitInstance(InstanceById(MOX_INS_DAEMON));
    for (int i = 1; i <= InstanceCount(); ++i) exitInstance(InstanceById(u16(i)));
  }
  // Messages still queued are given back, also those a poster is writing in right now; posters
  // blocked on a full mailbox give up. The name stays: other threads may be reading it.
  MoxMailbox& mainBox = *s.mainBox.load(std::memory_order_acquire);
  mainBox.Shut();
  WaitUnused(s.appId);
  ShutAndFree(mainBox);
  ShutAndFree(*s.bakBox);
  s.bakMsgNum = 0;
  MoxTaskRegDel(s.taskId);
  s.running = false;  // last: CreateApp may start the next run from here on
}

BOOL CApp::WaitTaskEnd(u32 ms) {
  TASKHANDLE task = m_state->task;
  if (task == nullptr) return TRUE;
  return MoxTaskWait(task, ms);
}

void CApp::SetRunOnReader(BOOL on) {
  m_state->runOnReader.store(on != FALSE, std::memory_order_relaxed);
}

BOOL CApp::IsRunning() const { return m_state->running.load() ? TRUE : FALSE; }

void CApp::SetName(const char* name) {
  if (name != nullptr) SetNameOf(*m_state, name);
}

char* CApp::NameGet() {
  static char unnamed[1] = "";
  char* name = m_state->name.load(std::memory_order_acquire);
  return name != nullptr ? name : unnamed;
}

BOOL CApp::SetPriority(u8 priority) {
  if (!MoxTaskSetPriority(m_state->task, priority)) {
    MoxPrintf(TRUE, FALSE, "CApp::SetPriority() for app%d failed, byPrior=%d.\n", m_state->appId,
              priority);
    return FALSE;
  }
  m_state->priority = priority;
  return TRUE;
}

u8 CApp::GetPriority() { return m_state->priority.load(); }

void CApp::SetAppCallBack(MOXRAWCALLBACK callback, uintptr_t context) {
  std::lock_guard lock(m_state->lock);
  m_state->rawCallback = callback;
  m_state->rawContext = context;
}

u32 mox::CountIncoming(CApp& app, u32 limit) {
  MoxAppState& s = MoxAppAccess::State(app);
  const u32 income = s.msgIncome.fetch_add(1, std::memory_order_acq_rel) + 1;
  auto waitingFrom = [income](u32 processed) { return income > processed ? income - processed : 0; };
  u32 waiting = waitingFrom(s.processedSeen.load(std::memory_order_relaxed));
  const u32 top = s.msgWaitingTop.load(std::memory_order_relaxed);
  if (waiting >= limit || waiting > top) {
    const u32 processed = s.msgProcessed.load(std::memory_order_acquire);
    s.processedSeen.store(processed, std::memory_order_relaxed);
    waiting = waitingFrom(processed);
    if (waiting > top) {
      RaiseMax(s.msgWaitingTop, waiting);
      RaiseMax(ThePlatform().maxMsgWaiting, waiting);
    }
  }
  return waiting;
}

void CApp::MsgIncomeNumInc() { mox::CountIncoming(*this, 0); }

void CApp::MsgIncomeNumDec() {
  u32 seen = m_state->msgIncome.load(std::memory_order_relaxed);
  while (seen != 0 && !m_state->msgIncome.compare_exchange_weak(seen, seen - 1)) {
  }
}

void CApp::MsgProcessedNumInc() { m_state->msgProcessed.fetch_add(1, std::memory_order_acq_rel); }

u32 CApp::GetMsgIncomeNum() { return m_state->msgIncome.load(); }

u32 CApp::GetMsgWaitingNum() {
  const u32 processed = m_state->msgProcessed.load(std::memory_order_acquire);
  const u32 income = m_state->msgIncome.load(std::memory_order_acquire);
  return income > processed ? income - processed : 0;
}

BOOL CApp::BakMsgNumInc() {
  return m_state->bakMsgNum.fetch_add(1) <= 99 ? TRUE : FALSE;
}

BOOL CApp::BakMsgNumDec() {
  u32 seen = m_state->bakMsgNum.load();
  do {
    if (seen == 0) return FALSE;
  } while (!m_state->bakMsgNum.compare_exchange_weak(seen, seen - 1));
  return TRUE;
}

u32 CApp::GetBakMsgNum() { return m_state->bakMsgNum.load(); }
void CApp::TimerProcessedIncrease() { m_state->timerProcessed.fetch_add(1); }

void CApp::LogLevelSet(u8 fileLevel, u8 scrnLevel) {
  m_state->fileLogLevel = fileLevel;
  m_state->scrnLogLevel = scrnLevel;
}

void CApp::TrcFlagSet(u16 fileFlags, u16 scrnFlags) {
  m_state->fileTrcFlag = fileFlags;
  m_state->scrnTrcFlag = scrnFlags;
}

void CApp::InstInfoAdd(u16 insId, u32 state, u16 eventRecv, u16 eventSend) {
  MoxAppState& s = *m_state;
  std::lock_guard lock(s.lock);
  s.history[s.historyTail] = {state, insId, eventRecv, eventSend};
  s.historyTail = u8((s.historyTail + 1) % MoxAppState::kHistorySize);
  if (s.historyHead == s.historyTail) {
    s.historyHead = u8((s.historyHead + 1) % MoxAppState::kHistorySize);
  }
}

void CApp::InstInfoShow() {
  MoxAppState& s = *m_state;
  MoxPrintf(TRUE, FALSE, "\nNow print the latest history of this app:\n");
  u8 head, tail;
  MoxAppState::HistoryRecord copy[MoxAppState::kHistorySize];
  {
    std::lock_guard lock(s.lock);
    head = s.historyHead;
    tail = s.historyTail;
    std::copy(std::begin(s.history), std::end(s.history), copy);
  }
  u32 lines = 0;
  for (u8 i = head; i != tail; i = u8((i + 1) % MoxAppState::kHistorySize)) {
    const auto& r = copy[i];
    MoxPrintf(TRUE, FALSE, "ins = %d , state = %d , event recv = %d event send = %d\n", r.insId,
              r.state, r.eventRecv, r.eventSend);
    if (++lines % 257 == 0) MoxTaskDelay(256);
  }
}

u16 CApp::AppId() const { return m_state->appId; }
u32 CApp::MsgProcessed() const { return m_state->msgProcessed.load(); }
u32 CApp::MsgDropped() const { return m_state->msgDropped.load(); }
u32 CApp::MsgWaitingTop() const { return m_state->msgWaitingTop.load(); }
u32 CApp::MaxMsgWaiting() const { return m_state->maxMsgWaiting.load(); }
u32 CApp::TimerProcessed() const { return m_state->timerProcessed.load(); }
u8 CApp::ScrnLogLevel() const { return m_state->scrnLogLevel.load(); }
u8 CApp::FileLogLevel() const { return m_state->fileLogLevel.load(); }
u16 CApp::ScrnTrcFlag() const { return m_state->scrnTrcFlag.load(); }
u16 CApp::FileTrcFlag() const { return m_state->fileTrcFlag.load(); }
u32 CApp::StackSize() const { return m_state->stackSize; }

MOX_API MAILBOXID SendQueIdFind(u16 app) {
  CApp* a = mox::AppLookup(app);
  return a ? MoxAppAccess::State(*a).mainBox.load(std::memory_order_acquire) : nullptr;
}

MOX_API MAILBOXID RcvQueIdFind(u16 app) { return SendQueIdFind(app); }

MOX_API BOOL MoxSetAppPriority(u16 app, u8 priority) {
  CApp* a = mox::AppLookup(app);
  if (a == nullptr) {
    MoxPrintf(TRUE, FALSE, "Mox: MoxSetAppPriority() but app%d NOT exist.\n", app);
    return FALSE;
  }
  return a->SetPriority(priority);
}

MOX_API BOOL MoxGetAppPriority(u16 app, u8* priority) {
  CApp* a = mox::AppLookup(app);
  if (a == nullptr) {
    MoxPrintf(TRUE, FALSE, "Mox: MoxSetAppPriority() but app%d NOT exist.\n", app);
    return FALSE;
  }
  if (priority == nullptr) return FALSE;
  *priority = a->GetPriority();
  return TRUE;
}
