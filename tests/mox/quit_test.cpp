// MoxQuit called on the platform's own tasks, and with a task that does not end by itself. Each
// test stops the platform and starts it again for the rest of the process.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "app/app_state.h"
#include "mox_env.h"
#include "support/net_support.h"
#include "support/screen_capture.h"

namespace {

constexpr char kUser[] = "quitter";
constexpr char kPassword[] = "qu1t";

// 1 when the platform was still up as MoxQuit returned, 0 when it was already stopped.
std::atomic<int> g_upWhenQuitReturned{-1};

void QuitAndNote() {
  MoxQuit();
  // Read without the platform lock: a stop that waits for this very task holds it.
  g_upWhenQuitReturned = mox::ThePlatform().initialised.load() ? 1 : 0;
}

bool WaitStopped() {
  return moxtest::WaitUntil([] { return !IsMoxInitd(); }, 20000);
}

class QuitTest : public ::testing::Test {
 protected:
  void SetUp() override { g_upWhenQuitReturned = -1; }
  void TearDown() override {
    if (!IsMoxInitd()) {
      ASSERT_TRUE(MoxInit(FALSE, 0, "moxtest", 512, 1024));
    }
  }
};

class QuittingInstance : public CInstance {
 public:
  void InstanceEntry(CMessage*) override { QuitAndNote(); }
};

}  // namespace

// Called by name from the debug shell, on the shell's task.
extern "C" __attribute__((visibility("default"))) int moxtest_quit(void) {
  QuitAndNote();
  return 0;
}

namespace {

// The stop runs elsewhere and ends the calling task like any other, once the call is back in its
// loop: the task is neither waited for by itself nor reported as one that would not end.
TEST_F(QuitTest, OnAnApplicationTaskQuitDoesNotWaitForThatTask) {
  moxtest::ScreenCapture screen;
  zTemplate<QuittingInstance, 1> app;
  ASSERT_EQ(0, app.CreateApp("SelfQuitter", 240, 100, 10, 0));
  ASSERT_EQ(0, MoxPost(MoxGlobalId(240, 1), 1, nullptr, 0, 0, 0, 0, 2000));
  ASSERT_TRUE(WaitStopped());
  EXPECT_EQ(1, g_upWhenQuitReturned.load());
  EXPECT_FALSE(app.IsRunning());
  EXPECT_EQ(0u, screen.Count("exit failed"));
}

TEST_F(QuitTest, FromTheShellQuitDoesNotWaitForTheShell) {
  MoxTelAuthor(kUser, kPassword);
  const int port = MoxGetTelServerPort();
  ASSERT_GT(port, 0);
  moxtest::Socket shell = moxtest::Socket::Connect(u16(port));
  ASSERT_TRUE(shell.ok());
  std::string seen;
  ASSERT_TRUE(shell.ReadUntil("Username:", &seen));
  shell.Send(std::string(kUser) + "\r\n");
  ASSERT_TRUE(shell.ReadUntil("Password:", &seen));
  shell.Send(std::string(kPassword) + "\r\n");
  ASSERT_TRUE(shell.ReadUntil("->", &seen));
  shell.Send("moxtest_quit\r\n");
  ASSERT_TRUE(WaitStopped());
  EXPECT_EQ(1, g_upWhenQuitReturned.load());
}

// Blocks in a read of a mailbox nobody writes to.
class StuckInstance : public CInstance {
 public:
  void InstanceEntry(CMessage*) override {
    u32 record = 0, got = 0;
    MoxRcvMsg(box, -1, &record, sizeof record, &got);
  }
  static inline MAILBOXID box = nullptr;
};

TEST_F(QuitTest, ATaskStuckInAMailboxWaitIsEnded) {
  ASSERT_TRUE(MoxCreateMailbox("stuck", 4, 4, &StuckInstance::box, &StuckInstance::box));
  zTemplate<StuckInstance, 1> app;
  ASSERT_EQ(0, app.CreateApp("Stuck", 241, 100, 10, 0));
  ASSERT_EQ(0, MoxPost(MoxGlobalId(241, 1), 1, nullptr, 0, 0, 0, 0, 2000));
  ASSERT_TRUE(moxtest::WaitUntil([&] { return app.MsgProcessed() == 1; }));
  MoxQuit();
  EXPECT_FALSE(IsMoxInitd());
  const bool ended = app.WaitTaskEnd(1000);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(app.IsRunning()) << "quit on behalf of the task that was cut off";
  EXPECT_EQ(nullptr, SendQueIdFind(241));
  if (ended) {
    EXPECT_TRUE(MoxCloseMailbox(StuckInstance::box, StuckInstance::box));
  }
}

}  // namespace
