// Tests of the OS wrappers: tasks, semaphores, mailboxes, tick, sockets, serial ports, time of day and
// system information. Network traffic stays on 127.0.0.1; the clock is never changed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mox/log.h"
#include "mox/os.h"
#include "os/os_internal.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Collects what the platform prints to the screen while it lives.
class ScreenCapture {
 public:
  // The platform (and with it the log task) runs for the whole test process (mox_env.cpp).
  ScreenCapture() { MoxSetScreenSink(&ScreenCapture::Sink, this); }
  ~ScreenCapture() { MoxSetScreenSink(nullptr, nullptr); }
  std::string Text() {
    MoxLogFlush();
    std::lock_guard lock(m_lock);
    return m_text;
  }

 private:
  static void Sink(const char* text, u32 length, void* ctx) {
    auto* self = static_cast<ScreenCapture*>(ctx);
    std::lock_guard lock(self->m_lock);
    self->m_text.append(text, length);
  }
  std::mutex m_lock;
  std::string m_text;
};

// =============================================================================================
// Tasks
// =============================================================================================

struct TaskProbe {
  std::atomic<uintptr_t> param{0};
  std::atomic<u32> selfId{0};
  SEMHANDLE go = nullptr;  // the task ends when this is given
};

TaskProbe* g_probe = nullptr;

// Runs until the semaphore passed as param is given.
void WaitEntry(uintptr_t param) { MoxSemTake(reinterpret_cast<SEMHANDLE>(param)); }

void ProbeEntry(uintptr_t param) {
  g_probe->param = param;
  g_probe->selfId = MoxTaskSelfID();
  MoxSemTake(g_probe->go);
}

class OsTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_probe = &m_probe;
    ASSERT_TRUE(MoxSemCCreate(&m_probe.go, 0, 1));
  }
  void TearDown() override {
    MoxSemDelete(m_probe.go);
    g_probe = nullptr;
  }
  // Lets the task end and waits for it.
  void Finish(TASKHANDLE task) {
    MoxSemGive(m_probe.go);
    EXPECT_TRUE(MoxTaskWait(task, 5000));
  }
  TaskProbe m_probe;
};

TEST_F(OsTaskTest, CreateRunsEntryWithParamAndReportsItsId) {
  u32 id = 0;
  TASKHANDLE task = MoxTaskCreate(ProbeEntry, "probe", 130, 204800, 0xC0FFEE, 0, &id);
  ASSERT_NE(task, nullptr);
  for (int i = 0; i < 500 && m_probe.selfId == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(m_probe.param.load(), 0xC0FFEEu);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(m_probe.selfId.load(), id);
  EXPECT_NE(id, MoxTaskSelfID());

  u8 prio = 0;
  ASSERT_TRUE(MoxTaskGetPriority(task, &prio));
  EXPECT_EQ(prio, 120) << "priority 130 is a normal-priority thread";

  EXPECT_TRUE(MoxTaskHandleVerify(task));
  Finish(task);
  EXPECT_FALSE(MoxTaskHandleVerify(task));
  MoxTaskHandleClose(task);
}

TEST_F(OsTaskTest, PriorityMapsToClassRepresentatives) {
  TASKHANDLE task = MoxTaskCreate(ProbeEntry, "prio", 120, 0, 0, 0, nullptr);
  ASSERT_NE(task, nullptr);
  const struct {
    u8 set, want;
  } table[] = {{0, 0},       {49, 0},     {50, 50},    {99, 50},    {100, 100},  {119, 100},
               {120, 120},   {130, 120},  {149, 120},  {150, 150},  {199, 150},  {200, 200},
               {255, 200}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.set);
    EXPECT_TRUE(MoxTaskSetPriority(task, row.set));
    u8 got = 7;
    ASSERT_TRUE(MoxTaskGetPriority(task, &got));
    EXPECT_EQ(got, row.want);
  }
  // Each class also when given at creation.
  for (const auto& row : table) {
    SCOPED_TRACE(row.set);
    SEMHANDLE stop = nullptr;
    ASSERT_TRUE(MoxSemCCreate(&stop, 0, 1));
    TASKHANDLE t = MoxTaskCreate(WaitEntry, "prio2", row.set, 0, uintptr_t(stop), 0, nullptr);
    ASSERT_NE(t, nullptr);
    u8 got = 7;
    EXPECT_TRUE(MoxTaskGetPriority(t, &got));
    EXPECT_EQ(got, row.want);
    MoxSemGive(stop);
    EXPECT_TRUE(MoxTaskWait(t, 5000));
    MoxTaskHandleClose(t);
    MoxSemDelete(stop);
  }
  u8 got = 0;
  EXPECT_FALSE(MoxTaskSetPriority(nullptr, 100));
  EXPECT_FALSE(MoxTaskGetPriority(nullptr, &got));
  EXPECT_FALSE(MoxTaskGetPriority(task, nullptr));
  EXPECT_FALSE(MoxTaskHandleVerify(nullptr));
  Finish(task);
  MoxTaskHandleClose(task);
}

struct Counter {
  std::atomic<u32> n{0};
  std::atomic<bool> stop{false};
};

void CountEntry(uintptr_t param) {
  auto* c = reinterpret_cast<Counter*>(param);
  while (!c->stop) {
    ++c->n;
    MoxTaskDelay(1);
  }
}

// Samples the counter until it stays still for 60 ms (true) or 2 s have passed (false).
bool Stalls(const Counter& c) {
  for (int i = 0; i < 40; ++i) {
    const u32 a = c.n;
    std::this_thread::sleep_for(60ms);
    if (c.n == a) return true;
  }
  return false;
}

bool Advances(const Counter& c) {
  const u32 a = c.n;
  for (int i = 0; i < 200 && c.n == a; ++i) std::this_thread::sleep_for(10ms);
  return c.n != a;
}

TEST(OsTask, SuspendResumeTerminateAndSelf) {
  Counter c;
  TASKHANDLE task = MoxTaskCreate(CountEntry, "count", 120, 0, uintptr_t(&c), 0, nullptr);
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(Advances(c));
  EXPECT_TRUE(MoxTaskSuspend(task));
  EXPECT_TRUE(Stalls(c)) << "a suspended task does not run";
  EXPECT_TRUE(MoxTaskHandleVerify(task)) << "suspended is still running";
  EXPECT_TRUE(MoxTaskResume(task));
  EXPECT_TRUE(Advances(c)) << "resumed";
  EXPECT_FALSE(MoxTaskResume(nullptr));

  EXPECT_TRUE(MoxTaskSetAffinity(task, 0, 1));
  EXPECT_TRUE(MoxTaskTerminate(task));
  EXPECT_TRUE(MoxTaskWait(task, 5000));
  EXPECT_FALSE(MoxTaskHandleVerify(task));
  EXPECT_FALSE(MoxTaskTerminate(task)) << "already ended";
  EXPECT_FALSE(MoxTaskTerminate(nullptr));
  MoxTaskHandleClose(task);

  TASKHANDLE self = MoxTaskSelfHandle();
  ASSERT_NE(self, nullptr);
  EXPECT_TRUE(MoxTaskHandleVerify(self));
  EXPECT_NE(MoxTaskSelfID(), 0u);
  EXPECT_EQ(MoxTaskSelfID(), u32(syscall(SYS_gettid)));
  MoxTaskHandleClose(self);
}

