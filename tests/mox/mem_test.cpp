// std::regex trips a false -Wmaybe-uninitialized inside libstdc++ (gcc 12) in sanitizer builds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mem/pool.h"
#include "mox/log.h"
#include "mox/mem.h"
#include "support/screen_capture.h"

using mox::CMoxStack;

namespace {

constexpr u32 kTestFlag = 0x5a5a5a5a;

// Header words in front of a payload: flag, then the free marker.
u32* HeaderWords(void* payload) {
  return reinterpret_cast<u32*>(static_cast<char*>(payload) - mox::kBlockHeaderSize);
}

// Blocks handed out per pool (how many exist in all depends on how many were in flight at once).
std::array<u32, mox::kPoolCount> InUseCounts() {
  std::array<u32, mox::kPoolCount> counts{};
  for (int i = 0; i < mox::kPoolCount; ++i) {
    counts[i] = mox::PoolAt(i).TotalCount() - mox::PoolAt(i).FreeCount();
  }
  return counts;
}

TEST(MemPool, AllocMemPicksTheFirstClassThatHoldsTheRequest) {
  struct Case {
    u32 length;
    u32 payload;
  };
  const Case cases[] = {
      {0, 64},         {1, 64},           {64, 64},           {65, 128},
      {128, 128},      {129, 256},        {1024, 1024},       {1025, 2048},
      {5u << 20, 8u << 20},  {(16u << 20) + 1, 32u << 20},  {kMoxMaxAlloc, kMoxMaxAlloc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    auto* p = static_cast<unsigned char*>(MoxAllocMem(c.length));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 16);
    CMoxStack* pool = mox::PoolOfBlock(p);
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(c.payload, pool->PayloadSize());
    p[0] = 1;  // both ends of the payload are usable
    p[c.payload - 1] = 1;
    EXPECT_EQ(0, MoxFreeMem(p));
  }
}

TEST(MemPool, AllocMemRefusesMoreThan32MB) {
  const u32 allocs = mox::AllocCount();
  EXPECT_EQ(nullptr, MoxAllocMem(kMoxMaxAlloc + 1));
  EXPECT_EQ(nullptr, MoxAllocMem(0xFFFFFFFFu));
  EXPECT_EQ(allocs, mox::AllocCount());
}

TEST(MemPool, GiveBackIsReusedLastInFirstOut) {
  CMoxStack pool(100, kTestFlag, "T");
  void* a = pool.GetStack();
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(0u, pool.FreeCount());
  EXPECT_EQ(1u, pool.TotalCount());
  pool.ReturnStack(a);
  EXPECT_EQ(1u, pool.FreeCount());
  EXPECT_EQ(a, pool.GetStack());
  EXPECT_EQ(0u, pool.FreeCount());
  EXPECT_EQ(1u, pool.TotalCount());

  void* b = pool.GetStack();
  void* c = pool.GetStack();
  pool.ReturnStack(a);
  pool.ReturnStack(b);
  pool.ReturnStack(c);
  EXPECT_EQ(3u, pool.FreeCount());
  EXPECT_EQ(c, pool.GetStack());
  EXPECT_EQ(b, pool.GetStack());
  EXPECT_EQ(a, pool.GetStack());
  EXPECT_EQ(3u, pool.TotalCount());
  for (void* p : {a, b, c}) pool.ReturnStack(p);
}

TEST(MemPool, FreeMemFeedsTheSameBlockBackToAllocMem) {
  // The 512 KB class is not used by the running platform, so its counts are ours.
  void* p = MoxAllocMem(300000);
  ASSERT_NE(nullptr, p);
  CMoxStack* pool = mox::PoolOfBlock(p);
  ASSERT_NE(nullptr, pool);
  const u32 freeBefore = pool->FreeCount();
  const u32 total = pool->TotalCount();
  const u32 frees = mox::FreeCount();
  EXPECT_EQ(0, MoxFreeMem(p));
  EXPECT_EQ(freeBefore + 1, pool->FreeCount());
  EXPECT_GE(mox::FreeCount(), frees + 1);
  const u32 allocs = mox::AllocCount();
  EXPECT_EQ(p, MoxAllocMem(262145));
  EXPECT_EQ(freeBefore, pool->FreeCount());
  EXPECT_EQ(total, pool->TotalCount());
  EXPECT_GE(mox::AllocCount(), allocs + 1);
  MoxFreeMem(p);
}

TEST(MemPool, SecondGiveBackChangesNothing) {
  CMoxStack pool(32, kTestFlag, "T");
  void* a = pool.GetStack();
  pool.ReturnStack(a);
  pool.ReturnStack(a);
  EXPECT_EQ(1u, pool.FreeCount());
  EXPECT_EQ(a, pool.GetStack());
  void* fresh = pool.GetStack();  // the list held a only once
  EXPECT_NE(a, fresh);
  EXPECT_EQ(2u, pool.TotalCount());
  pool.ReturnStack(a);
  pool.ReturnStack(fresh);

  void* p = MoxAllocMem(600000);
  ASSERT_NE(nullptr, p);
  CMoxStack* global = mox::PoolOfBlock(p);
  const u32 before = global->FreeCount();
  EXPECT_EQ(0, MoxFreeMem(p));
  EXPECT_EQ(0, MoxFreeMem(p));
  EXPECT_EQ(before + 1, global->FreeCount());
  EXPECT_EQ(p, MoxAllocMem(600000));
  void* other = MoxAllocMem(600000);
  EXPECT_NE(p, other);
  MoxFreeMem(p);
  MoxFreeMem(other);
}

class MemPoolLog : public ::testing::Test {
 protected:
  void SetUp() override {
    MoxResumeScrnLog();
    MoxSetLogLevel(0, 20, 20);
  }
  moxtest::ScreenCapture screen;
};

TEST_F(MemPoolLog, FreeMemRefusesBlocksOfNoSizeClass) {
  alignas(16) unsigned char fake[mox::kBlockHeaderSize + 16] = {};
  const u32 junk = 0x12345678;
  std::memcpy(fake, &junk, sizeof junk);
  void* timerBlock = mox::TimerStack().GetStack();
  void* instTimeBlock = mox::InstTimeStack().GetStack();
  ASSERT_NE(nullptr, timerBlock);
  ASSERT_NE(nullptr, instTimeBlock);

  EXPECT_EQ(nullptr, mox::PoolOfBlock(fake + mox::kBlockHeaderSize));
  EXPECT_EQ(&mox::TimerStack(), mox::PoolOfBlock(timerBlock));

  for (void* p : {static_cast<void*>(fake + mox::kBlockHeaderSize), timerBlock, instTimeBlock}) {
    // The trace record borrows a block too; once written it is back, so compare after a flush.
    MoxLogFlush();
    const auto counts = InUseCounts();
    EXPECT_NE(0, MoxFreeMem(p));
    MoxLogFlush();
    EXPECT_EQ(counts, InUseCounts());
  }
  EXPECT_EQ(3u, screen.Count("MemError : MoxFreeMem Find no stack !"));
  mox::TimerStack().ReturnStack(timerBlock);
  mox::InstTimeStack().ReturnStack(instTimeBlock);
}

TEST_F(MemPoolLog, ReturnStackRefusesABlockOfAnotherPool) {
  CMoxStack mine(64, kTestFlag, "A");
  CMoxStack other(64, kTestFlag + 1, "B");
  void* b = other.GetStack();
  mine.ReturnStack(b);
  EXPECT_EQ(0u, mine.FreeCount());
  EXPECT_EQ(0u, HeaderWords(b)[1]);  // still handed out
  EXPECT_EQ(1u, screen.Count("ReturnStack() header.flag is illegal\n"));
  other.ReturnStack(b);
  EXPECT_EQ(1u, other.FreeCount());
}

TEST_F(MemPoolLog, DamagedHeadIsDroppedAndTheListRebuiltFromTheTail) {
  struct Case {
    const char* name;
    std::vector<int> damaged;  // indexes into the give-back order; the last one is the head
    std::vector<int> kept;     // what the pool hands out afterwards, in order
  };
  const Case cases[] = {
      {"head", {3}, {2, 1, 0}},
      {"head and next", {3, 2}, {1, 0}},
      {"head and tail", {3, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen.Clear();
    CMoxStack pool(48, kTestFlag, "T");
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i) blocks.push_back(pool.GetStack());
    for (void* p : blocks) pool.ReturnStack(p);
    for (int i : c.damaged) HeaderWords(blocks[i])[0] = 0xdeadbeef;

    EXPECT_EQ(nullptr, pool.GetStack());
    EXPECT_EQ(c.kept.size(), pool.FreeCount());
    EXPECT_EQ(1u, screen.Count("GetStack() TopNode's header.flag is illegal\n"));
    for (int i : c.kept) EXPECT_EQ(blocks[i], pool.GetStack());
    void* fresh = pool.GetStack();  // list exhausted: a new block from the system
    EXPECT_EQ(5u, pool.TotalCount());

    // Dropped blocks are the caller's problem; repair and give everything back.
    pool.ReturnStack(fresh);
    for (void* p : blocks) {
      HeaderWords(p)[0] = kTestFlag;
      HeaderWords(p)[1] = 0;
      pool.ReturnStack(p);
    }
    EXPECT_EQ(5u, pool.FreeCount());
  }
}

TEST(MemPool, CreateFillsTheFreeListAndDestroyEmptiesIt) {
  CMoxStack pool(4000, kTestFlag, "T");
  ASSERT_TRUE(pool.CreateStack(3));
  EXPECT_EQ(3u, pool.FreeCount());
  EXPECT_EQ(3u, pool.TotalCount());
  auto* p = static_cast<unsigned char*>(pool.GetStack());
  ASSERT_NE(nullptr, p);
  for (u32 i = 0; i < 4000; ++i) ASSERT_EQ(0, p[i]) << i;  // created blocks are zeroed
  pool.DestroyStack();
  EXPECT_EQ(0u, pool.FreeCount());
  EXPECT_EQ(1u, pool.TotalCount());  // the block still handed out
  pool.ReturnStack(p);
  EXPECT_EQ(1u, pool.FreeCount());
  EXPECT_EQ(p, pool.GetStack());
  pool.ReturnStack(p);
}

TEST(MemPool, ConcurrentTakeAndGiveBackKeepTheCountsConsistent) {
  CMoxStack pool(64, kTestFlag, "T");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      std::vector<void*> held;
      for (int i = 0; i < 20000; ++i) {
        if (held.size() < 8 && (i + t) % 3 != 0) {
          void* p = pool.GetStack();
          ASSERT_NE(nullptr, p);
          std::memset(p, t, 64);
          held.push_back(p);
        } else if (!held.empty()) {
          pool.ReturnStack(held.back());
          held.pop_back();
        }
      }
      for (void* p : held) pool.ReturnStack(p);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(pool.TotalCount(), pool.FreeCount());
  EXPECT_LE(pool.TotalCount(), 32u);
}

// A producer allocates, a consumer on another thread frees: after warm-up the blocks circulate
// between the two threads through the pool, and a thread that ends hands its blocks back.
TEST(MemPool, BlocksCirculateBetweenThreadsWithoutNewAllocations) {
  void* probe = MoxAllocMem(200);
  mox::CMoxStack& pool = *mox::PoolOfBlock(probe);  // the 256-byte class
  auto round = [] {
    std::vector<void*> blocks;
    for (int i = 0; i < 500; ++i) blocks.push_back(MoxAllocMem(200));
    std::thread consumer([&] {
      for (void* b : blocks) EXPECT_EQ(0, MoxFreeMem(b));
    });
    consumer.join();  // the consumer's cached blocks go back to the pool as it ends
  };
  round();
  const u32 total = pool.TotalCount();
  const u32 allocs = mox::AllocCount();
  const u32 frees = mox::FreeCount();
  for (int r = 0; r < 5; ++r) round();
  EXPECT_EQ(total, pool.TotalCount());
  // The platform's own tasks allocate now and then too.
  EXPECT_GE(mox::AllocCount(), allocs + 2500);
  EXPECT_GE(mox::FreeCount(), frees + 2500);
  EXPECT_EQ(pool.TotalCount() - 1, pool.FreeCount());  // the probe is still held
  MoxFreeMem(probe);
}

TEST_F(MemPoolLog, MemShowListsEveryPool) {
  void* p = MoxAllocMem(3u << 20);  // 4 MB class
  ASSERT_NE(nullptr, p);
  CMoxStack* pool = mox::PoolOfBlock(p);
  MoxFreeMem(p);
  MoxMemShow();
  const auto shown = screen.With("Mox System Stack Info\n");
  ASSERT_EQ(1u, shown.size());
  const std::string& text = shown[0];
  EXPECT_EQ(0u, text.find("Mox System Stack Info\n  TimerStackNum Free "));
  EXPECT_NE(std::string::npos, text.find("\n  InstTimeStackNum Free "));
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\nMox: call <MoxAllocMem> times \\d+ <MoxFreeMem> times \\d+\n")));
  const std::string fourMB = "  4MBYTEStackNum Free " + std::to_string(pool->FreeCount()) +
                             ", Total " + std::to_string(pool->TotalCount()) + "\n";
  EXPECT_NE(std::string::npos, text.find(fourMB)) << text;
  size_t at = 0;
  for (const char* label : {"64BYTE", "128BYTE", "1KBYTE", "512KBYTE", "1MBYTE", "8MBYTE",
                            "16MBYTE", "32MBYTE"}) {
    const size_t next = text.find(std::string("  ") + label + "StackNum Free ", at);
    ASSERT_NE(std::string::npos, next) << label;
    at = next + 1;
  }
}

}  // namespace
