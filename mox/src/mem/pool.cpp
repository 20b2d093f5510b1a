#include "mem/pool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mox/log.h"
#include "mox/mem.h"
#include "mox/timer.h"

namespace mox {

struct CMoxStack::Header {
  u32 flag;   // owner pool
  u32 free;   // 1 while in the free list
  Header* prev;  // towards the head
  Header* next;  // towards the tail
};

namespace {

static_assert(sizeof(void*) * 3 <= kBlockHeaderSize, "block header does not fit");
static_assert(kBlockHeaderSize % 16 == 0, "payloads must stay 16-byte aligned");

// Bytes of a fresh on-demand block that are zeroed: one cache line covers a message record and
// the small records of the platform; larger payloads are not touched so that big blocks cost no
// page faults until used.
constexpr u32 kZeroOnDemand = 64;

// The free marker is the second word of the header.
u32* FreeMarkOf(void* payload) {
  return reinterpret_cast<u32*>(static_cast<char*>(payload) - kBlockHeaderSize + sizeof(u32));
}

u32 FlagOf(const void* payload) {
  u32 flag;
  std::memcpy(&flag, static_cast<const char*>(payload) - kBlockHeaderSize, sizeof flag);
  return flag;
}

void* SystemAlloc(u32 payloadSize) {
  const size_t bytes = (size_t(kBlockHeaderSize) + payloadSize + 15) & ~size_t(15);
  return std::aligned_alloc(16, bytes);
}

// On 64-bit the timer records are larger than their original payload sizes.
constexpr u32 kTimerPayload = std::max<u32>(50, u32(sizeof(TmBlk)));
constexpr u32 kInstTimePayload = std::max<u32>(12, u32(3 * sizeof(void*)));

// Each thread keeps a few free blocks of the small size classes for itself, so a producer and a
// consumer on different processors do not meet on the pool lock for every message: blocks move
// between a thread and its pool in batches, still last in, first out.
constexpr int kCachedClasses = 4;  // 64 .. 512 bytes
constexpr u32 kCacheMax = 64;
constexpr u32 kCacheBatch = 32;

struct Pools {
  Pools() {
    for (int cls = 0; cls < kCachedClasses; ++cls) size[cls].SetCacheClass(cls);
  }
  CMoxStack timer{kTimerPayload, 0xaeefaeef, "Timer"};
  CMoxStack instTime{kInstTimePayload, 0xdeefdeef, "InstTime"};
  CMoxStack size[20] = {
      {64, 0x1ffd1ffd, "64BYTE"},         {128, 0x2ffd2ffd, "128BYTE"},
      {256, 0x3ffd3ffd, "256BYTE"},       {512, 0x4ffd4ffd, "512BYTE"},
      {1024, 0x5ffd5ffd, "1KBYTE"},       {2048, 0x6ffd6ffd, "2KBYTE"},
      {4096, 0x7ffd7ffd, "4KBYTE"},       {8192, 0x8ffd8ffd, "8KBYTE"},
      {16384, 0x9ffd9ffd, "16KBYTE"},     {32768, 0xaffdaffd, "32KBYTE"},
      {65536, 0xbffdbffd, "64KBYTE"},     {131072, 0xcffdcffd, "128KBYTE"},
      {262144, 0xdffddffd, "256KBYTE"},   {524288, 0xeffdeffd, "512KBYTE"},
      {1048576, 0xfffdfffd, "1MBYTE"},    {2097152, 0x1ddf1ddf, "2MBYTE"},
      {4194304, 0x2ddf2ddf, "4MBYTE"},    {8388608, 0x3ddf3ddf, "8MBYTE"},
      {16777216, 0x4ddf4ddf, "16MBYTE"},  {33554432, 0x5ddf5ddf, "32MBYTE"},
  };
};

// Created on first use (possibly during static initialisation of another unit) and never
// destroyed: threads of the platform may still run while the process exits.
Pools& ThePools() {
  static Pools* pools = new Pools;
  return *pools;
}

// Size class of a block flag; -1 for anything that is not a MoxAllocMem pool.
int SizeClassOfFlag(u32 flag) {
  switch (flag) {
    case 0x1ffd1ffd: return 0;
    case 0x2ffd2ffd: return 1;
    case 0x3ffd3ffd: return 2;
    case 0x4ffd4ffd: return 3;
    case 0x5ffd5ffd: return 4;
    case 0x6ffd6ffd: return 5;
    case 0x7ffd7ffd: return 6;
    case 0x8ffd8ffd: return 7;
    case 0x9ffd9ffd: return 8;
    case 0xaffdaffd: return 9;
    case 0xbffdbffd: return 10;
    case 0xcffdcffd: return 11;
    case 0xdffddffd: return 12;
    case 0xeffdeffd: return 13;
    case 0xfffdfffd: return 14;
    case 0x1ddf1ddf: return 15;
    case 0x2ddf2ddf: return 16;
    case 0x3ddf3ddf: return 17;
    case 0x4ddf4ddf: return 18;
    case 0x5ddf5ddf: return 19;
    default: return -1;
  }
}


struct ThreadCache {
  struct Class {
    void* blocks[kCacheMax];
    std::atomic<u32> count{0};  // written by the owner only, read by the statistics
  };
  Class classes[kCachedClasses];
  std::atomic<u32> allocCalls{0};
  std::atomic<u32> freeCalls{0};

