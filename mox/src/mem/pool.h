// One pool of equal-sized blocks, recycled last in, first out.
#pragma once

#include <mutex>

#include "os/os_internal.h"

#include "mox/types.h"

namespace mox {

// Bytes in front of every payload: flag, free marker, prev and next of the free list, padded so
// payloads stay 16-byte aligned.
constexpr size_t kBlockHeaderSize = 32;

class CMoxStack {
 public:
  CMoxStack(u32 payloadSize, u32 flag, const char* label);
  ~CMoxStack();
  CMoxStack(const CMoxStack&) = delete;
  CMoxStack& operator=(const CMoxStack&) = delete;

  void* GetStack();                // payload or null
  void ReturnStack(void* payload);  // null is ignored; a second give-back changes nothing
  // Batch moves between the free list and a thread's cache; the blocks stay marked free.
  u32 TakeFree(void** out, u32 max);
  void GiveFree(void* const* payloads, u32 count);
  BOOL CreateStack(u32 count);     // pre-allocates count blocks into the free list
  void DestroyStack();             // frees every block of the free list

  u32 FreeCount() const;
  u32 TotalCount() const;
  u32 PayloadSize() const { return m_payloadSize; }
  u32 Flag() const { return m_flag; }
  const char* Label() const { return m_label; }
  // Size classes whose free blocks may also sit in per-thread caches (counted as free).
  void SetCacheClass(int cls) { m_cacheClass = cls; }

 private:
  struct Header;
  // Unlinks the head when it is intact; flags a damaged head by setting *damaged.
  Header* PopLocked(bool* damaged);
  void PushLocked(Header* block);
  mutable SpinLock m_lock;
  int m_cacheClass = -1;
  u32 m_freeCount = 0;
  u32 m_totalCount = 0;
  const u32 m_payloadSize;
  const u32 m_flag;
  const char* const m_label;
  Header* m_head = nullptr;
  Header* m_tail = nullptr;
};

// Pools used directly by the timer code.
CMoxStack& TimerStack();
CMoxStack& InstTimeStack();

// The pool that owns a payload, by the flag in its header; null when the flag is unknown.
CMoxStack* PoolOfBlock(void* payload);

// Frees the free lists of all 22 pools (platform stop).
void DestroyAllPools();

// The 22 pools in the order of the statistics: the two timer pools, then 64 bytes .. 32 MB.
constexpr int kPoolCount = 22;
CMoxStack& PoolAt(int index);

u32 AllocCount();
u32 FreeCount();

}  // namespace mox
