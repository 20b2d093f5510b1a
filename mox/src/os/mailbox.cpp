#include <cerrno>
#include <climits>
#include <sched.h>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os/os_internal.h"

namespace mox {

namespace {

// A reader about to sleep polls a little first: on a busy queue the next record usually arrives
// within a few microseconds, and a sleep/wake pair costs far more than that.
constexpr int kReaderSpins = 256;

u32* Word(std::atomic<u32>& a) { return reinterpret_cast<u32*>(&a); }

// Sleeps while *word == expected, at most timeoutMs (< 0: no limit). False when the time ran out.
bool FutexWait(std::atomic<u32>& word, u32 expected, int timeoutMs) {
  timespec ts{};
  timespec* limit = nullptr;
  if (timeoutMs >= 0) {
    ts.tv_sec = timeoutMs / 1000;
    ts.tv_nsec = long(timeoutMs % 1000) * 1000000L;
    limit = &ts;
  }
  const long rc =
      syscall(SYS_futex, Word(word), FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
  return !(rc != 0 && errno == ETIMEDOUT);
}

void FutexWake(std::atomic<u32>& word, int count) {
  syscall(SYS_futex, Word(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Milliseconds left until a deadline taken from CLOCK_MONOTONIC; -1 stays "no limit".
class Deadline {
 public:
  explicit Deadline(int timeoutMs) : m_unlimited(timeoutMs < 0), m_end(Now() + timeoutMs) {}
  int Remaining() const {
    if (m_unlimited) return -1;
    const long long left = m_end - Now();
    return left > 0 ? int(left) : 0;
  }

 private:
  static long long Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
  }
  bool m_unlimited;
  long long m_end;
};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

Mailbox::Mailbox(u32 depth, u32 msgSize) : m_msgSize(msgSize) { Allocate(depth); }

void Mailbox::Allocate(u32 depth) {
  m_depth = depth;
  m_slots = std::make_unique<Slot[]>(depth);
  for (u32 i = 0; i < depth; ++i) m_slots[i].seq.store(i, std::memory_order_relaxed);
  m_data.assign(size_t(depth) * m_msgSize, 0);
  m_enqueuePos.store(0, std::memory_order_relaxed);
  m_dequeuePos.store(0, std::memory_order_relaxed);
}

bool Mailbox::TryPush(const void* record) {
  u64 pos = m_enqueuePos.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = m_slots[pos % m_depth];
    const u64 seq = slot.seq.load(std::memory_order_acquire);
    const s64 diff = s64(seq - pos);
    if (diff == 0) {
      if (m_enqueuePos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        std::memcpy(&m_data[(pos % m_depth) * m_msgSize], record, m_msgSize);
        slot.seq.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;  // full
    } else {
      pos = m_enqueuePos.load(std::memory_order_relaxed);
    }
  }
}

bool Mailbox::TryPop(void* out) {
  const u64 pos = m_dequeuePos.load(std::memory_order_relaxed);
  Slot& slot = m_slots[pos % m_depth];
  if (slot.seq.load(std::memory_order_acquire) != pos + 1) return false;
  std::memcpy(out, &m_data[(pos % m_depth) * m_msgSize], m_msgSize);
  slot.seq.store(pos + m_depth, std::memory_order_release);
  m_dequeuePos.store(pos + 1, std::memory_order_release);
  return true;
}

void Mailbox::WakeReader() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (m_readerWaiting.load(std::memory_order_relaxed) != 0) {
    m_readerSignal.fetch_add(1, std::memory_order_release);
    FutexWake(m_readerSignal, 1);
  }
}

void Mailbox::WakeWriters() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (m_writersWaiting.load(std::memory_order_relaxed) != 0) {
    m_spaceSignal.fetch_add(1, std::memory_order_release);
    FutexWake(m_spaceSignal, INT_MAX);
  }
}

bool Mailbox::Send(const void* record, u32 length, int timeoutMs) {
  if (record == nullptr || length != m_msgSize || IsShut()) return false;
  if (TryPush(record)) {
    WakeReader();
    return true;
  }
  const Deadline deadline(timeoutMs);
  m_writersWaiting.fetch_add(1, std::memory_order_seq_cst);
  bool ok = false;
  for (;;) {
    const u32 signal = m_spaceSignal.load(std::memory_order_acquire);
    if (IsShut()) break;
    if (TryPush(record)) {
      ok = true;
      break;
    }
    const int left = deadline.Remaining();
    if (left == 0 || !FutexWait(m_spaceSignal, signal, left)) {
      if (deadline.Remaining() == 0) break;
    }
  }
  m_writersWaiting.fetch_sub(1, std::memory_order_seq_cst);
  if (ok) WakeReader();
  return ok;
}

bool Mailbox::Receive(void* buffer, u32 length, u32* got, int timeoutMs) {
  if (got) *got = 0;
  if (buffer == nullptr || length < m_msgSize || IsShut()) return false;
  bool ok = TryPop(buffer);
  for (int i = 0; !ok && i < kReaderSpins; ++i) {
    CpuRelax();
    ok = TryPop(buffer);
  }
  if (!ok) {
    const Deadline deadline(timeoutMs);
    m_readerWaiting.store(1, std::memory_order_seq_cst);
    for (;;) {
      const u32 signal = m_readerSignal.load(std::memory_order_acquire);
      if (TryPop(buffer)) {
        ok = true;
        break;
      }
      if (IsShut()) break;
      const int left = deadline.Remaining();
      if (left == 0) break;
      FutexWait(m_readerSignal, signal, left);
    }
    m_readerWaiting.store(0, std::memory_order_relaxed);
  }
  if (!ok) return false;
  WakeWriters();
  if (got) *got = m_msgSize;
  return true;
}

u32 Mailbox::Count() const {
  const u64 out = m_dequeuePos.load(std::memory_order_acquire);
  const u64 in = m_enqueuePos.load(std::memory_order_acquire);
  return in > out ? u32(in - out) : 0;
}

void Mailbox::Shut() {
  m_shut.store(true, std::memory_order_seq_cst);
  m_readerSignal.fetch_add(1);
  m_spaceSignal.fetch_add(1);
  FutexWake(m_readerSignal, INT_MAX);
  FutexWake(m_spaceSignal, INT_MAX);
}

void Mailbox::WaitIdle() {
  while (m_readerWaiting.load() != 0 || m_writersWaiting.load() != 0) {
    Shut();
    sched_yield();
  }
}

void Mailbox::Reopen(u32 depth) {
  Allocate(depth);
  m_shut.store(false, std::memory_order_release);
}

}  // namespace mox

MOX_API BOOL MoxCreateMailbox(const char* /*name*/, u32 depth, u32 msgSize, MAILBOXID* readEnd,
                              MAILBOXID* writeEnd) {
  if (depth == 0 || msgSize == 0 || readEnd == nullptr || writeEnd == nullptr) return FALSE;
  auto* box = new (std::nothrow) MoxMailbox(depth, msgSize);
  if (box == nullptr) return FALSE;
  *readEnd = box;
  *writeEnd = box;
  return TRUE;
}

MOX_API BOOL MoxCloseMailbox(MAILBOXID readEnd, MAILBOXID writeEnd) {
  MAILBOXID box = readEnd ? readEnd : writeEnd;
  if (box == nullptr) return FALSE;
  box->Shut();
  box->WaitIdle();
  delete box;
  return TRUE;
}

MOX_API BOOL MoxSndMsg(MAILBOXID writeEnd, const void* msg, u32 length, int timeout) {
  return writeEnd != nullptr && writeEnd->Send(msg, length, timeout);
}

MOX_API BOOL MoxRcvMsg(MAILBOXID readEnd, int timeout, void* buffer, u32 length, u32* got) {
  if (readEnd == nullptr) {
    if (got) *got = 0;
    return FALSE;
  }
  return readEnd->Receive(buffer, length, got, timeout);
}

MOX_API u32 MoxMBAvailMsgs(MAILBOXID readEnd, u32 msgSize) {
  if (readEnd == nullptr || msgSize == 0) return 0;
  return readEnd->Count();
}