TEST(OsTask, NiceAndAffinityMessages) {
  ScreenCapture screen;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(MoxTaskSetNice(3, -4), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nonly linux support settasknice:(3,-4)\n");
  TASKHANDLE self = MoxTaskSelfHandle();
  EXPECT_FALSE(MoxTaskSetAffinity(self, 33, 1));
  EXPECT_FALSE(MoxTaskSetAffinity(self, 0, 2));
  MoxTaskHandleClose(self);
  const std::string text = screen.Text();
  EXPECT_THAT(text, HasSubstr("mox:MoxTaskSetAffinity set dwCpuId is too big! dwCpuId=33\n"));
  EXPECT_THAT(text, HasSubstr("mox:MoxTaskSetAffinity set tasktype error! byTaskType=2\n"));
}

TEST(OsTaskRegistry, AddWalkRemoveAndNameLimit) {
  struct Seen {
    std::vector<std::pair<u32, std::string>> rows;
  };
  auto walk = [] {
    Seen seen;
    MoxTaskRegWalk(
        [](TASKHANDLE, u32 id, const char* name, void* ctx) -> BOOL {
          if (id >= 0xFEED0000u && id < 0xFEED0010u) {
            static_cast<Seen*>(ctx)->rows.emplace_back(id, name);
          }
          return TRUE;
        },
        &seen);
    return seen.rows;
  };
  const u32 before = MoxTaskRegCount();
  TASKHANDLE self = MoxTaskSelfHandle();
  ASSERT_NE(self, nullptr);
  const std::string name39(39, 'n'), name40(40, 'n'), name60(60, 'x');

  EXPECT_TRUE(MoxTaskRegAdd(self, 0xFEED0001u, "first"));
  EXPECT_TRUE(MoxTaskRegAdd(self, 0xFEED0002u, name39.c_str()));
  EXPECT_FALSE(MoxTaskRegAdd(self, 0xFEED0003u, name40.c_str()));
  EXPECT_FALSE(MoxTaskRegAdd(self, 0xFEED0004u, name60.c_str()));
  EXPECT_FALSE(MoxTaskRegAdd(self, 0xFEED0005u, nullptr));
  EXPECT_TRUE(MoxTaskRegAdd(self, 0xFEED0001u, "again"));
  EXPECT_EQ(MoxTaskRegCount(), before + 3);

  using Row = std::pair<u32, std::string>;
  EXPECT_THAT(walk(), ::testing::ElementsAre(Row{0xFEED0001u, "again"}, Row{0xFEED0002u, name39},
                                             Row{0xFEED0001u, "first"}))
      << "newest first";

  // A visitor returning FALSE stops the walk.
  int visits = 0;
  MoxTaskRegWalk(
      [](TASKHANDLE, u32, const char*, void* ctx) -> BOOL {
        ++*static_cast<int*>(ctx);
        return FALSE;
      },
      &visits);
  EXPECT_EQ(visits, 1);

  MoxTaskRegDel(0xFEED0001u);  // the first record with that id: the newest
  EXPECT_THAT(walk(), ::testing::ElementsAre(Row{0xFEED0002u, name39}, Row{0xFEED0001u, "first"}));
  MoxTaskRegDel(0xFEED0001u);
  MoxTaskRegDel(0xFEED0002u);
  MoxTaskRegDel(0xFEED0009u);  // unknown id: nothing happens
  EXPECT_TRUE(walk().empty());
  EXPECT_EQ(MoxTaskRegCount(), before);
  MoxTaskHandleClose(self);
}

// A task told to end ends in whichever platform wait it is in, its stack unwound (so the
// mailbox no longer counts it as a sleeper and can be closed).
struct WaitTarget {
  MAILBOXID box = nullptr;  // empty, two records deep
  SEMHANDLE sem = nullptr;  // taken
  std::atomic<bool> unwound{false};
};

struct Unwound {
  WaitTarget* target;
  ~Unwound() { target->unwound = true; }
};

struct TerminateCase {
  const char* name;
  MOXTASKENTRY entry;
};

void PrintTo(const TerminateCase& c, std::ostream* os) { *os << c.name; }

class OsTerminateTest : public ::testing::TestWithParam<TerminateCase> {};

TEST_P(OsTerminateTest, TerminateEndsATaskInAnyPlatformWait) {
  WaitTarget target;
  ASSERT_TRUE(MoxCreateMailbox("stuck", 2, 4, &target.box, &target.box));
  ASSERT_TRUE(MoxSemBCreate(&target.sem));
  ASSERT_TRUE(MoxSemTake(target.sem));
  TASKHANDLE task =
      MoxTaskCreate(GetParam().entry, "stuck", 120, 0, uintptr_t(&target), 0, nullptr);
  ASSERT_NE(task, nullptr);
  std::this_thread::sleep_for(50ms);  // usually asleep by now; the request is seen either way
  EXPECT_TRUE(MoxTaskTerminate(task));
  EXPECT_TRUE(MoxTaskWait(task, 5000));
  EXPECT_TRUE(target.unwound);
  MoxTaskHandleClose(task);
  EXPECT_TRUE(MoxCloseMailbox(target.box, target.box));
  MoxSemDelete(target.sem);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, OsTerminateTest,
    ::testing::Values(TerminateCase{"MailboxRead",
                                    [](uintptr_t p) {
                                      auto* t = reinterpret_cast<WaitTarget*>(p);
                                      Unwound guard{t};
                                      u32 v = 0, got = 0;
                                      MoxRcvMsg(t->box, -1, &v, 4, &got);
                                    }},
                      TerminateCase{"MailboxWriteWhenFull",
                                    [](uintptr_t p) {
                                      auto* t = reinterpret_cast<WaitTarget*>(p);
                                      Unwound guard{t};
                                      const u32 v = 1;
                                      while (MoxSndMsg(t->box, &v, 4, -1)) {
                                      }
                                    }},
                      TerminateCase{"SemaphoreTake",
                                    [](uintptr_t p) {
                                      auto* t = reinterpret_cast<WaitTarget*>(p);
                                      Unwound guard{t};
                                      MoxSemTake(t->sem);
                                    }},
                      TerminateCase{"Delay",
                                    [](uintptr_t p) {
                                      Unwound guard{reinterpret_cast<WaitTarget*>(p)};
                                      MoxTaskDelay(60000);
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// =============================================================================================
// Semaphores
// =============================================================================================

TEST(OsSemaphore, TakeByTimeOnTakenBinaryTimesOut) {
  SEMHANDLE sem = nullptr;
  ASSERT_TRUE(MoxSemBCreate(&sem));
  ASSERT_TRUE(MoxSemTake(sem));  // a binary semaphore starts given
  auto start = Clock::now();
  EXPECT_FALSE(MoxSemTakeByTime(sem, 100));
  const auto ms = MsSince(start);
  EXPECT_GE(ms, 90);
  EXPECT_LT(ms, 1500);

  // Given from another task within the time: obtained.
  std::thread giver([&] {
    std::this_thread::sleep_for(30ms);
    MoxSemGive(sem);
  });
  EXPECT_TRUE(MoxSemTakeByTime(sem, 5000));
  giver.join();
  EXPECT_TRUE(MoxSemGive(sem));
  EXPECT_FALSE(MoxSemGive(sem)) << "binary: maximum 1";
  MoxSemDelete(sem);
}

TEST(OsSemaphore, CountingRespectsMaximum) {
  SEMHANDLE sem = nullptr;
  EXPECT_FALSE(MoxSemCCreate(&sem, 3, 2)) << "initial above maximum";
  ASSERT_TRUE(MoxSemCCreate(&sem, 1, 3));
  EXPECT_TRUE(MoxSemGive(sem));
  EXPECT_TRUE(MoxSemGive(sem));
  EXPECT_FALSE(MoxSemGive(sem)) << "count 3 is the maximum";
  EXPECT_TRUE(MoxSemTake(sem));
  EXPECT_TRUE(MoxSemTakeByTime(sem, 0));
  EXPECT_TRUE(MoxSemTakeByTime(sem, 10));
  EXPECT_FALSE(MoxSemTakeByTime(sem, 0));
  EXPECT_TRUE(MoxSemGive(sem));
  EXPECT_TRUE(MoxSemTakeByTime(sem, 0));
  MoxSemDelete(sem);
}

TEST(OsSemaphore, NullHandlesGiveFalse) {
  EXPECT_FALSE(MoxSemBCreate(nullptr));
  EXPECT_FALSE(MoxSemCCreate(nullptr, 0, 1));
  EXPECT_FALSE(MoxSemTake(nullptr));
  EXPECT_FALSE(MoxSemTakeByTime(nullptr, 10));
  EXPECT_FALSE(MoxSemGive(nullptr));
  MoxSemDelete(nullptr);
}

// =============================================================================================
// Mailboxes
// =============================================================================================

class OsMailboxTest : public ::testing::Test {
 protected:
  void Make(u32 depth) { ASSERT_TRUE(MoxCreateMailbox("test", depth, 4, &m_rd, &m_wr)); }
  void TearDown() override {
    if (m_rd || m_wr) {
      EXPECT_TRUE(MoxCloseMailbox(m_rd, m_wr));
    }
  }
  BOOL Put(u32 v, int timeout) { return MoxSndMsg(m_wr, &v, 4, timeout); }
  u32 Take(int timeout = -1) {
    u32 v = 0xDEADBEEF, got = 0;
    EXPECT_TRUE(MoxRcvMsg(m_rd, timeout, &v, 4, &got));
    EXPECT_EQ(got, 4u);
    return v;
  }
  MAILBOXID m_rd = nullptr, m_wr = nullptr;
};

TEST_F(OsMailboxTest, Depth300TakesThreeHundredRecordsWithoutBlocking) {
  Make(300);
  for (u32 i = 0; i < 300; ++i) ASSERT_TRUE(Put(i, 0)) << i;
  EXPECT_EQ(MoxMBAvailMsgs(m_rd, 4), 300u);
  auto start = Clock::now();
  EXPECT_FALSE(Put(300, 0)) << "full mailbox, timeout 0: fails at once";
  EXPECT_LT(MsSince(start), 50);
  for (u32 i = 0; i < 100; ++i) ASSERT_EQ(Take(), i);  // FIFO
  EXPECT_EQ(MoxMBAvailMsgs(m_rd, 4), 200u);
  for (u32 i = 100; i < 300; ++i) ASSERT_EQ(Take(), i);
  EXPECT_EQ(MoxMBAvailMsgs(m_rd, 4), 0u);
  EXPECT_EQ(MoxMBAvailMsgs(m_rd, 0), 0u);
  EXPECT_EQ(MoxMBAvailMsgs(nullptr, 4), 0u);
}

TEST_F(OsMailboxTest, FullMailboxBlocksWriterUntilReaderTakesOne) {
  Make(2);
  ASSERT_TRUE(Put(1, 0));
  ASSERT_TRUE(Put(2, 0));
  auto writer = std::async(std::launch::async, [&] { return Put(3, -1); });
  EXPECT_EQ(writer.wait_for(150ms), std::future_status::timeout) << "writer must block";
  EXPECT_EQ(Take(), 1u);
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(Take(), 2u);
  EXPECT_EQ(Take(), 3u);
}

TEST_F(OsMailboxTest, ReadBlocksUntilWriteArrives) {
  Make(8);
  u32 v = 0, got = 0;
  auto start = Clock::now();
  EXPECT_FALSE(MoxRcvMsg(m_rd, 0, &v, 4, &got)) << "empty, timeout 0";
  EXPECT_EQ(got, 0u);
  EXPECT_LT(MsSince(start), 50);
  auto reader = std::async(std::launch::async, [&] { return Take(-1); });
  EXPECT_EQ(reader.wait_for(150ms), std::future_status::timeout) << "reader must block";
  ASSERT_TRUE(Put(0xABCD, -1));
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get(), 0xABCDu);
  EXPECT_FALSE(MoxRcvMsg(nullptr, 0, &v, 4, &got));
  EXPECT_FALSE(MoxSndMsg(nullptr, &v, 4, 0));
}

TEST_F(OsMailboxTest, SeveralWritersLoseNothing) {
  Make(64);  // small, so writers keep blocking on a full mailbox
  constexpr u32 kWriters = 4, kEach = 5000;
  std::vector<std::thread> writers;
  for (u32 w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (u32 i = 0; i < kEach; ++i) ASSERT_TRUE(Put(w << 24 | i, -1));
    });
  }
  std::vector<u32> next(kWriters, 0);
  for (u32 n = 0; n < kWriters * kEach; ++n) {
    const u32 v = Take();
    const u32 w = v >> 24;
    ASSERT_LT(w, kWriters);
    ASSERT_EQ(v & 0xFFFFFF, next[w]) << "each writer's records arrive in order";
    ++next[w];
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(MoxMBAvailMsgs(m_rd, 4), 0u);
  for (u32 w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kEach);
}

// Writers keep the mailbox while its reader shuts, drains and opens it again (an application
// that quits and is created again): a record is either refused or taken, never lost, and no
// write lands in memory that was given back.
TEST(OsMailbox, WritersRacingShutDrainAndReopenLoseNothing) {
  mox::Mailbox box(64, 4);
  std::atomic<bool> stop{false};
  std::atomic<u64> accepted{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      const u32 v = 7;
      while (!stop) {
        if (box.Send(&v, 4, 0)) ++accepted;
      }
    });
  }
  u64 taken = 0;
  auto take = [&](const void*) { ++taken; };
  for (int round = 0; round < 300; ++round) {
    u32 v = 0, got = 0;
    for (int i = 0; i < 32; ++i) taken += box.Receive(&v, 4, &got, 0) ? 1 : 0;
    box.Shut();
    box.Drain(take);
    box.Reopen(64);
  }
  stop = true;
  for (auto& t : writers) t.join();
  box.Shut();
  box.Drain(take);
  EXPECT_GT(accepted.load(), 0u);
  EXPECT_EQ(accepted.load(), taken);
}

TEST(OsMailbox, CreateRefusesBadArguments) {
  MAILBOXID rd = nullptr, wr = nullptr;
  EXPECT_FALSE(MoxCreateMailbox("x", 0, 4, &rd, &wr));
  EXPECT_FALSE(MoxCreateMailbox("x", 4, 4, nullptr, &wr));
  EXPECT_FALSE(MoxCreateMailbox("x", 4, 4, &rd, nullptr));
  EXPECT_FALSE(MoxCloseMailbox(nullptr, nullptr));
}

// =============================================================================================
// Tick
// =============================================================================================

TEST(OsTick, MonotonicMillisecondsAtRate1000) {
  EXPECT_EQ(MoxClkRateGet(), 1000u);
  u64 prev = MoxTickGet64();
  for (int i = 0; i < 100000; ++i) {
    const u64 now = MoxTickGet64();
    ASSERT_GE(now, prev);
    prev = now;
  }
  const u64 a = MoxTickGet64();
  std::this_thread::sleep_for(50ms);
  const u64 b = MoxTickGet64();
  EXPECT_GE(b - a, 40u) << "a coarse clock may lag by one kernel tick";
  EXPECT_LT(b - a, 2000u);
  EXPECT_LE(u32(MoxTickGet() - u32(b)), 1000u) << "the 32-bit tick is the same clock";
  const auto start = Clock::now();
  MoxTaskDelay(30);
  EXPECT_GE(MsSince(start), 30) << "MoxTaskDelay sleeps at least the time asked";
}

// =============================================================================================
// Sockets (127.0.0.1 only)
// =============================================================================================

// A connected TCP pair over loopback. rcvBuf/sndBuf 0 keep the system defaults.
struct TcpPair {
  int client = -1, server = -1;
  TcpPair(int rcvBuf = 0, int sndBuf = 0) {
    SockInit();
    int lis = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvBuf) setsockopt(lis, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);  // inherited
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(lis, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lis, 1) != 0 ||
        getsockname(lis, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(lis);
      return;
    }
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sndBuf) setsockopt(client, SOL_SOCKET, SO_SNDBUF, &sndBuf, sizeof sndBuf);
    if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      server = accept4(lis, nullptr, nullptr, SOCK_CLOEXEC);
    }
    close(lis);
  }
  ~TcpPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
  bool ok() const { return client >= 0 && server >= 0; }
};

