#include <algorithm>
#include <atomic>
#include <climits>
#include <new>

#include "mox/os.h"
#include "os/os_internal.h"

// A counting semaphore on one futex word: taking and giving are single atomic steps, and a
// waiter sleeps in the platform wait, where a terminated task ends.
struct MoxSem {
  std::atomic<u32> count;
  std::atomic<u32> sleepers{0};
  u32 maximum;
};

namespace {

BOOL Take(MoxSem* sem, int timeoutMs) {
  if (sem == nullptr) return FALSE;
  const mox::Deadline deadline(timeoutMs);
  for (;;) {
    u32 count = sem->count.load(std::memory_order_relaxed);
    while (count != 0) {
      if (sem->count.compare_exchange_weak(count, count - 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
        return TRUE;
      }
    }
    const int left = deadline.Remaining();
    if (left == 0) return FALSE;
    sem->sleepers.fetch_add(1, std::memory_order_seq_cst);
    struct Leave {
      MoxSem* sem;
      ~Leave() { sem->sleepers.fetch_sub(1, std::memory_order_seq_cst); }
    } leave{sem};
    mox::WaitOnWord(sem->count, 0, left);
  }
}

}  // namespace

MOX_API BOOL MoxSemCCreate(SEMHANDLE* sem, u32 initial, u32 maximum) {
  if (sem == nullptr || maximum == 0 || initial > maximum) return FALSE;
  *sem = new (std::nothrow) MoxSem{{initial}, {0}, maximum};
  return *sem != nullptr;
}

MOX_API BOOL MoxSemBCreate(SEMHANDLE* sem) { return MoxSemCCreate(sem, 1, 1); }

MOX_API BOOL MoxSemTake(SEMHANDLE sem) { return Take(sem, -1); }

MOX_API BOOL MoxSemTakeByTime(SEMHANDLE sem, u32 ms) {
  return Take(sem, int(std::min<u32>(ms, INT_MAX)));
}

MOX_API BOOL MoxSemGive(SEMHANDLE sem) {
  if (sem == nullptr) return FALSE;
  u32 count = sem->count.load(std::memory_order_relaxed);
  do {
    if (count >= sem->maximum) return FALSE;
  } while (!sem->count.compare_exchange_weak(count, count + 1, std::memory_order_seq_cst,
                                             std::memory_order_relaxed));
  // A sleeper counted itself before it checked the count in the kernel: one of the two sees
  // the other.
  if (sem->sleepers.load(std::memory_order_seq_cst) != 0) mox::WakeWord(sem->count, 1);
  return TRUE;
}

MOX_API void MoxSemDelete(SEMHANDLE sem) { delete sem; }
