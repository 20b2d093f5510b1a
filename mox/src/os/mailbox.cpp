#include <climits>
#include <cstring>

#include "os/os_internal.h"

namespace mox {

namespace {

// A reader about to sleep polls a little first: on a busy queue the next record usually arrives
// within a few microseconds, and a sleep/wake pair costs far more than that. Only with a second
// processor to run the writer: on one, the spin takes the time the writer needs to get there.
constexpr int kReaderSpins = 256;

int ReaderSpins() {
  static const int spins = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set) > 1 ? kReaderSpins : 0;
  }();
  return spins;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Counts the calling thread as a sleeper for as long as it is in scope, also when the task is
// ended inside the wait and its stack unwound.
class Sleeper {
 public:
  explicit Sleeper(std::atomic<u32>& count) : m_count(count) {
    m_count.fetch_add(1, std::memory_order_seq_cst);
  }
  ~Sleeper() { m_count.fetch_sub(1, std::memory_order_seq_cst); }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

 private:
  std::atomic<u32>& m_count;
};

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
    // Shut: the claim below can no longer succeed either, the bit is part of the position.
    if (pos & kShutBit) return false;
    Slot& slot = m_slots[pos % m_depth];
    const u64 seq = slot.seq.load(std::memory_order_seq_cst);
    const s64 diff = s64(seq - pos);
    if (diff == 0) {
      if (m_enqueuePos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        std::memcpy(&m_data[(pos % m_depth) * m_msgSize], record, m_msgSize);
        slot.seq.store(pos + 1, std::memory_order_seq_cst);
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
  if (slot.seq.load(std::memory_order_seq_cst) != pos + 1) return false;
  std::memcpy(out, &m_data[(pos % m_depth) * m_msgSize], m_msgSize);
  slot.seq.store(pos + m_depth, std::memory_order_seq_cst);
  m_dequeuePos.store(pos + 1, std::memory_order_release);
  return true;
}

// Slot sequence numbers and sleeper counts are sequentially consistent: a sleeper counts itself
// before it looks at the slot, a writer (or the reader, for writers) publishes the slot before it
// looks at the count, so one of the two always sees the other and no wake-up is lost.
void Mailbox::WakeReader() {
  if (m_readerWaiting.load(std::memory_order_seq_cst) != 0) {
    m_readerSignal.fetch_add(1, std::memory_order_release);
    WakeWord(m_readerSignal, 1);
  }
}

void Mailbox::WakeWriters() {
  if (m_writersWaiting.load(std::memory_order_seq_cst) != 0) {
    m_spaceSignal.fetch_add(1, std::memory_order_release);
    WakeWord(m_spaceSignal, INT_MAX);
  }
}

bool Mailbox::Send(const void* record, u32 length, int timeoutMs) {
  if (record == nullptr || length != m_msgSize || IsShut()) return false;
  if (TryPush(record)) {
    WakeReader();
    return true;
  }
  const Deadline deadline(timeoutMs);
  bool ok = false;
  {
    Sleeper sleeper(m_writersWaiting);
    for (;;) {
      const u32 signal = m_spaceSignal.load(std::memory_order_acquire);
      if (IsShut()) break;
      if (TryPush(record)) {
        ok = true;
        break;
      }
      const int left = deadline.Remaining();
      if (left == 0) break;
      WaitOnWord(m_spaceSignal, signal, left);
    }
  }
  if (ok) WakeReader();
  return ok;
}

bool Mailbox::Receive(void* buffer, u32 length, u32* got, int timeoutMs) {
  if (got) *got = 0;
  if (buffer == nullptr || length < m_msgSize || IsShut()) return false;
  bool ok = TryPop(buffer);
  // A reader that does not wait (timeout 0) wants an answer now, not a spin.
  const int spins = timeoutMs == 0 ? 0 : ReaderSpins();
  for (int i = 0; !ok && i < spins; ++i) {
    CpuRelax();
    ok = TryPop(buffer);
  }
  if (!ok && timeoutMs != 0) {
    const Deadline deadline(timeoutMs);
    Sleeper sleeper(m_readerWaiting);
    for (;;) {
      const u32 signal = m_readerSignal.load(std::memory_order_acquire);
      if (TryPop(buffer)) {
        ok = true;
        break;
      }
      if (IsShut()) break;
      const int left = deadline.Remaining();
      if (left == 0) break;
      WaitOnWord(m_readerSignal, signal, left);
    }
  }
  if (!ok) return false;
  WakeWriters();
  if (got) *got = m_msgSize;
  return true;
}

bool Mailbox::Readable() const {
  const u64 pos = m_dequeuePos.load(std::memory_order_acquire);
  return m_slots[pos % m_depth].seq.load(std::memory_order_seq_cst) == pos + 1;
}

bool Mailbox::WaitReadable(int timeoutMs) {
  if (IsShut()) return false;
  if (Readable()) return true;
  const int spins = timeoutMs == 0 ? 0 : ReaderSpins();
  for (int i = 0; i < spins; ++i) {
    CpuRelax();
    if (Readable()) return true;
  }
  const Deadline deadline(timeoutMs);
  Sleeper sleeper(m_readerWaiting);
  for (;;) {
    const u32 signal = m_readerSignal.load(std::memory_order_acquire);
    if (Readable()) return true;
    if (IsShut()) return false;
    const int left = deadline.Remaining();
    if (left == 0) return false;
    WaitOnWord(m_readerSignal, signal, left);
  }
}

u32 Mailbox::Count() const {
  const u64 out = m_dequeuePos.load(std::memory_order_acquire);
  const u64 in = Claimed();
  return in > out ? u32(in - out) : 0;
}

void Mailbox::Shut() {
  m_enqueuePos.fetch_or(kShutBit, std::memory_order_seq_cst);
  m_shut.store(true, std::memory_order_seq_cst);
  m_readerSignal.fetch_add(1);
  m_spaceSignal.fetch_add(1);
  WakeWord(m_readerSignal, INT_MAX);
  WakeWord(m_spaceSignal, INT_MAX);
}

void Mailbox::WaitIdle() {
  while (m_readerWaiting.load() != 0 || m_writersWaiting.load() != 0) {
    Shut();
    sched_yield();
  }
}

void Mailbox::Reopen(u32 depth) {
  if (depth == m_depth) {
    // Drained: every slot is free for the positions that follow, so the ring stays as it is.
    m_enqueuePos.fetch_and(~kShutBit, std::memory_order_seq_cst);
  } else {
    Allocate(depth);
  }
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