std::vector<unsigned char> Pattern(size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 7919) >> 3);
  return v;
}

// Reads until EOF in pieces of `chunk` bytes, sleeping `pause` between reads.
std::vector<unsigned char> SlowRead(int fd, size_t chunk, std::chrono::milliseconds pause) {
  std::vector<unsigned char> all, buf(chunk);
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    all.insert(all.end(), buf.begin(), buf.begin() + n);
    std::this_thread::sleep_for(pause);
  }
  return all;
}

TEST(OsSocket, SendOfOneMegabyteToSlowReaderArrivesIntact) {
  TcpPair pair(4096, 4096);
  ASSERT_TRUE(pair.ok());
  const auto data = Pattern(1 << 20);
  auto reader = std::async(std::launch::async, [&] { return SlowRead(pair.server, 16384, 1ms); });
  EXPECT_TRUE(SockSend(pair.client, data.data(), u32(data.size())));
  ASSERT_TRUE(SockShutdown(pair.client, 1));
  const auto got = reader.get();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(OsSocket, NonBlockingSendRetriesPartialPiecesUntilAllArrived) {
  TcpPair pair(16384, 16384);
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(MOXSetSockNoBlock(pair.client));
  // Many times the buffers: the send keeps running full, and every piece that does not fit
  // waits the 50 ms retry pause for the reader.
  const auto data = Pattern(256 << 10);
  // The reader empties the buffer well within the 50 ms retry pause.
  auto reader = std::async(std::launch::async, [&] { return SlowRead(pair.server, 65536, 2ms); });
  EXPECT_TRUE(SockSend(pair.client, data.data(), u32(data.size())));
  ASSERT_TRUE(SockShutdown(pair.client, 1));
  const auto got = reader.get();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(OsSocket, SendGivesUpAfterThreeTriesWhenPeerNeverReads) {
  TcpPair pair(4096, 4096);
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(MOXSetSockNoBlock(pair.client));
  const auto data = Pattern(8 << 20);
  auto start = Clock::now();
  EXPECT_FALSE(SockSend(pair.client, data.data(), u32(data.size())));
  const auto ms = MsSince(start);
  EXPECT_GE(ms, 90) << "two pauses of 50 ms between the three tries";
  EXPECT_LT(ms, 2000);
}

TEST(OsSocket, ArgumentChecks) {
  EXPECT_TRUE(SockInit());
  EXPECT_TRUE(SockInit());
  EXPECT_EQ(SockCleanup(), 1);
  EXPECT_FALSE(SockClose(-1));
  EXPECT_FALSE(SockShutdown(-1, 2));
  EXPECT_FALSE(SockSend(-1, "x", 1));
  EXPECT_FALSE(MOXSetSockNoBlock(-1));
  TcpPair pair;
  ASSERT_TRUE(pair.ok());
  EXPECT_FALSE(SockShutdown(pair.client, 3));
  EXPECT_FALSE(SockSend(pair.client, nullptr, 4));
  EXPECT_TRUE(SockSend(pair.client, nullptr, 0)) << "nothing to send";
  char buf[4];
  u32 got = 99;
  EXPECT_FALSE(SockRecv(pair.server, nullptr, 4, &got));
  EXPECT_FALSE(SockRecv(pair.server, buf, 0, &got));
  EXPECT_FALSE(SockRecv(-1, buf, 4, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(SockSend(999999, "x", 1));
  EXPECT_EQ(MOXGetSockError(), EBADF);

  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(SockClose(s));
  EXPECT_FALSE(SockClose(s)) << "already closed";
}

TEST(OsSocket, RecvReportsDataRecordsLongestWaitAndPeerShutdown) {
  ScreenCapture screen;
  TcpPair pair;
  ASSERT_TRUE(pair.ok());
  std::thread sender([&] {
    std::this_thread::sleep_for(120ms);
    SockSend(pair.client, "hello", 5);
  });
  char buf[64] = {};
  u32 got = 0;
  EXPECT_TRUE(SockRecv(pair.server, buf, sizeof buf, &got));
  sender.join();
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(std::string(buf, got), "hello");
  EXPECT_GE(MoxSockMaxRecvMs(), 100u) << "the receive waited about 120 ms";

  ASSERT_TRUE(SockShutdown(pair.client, 1));
  got = 77;
  EXPECT_FALSE(SockRecv(pair.server, buf, sizeof buf, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_THAT(screen.Text(), HasSubstr("[mox] socket " + std::to_string(pair.server) +
                                       " peer shutdown send!\n"));
}

TEST(OsSocket, RecvOnClosedPeerFailsAndReportsErrors) {
  ScreenCapture screen;
  {
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    close(pair.client);
    pair.client = -1;
    char buf[8];
    u32 got = 5;
    EXPECT_FALSE(SockRecv(pair.server, buf, sizeof buf, &got));
    EXPECT_EQ(got, 0u);
  }
  {
    // A peer that resets the connection: an error, not an orderly shutdown.
    TcpPair pair;
    ASSERT_TRUE(pair.ok());
    struct linger lg {1, 0};
    setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(pair.client);
    pair.client = -1;
    char buf[8];
    u32 got = 5;
    EXPECT_FALSE(SockRecv(pair.server, buf, sizeof buf, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(MOXGetSockError(), ECONNRESET);
  }
  EXPECT_THAT(screen.Text(),
              HasSubstr("[Mox]sock receive error, errno " + std::to_string(ECONNRESET) + "\n"));
}

TEST(OsSocket, PtonNtopTable) {
  struct Row {
    int family;
    const char* text;
    int result;
    const char* back;  // MoxNtop of the parsed address; null: same as text
  };
  const Row rows[] = {
      {AF_INET, "192.168.1.20", 1, nullptr},
      {AF_INET, "127.0.0.1", 1, nullptr},
      {AF_INET, "0.0.0.0", 1, nullptr},
      {AF_INET, "255.255.255.255", 1, nullptr},
      {AF_INET, "256.1.1.1", 0, nullptr},
      {AF_INET, "1.2.3", 0, nullptr},
      {AF_INET, "1.2.3.4.5", 0, nullptr},
      {AF_INET, "abc", 0, nullptr},
      {AF_INET, "", 0, nullptr},
      {AF_INET, "::1", 0, nullptr},
      {AF_INET6, "::1", 1, nullptr},
      {AF_INET6, "::", 1, nullptr},
      {AF_INET6, "fe80::1", 1, nullptr},
      {AF_INET6, "2001:DB8:0:0:8:800:200C:417A", 1, "2001:db8::8:800:200c:417a"},
      {AF_INET6, "::10.1.2.3", 1, nullptr},           // IPv4-compatible
      {AF_INET6, "::0.0.1.2", 1, nullptr},            // the documented form, not "::102"
      {AF_INET6, "::ffff:192.168.0.1", 1, nullptr},   // IPv4-mapped
      {AF_INET6, "0:0:0:0:0:ffff:c0a8:1", 1, "::ffff:192.168.0.1"},
      {AF_INET6, "1::2::3", 0, nullptr},
      {AF_INET6, "12345::", 0, nullptr},
      {AF_INET6, "gggg::", 0, nullptr},
      {AF_INET6, "1.2.3.4", 0, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    unsigned char addr[16] = {};
    ASSERT_EQ(MoxPton(row.family, row.text, addr), row.result);
    if (row.result != 1) continue;
    char text[64];
    ASSERT_EQ(MoxNtop(row.family, addr, text, sizeof text), text);
    EXPECT_STREQ(text, row.back ? row.back : row.text);
  }
  unsigned char v4[4];
  ASSERT_EQ(MoxPton(AF_INET, "10.20.30.40", v4), 1);
  EXPECT_EQ(v4[0], 10);
  EXPECT_EQ(v4[3], 40) << "network byte order";
  EXPECT_EQ(MoxPton(12345, "1.2.3.4", v4), -1);
  EXPECT_EQ(MoxPton(AF_INET, nullptr, v4), 0);
  char small[11];
  EXPECT_EQ(MoxNtop(AF_INET, v4, small, sizeof small), nullptr) << "needs 12 bytes";
  char fits[12];
  EXPECT_STREQ(MoxNtop(AF_INET, v4, fits, sizeof fits), "10.20.30.40");
  EXPECT_EQ(MoxNtop(12345, v4, fits, sizeof fits), nullptr);
  EXPECT_EQ(MoxNtop(AF_INET, nullptr, fits, sizeof fits), nullptr);
}

TEST(OsSocket, LocalAddressesAndAdapters) {
  u32 list[64] = {};
  const u16 n = MoxAddrListGet(list, 64);
  EXPECT_GE(n, 1) << "at least the loopback address";
  EXPECT_LE(n, 64);
  for (u16 i = 0; i < n; ++i) EXPECT_NE(list[i], 0u);
  u32 one = 0;
  EXPECT_EQ(MoxAddrListGet(&one, 1), 1);
  EXPECT_EQ(one, list[0]);
  EXPECT_EQ(MoxAddrListGet(nullptr, 4), 0);
  EXPECT_EQ(MoxAddrListGet(list, 0), 0);
  char out[1024];
  EXPECT_EQ(MoxGetEthernetAdapterInfo(0, out), 0u);
  EXPECT_EQ(MoxGetEthernetAdapterInfoAll(out), 0u);
}

// =============================================================================================
// Serial ports over a pseudo terminal
// =============================================================================================

class OsSerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mox_serial_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(m_master, 0);
    ASSERT_EQ(grantpt(m_master), 0);
    ASSERT_EQ(unlockpt(m_master), 0);
    char name[128];
    ASSERT_EQ(ptsname_r(m_master, name, sizeof name), 0);
    ASSERT_EQ(symlink(name, (m_dir + "/tty3").c_str()), 0);
    const char* old = getenv("MOX_SERIAL_DEVICE_PATTERN");
    m_hadOld = old != nullptr;
    if (m_hadOld) m_old = old;
    setenv("MOX_SERIAL_DEVICE_PATTERN", (m_dir + "/tty%d").c_str(), 1);
  }
  void TearDown() override {
    if (m_port >= 0) MoxSerialClose(m_port);
    if (m_master >= 0) close(m_master);
    if (m_hadOld) {
      setenv("MOX_SERIAL_DEVICE_PATTERN", m_old.c_str(), 1);
    } else {
      unsetenv("MOX_SERIAL_DEVICE_PATTERN");
    }
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  void Open() {
    m_port = MoxSerialOpen(3);
    ASSERT_GE(m_port, 0);
  }
  void SetTimeouts(u32 interval, u32 readTotal, u32 writeTotal) {
    TMoxCommTimeouts t{interval, readTotal, writeTotal};
    ASSERT_TRUE(MoxSetCommTimeouts(m_port, &t));
  }
  // Bytes the port wrote, read from the master within a second.
  std::string FromMaster(size_t want) {
    std::string out;
    char buf[256];
    auto start = Clock::now();
    while (out.size() < want && MsSince(start) < 1000) {
      pollfd p{m_master, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(m_master, buf, sizeof buf);
      if (n > 0) out.append(buf, size_t(n));
    }
    return out;
  }
  u32 Waiting() {
    u32 errors = 99, status = 0;
    EXPECT_TRUE(MoxClearCommError(m_port, &errors, &status));
    EXPECT_EQ(errors, 0u);
    return status;
  }
  // Waits until `n` bytes are waiting at the port.
  bool WaitWaiting(u32 n) {
    for (int i = 0; i < 200; ++i) {
      if (Waiting() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string m_dir;
  int m_master = -1;
  SERIALHANDLE m_port = -1;
  bool m_hadOld = false;
  std::string m_old;
};

TEST_F(OsSerialTest, RoundTripIsRawAndTransparent) {
  Open();
  SetTimeouts(0, 1000, 1000);
  const std::string in("AB\r\n\x00\x7f\xff\x11\x13", 9);  // CR, LF, NUL, XON/XOFF pass unchanged
  ASSERT_EQ(write(m_master, in.data(), in.size()), ssize_t(in.size()));
  char buf[32] = {};
  u32 got = 0;
  EXPECT_TRUE(MoxSerialRead(m_port, buf, u32(in.size()), &got));
  EXPECT_EQ(std::string(buf, got), in);

  const std::string out("xyz\n\r\x00", 6);
  u32 written = 0;
  EXPECT_TRUE(MoxSerialWrite(m_port, out.data(), u32(out.size()), &written));
  EXPECT_EQ(written, out.size());
  EXPECT_EQ(FromMaster(out.size()), out) << "no echo, no translation";

  struct termios tio {};
  ASSERT_TRUE(MoxGetCommState(m_port, &tio));
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  ASSERT_TRUE(MoxSetCommState(m_port, &tio));
  struct termios again {};
  ASSERT_TRUE(MoxGetCommState(m_port, &again));
  EXPECT_EQ(cfgetospeed(&again), speed_t(B9600));
}

TEST_F(OsSerialTest, ReadTimeoutsAreHonoured) {
  Open();
  TMoxCommTimeouts t{1, 2, 3};
  ASSERT_TRUE(MoxGetCommTimeouts(m_port, &t));
  EXPECT_EQ(t.readIntervalMs, 0u) << "all zero after the open";
  EXPECT_EQ(t.readTotalMs, 0u);
  EXPECT_EQ(t.writeTotalMs, 0u);
  char buf[16];
  u32 got = 99;

  // Total bound: nothing arrives.
  SetTimeouts(0, 150, 0);
  auto start = Clock::now();
  EXPECT_TRUE(MoxSerialRead(m_port, buf, sizeof buf, &got));
  auto ms = MsSince(start);
  EXPECT_EQ(got, 0u);
  EXPECT_GE(ms, 140);
  EXPECT_LT(ms, 1500);

  // Interval bound: three bytes, then silence.
  SetTimeouts(60, 0, 0);
  ASSERT_EQ(write(m_master, "abc", 3), 3);
  start = Clock::now();
  EXPECT_TRUE(MoxSerialRead(m_port, buf, sizeof buf, &got));
  ms = MsSince(start);
  EXPECT_EQ(std::string(buf, got), "abc");
  EXPECT_GE(ms, 50);
  EXPECT_LT(ms, 1500);

  // No bound: the read waits for all bytes, however late they come.
  SetTimeouts(0, 0, 0);
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    (void)!write(m_master, "12", 2);
    std::this_thread::sleep_for(100ms);
    (void)!write(m_master, "345", 3);
  });
  start = Clock::now();
  EXPECT_TRUE(MoxSerialRead(m_port, buf, 5, &got));
  late.join();
  EXPECT_EQ(std::string(buf, got), "12345");
  EXPECT_GE(MsSince(start), 190);

  // Windows' "return at once": interval MAXDWORD, total 0.
  SetTimeouts(0xFFFFFFFFu, 0, 0);
  start = Clock::now();
  EXPECT_TRUE(MoxSerialRead(m_port, buf, sizeof buf, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_LT(MsSince(start), 50);
  ASSERT_EQ(write(m_master, "q", 1), 1);
  ASSERT_TRUE(WaitWaiting(1));
  EXPECT_TRUE(MoxSerialRead(m_port, buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), "q");
}

TEST_F(OsSerialTest, WriteTimeoutStopsWhenNobodyReads) {
  Open();
  SetTimeouts(0, 0, 150);
  const std::vector<char> big(1 << 20, 'w');  // far more than the terminal buffers
  u32 written = 0;
  auto start = Clock::now();
  EXPECT_TRUE(MoxSerialWrite(m_port, big.data(), u32(big.size()), &written));
  const auto ms = MsSince(start);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  EXPECT_GE(ms, 140);
  EXPECT_LT(ms, 1500);
}

TEST_F(OsSerialTest, ClearCommErrorPurgeAndEscape) {
  Open();
  EXPECT_EQ(Waiting(), 0u);
  ASSERT_EQ(write(m_master, "hello", 5), 5);
  EXPECT_TRUE(WaitWaiting(5)) << "status holds the bytes waiting";
  EXPECT_TRUE(MoxPurgeComm(m_port, 8 /*PURGE_RXCLEAR*/));
  EXPECT_EQ(Waiting(), 0u);
  EXPECT_TRUE(MoxPurgeComm(m_port, 1 | 2 | 4 | 8));
  EXPECT_TRUE(MoxPurgeComm(m_port, 4 /*PURGE_TXCLEAR*/));
  EXPECT_TRUE(MoxPurgeComm(m_port, 1 | 2));
  EXPECT_FALSE(MoxPurgeComm(m_port, 0));
  EXPECT_FALSE(MoxPurgeComm(m_port, 16));

  EXPECT_TRUE(MoxEscapeCommFunction(m_port, 1 /*SETXOFF*/));
  EXPECT_TRUE(MoxEscapeCommFunction(m_port, 2 /*SETXON*/));
  EXPECT_TRUE(MoxEscapeCommFunction(m_port, 8 /*SETBREAK*/));
  EXPECT_TRUE(MoxEscapeCommFunction(m_port, 9 /*CLRBREAK*/));
  for (u32 bad : {0u, 7u, 10u, 0xFFFFFFFFu}) EXPECT_FALSE(MoxEscapeCommFunction(m_port, bad)) << bad;

  // While SETXOFF holds the output nothing can be written: the write runs into its timeout.
  ASSERT_TRUE(MoxEscapeCommFunction(m_port, 1));
  SetTimeouts(0, 0, 150);
  u32 written = 99;
  auto start = Clock::now();
  EXPECT_TRUE(MoxSerialWrite(m_port, "zz", 2, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_GE(MsSince(start), 140);
  ASSERT_TRUE(MoxEscapeCommFunction(m_port, 2));
  EXPECT_TRUE(MoxSerialWrite(m_port, "zz", 2, &written));
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(FromMaster(2), "zz");
}

TEST_F(OsSerialTest, BadArgumentsAndMissingPorts) {
  Open();
  char buf[4];
  u32 n = 0;
  struct termios tio {};
  TMoxCommTimeouts t{};
  u32 e = 0, s = 0;
  EXPECT_FALSE(MoxSerialRead(m_port, nullptr, 4, &n));
  EXPECT_FALSE(MoxSerialRead(m_port, buf, 0, &n));
  EXPECT_FALSE(MoxSerialWrite(m_port, nullptr, 4, &n));
  EXPECT_FALSE(MoxSerialWrite(m_port, buf, 0, &n));
  EXPECT_FALSE(MoxGetCommState(m_port, nullptr));
  EXPECT_FALSE(MoxSetCommState(m_port, nullptr));
  EXPECT_FALSE(MoxGetCommTimeouts(m_port, nullptr));
  EXPECT_FALSE(MoxSetCommTimeouts(m_port, nullptr));
  EXPECT_FALSE(MoxClearCommError(m_port, nullptr, &s));
  EXPECT_FALSE(MoxClearCommError(m_port, &e, nullptr));

  // Handles that are not open ports.
  for (SERIALHANDLE h : {-1, m_master, 0}) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(MoxSerialRead(h, buf, 4, &n));
    EXPECT_FALSE(MoxSerialWrite(h, buf, 4, &n));
    EXPECT_FALSE(MoxGetCommState(h, &tio));
    EXPECT_FALSE(MoxSetCommTimeouts(h, &t));
    EXPECT_FALSE(MoxEscapeCommFunction(h, 2));
    EXPECT_FALSE(MoxPurgeComm(h, 8));
    EXPECT_FALSE(MoxClearCommError(h, &e, &s));
  }
  MoxSerialClose(m_port);
  EXPECT_FALSE(MoxSerialWrite(m_port, "x", 1, &n)) << "closed";
  m_port = -1;

  EXPECT_EQ(MoxSerialOpen(9), -1) << "no such device";
  { FILE* f = fopen((m_dir + "/tty4").c_str(), "w"); ASSERT_NE(f, nullptr); fclose(f); }
  EXPECT_EQ(MoxSerialOpen(4), -1) << "a plain file is no serial port";
  setenv("MOX_SERIAL_DEVICE_PATTERN", (m_dir + "/tty%s").c_str(), 1);
  EXPECT_EQ(MoxSerialOpen(3), -1) << "a pattern must hold one %d and nothing else";
  setenv("MOX_SERIAL_DEVICE_PATTERN", (m_dir + "/tty%d%d").c_str(), 1);
  EXPECT_EQ(MoxSerialOpen(3), -1);
  setenv("MOX_SERIAL_DEVICE_PATTERN", (m_dir + "/%%tty%d").c_str(), 1);
  EXPECT_EQ(MoxSerialOpen(3), -1) << "\"%%\" is a literal percent sign: no such file";
}

TEST_F(OsSerialTest, HangUpOfTheOtherSideEndsARead) {
  Open();
  SetTimeouts(0, 0, 0);
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    close(m_master);
    m_master = -1;
  });
  char buf[8];
  u32 got = 9;
  EXPECT_FALSE(MoxSerialRead(m_port, buf, sizeof buf, &got));
  closer.join();
  EXPECT_EQ(got, 0u);
}

// =============================================================================================
// Time of day
// =============================================================================================

TEST(OsTimeOfDay, GetMatchesLocalTime) {
  TMoxTimeInfo t{};
  // The precise clock: time() reads a coarse one that may still show the second before.
  const auto now = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    const time_t before = now();
    ASSERT_TRUE(MoxGetTimeInfo(&t));
    if (now() != before) continue;  // a second boundary passed; try again
    struct tm local {};
    localtime_r(&before, &local);
    EXPECT_EQ(t.year, local.tm_year + 1900);
    EXPECT_EQ(t.month, local.tm_mon + 1);
    EXPECT_EQ(t.day, local.tm_mday);
    EXPECT_EQ(t.hour, local.tm_hour);
    EXPECT_EQ(t.minute, local.tm_min);
    EXPECT_EQ(t.second, local.tm_sec);
    break;
  }
  EXPECT_FALSE(MoxGetTimeInfo(nullptr));
}

// Drops CAP_SYS_TIME from the calling thread for good; true when it is gone afterwards.
bool DropClockPrivilege() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  const u32 bit = 1u << CAP_SYS_TIME;  // CAP_SYS_TIME < 32: in the first word
  data[0].effective &= ~bit;
  data[0].permitted &= ~bit;
  data[0].inheritable &= ~bit;
  if (syscall(SYS_capset, &hdr, data) != 0) return false;
  __user_cap_data_struct check[2] = {};
  if (syscall(SYS_capget, &hdr, check) != 0) return false;
  return (check[0].effective & bit) == 0;
}

// The body of the child below: the number of wrong answers, 100 when the privilege stayed.
int SetTimeInChild() {
  if (!DropClockPrivilege()) return 100;
  int failures = 0;
  const TMoxTimeInfo bad[] = {
      {2024, 0, 10, 12, 0, 0},   {2024, 13, 10, 12, 0, 0}, {2024, 2, 30, 12, 0, 0},
      {2023, 2, 29, 12, 0, 0},   {2024, 4, 31, 12, 0, 0},  {2024, 1, 0, 12, 0, 0},
      {2024, 1, 10, 24, 0, 0},   {2024, 1, 10, 12, 60, 0}, {2024, 1, 10, 12, 0, 60},
      {1969, 12, 31, 23, 59, 59}, {0, 0, 0, 0, 0, 0},
      {65535, 65535, 65535, 65535, 65535, 65535},
  };
  for (const auto& t : bad) {
    errno = 0;
    if (MoxSetTimeInfo(&t) != FALSE || errno != EINVAL) ++failures;
  }
  if (MoxSetTimeInfo(nullptr) != FALSE) ++failures;
  // A valid record (the current time) gets as far as clock_settime, which refuses it without
  // the privilege.
  TMoxTimeInfo now{};
  if (!MoxGetTimeInfo(&now)) ++failures;
  errno = 0;
  if (MoxSetTimeInfo(&now) != FALSE || errno != EPERM) ++failures;
  return failures;
}

// Every MoxSetTimeInfo call runs in a child process that has given up the right to set the
// clock, so no mistake can change the machine's time.
TEST(OsTimeOfDay, SetRefusesInvalidRecordsAndNeedsPrivilege) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(SetTimeInChild()), ::testing::ExitedWithCode(0), "");
}

// =============================================================================================
// System information
// =============================================================================================

TEST(OsSystemInfo, MemoryRecordIsSane) {
  TMoxMemInfo m{};
  ASSERT_TRUE(MoxGetMemInfo(&m));
  EXPECT_GT(m.totalKB, 16u * 1024);
  EXPECT_GT(m.usedKB, 0u);
  EXPECT_LE(m.freeKB, m.totalKB);
  EXPECT_EQ(u64(m.usedKB) + m.freeKB, u64(m.totalKB));
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  EXPECT_EQ(u64(m.totalKB), u64(pages) * u64(pageSize) / 1024);
  EXPECT_FALSE(MoxGetMemInfo(nullptr));
}

TEST(OsSystemInfo, DiskRecordIsSaneAndPathsAreChecked) {
  TMoxDiskInfo d{};
  ASSERT_TRUE(MoxGetDiskInfo("/", &d));
  EXPECT_GT(d.totalMB, 0u);
  EXPECT_LE(u64(d.usedMB) + d.freeMB, u64(d.totalMB));

  TMoxDiskInfo tmp{};
  EXPECT_TRUE(MoxGetDiskInfo("/tmp", &tmp));
  EXPECT_LE(u64(tmp.usedMB) + tmp.freeMB, u64(tmp.totalMB));

  std::string p255 = "/";
  while (p255.size() < 255) p255 += "./";
  ASSERT_EQ(p255.size(), 255u);
  TMoxDiskInfo same{};
  EXPECT_TRUE(MoxGetDiskInfo(p255.c_str(), &same)) << "255 characters are allowed";
  EXPECT_EQ(same.totalMB, d.totalMB);
  const std::string p256 = p255 + ".";
  EXPECT_FALSE(MoxGetDiskInfo(p256.c_str(), &same)) << "256 characters are too many";
  EXPECT_FALSE(MoxGetDiskInfo("", &same));
  EXPECT_FALSE(MoxGetDiskInfo(nullptr, &same));
  EXPECT_FALSE(MoxGetDiskInfo("/", nullptr));
  EXPECT_FALSE(MoxGetDiskInfo("/no/such/folder/anywhere", &same));
}

TEST(OsSystemInfo, CpuIdleAndShortIntervalRule) {
  ScreenCapture screen;
  u8 first = 200, second = 201;
  ASSERT_TRUE(MoxGetCpuInfo(&first));
  EXPECT_LE(first, 100);
  // Busy work between the calls could move a real measurement; within 3 s the value is kept.
  const auto until = Clock::now() + 50ms;
  while (Clock::now() < until) {
  }
  ASSERT_TRUE(MoxGetCpuInfo(&second));
  EXPECT_EQ(second, first);
  EXPECT_FALSE(MoxGetCpuInfo(nullptr));

  MoxCpuShow();
  const std::string text = screen.Text();
  EXPECT_THAT(text, HasSubstr("Last Idle Cpu percent : " + std::to_string(first) + "\n"));
  for (const char* line : {"g_dwMoxGetCpuNum : ", "g_dwMoxGetCpuSuccessNum : ",
                           "g_dwMoxGetCpuFailedNum : ", "g_dwMoxGetCpuReturnLittleInterval : ",
                           "g_dwMinIdleCpu : ", "g_dwMaxIdleCpu : "}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // Counters: at least this test's three calls, one failure, one short-interval answer.
  auto value = [&](const std::string& key) {
    auto at = text.rfind(key);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size());
  };
  EXPECT_GE(value("g_dwMoxGetCpuNum : "), 3);
  EXPECT_GE(value("g_dwMoxGetCpuSuccessNum : "), 1);
  EXPECT_GE(value("g_dwMoxGetCpuFailedNum : "), 1);
  EXPECT_GE(value("g_dwMoxGetCpuReturnLittleInterval : "), 1);
  EXPECT_LE(value("g_dwMinIdleCpu : "), int(first));
  EXPECT_GE(value("g_dwMaxIdleCpu : "), int(first));
}

TEST(OsSystemInfo, BackTraceAndModuleList) {
  ScreenCapture screen;
  MoxShowBackTrace();
  MoxPrintModulesList();
  const std::string text = screen.Text();

  // Back trace: lines of full hexadecimal addresses; at least this test's frames.
  const auto header = text.find("---------- Application modules list -----------\n");
  ASSERT_NE(header, std::string::npos);
  const std::string trace = text.substr(0, header);
  int frames = 0;
  size_t pos = 0;
  while (pos < trace.size()) {
    const auto end = trace.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = trace.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("0x", 0) != 0) continue;  // other screen output
    EXPECT_GE(line.size(), 10u) << line;
    EXPECT_EQ(line.find_first_not_of("0123456789abcdef", 2), std::string::npos) << line;
    ++frames;
  }
  EXPECT_GE(frames, 3);
  // 64-bit addresses are not cut to 32 bits: this very function's code lies in the list.
  const uintptr_t here = reinterpret_cast<uintptr_t>(&MoxShowBackTrace);
  if (here > 0xFFFFFFFFu) {
    EXPECT_THAT(trace, ::testing::ContainsRegex("0x[0-9a-f]{9,}\n"));
  }

  // Module list: the test program and the platform library with their paths.
  const std::string modules = text.substr(header);
  EXPECT_THAT(modules, HasSubstr("       PATH     = "));
  EXPECT_THAT(modules, ::testing::ContainsRegex("       PATH     = [^\n]*libmox\\.so"));
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_THAT(modules, HasSubstr(std::string("       PATH     = ") + exe + "\n"));
  EXPECT_THAT(modules, HasSubstr("       BASE     = 0x"));
  EXPECT_THAT(modules, HasSubstr("       END      = 0x"));
}

}  // namespace