  ThreadCache();
  ~ThreadCache();
  static void Bump(std::atomic<u32>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
};

struct CacheRegistry {
  std::mutex lock;
  std::vector<ThreadCache*> live;
  u32 retiredAllocCalls = 0;  // counters of threads that have ended
  u32 retiredFreeCalls = 0;
};

CacheRegistry& TheCacheRegistry() {
  static CacheRegistry* registry = new CacheRegistry;  // outlives every thread's cache
  return *registry;
}

ThreadCache& LocalCache() {
  thread_local ThreadCache cache;
  return cache;
}

// Gives every cached block of the calling thread back to its pool.
void FlushCache(ThreadCache& cache);

}  // namespace

namespace {

ThreadCache::ThreadCache() {
  CacheRegistry& reg = TheCacheRegistry();
  std::lock_guard lock(reg.lock);
  reg.live.push_back(this);
}

ThreadCache::~ThreadCache() {
  FlushCache(*this);
  CacheRegistry& reg = TheCacheRegistry();
  std::lock_guard lock(reg.lock);
  reg.retiredAllocCalls += allocCalls.load(std::memory_order_relaxed);
  reg.retiredFreeCalls += freeCalls.load(std::memory_order_relaxed);
  std::erase(reg.live, this);
}

void FlushCache(ThreadCache& cache) {
  for (int cls = 0; cls < kCachedClasses; ++cls) {
    auto& c = cache.classes[cls];
    ThePools().size[cls].GiveFree(c.blocks, c.count.load(std::memory_order_relaxed));
    c.count.store(0, std::memory_order_relaxed);
  }
}

u32 CachedFreeBlocks(int cls) {
  CacheRegistry& reg = TheCacheRegistry();
  std::lock_guard lock(reg.lock);
  u32 n = 0;
  for (ThreadCache* cache : reg.live) n += cache->classes[cls].count.load(std::memory_order_relaxed);
  return n;
}

}  // namespace

CMoxStack::CMoxStack(u32 payloadSize, u32 flag, const char* label)
    : m_payloadSize(payloadSize), m_flag(flag), m_label(label) {}

CMoxStack::~CMoxStack() { DestroyStack(); }

CMoxStack::Header* CMoxStack::PopLocked(bool* damaged) {
  Header* top = m_head;
  if (top == nullptr) return nullptr;
  if (top->flag == m_flag) {
    m_head = top->next;
    if (m_head != nullptr) {
      m_head->prev = nullptr;
    } else {
      m_tail = nullptr;
    }
    top->prev = nullptr;
    top->next = nullptr;
    --m_freeCount;
    return top;
  }
  // The head cannot be trusted (nor its links): keep what is intact, walking from the tail.
  const u32 listed = m_freeCount;
  m_freeCount = 0;
  Header* cur = m_tail;
  if (cur == nullptr || cur->flag != m_flag) {
    m_head = m_tail = nullptr;
  } else {
    m_freeCount = 1;
    while (cur->prev != nullptr && cur->prev->flag == m_flag && m_freeCount < listed) {
      cur = cur->prev;
      ++m_freeCount;
    }
    cur->prev = nullptr;
    m_head = cur;
  }
  *damaged = true;
  return nullptr;
}

void* CMoxStack::GetStack() {
  static_assert(offsetof(Header, flag) == 0, "the flag leads the header");
  bool damaged = false;
  {
    std::lock_guard lock(m_lock);
    if (Header* top = PopLocked(&damaged)) {
      top->free = 0;
      return reinterpret_cast<char*>(top) + kBlockHeaderSize;
    }
  }
  if (damaged) {
    MoxLog(1, "GetStack() TopNode's header.flag is illegal\n");
    return nullptr;
  }
  auto* block = static_cast<Header*>(SystemAlloc(m_payloadSize));
  if (block == nullptr) {
    MoxLog(1, "GetStack() malloc failure\n");
    return nullptr;
  }
  *block = Header{m_flag, 0, nullptr, nullptr};
  char* payload = reinterpret_cast<char*>(block) + kBlockHeaderSize;
  std::memset(payload, 0, std::min(m_payloadSize, kZeroOnDemand));
  {
    std::lock_guard lock(m_lock);
    ++m_totalCount;
  }
  return payload;
}

void CMoxStack::ReturnStack(void* payload) {
  if (payload == nullptr) return;
  auto* block = reinterpret_cast<Header*>(static_cast<char*>(payload) - kBlockHeaderSize);
  {
    std::lock_guard lock(m_lock);
    if (block->flag == m_flag) {
      if (block->free == 1) return;  // already given back
      block->free = 1;
      PushLocked(block);
      return;
    }
  }
  MoxLog(1, "ReturnStack() header.flag is illegal\n");
}

u32 CMoxStack::TakeFree(void** out, u32 max) {
  u32 taken = 0;
  bool damaged = false;
  {
    std::lock_guard lock(m_lock);
    while (taken < max) {
      Header* top = PopLocked(&damaged);
      if (top == nullptr) break;
      out[taken++] = reinterpret_cast<char*>(top) + kBlockHeaderSize;
    }
  }
  if (damaged) MoxLog(1, "GetStack() TopNode's header.flag is illegal\n");
  return taken;
}

void CMoxStack::GiveFree(void* const* payloads, u32 count) {
  std::lock_guard lock(m_lock);
  for (u32 i = 0; i < count; ++i) {
    PushLocked(reinterpret_cast<Header*>(static_cast<char*>(payloads[i]) - kBlockHeaderSize));
  }
}

void CMoxStack::PushLocked(Header* block) {
  block->prev = nullptr;
  block->next = m_head;
  if (m_head != nullptr) {
    m_head->prev = block;
  } else {
    m_tail = block;
  }
  m_head = block;
  ++m_freeCount;
}

BOOL CMoxStack::CreateStack(u32 count) {
  for (u32 i = 0; i < count; ++i) {
    auto* block = static_cast<Header*>(SystemAlloc(m_payloadSize));
    if (block == nullptr) {
      MoxLog(1, "CMoxStack::CreateStack malloc error!\n");
      DestroyStack();
      return FALSE;
    }
    *block = Header{m_flag, 0, nullptr, nullptr};
    char* payload = reinterpret_cast<char*>(block) + kBlockHeaderSize;
    std::memset(payload, 0, m_payloadSize);
    {
      std::lock_guard lock(m_lock);
      ++m_totalCount;
    }
    ReturnStack(payload);
  }
  return TRUE;
}

void CMoxStack::DestroyStack() {
  std::lock_guard lock(m_lock);
  Header* cur = m_head;
  u32 freed = 0;
  while (cur != nullptr && cur->flag == m_flag && freed < m_freeCount) {
    Header* next = cur->next;
    std::free(cur);
    ++freed;
    cur = next;
  }
  // totalCount keeps counting the blocks this pool still owns (free + handed out).
  m_totalCount -= std::min(freed, m_totalCount);
  m_head = m_tail = nullptr;
  m_freeCount = 0;
}

u32 CMoxStack::FreeCount() const {
  u32 listed;
  {
    std::lock_guard lock(m_lock);
    listed = m_freeCount;
  }
  return m_cacheClass < 0 ? listed : listed + CachedFreeBlocks(m_cacheClass);
}

u32 CMoxStack::TotalCount() const {
  std::lock_guard lock(m_lock);
  return m_totalCount;
}

CMoxStack& TimerStack() { return ThePools().timer; }
CMoxStack& InstTimeStack() { return ThePools().instTime; }

CMoxStack& PoolAt(int index) {
  Pools& pools = ThePools();
  if (index == 0) return pools.timer;
  if (index == 1) return pools.instTime;
  return pools.size[std::clamp(index - 2, 0, 19)];
}

CMoxStack* PoolOfBlock(void* payload) {
  if (payload == nullptr) return nullptr;
  const u32 flag = FlagOf(payload);
  Pools& pools = ThePools();
  if (flag == pools.timer.Flag()) return &pools.timer;
  if (flag == pools.instTime.Flag()) return &pools.instTime;
  const int cls = SizeClassOfFlag(flag);
  return cls < 0 ? nullptr : &pools.size[cls];
}

void DestroyAllPools() {
  FlushCache(LocalCache());
  for (int i = 0; i < kPoolCount; ++i) PoolAt(i).DestroyStack();
}

namespace {
u32 SumCalls(std::atomic<u32> ThreadCache::*counter, u32 CacheRegistry::*retired) {
  CacheRegistry& reg = TheCacheRegistry();
  std::lock_guard lock(reg.lock);
  u32 n = reg.*retired;
  for (ThreadCache* cache : reg.live) n += (cache->*counter).load(std::memory_order_relaxed);
  return n;
}
}  // namespace

u32 AllocCount() { return SumCalls(&ThreadCache::allocCalls, &CacheRegistry::retiredAllocCalls); }
u32 FreeCount() { return SumCalls(&ThreadCache::freeCalls, &CacheRegistry::retiredFreeCalls); }

}  // namespace mox

MOX_API void* MoxAllocMem(u32 length) {
  if (length > kMoxMaxAlloc) return nullptr;
  // First class whose payload holds length: 64 << class.
  const int cls = length <= 64 ? 0 : std::bit_width(length - 1) - 6;
  mox::ThreadCache& cache = mox::LocalCache();
  mox::CMoxStack& pool = mox::ThePools().size[cls];
  void* payload = nullptr;
  if (cls < mox::kCachedClasses) {
    auto& c = cache.classes[cls];
    u32 n = c.count.load(std::memory_order_relaxed);
    if (n == 0) n = pool.TakeFree(c.blocks, mox::kCacheBatch);
    if (n != 0) {
      payload = c.blocks[--n];
      *mox::FreeMarkOf(payload) = 0;
    }
    c.count.store(n, std::memory_order_relaxed);
  }
  if (payload == nullptr) payload = pool.GetStack();
  if (payload != nullptr) mox::ThreadCache::Bump(cache.allocCalls);
  return payload;
}

MOX_API int MoxFreeMem(void* payload) {
  if (payload == nullptr) return 0;
  const int cls = mox::SizeClassOfFlag(mox::FlagOf(payload));
  if (cls < 0) {
    MoxTrcPrintf(TRUE, TRUE, "MemError : MoxFreeMem Find no stack !");
    return 1;
  }
  mox::ThreadCache& cache = mox::LocalCache();
  mox::ThreadCache::Bump(cache.freeCalls);
  if (cls >= mox::kCachedClasses) {
    mox::ThePools().size[cls].ReturnStack(payload);
    return 0;
  }
  u32* freeMark = mox::FreeMarkOf(payload);
  if (*freeMark == 1) return 0;  // a second give-back changes nothing
  *freeMark = 1;
  auto& c = cache.classes[cls];
  u32 n = c.count.load(std::memory_order_relaxed);
  if (n == mox::kCacheMax) {
    // Hand the oldest half to the pool; the most recent blocks stay here, hot.
    mox::ThePools().size[cls].GiveFree(c.blocks, mox::kCacheBatch);
    std::copy(c.blocks + mox::kCacheBatch, c.blocks + n, c.blocks);
    n -= mox::kCacheBatch;
  }
  c.blocks[n++] = payload;
  c.count.store(n, std::memory_order_relaxed);
  return 0;
}

MOX_API void MoxMemShow(void) {
  // One record, so the table is not interleaved with other output.
  std::string text = "Mox System Stack Info\n";
  char line[160];
  auto add = [&](const mox::CMoxStack& pool) {
    std::snprintf(line, sizeof line, "  %sStackNum Free %u, Total %u\n", pool.Label(),
                  pool.FreeCount(), pool.TotalCount());
    text += line;
  };
  add(mox::TimerStack());
  add(mox::InstTimeStack());
  std::snprintf(line, sizeof line, "Mox: call <MoxAllocMem> times %u <MoxFreeMem> times %u\n",
                mox::AllocCount(), mox::FreeCount());
  text += line;
  for (int i = 2; i < mox::kPoolCount; ++i) add(mox::PoolAt(i));
  MoxPrintf(TRUE, FALSE, "%s", text.c_str());
}

MOX_API int MoxSetMemCheck(int flag) { return flag != 0 ? 1 : 0; }
