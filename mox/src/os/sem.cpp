#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "mox/os.h"

struct MoxSem {
  std::mutex lock;
  std::condition_variable given;
  u32 count;
  u32 maximum;
};

MOX_API BOOL MoxSemCCreate(SEMHANDLE* sem, u32 initial, u32 maximum) {
  if (sem == nullptr || maximum == 0 || initial > maximum) return FALSE;
  *sem = new (std::nothrow) MoxSem{{}, {}, initial, maximum};
  return *sem != nullptr;
}

MOX_API BOOL MoxSemBCreate(SEMHANDLE* sem) { return MoxSemCCreate(sem, 1, 1); }

MOX_API BOOL MoxSemTake(SEMHANDLE sem) {
  if (sem == nullptr) return FALSE;
  std::unique_lock lock(sem->lock);
  sem->given.wait(lock, [&] { return sem->count > 0; });
  --sem->count;
  return TRUE;
}

MOX_API BOOL MoxSemTakeByTime(SEMHANDLE sem, u32 ms) {
  if (sem == nullptr) return FALSE;
  std::unique_lock lock(sem->lock);
  if (!sem->given.wait_for(lock, std::chrono::milliseconds(ms), [&] { return sem->count > 0; })) {
    return FALSE;
  }
  --sem->count;
  return TRUE;
}

MOX_API BOOL MoxSemGive(SEMHANDLE sem) {
  if (sem == nullptr) return FALSE;
  {
    std::lock_guard lock(sem->lock);
    if (sem->count >= sem->maximum) return FALSE;
    ++sem->count;
  }
  sem->given.notify_one();
  return TRUE;
}

MOX_API void MoxSemDelete(SEMHANDLE sem) { delete sem; }
