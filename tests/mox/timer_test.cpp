/*
 * Checks timer expiry at three depths: the wheel alone with a sink that records or refuses posts,
 * the queue with an injected clock, calendar and post function, and timers of applications on the
 * running platform. In the first two, time is a number the test moves, and a timer expires only
 * when a round is run, so exact times can be expected. In the platform tests a hook on the
 * application's task sets timers on a start message and hands expiries to the test thread, so the
 * time bounds there are loose. The queue tests share the block pool with the platform and
 * therefore stop it while they run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mem/pool.h"
#include "mox_env.h"
#include "support/screen_capture.h"
#include "timer/timer_queue.h"
#include "timer/timer_wheel.h"

using mox::TimerQueue;
using mox::TimerWheel;

namespace {

// ---- the wheel on a fake clock ----------------------------------------------------------------

struct Fired {
  u64 atMs;    // fake time of the round that posted
  u64 step;    // wheel step whose slot held the block
  u16 timerNo;
};

// Accepts or refuses posts as the test dictates and records the outcome. A refusal makes the wheel
// queue the block again, while Finished reports how its stay in the wheel ended, so posts and
// finished together show whether a timer fired once or was given up.
class FakeSink : public TimerWheel::Sink {
 public:
  explicit FakeSink(TimerWheel& wheel) : m_wheel(wheel) {}

  bool Post(const TmBlk& blk) override {
    ++attempts;
    // The attempt is counted before the comparison, so refuseFirst = 2 refuses attempts 1 and 2
    // and accepts the third. A refusal leaves no entry in posts; only attempts shows it.
    if (refuseAll || attempts <= refuseFirst) return false;
    // During Advance the step has already moved past the slot being emptied.
    posts.push_back({now, m_wheel.CurrentStep() - 1, blk.timerNo});
    return true;
  }
  // Keeping the bare pointer works because the fixture owns the blocks until the test ends.
  void Finished(TmBlk* blk, bool dropped) override { finished.push_back({blk, dropped}); }
  // Leaves now untouched. The table-driven tests call this next to wheel->Reset, so that posts of
  // one case are not counted in the next.
  void Clear() {
    refuseFirst = 0;
    refuseAll = false;
    attempts = 0;
    posts.clear();
    finished.clear();
  }

  // The test must set this before it calls Advance: a post carries no time of its own, and a stale
  // value would end up in Fired::atMs.
  u64 now = 0;
  int refuseFirst = 0;
  bool refuseAll = false;
  int attempts = 0;
  std::vector<Fired> posts;
  std::vector<std::pair<TmBlk*, bool>> finished;

 private:
  TimerWheel& m_wheel;
};

class WheelTest : public ::testing::Test {
 protected:
  // The expiry is taken as given; a test that wants the grid rule passes it through DueTime first.
  // Starting as kUnlinked lets a test recognise a block the wheel refused to link.
  TmBlk* Block(u16 timerNo, u64 expiry, u32 interval = 0) {
    TmBlk& b = m_blocks.emplace_back();
    b.timerNo = timerNo;
    b.expiry = expiry;
    b.interval = interval;
    b.level = TimerWheel::kUnlinked;
    return &b;
  }
  // Task rounds every periodMs from..to (inclusive), as the timer task would run them.
  void Run(u64 from, u64 to, u64 periodMs = 10) {
    // With the default period ten rounds fall into each 100 ms step, so a timer served in the
    // wrong round shows up as a time off the grid.
    for (u64 t = from; t <= to; t += periodMs) {
      sink.now = t;
      wheel->Advance(t, sink);
    }
  }

  std::unique_ptr<TimerWheel> wheel = std::make_unique<TimerWheel>();
  // Holds a reference to *wheel, so the wheel has to be declared first, and tests start afresh
  // with Reset instead of creating another wheel.
  FakeSink sink{*wheel};

 private:
  // The wheel links blocks by address. A deque keeps its elements in place when it grows at the
  // end, whereas a vector would move them and leave the wheel with dangling pointers.
  std::deque<TmBlk> m_blocks;
};

TEST_F(WheelTest, TimersFireOnTheHundredMillisecondGrid) {
  struct Case {
    u64 setAt;
    u32 delay;
    u8 level;
    u64 firesAt;
  };
  // All rows follow one rule: cut the set time down to a full step, round the delay up to full
  // steps, then add one step. For 1050 and 250 that gives 1000 + 300 + 100 = 1400, so a timer is
  // never early and is less than two steps late.
  const Case cases[] = {
      {1050, 0, 1, 1100},       // next step
      {1000, 0, 1, 1100},       // on a grid point: still the next one
      {1099, 0, 1, 1100},
      {1000, 250, 1, 1400},     // 300..400 ms later
      {1050, 250, 1, 1400},
      {1099, 250, 1, 1400},
      {1050, 100, 1, 1200},
      {1050, 25500, 1, 26600},  // 255 steps ahead: last slot of level 1
      {1050, 25600, 2, 26700},  // 256 steps ahead: level 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "set at " << c.setAt << " delay " << c.delay);
    wheel->Reset(0);
    sink.Clear();
    Run(0, c.setAt);
    // The rounds up to the set time have left the wheel one step past it. At 1050 the current step
    // is 11, so an expiry of 26600 (step 266) lies 255 steps ahead and one of 26700 lies 256
    // ahead, which is where level 2 begins.
    TmBlk* blk = Block(1, TimerWheel::DueTime(c.setAt, c.delay));
    ASSERT_TRUE(wheel->AddRelative(blk));
    EXPECT_EQ(c.level, blk->level);
    // Continues at the first multiple of 10 after setAt (1000 gives 1010, 1099 gives 1100), so
    // that no round is run twice. The extra second at the end would reveal a second expiry.
    Run(c.setAt + 10 - c.setAt % 10, c.firesAt + 1000);
    ASSERT_EQ(1u, sink.posts.size());
    EXPECT_EQ(c.firesAt, sink.posts[0].atMs);
    EXPECT_EQ(0u, wheel->Stats().active);
  }
}

TEST_F(WheelTest, ALateBlockGoesIntoTheNextSlot) {
  wheel->Reset(0);
  Run(0, 1000);  // step is now 11
  // Expiry 500 belongs to step 5, which has already been passed. Linked into that slot, the block
  // would have to wait until level 1 came round again; instead it joins the current step 11 and
  // posts at 1100.
  ASSERT_TRUE(wheel->AddRelative(Block(4, 500)));
  Run(1010, 1100);
  ASSERT_EQ(1u, sink.posts.size());
  EXPECT_EQ(11u, sink.posts[0].step);
}

TEST_F(WheelTest, LevelFollowsTheDistanceInSteps) {
  struct Case {
    u64 stepsAhead;
    u8 level;
  };
  // Level 1 covers distances below 2^8 steps, and each further level reaches 64 times as far, up
  // to 2^32 for level 5. The rows take the last distance of one level and the first of the next,
  // since an error of one step shows only there.
  const Case cases[] = {
      {0, 1},
      {255, 1},
      {256, 2},
      {(1u << 14) - 1, 2},
      {1u << 14, 3},
      {(1u << 20) - 1, 3},
      {1u << 20, 4},
      {(1u << 26) - 1, 4},
      {1u << 26, 5},
      {(u64(1) << 32) - 1, 5},
      {u64(1) << 32, TimerWheel::kUnlinked},  // never fires
  };
  wheel->Reset(7000);  // step 70
  u32 linked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stepsAhead);
    TmBlk* blk = Block(2, (70 + c.stepsAhead) * 100);
    const bool added = wheel->AddRelative(blk);
    EXPECT_EQ(c.level != TimerWheel::kUnlinked, added);
    EXPECT_EQ(c.level, blk->level);
    // Ten of the eleven rows are linked; the refused one must not be counted as active either.
    if (added) ++linked;
  }
  EXPECT_EQ(linked, wheel->Stats().active);
}

TEST_F(WheelTest, LongTimersCascadeLevelByLevelAndFireAtTheirStep) {
  struct Case {
    const char* name;
    u64 setAt;
    u64 expiry;
    std::vector<u8> levels;
  };
  // One term for each level limit, so the block has to pass through all five. When step 2^26 is
  // reached, 2^20 + 2^14 + 2^8 + 5 steps remain, which is level 4's range; at each later limit the
  // largest remaining term falls away and the block moves down one level, with 5 steps left in
  // level 1.
  const u64 deep = (u64(1) << 26) + (1u << 20) + (1u << 14) + (1u << 8) + 5;  // a step
  const Case cases[] = {
      // 18000 steps: beyond level 2 at first, then through level 2 into level 1.
      {"30 minutes", 123456, TimerWheel::DueTime(123456, 30 * 60 * 1000), {3, 2, 1}},
      {"level 5", 0, deep * 100, {5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wheel->Reset(c.setAt);
    sink.Clear();
    sink.now = c.setAt;
    // This round moves the wheel one step past the set time before the block is added. For 123456
    // the current step becomes 1235; the expiry is 1923500, step 19235, which gives the distance
    // of 18000 steps.
    wheel->Advance(c.setAt, sink);
    TmBlk* blk = Block(9, c.expiry);
    ASSERT_TRUE(wheel->AddRelative(blk));
    std::vector<u8> seen{blk->level};
    // Rounds far apart catch up 513 steps each; close to the end one step per round, so that
    // every move between levels is seen.
    const u64 step = TimerWheel::StepOf(c.expiry);
    for (u64 t = c.setAt; sink.posts.empty() && t <= c.expiry + 60000;) {
      // A jump is taken only with more than 600 steps to go, so at least 88 remain after it and
      // the due step is not overrun. The last two moves of the level 5 case come 261 and 5 steps
      // before the end, inside the single-step stretch. Without the jumps that case would need
      // over 68 million rounds instead of about 133,000.
      t += (step - wheel->CurrentStep() > 600 ? 513 : 1) * 100;
      sink.now = t;
      wheel->Advance(t, sink);
      // The level is sampled only while nothing has been posted, so that whatever it holds after
      // expiry is not taken for another move.
      if (sink.posts.empty() && blk->level != seen.back()) seen.push_back(blk->level);
    }
    EXPECT_EQ(c.levels, seen);
    ASSERT_EQ(1u, sink.posts.size());
    EXPECT_EQ(step, sink.posts[0].step);
  }
}

TEST_F(WheelTest, OneRoundCatchesUpAtMost513Steps) {
  wheel->Reset(0);
  ASSERT_TRUE(wheel->AddRelative(Block(1, 100)));    // step 1
  ASSERT_TRUE(wheel->AddRelative(Block(2, 60000)));  // step 600
  sink.now = 200000;                                 // 2000 steps behind
  wheel->Advance(200000, sink);
  // Steps 0 to 512 are done and 513 is next. Timer 2 at step 600 is overdue by the clock, yet it
  // has to wait for the second round, which covers 513 to 1025.
  EXPECT_EQ(513u, wheel->CurrentStep());
  ASSERT_EQ(1u, sink.posts.size());
  wheel->Advance(200000, sink);
  EXPECT_EQ(1026u, wheel->CurrentStep());
  ASSERT_EQ(2u, sink.posts.size());
  EXPECT_EQ(600u, sink.posts[1].step);
  // The first of these rounds reaches 1539 and the second 2001, just past step 2000 that belongs
  // to 200000 ms. The remaining two must change nothing.
  for (int i = 0; i < 4; ++i) wheel->Advance(200000, sink);
  EXPECT_EQ(2001u, wheel->CurrentStep());  // caught up: nothing beyond now / 100
}

TEST_F(WheelTest, RefusedPostsAreRetriedAfterIntervalPlus101Ms) {
  struct Case {
    u32 interval;
    int refusals;
    u64 firesAt;
  };
  // The retry times are expiries, and each is served by the round at the next full step. They
  // count from the previous expiry, not from the round that was refused: with interval 300, 400 +
  // 401 = 801, then 1202, then 1603, which is served at 1700. Counting from the round at 900 would
  // give 1301 instead of 1202.
  const Case cases[] = {
      {0, 1, 300},      // due 100, retried at 201
      {300, 3, 1700},   // due 400, retried at 801, 1202, 1603
      {1000, 2, 3400},  // due 1100, retried at 2201, 3302
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    wheel->Reset(0);
    sink.Clear();
    sink.refuseFirst = c.refusals;
    Run(0, 0);
    TmBlk* blk = Block(3, TimerWheel::DueTime(0, c.interval), c.interval);
    ASSERT_TRUE(wheel->AddRelative(blk));
    Run(10, c.firesAt + 2000);
    ASSERT_EQ(1u, sink.posts.size());
    EXPECT_EQ(c.firesAt, sink.posts[0].atMs);
    // Reset also has to zero the counters, otherwise the refusals of earlier cases would add up
    // here.
    EXPECT_EQ(u32(c.refusals), wheel->Stats().reordered);
    EXPECT_EQ(c.refusals, blk->retries);
    // A requeue is not an end: Finished is reported once, after the post that was accepted.
    ASSERT_EQ(1u, sink.finished.size());
    EXPECT_FALSE(sink.finished[0].second);
  }
}

TEST_F(WheelTest, TimerIsDroppedAfter100RefusedRequeues) {
  wheel->Reset(0);
  sink.refuseAll = true;
  TmBlk* blk = Block(5, TimerWheel::DueTime(0, 0));
  ASSERT_TRUE(wheel->AddRelative(blk));
  // At interval 0 the expiries are 101 ms apart, so the hundredth retry falls due at 100 + 100 *
  // 101 = 10200, well within the 21100 ms run here. The first attempt plus 100 requeues make the
  // 101 attempts expected below.
  Run(0, 100 * 201 + 1000);
  EXPECT_EQ(101, sink.attempts);
  EXPECT_EQ(100u, wheel->Stats().reordered);
  EXPECT_EQ(1u, wheel->Stats().exceedTtl);
  EXPECT_EQ(0u, wheel->Stats().active);
  ASSERT_EQ(1u, sink.finished.size());
  EXPECT_EQ(blk, sink.finished[0].first);
  EXPECT_TRUE(sink.finished[0].second);
}

TEST_F(WheelTest, AbsoluteListIsOrderedAndTheWalkStopsAtTheFirstFutureBlock) {
  wheel->Reset(0);
  // The index becomes the timer number, so sorting by time gives 1 (10), 4 (20), 2 and 3 (both
  // 30), 0 (50). Inserting a block before others of equal time would swap 2 and 3.
  const s64 times[] = {50, 10, 30, 30, 20};
  std::vector<TmBlk*> blocks;
  for (size_t i = 0; i < std::size(times); ++i) {
    TmBlk* b = Block(u16(i), 0);
    b->absTime = times[i];
    wheel->AddAbsolute(b);
    blocks.push_back(b);
  }
  std::vector<u16> order;
  wheel->ForEachInLevel(0, [&](const TmBlk& b) { order.push_back(b.timerNo); });
  EXPECT_EQ((std::vector<u16>{1, 4, 2, 3, 0}), order);  // equal times keep their order

  sink.refuseFirst = 1;  // the first due block is refused and stays for the next walk
  // The limit is inclusive, so both blocks with time 30 are due. The refusal of block 1 must not
  // end the walk: 4, 2 and 3 are still offered after it.
  wheel->WalkAbsolute(30, sink);
  std::vector<u16> posted;
  for (const auto& p : sink.posts) posted.push_back(p.timerNo);
  EXPECT_EQ((std::vector<u16>{4, 2, 3}), posted);
  EXPECT_EQ(4, sink.attempts);  // block 0 (time 50) was never offered
  EXPECT_EQ(2u, wheel->Stats().active);

  // One short of block 0's time, so only the block left over from the refusal goes out.
  wheel->WalkAbsolute(49, sink);
  ASSERT_EQ(4u, sink.posts.size());
  EXPECT_EQ(1, sink.posts[3].timerNo);
  EXPECT_EQ(1u, wheel->Stats().active);
  EXPECT_EQ(TimerWheel::kAbsList, blocks[0]->level);
}

// ---- the queue on a fake clock: records, kills, ownership --------------------------------------

class Owner : public CInstance {
 public:
  // Expiries go to env.post in these tests, so there is nothing to handle here. An Owner is needed
  // as the instance that holds the timer records looked up with FindInstTimerInfo.
  void InstanceEntry(CMessage*) override {}
};

constexpr u16 kApp = 7;
constexpr u16 kIns = 1;

// Drives a TimerQueue by hand: a test sets or kills timers, moves now or calendar, and runs
// rounds, then compares posts, the instance's records and the number of pool blocks in use. Except
// where a test starts its own ticker, everything happens on the test thread.
class QueueTest : public ::testing::Test {
 protected:
  struct Posted {
    u16 timerNo;
    u64 atMs;
    std::vector<u8> content;
  };

  QueueTest() : queue(MakeEnv()) { queue.Start(); }

  // The callbacks capture this and read the members at call time, so a test can change the clock,
  // the calendar or refuse in mid-run and the next round sees it.
  mox::TimerEnv MakeEnv() {
    mox::TimerEnv env;
    env.nowMs = [this] { return now.load(); };
    env.nowCalendar = [this] { return calendar.load(); };
    env.post = [this](const TmBlk& b) {
      if (refuse) return false;
      // The bytes are copied out here because the block may go back to the pool once the post has
      // been accepted. A timer without data delivers the bytes of its 32-bit parameter instead.
      const u8* data = b.hasData ? static_cast<const u8*>(b.data)
                                 : reinterpret_cast<const u8*>(&b.param);
      const u16 length = b.hasData ? b.dataLen : u16(sizeof b.param);
      std::lock_guard lock(postsLock);
      posts.push_back({b.timerNo, now.load(), std::vector<u8>(data, data + length)});
      return true;
    };
    // Any other pair yields null, as for an instance that does not exist.
    env.instance = [this](u16 app, u16 ins) -> CInstance* {
      return app == kApp && ins == kIns ? &owner : nullptr;
    };
    env.print = [this](const char* text) { printed += text; };
    return env;
  }

  // Rounds every 10 ms up to and including the fake time `to`.
  void RunTo(u64 to) {
    // The clock moves before the round, so a call with the present time runs no round at all.
    // Passing false leaves the absolute list alone.
    while (now.load() < to) {
      now += 10;
      queue.RunRound(false);
    }
  }
  u32 PostedParam(size_t i) {
    u32 param = 0;
    // at() turns a missing post into an exception rather than a read past the end, and memcpy
    // avoids assumptions about the alignment of the byte buffer.
    std::memcpy(&param, posts.at(i).content.data(), sizeof param);
    return param;
  }
  // Blocks taken from the shared pool. Tests note the value first and expect it again at the end,
  // which catches both a leaked block and one freed twice.
  u32 BlocksOut() {
    return mox::TimerStack().TotalCount() - mox::TimerStack().FreeCount();
  }

  // The platform's own timers (the node manager's heartbeat) share the block pool whose use
  // these tests count: the platform rests while a test runs.
  struct PlatformPaused {
    // As the first data member this stops the platform before the queue is built and restarts it
    // only after the queue is destroyed, so no foreign timer changes the block count in between.
    PlatformPaused() { MoxQuit(); }
    ~PlatformPaused() { MoxInit(FALSE, 0, "moxtest", 512, 1024); }
  } paused;
  Owner owner;  // outlives the queue
  std::atomic<u64> now{100000};
  std::atomic<s64> calendar{1700000000};
  std::atomic<bool> refuse{false};
  std::mutex postsLock;
  std::vector<Posted> posts;
  std::string printed;
  // Has to stay last: the callbacks from MakeEnv use the members above, which must exist before
  // the queue starts and until it is gone.
  TimerQueue queue;
};

TEST_F(QueueTest, SettingTheSameNumberAgainReplacesTheTimer) {
  ASSERT_NE(nullptr, queue.SetRelative(&owner, kApp, kIns, 7, 500, 11, true));
  TmBlk* second = queue.SetRelative(&owner, kApp, kIns, 7, 800, 22, true);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(second, owner.FindInstTimerInfo(7));
  EXPECT_EQ(1u, queue.Stats().killed);
  EXPECT_EQ(1u, queue.Stats().active);
  // Far enough to pass both deadlines. Had the first timer survived, it would have posted
  // parameter 11 at 100600, ahead of the second one at 100000 + 800 + 100.
  RunTo(102000);
  ASSERT_EQ(1u, posts.size());
  EXPECT_EQ(22u, PostedParam(0));
  EXPECT_EQ(100900u, posts[0].atMs);
  EXPECT_EQ(nullptr, owner.FindInstTimerInfo(7));
}

// SetTimerEx (set without record) and SetTimer (recorded) of one application, instance and
// number: whichever comes second replaces the first, one timer and one expiry.
TEST_F(QueueTest, SetTimerExReplacesEarlierTimersOfTheSameNumber) {
  const u32 out = BlocksOut();
  struct Case {
    const char* name;
    bool firstRecorded;
    bool secondRecorded;
    bool withInstance;
  };
  for (const Case c : {Case{"SetTimerEx twice", false, false, true},
                       Case{"SetTimerEx twice, no such instance", false, false, false},
                       Case{"SetTimer, then SetTimerEx", true, false, true},
                       Case{"SetTimerEx, then SetTimer", false, true, true}}) {
    SCOPED_TRACE(c.name);
    posts.clear();
    const u32 killed = queue.Stats().killed;
    // Without an instance there is nowhere to keep a record, so the earlier timer has to be found
    // by application, instance and timer number alone.
    CInstance* instance = c.withInstance ? &owner : nullptr;
    ASSERT_NE(nullptr, queue.SetRelative(instance, kApp, kIns, 9, 500, 1, c.firstRecorded));
    ASSERT_NE(nullptr, queue.SetRelative(instance, kApp, kIns, 9, 800, 2, c.secondRecorded));
    EXPECT_EQ(killed + 1, queue.Stats().killed);
    EXPECT_EQ(1u, queue.Stats().active);
    RunTo(now + 2000);
    ASSERT_EQ(1u, posts.size());
    EXPECT_EQ(2u, PostedParam(0));
    EXPECT_EQ(nullptr, owner.FindInstTimerInfo(9));
    EXPECT_EQ(out, BlocksOut());
  }
}

TEST_F(QueueTest, KillReturnsZeroBeforeAndOneAfterExpiry) {
  const u32 out = BlocksOut();
  struct Case {
    bool killFirst;
    int result;
    size_t posts;
  };
  // A kill before expiry returns 0 and suppresses the post. After expiry the record is gone, so
  // the kill returns 1 and the post stands.
  for (const Case c : {Case{true, 0, 0}, Case{false, 1, 1}}) {
    SCOPED_TRACE(c.killFirst);
    posts.clear();
    ASSERT_NE(nullptr, queue.SetRelative(&owner, kApp, kIns, 7, 200, 0, true));
    if (!c.killFirst) RunTo(now + 1000);
    EXPECT_EQ(c.result, queue.KillNumber(&owner, kApp, kIns, 7));
    RunTo(now + 1000);
    EXPECT_EQ(c.posts, posts.size());
    EXPECT_EQ(nullptr, owner.FindInstTimerInfo(7));
    EXPECT_EQ(out, BlocksOut());
  }
  EXPECT_EQ(1, queue.KillNumber(&owner, kApp, kIns, 99));
  // Only the kill that found a timer counts; neither the one after expiry nor the one for number
  // 99, which was never set, does.
  EXPECT_EQ(1u, queue.Stats().killed);
}

TEST_F(QueueTest, TimerWithDataStaysWithItsOwnerAfterExpiry) {
  const u32 out = BlocksOut();
  const char text[] = "payload";
  TmBlk* blk = queue.SetWithData(kApp, kIns, 3, 0, text, sizeof text);
  ASSERT_NE(nullptr, blk);
  EXPECT_EQ(nullptr, owner.FindInstTimerInfo(3));  // not recorded
  RunTo(now + 300);
  ASSERT_EQ(1u, posts.size());
  // sizeof text includes the terminating zero, which was delivered as well and is cut off here.
  EXPECT_EQ(std::string(text), std::string(posts[0].content.begin(), posts[0].content.end() - 1));
  // Still the owner's: killing it frees block and data, a second kill finds nothing.
  EXPECT_EQ(kApp, blk->appId);
  EXPECT_EQ(0, queue.KillBlock(&owner, kApp, kIns, blk));
  EXPECT_EQ(out, BlocksOut());
  EXPECT_EQ(1, queue.KillBlock(&owner, kApp, kIns, blk));
  EXPECT_EQ(1, queue.KillBlock(&owner, kApp, kIns, nullptr));
}

TEST_F(QueueTest, RefusedExpiryKeepsTheRecordUntilTheTimerIsDropped) {
  const u32 out = BlocksOut();
  refuse = true;
  ASSERT_NE(nullptr, queue.SetRelative(&owner, kApp, kIns, 4, 0, 0, true));
  RunTo(now + 1000);
  EXPECT_GT(queue.Stats().reordered, 0u);
  EXPECT_NE(nullptr, owner.FindInstTimerInfo(4));  // re-queued, still killable
  // Returning 0 shows that a refused timer was still pending: a record left behind by a finished
  // one would have given 1.
  EXPECT_EQ(0, queue.KillNumber(&owner, kApp, kIns, 4));

  // Number 5 is left to use up its 100 requeues. Dropping it has to clear the record and return
  // the block just as a delivery would, though nothing is ever posted.
  ASSERT_NE(nullptr, queue.SetRelative(&owner, kApp, kIns, 5, 0, 0, true));
  RunTo(now + 100 * 201 + 1000);
  EXPECT_EQ(1u, queue.Stats().exceedTtl);
  EXPECT_EQ(nullptr, owner.FindInstTimerInfo(5));
  EXPECT_EQ(out, BlocksOut());
  EXPECT_TRUE(posts.empty());
}

TEST_F(QueueTest, AbsoluteTimersAreWalkedOnlyWhenAskedAndKilledOnlyAsAbsolute) {
  ASSERT_NE(nullptr, queue.SetAbsolute(&owner, kApp, kIns, 8, calendar + 5, 0x88));
  ASSERT_NE(nullptr, queue.SetAbsolute(&owner, kApp, kIns, 9, calendar + 9, 0x99));
  ASSERT_NE(nullptr, queue.SetRelative(&owner, kApp, kIns, 10, 60000, 0, true));
  EXPECT_EQ(1, queue.KillAbsolute(&owner, kApp, kIns, 10));  // a relative timer
  EXPECT_EQ(0, queue.KillAbsolute(&owner, kApp, kIns, 9));
  EXPECT_EQ(1, queue.KillAbsolute(&owner, kApp, kIns, 9));
  calendar += 5;
  // The calendar has now reached timer 8's time exactly, but a round called with false must not
  // look at the absolute list. The next round, called with true, delivers it.
  queue.RunRound(false);
  EXPECT_TRUE(posts.empty());
  queue.RunRound(true);
  ASSERT_EQ(1u, posts.size());
  EXPECT_EQ(8, posts[0].timerNo);
  EXPECT_EQ(0x88u, PostedParam(0));
  EXPECT_EQ(nullptr, owner.FindInstTimerInfo(8));
  EXPECT_NE(nullptr, owner.FindInstTimerInfo(10));
}

TEST_F(QueueTest, StopFreesEveryPendingBlockAndRefusesNewTimers) {
  const u32 out = BlocksOut();
  // The four timers cover different places a pending block can be in: near and far levels of the
  // wheel, the absolute list, and a block that carries data.
  ASSERT_NE(nullptr, queue.SetRelative(&owner, kApp, kIns, 1, 100, 0, true));
  ASSERT_NE(nullptr, queue.SetRelative(&owner, kApp, kIns, 2, 30 * 60 * 1000, 0, true));
  ASSERT_NE(nullptr, queue.SetAbsolute(&owner, kApp, kIns, 3, calendar + 60, 0));
  ASSERT_NE(nullptr, queue.SetWithData(kApp, kIns, 4, 100, "x", 1));
  queue.Stop();
  EXPECT_EQ(out, BlocksOut());
  EXPECT_EQ(0u, queue.Stats().active);
  // Number 4 is left out because timers with data are not recorded.
  for (u32 n = 1; n <= 3; ++n) EXPECT_EQ(nullptr, owner.FindInstTimerInfo(n));
  EXPECT_EQ(nullptr, queue.SetRelative(&owner, kApp, kIns, 1, 100, 0, true));
  queue.Start();
  EXPECT_NE(nullptr, queue.SetRelative(&owner, kApp, kIns, 1, 100, 0, true));
}

// Sets, replacements and kills on one thread race with expiry on another: every timer must end
// exactly once (posted or killed), with no block used after it was freed.
TEST_F(QueueTest, KillsAndReplacementsRaceSafelyWithExpiry) {
  constexpr int kSets = 1500;
  std::atomic<bool> stop{false};
  std::atomic<u32> rounds{0};
  std::thread ticker([&] {
    while (!stop) {
      // Four rounds make up one 100 ms step, so a zero-delay timer expires within a few rounds of
      // being set.
      now += 25;
      queue.RunRound(false);
      ++rounds;
    }
  });
  int killed[2] = {0, 0};
  for (int i = 0; i < kSets; ++i) {
    const u16 number = u16(1 + i % 2);  // every third set of a number replaces a running one
    ASSERT_NE(nullptr, queue.SetRelative(&owner, kApp, kIns, number, 0, u32(i), true));
    if (i % 3 != 1) {
      // Kill somewhere between well before and just after the expiry round.
      const u32 until = rounds + u32(i % 7);
      while (rounds < until) std::this_thread::yield();
      // The result serves as the index: 0 counts kills that came in time, 1 those that found the
      // timer already expired.
      ++killed[queue.KillNumber(&owner, kApp, kIns, number)];
    }
  }
  stop = true;
  ticker.join();
  // With the ticker joined, this thread may run the last rounds and read posts without the lock.
  // Timers still pending expire here, so that the sum below covers every set.
  RunTo(now + 2000);
  EXPECT_GT(killed[0], 0);  // both sides of the race were hit
  EXPECT_GT(killed[1], 0);
  const TMoxTimerStats s = queue.Stats();
  // The killed counter includes replaced timers as well as explicit kills. A timer both posted and
  // killed would make the sum too large, a lost one too small.
  EXPECT_EQ(u32(kSets), u32(posts.size()) + s.killed);
  EXPECT_EQ(0u, s.active);
  EXPECT_EQ(nullptr, owner.FindInstTimerInfo(1));
  EXPECT_EQ(nullptr, owner.FindInstTimerInfo(2));
}

TEST_F(QueueTest, ViewsPrintCountersAndDamagedGuardZones) {
  queue.SetRelative(&owner, kApp, kIns, 1, 100, 0, true);
  queue.KillNumber(&owner, kApp, kIns, 1);
  queue.ShowCounters(17);
  EXPECT_EQ(
      "total active timer 0 \ntotal free timer 17 \ntotal killed timer 1 \n"
      "total 0 times reorder timer dueto post <timeout> failed \n"
      "total 0 timer dropped dueto exceed TTL\n",
      printed);

  printed.clear();
  queue.ShowZones();
  EXPECT_EQ("timer zone check finished\n", printed);

  printed.clear();
  // Writes into a guard zone on purpose; the zones are expected to be zero, and the report names
  // the zone, the position and the value found.
  queue.WheelForTest().ZoneBytes(2)[5] = 7;
  queue.ShowZones();
  EXPECT_EQ("mox timer zone2 pos[5] value[7]\ntimer zone2 ruined\ntimer zone check finished\n",
            printed);
  queue.Start();  // zeroes the zones again
  printed.clear();
  queue.ShowZones();
  EXPECT_EQ("timer zone check finished\n", printed);

  TmBlk* blk = queue.SetRelative(&owner, kApp, kIns, 6, 40000, 0, true);  // level 2
  ASSERT_NE(nullptr, blk);
  printed.clear();
  queue.ShowAll(3);
  // The expiry is printed as two hexadecimal halves; with a fake clock this small the upper one is
  // 0.
  const std::string pending = "Timer target appId=7, instId=1, timerid=6, 0x0 0x" +
                              (std::ostringstream() << std::hex << blk->expiry).str() + " ticks\n";
  const size_t tv2 = printed.find("TV2:\n");
  ASSERT_NE(std::string::npos, printed.find("TV1:\nTV2:\n"));
  // "TV2:\n" is 5 characters long, so the timer has to be listed directly beneath that heading and
  // not under another level.
  EXPECT_EQ(tv2 + 5, printed.find(pending));
  EXPECT_NE(std::string::npos, printed.find("TV3:\nTV4:\nTV5:\n"));
  EXPECT_NE(std::string::npos, printed.find("Timer Item0: target appId=7, instId=1, timerid=6, "));
  EXPECT_NE(std::string::npos, printed.find("m_nBaseTick(0x0 0x3e8)\n"));  // step 100000 / 100
}

TEST(AbsTimeTest, InvalidOrPastLocalTimesAreRefused) {
  // Thirty days ahead, so that noon on that day is in the future at whatever hour the test runs,
  // and the invalid rows cannot be refused merely for being past.
  std::time_t base = std::time(nullptr) + 86400 * 30;
  std::tm future{};
  localtime_r(&base, &future);
  const u16 y = u16(future.tm_year + 1900);
  const u8 mo = u8(future.tm_mon + 1), d = u8(future.tm_mday);
  struct Case {
    const char* name;
    u16 year;
    u8 month, day, hour, minute, second;
    bool ok;
  };
  // Each invalid row breaks one rule. 30 February uses next year so that it lies in the future in
  // any month; it passes a simple range check on days, and mktime would quietly turn it into a day
  // in March.
  const Case cases[] = {
      {"valid", y, mo, d, 12, 0, 0, true},
      {"second 60", y, mo, d, 12, 0, 60, false},
      {"minute 60", y, mo, d, 12, 60, 0, false},
      {"hour 24", y, mo, d, 24, 0, 0, false},
      {"day 32", y, mo, 32, 12, 0, 0, false},
      {"month 13", y, 13, d, 12, 0, 0, false},
      {"month 0", y, 0, d, 12, 0, 0, false},
      {"30 February", u16(y + 1), 2, 30, 12, 0, 0, false},
      {"past", 2001, 1, 1, 0, 0, 0, false},
  };
  const s64 nowSec = s64(std::time(nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s64 when = 0;
    EXPECT_EQ(c.ok, mox::AbsTimeFromLocal(c.year, c.month, c.day, c.hour, c.minute, c.second,
                                          nowSec, &when));
    if (c.ok) {
      const std::time_t t = std::time_t(when);
      std::tm tm{};
      localtime_r(&t, &tm);
      EXPECT_EQ(12, tm.tm_hour);
      EXPECT_EQ(d, tm.tm_mday);
    }
  }
}

// ---- through a running platform and a real application ----------------------------------------

class TimerIns : public moxtest::Recorder {
 public:
  using CInstance::KillAbsTimer;
  using CInstance::SetAbsTimer;
};
using TimerApp = zTemplate<TimerIns, 1, CAppNoData, 0>;

struct Arrival {
  u16 event;
  u16 type;
  u64 atMs;
  std::vector<u8> content;
};

// Collects what the instance receives with the arrival tick.
class Arrivals {
 public:
  void Add(const CMessage* m) {
    {
      // Runs on the application's task while the test thread waits, hence the lock. The content is
      // copied so that the test can read it after the hook has returned.
      std::lock_guard lock(m_lock);
      m_items.push_back({m->event, m->type, MoxTickGet64(),
                         std::vector<u8>(m->content, m->content + m->length)});
    }
    m_cv.notify_all();
  }
  std::vector<Arrival> WaitFor(size_t n, int timeoutMs = 10000) {
    std::unique_lock lock(m_lock);
    // Returns whatever has arrived when the time is up, even if fewer than n, so callers check the
    // size. A timeout of 0 simply takes the present state.
    m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_items.size() >= n; });
    return m_items;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<Arrival> m_items;
};

constexpr u16 kStart = 100;

// In these tests the application is declared after everything its hooks use, so that its task
// has ended before those go away.
TEST(TimerPlatformTest, TimerArrivesAsType5WithNumberAndParamOnTheGrid) {
  Arrivals got;
  std::atomic<u64> setAt{0};
  std::atomic<int> killAfter{-1};
  TimerApp app;
  moxtest::SetHook(app, [&](moxtest::Recorder& self, CMessage* m) {
    if (m->event == kStart) {
      // Taken before SetTimer, so the measured span cannot come out shorter than the timer's real
      // delay.
      setAt = MoxTickGet64();
      self.SetTimer(1, 250, 0xABCD1234u);
      self.SetTimer(2, 0);
    } else if (m->type == MOX_MSG_TIMEOUT && m->event == 1) {
      // Stored before got.Add below, so the value is in place once the test thread has seen both
      // arrivals. It must be 1, because the record is already gone while the expiry is being
      // handled.
      killAfter = self.KillTimer(1);
    }
    if (m->type == MOX_MSG_TIMEOUT) got.Add(m);
  });
  ASSERT_EQ(0, app.CreateApp("TimerGrid", 3101, 100, 50, 0));
  // Capturing starts before the trace flag is set and before the start message is posted, so the
  // line for setting the timer cannot be missed.
  moxtest::ScreenCapture screen;
  app.TrcFlagSet(0, TRC_TIMER);
  ASSERT_EQ(0, MoxPost(MoxGlobalId(3101, 1), kStart, nullptr, 0, 0, 0, 0, 2000));

  auto items = got.WaitFor(2);
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ(2, items[0].event);  // the zero-delay timer comes first
  EXPECT_LE(items[0].atMs - setAt, 3000u);
  const Arrival& a = items[1];
  EXPECT_EQ(MOX_MSG_TIMEOUT, a.type);
  EXPECT_EQ(1, a.event);
  ASSERT_EQ(4u, a.content.size());
  u32 param = 0;
  std::memcpy(&param, a.content.data(), 4);
  EXPECT_EQ(0xABCD1234u, param);
  // A delay of 250 ms fires 300 to 400 ms later on the grid; the bound leaves one millisecond for
  // clock granularity.
  EXPECT_GE(a.atMs - setAt, 299u);
  EXPECT_LE(a.atMs - setAt, 3000u);  // CI may be slow; the lower bound is the grid's
  EXPECT_GE(app.TimerProcessed(), 2u);
  EXPECT_EQ(1, killAfter.load());
  EXPECT_EQ(1u, screen.Count("app 3101, ins 1 set timer 1\n"));
  EXPECT_EQ(1u, screen.Count("app 3101, ins 1 kill timer 1\n"));
}

TEST(TimerPlatformTest, TimerWithDataDeliversItsData) {
  Arrivals got;
  std::atomic<TmBlk*> blk{nullptr};
  std::promise<int> killed;
  TimerApp app;
  moxtest::SetHook(app, [&](moxtest::Recorder& self, CMessage* m) {
    if (m->event == kStart) {
      TmBlk* out = nullptr;
      if (self.SetTimer(&out, 6, 100, "hello", 5) == 0) blk = out;
    } else if (m->type == MOX_MSG_TIMEOUT) {
      got.Add(m);
      // Kills the timer from within its own expiry. The block still belongs to the setter, so the
      // result is 0 here, unlike for a plain timer. A second arrival would make set_value throw.
      killed.set_value(self.KillTimer(blk.load()));
    }
  });
  ASSERT_EQ(0, app.CreateApp("TimerData", 3102, 100, 50, 0));
  ASSERT_EQ(0, MoxPost(MoxGlobalId(3102, 1), kStart, nullptr, 0, 0, 0, 0, 2000));
  auto items = got.WaitFor(1);
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ(6, items[0].event);
  EXPECT_EQ("hello", std::string(items[0].content.begin(), items[0].content.end()));
  auto result = killed.get_future();
  ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(0, result.get());
}

TEST(TimerPlatformTest, ExpiryWaitsWhileTheMailboxIsFull) {
  constexpr u16 kId = 3103;
  Arrivals got;
  std::promise<void> gate;
  std::shared_future<void> gateOpen = gate.get_future().share();
  std::atomic<u64> setAt{0};
  TimerApp app;
  // Opens the gate however the test ends, before the application is stopped.
  std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> opener(
      &gate, [](std::promise<void>* p) { p->set_value(); });
  moxtest::SetHook(app, [&, gateOpen](moxtest::Recorder& self, CMessage* m) {
    if (m->event == kStart) {
      setAt = MoxTickGet64();
      self.SetTimer(3, 100, 0);
      gateOpen.wait();  // the task is busy: the mailbox fills behind it
    }
    if (m->type == MOX_MSG_TIMEOUT) got.Add(m);
  });
  ASSERT_EQ(0, app.CreateApp("TimerFull", kId, 100, 4, 0));
  // The counters are shared by the whole platform, so only the increase during this test means
  // anything.
  TMoxTimerStats before{};
  MoxTimerStats(&before);
  ASSERT_EQ(0, MoxPost(MoxGlobalId(kId, 1), kStart, nullptr, 0, 0, 0, 0, 2000));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (setAt.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_NE(0u, setAt.load());
  int accepted = 0;
  // Posts until one is refused; nobody empties the mailbox while the hook waits. The limit of 100
  // keeps the loop finite if it never fills.
  while (accepted < 100 && MoxPost(MoxGlobalId(kId, 1), 1, nullptr, 0, 0, 0, 0, 2000) == 0) {
    ++accepted;
  }
  ASSERT_LT(accepted, 100);  // the mailbox is full
  // Let several expiry attempts be refused (one every 201 ms at this interval).
  TMoxTimerStats during{};
  for (int i = 0; i < 200 && during.reordered < before.reordered + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    MoxTimerStats(&during);
  }
  EXPECT_GE(during.reordered, before.reordered + 2);
  // Opens the gate now and empties the pointer, so the promise is not set a second time when the
  // scope ends.
  opener.reset();

  auto items = got.WaitFor(1);
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ(3, items[0].event);
  // Due 200..300 ms after setting, then pushed back by at least two retries of 201 ms.
  EXPECT_GE(items[0].atMs - setAt, 600u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(1u, got.WaitFor(1, 0).size());  // delivered once
}

TEST(TimerPlatformTest, AbsoluteTimerFiresAfterItsTimeAndBadDatesAreRefused) {
  constexpr u16 kId = 3104;
  Arrivals got;
  std::promise<std::vector<int>> results;
  std::atomic<s64> due{0};
  TimerApp app;
  moxtest::SetHook(app, [&](moxtest::Recorder& self, CMessage* m) {
    auto& ins = static_cast<TimerIns&>(self);
    if (m->event == kStart) {
      const std::time_t at = std::time(nullptr) + 2;
      std::tm tm{};
      localtime_r(&at, &tm);
      const u16 y = u16(tm.tm_year + 1900);
      const u8 mo = u8(tm.tm_mon + 1), d = u8(tm.tm_mday), h = u8(tm.tm_hour),
               mi = u8(tm.tm_min), s = u8(tm.tm_sec);
      due = s64(at);
      // A braced list is evaluated from left to right, so the calls run in the order written.
      // Three invalid dates for number 20 are refused, then 21 and 20 are set; killing 21 works
      // once, and the second try returns 1. Only 20 is left to fire.
      results.set_value({ins.SetAbsTimer(20, y, mo, d, h, mi, 60, 0),
                         ins.SetAbsTimer(20, y, 13, d, h, mi, s, 0),
                         ins.SetAbsTimer(20, 2001, 1, 1, 0, 0, 0, 0),
                         ins.SetAbsTimer(21, y, mo, d, h, mi, s, 0x21),
                         ins.SetAbsTimer(20, y, mo, d, h, mi, s, 0x20),
                         ins.KillAbsTimer(21), ins.KillAbsTimer(21)});
    }
    if (m->type == MOX_MSG_TIMEOUT) got.Add(m);
  });
  ASSERT_EQ(0, app.CreateApp("TimerAbs", kId, 100, 50, 0));
  ASSERT_EQ(0, MoxPost(MoxGlobalId(kId, 1), kStart, nullptr, 0, 0, 0, 0, 2000));
  auto future = results.get_future();
  ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ((std::vector<int>{1, 1, 1, 0, 0, 0, 1}), future.get());

  // The absolute list is looked at about every 3 seconds.
  auto items = got.WaitFor(1, 20000);
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ(20, items[0].event);
  EXPECT_GE(s64(std::time(nullptr)), due.load());
  u32 param = 0;
  ASSERT_EQ(4u, items[0].content.size());
  std::memcpy(&param, items[0].content.data(), 4);
  EXPECT_EQ(0x20u, param);
}

TEST(TimerPlatformTest, TimerSystemRestartsAndFreesWhatWasPending) {
  constexpr u16 kId = 3105;
  Arrivals got;
  TimerApp app;
  moxtest::SetHook(app, [&](moxtest::Recorder& self, CMessage* m) {
    if (m->event == kStart) self.SetTimer(1, 60000, 0);
    if (m->type == MOX_MSG_TIMEOUT) got.Add(m);
  });
  ASSERT_EQ(0, app.CreateApp("TimerRestart", kId, 100, 50, 0));
  ASSERT_EQ(0, MoxPost(MoxGlobalId(kId, 1), kStart, nullptr, 0, 0, 0, 0, 2000));
  TimerIns& ins = *app.Instance(1);
  // The timer is set on the application's task, so the test waits up to 10 seconds for its record
  // to appear before stopping the timer system.
  for (int i = 0; i < 1000 && ins.FindInstTimerInfo(1) == nullptr; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(nullptr, ins.FindInstTimerInfo(1));

  TimerSysExit();
  TMoxTimerStats stats{};
  MoxTimerStats(&stats);
  EXPECT_EQ(0u, stats.active);
  EXPECT_EQ(nullptr, ins.FindInstTimerInfo(1));
  EXPECT_EQ(nullptr, SetTimerEx(kId, 1, 9, 0, 0x99));  // stopped: refused

  // The restart is needed by later tests as well. Timer 1 must not come back with it: the single
  // arrival has to be number 9, set after the restart.
  ASSERT_TRUE(TimerSysInit());
  EXPECT_NE(nullptr, SetTimerEx(kId, 1, 9, 0, 0x99));
  auto items = got.WaitFor(1);
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ(9, items[0].event);
  ASSERT_EQ(4u, items[0].content.size());
  u32 param = 0;
  std::memcpy(&param, items[0].content.data(), 4);
  EXPECT_EQ(0x99u, param);
}

}  // namespace

// Voluntary context switches of the platform task registered under `name` (each is one sleep
// and wake-up); -1 when it is not found.
long TaskWakeUps(const char* name) {
  struct Find {
    const char* name;
    u32 id = 0;
  } find{name};
  // The walk takes a lambda without captures, so the name and the result travel through ctx.
  // Returning FALSE ends the walk at the first match.
  MoxTaskRegWalk(
      [](TASKHANDLE, u32 id, const char* n, void* ctx) -> BOOL {
        auto* f = static_cast<Find*>(ctx);
        if (std::strcmp(n, f->name) != 0) return TRUE;
        f->id = id;
        return FALSE;
      },
      &find);
  if (find.id == 0) return -1;
  std::ifstream status("/proc/self/task/" + std::to_string(find.id) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Matching at position 0 matters, since the nonvoluntary_ctxt_switches line contains the same
    // text further in. The label is 24 characters long, and stol skips the white space before the
    // number.
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// Expiries only happen at the 100 ms steps, so the timer task wakes once a step, not every few
// milliseconds (a count of wake-ups, not a time).
TEST(TimerPlatformTest, TheTimerTaskSleepsFromStepToStep) {
  // Reads the counter as the starting point; -1 for a task that was not found fails the assertion
  // below instead of yielding a meaningless difference.
  const long before = TaskWakeUps("TimerTask");
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long woken = TaskWakeUps("TimerTask") - before;
  // One second holds ten steps, so about ten wake-ups are expected. The range leaves room for a
  // slow machine, while a task polling every 10 ms would reach about 100.
  EXPECT_GE(woken, 5);  // it still runs its rounds
  EXPECT_LE(woken, 30);
}
