// OS objects behind the opaque handles of os.h, for use inside the platform.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <vector>

#include "mox/os.h"

namespace mox {

// A lock for critical sections of a few instructions (pool free lists, history ring): spinning
// briefly is far cheaper there than putting a thread to sleep. Yields when the holder is not
// running, so it stays sound when threads outnumber processors.
class SpinLock {
 public:
  void lock() {
    for (int spins = 0; m_held.exchange(true, std::memory_order_acquire); ++spins) {
      while (m_held.load(std::memory_order_relaxed)) {
        if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          sched_yield();
        }
      }
    }
  }
  bool try_lock() { return !m_held.exchange(true, std::memory_order_acquire); }
  void unlock() { m_held.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> m_held{false};
};

// Another reference to a task handle (release with MoxTaskHandleClose).
TASKHANDLE TaskRef(TASKHANDLE task);
// True when task is the calling thread.
bool TaskIsSelf(TASKHANDLE task);

// Sleeps while word holds expected, at most timeoutMs (< 0: no limit); false when the time ran
// out. Every blocking wait of the platform (mailboxes, semaphores, delays) sleeps here, so a task
// that MoxTaskTerminate told to end ends in it, its stack unwound.
bool WaitOnWord(std::atomic<u32>& word, u32 expected, int timeoutMs);
void WakeWord(std::atomic<u32>& word, int count);

// Milliseconds left until a deadline on the monotonic clock; timeoutMs < 0 never runs out.
class Deadline {
 public:
  explicit Deadline(int timeoutMs)
      : m_unlimited(timeoutMs < 0),
        m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}
  // -1 for no limit; otherwise whole milliseconds left, rounded up.
  int Remaining() const {
    if (m_unlimited) return -1;
    const auto left = m_end - std::chrono::steady_clock::now();
    if (left <= left.zero()) return 0;
    return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

 private:
  bool m_unlimited;
  std::chrono::steady_clock::time_point m_end;
};

// Bounded FIFO of fixed-size records: several writers, exactly one reader. Lock-free on the
// fast path (a sequence number per slot); a reader or writer that has to wait sleeps on a futex.
// Shutting it is part of the write position, so once Shut returns no writer can claim a slot any
// more, and Drain finds every record that was claimed before.
class Mailbox {
 public:
  Mailbox(u32 depth, u32 msgSize);
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // timeoutMs < 0 waits without limit. False when the wait ran out or the mailbox is shut.
  bool Send(const void* record, u32 length, int timeoutMs);
  bool Receive(void* buffer, u32 length, u32* got, int timeoutMs);
  // Waits until a record can be taken, without taking it (the one reader only). False when the
  // time ran out or the mailbox is shut.
  bool WaitReadable(int timeoutMs);
  u32 Count() const;
  u32 Depth() const { return m_depth; }
  bool IsShut() const { return m_shut.load(std::memory_order_acquire); }

  // Refuses every further operation and wakes all waiters. Records still queued stay there for
  // Drain.
  void Shut();
  // Reader side, after Shut: takes every queued record out, including those whose writers claimed
  // their slot before the mailbox was shut and are still copying them in.
  template <class F>
  void Drain(F&& take) {
    std::vector<unsigned char> record(m_msgSize);
    for (;;) {
      if (TryPop(record.data())) {
        take(record.data());
      } else if (Claimed() != m_dequeuePos.load(std::memory_order_acquire)) {
        sched_yield();  // a writer is between its claim and its publish
      } else {
        return;
      }
    }
  }
  // Waits until no thread waits inside Send/Receive any more (after Shut).
  void WaitIdle();
  // Opens a shut, drained mailbox again. With the same depth nothing is re-allocated and the
  // positions go on, so a writer that still holds the mailbox from before finds it shut or open,
  // never freed. A new depth re-allocates: only when no writer can hold the mailbox any more.
  void Reopen(u32 depth);

 private:
  struct alignas(16) Slot {
    std::atomic<u64> seq;
  };
  void Allocate(u32 depth);
  static constexpr u64 kShutBit = u64(1) << 63;  // in m_enqueuePos
  u64 Claimed() const { return m_enqueuePos.load(std::memory_order_acquire) & ~kShutBit; }
  bool TryPush(const void* record);
  bool TryPop(void* out);
  bool Readable() const;
  void WakeReader();
  void WakeWriters();

  u32 m_depth = 0;
  const u32 m_msgSize;
  std::unique_ptr<Slot[]> m_slots;
  std::vector<unsigned char> m_data;
  alignas(64) std::atomic<u64> m_enqueuePos{0};
  alignas(64) std::atomic<u64> m_dequeuePos{0};
  alignas(64) std::atomic<u32> m_readerSignal{0};
  std::atomic<u32> m_readerWaiting{0};
  alignas(64) std::atomic<u32> m_spaceSignal{0};
  std::atomic<u32> m_writersWaiting{0};
  std::atomic<bool> m_shut{false};
};

}  // namespace mox

struct MoxMailbox : mox::Mailbox {
  using mox::Mailbox::Mailbox;
};
