/*
 * Drives the platform's application layer through its public calls: a test creates applications
 * under numeric ids, posts messages to instance addresses and checks return codes and what
 * arrived. Recorder instances write what they receive into one shared journal, and a test can
 * attach a hook that acts on a message inside the application's own task. Since handling runs on
 * other threads, tests wait for an absolute number of journal entries, a promise or a polled
 * condition before asserting. The platform has to be running beforehand, and the lifecycle test
 * that shuts it down starts it again. App ids differ between tests, so a leftover of one
 * application does not disturb another test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mem/pool.h"
#include "mox_env.h"
#include "support/net_support.h"
#include "support/screen_capture.h"

using moxtest::Received;
using moxtest::Recorder;
using moxtest::RecorderApp;
using moxtest::SetHook;

namespace {

// The journal comes from a static call, so entries of several applications interleave in one list;
// ForApp separates them where that matters.
moxtest::Journal& J() { return Recorder::Journal(); }

class AppTest : public ::testing::Test {
 protected:
  // WaitFor takes a total and not an increment, so a count left by an earlier test would satisfy
  // the next wait too early.
  void SetUp() override { J().Clear(); }
};

// Keeps the order of arrival, which the callers compare against the order of posting.
std::vector<Received> ForApp(const std::vector<Received>& all, u16 app) {
  std::vector<Received> out;
  for (const auto& r : all) {
    if (r.appId == app) out.push_back(r);
  }
  return out;
}

// Blocks the application task until released, so posts pile up in its mailbox.
struct Gate {
  // Must stay declared before the future: members are initialised in declaration order, and the
  // future is taken from this promise.
  std::promise<void> opened;
  // A shared future can be waited on repeatedly, and once the gate is open a wait returns at once.
  std::shared_future<void> wait = opened.get_future().share();
  // May be called once per gate; a second set_value throws std::future_error.
  void Open() { opened.set_value(); }
};

TEST_F(AppTest, CreateAppClampsPriorityQueueAndStack) {
  RecorderApp<1> app;
  // The requested values lie outside the accepted range and creation still succeeds: priority 10
  // reads back as 80, depth 5000 as 1024 and stack 0 as 819200.
  ASSERT_EQ(0, app.CreateApp("Clamped", 201, 10, 5000, 0));
  EXPECT_EQ(80, app.GetPriority());
  EXPECT_EQ(1024u, app.MaxMsgWaiting());
  EXPECT_EQ(819200u, app.StackSize());
  EXPECT_STREQ("Clamped", app.NameGet());
}

TEST_F(AppTest, CreateAppRefusesBadArgumentsAndKeepsTheExistingApp) {
  RecorderApp<1> first, second, unnamed;
  // 0 and 4097 are both refused as ids, and the same object is created successfully below, so a
  // refusal leaves it usable.
  EXPECT_EQ(1, first.CreateApp("Zero", 0, 100, 10, 0));
  EXPECT_EQ(1, first.CreateApp("TooHigh", 4097, 100, 10, 0));
  EXPECT_EQ(1, unnamed.CreateApp(nullptr, 202, 100, 10, 0));
  ASSERT_EQ(0, first.CreateApp("First", 202, 100, 10, 0));
  EXPECT_EQ(1, second.CreateApp("Second", 202, 100, 10, 0));
  // The refused second create must not have disturbed the mailbox of app 202; the message reaching
  // an instance shows that.
  EXPECT_EQ(0, MoxPost(MoxGlobalId(202, 1), 7, nullptr, 0, 0, 0, 0, 2000));
  auto got = J().WaitFor(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(7, got[0].event);
  EXPECT_STREQ("First", first.NameGet());
}

TEST_F(AppTest, PostRefusesApplicationZeroExceptGlobalSyncAndReplies) {
  EXPECT_EQ(1, MoxPost(MoxGlobalId(0, 1), 5, nullptr, 0, 0, 0, 0, 2000));
  EXPECT_EQ(1, MoxPost(MoxGlobalId(4000, 1), 5, nullptr, 0, 0, 0, 0, 2000));  // absent app
  // Admitted by the zero-app rule, then refused only because app 0 has no mailbox.
  const u32 before = MoxFailedAppPosts();
  // The counter read before and after tells the two refusals apart from the earlier ones: both
  // posts are counted as failed application posts, so it rises by exactly 2.
  EXPECT_EQ(1, MoxPostMsg(0, 5, nullptr, 0, 0, 0, 0, TRUE, MOX_MSG_GSYNC, 2000));
  EXPECT_EQ(1, MoxPostMsg(0, MOX_SYNC_ACK_EVENT, nullptr, 0, 0, 0, 0, TRUE, MOX_MSG_ASYNC, 2000));
  EXPECT_EQ(before + 2, MoxFailedAppPosts());
  EXPECT_EQ(0, MoxPost(MoxGlobalId(1, 1), MOX_APPCONN_ACK, nullptr, 0, 0, 0, 0, 2000));
}

TEST_F(AppTest, ContentAndLengthAreNormalised) {
  RecorderApp<1> app;
  ASSERT_EQ(0, app.CreateApp("Content", 203, 100, 10, 0));
  // The array holds six bytes with its terminator; passing 5 leaves the terminator out, so the
  // received bytes equal the plain string.
  const char text[] = "hello";
  MoxPost(MoxGlobalId(203, 1), 1, text, 0, 0, 0, 0, 2000);        // length 0: no content
  MoxPost(MoxGlobalId(203, 1), 2, nullptr, 5, 0, 0, 0, 2000);     // null content: length 0
  MoxPost(MoxGlobalId(203, 1), 3, text, 5, 0, 0, 0, 2000);
  auto got = J().WaitFor(3);
  ASSERT_EQ(3u, got.size());
  EXPECT_TRUE(got[0].content.empty());
  EXPECT_TRUE(got[1].content.empty());
  EXPECT_EQ(std::string("hello"), std::string(got[2].content.begin(), got[2].content.end()));
}

TEST_F(AppTest, MessageWithContentPointerButNoLengthIsNotDelivered) {
  RecorderApp<1> app;
  ASSERT_EQ(0, app.CreateApp("Malformed", 204, 100, 10, 0));
  // Hand-made message straight into the mailbox, the way only a damaged sender could write it.
  auto* msg = static_cast<CMessage*>(MoxAllocMem(sizeof(CMessage) + 4));
  *msg = CMessage{};
  msg->dstid = MoxGlobalId(204, 1);
  msg->event = 9;
  msg->content = reinterpret_cast<u8*>(msg + 1);
  // The mailbox carries the pointer to the message and not the message itself, hence the address
  // of msg and the size of a pointer.
  ASSERT_TRUE(MoxSndMsg(SendQueIdFind(204), &msg, sizeof msg, 1000));
  // The message went in without MoxPost, so its arrival is entered in the application's income
  // count by hand.
  app.MsgIncomeNumInc();
  // Queued behind the malformed message, so once event 10 is in the journal, event 9 would have
  // been there before it. A single entry therefore proves the drop without a fixed delay.
  MoxPost(MoxGlobalId(204, 1), 10, nullptr, 0, 0, 0, 0, 2000);
  auto got = J().WaitFor(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(10, got[0].event);
}

TEST_F(AppTest, FullMailboxDropsByTheWaitingCount) {
  RecorderApp<1> app;
  Gate gate;
  // Set before CreateApp, so the task cannot handle a message without the hook. Event 1 parks the
  // task here, and what is posted afterwards stays in the mailbox.
  SetHook(app, [&](Recorder&, CMessage* m) {
    if (m->event == 1) gate.wait.wait();
  });
  ASSERT_EQ(0, app.CreateApp("Full", 205, 100, 5, 0));
  const u32 dst = MoxGlobalId(205, 1);
  // MsgProcessed reaches 1 while the hook is still blocked, so it counts a message when it is
  // taken and not when its handling ends.
  ASSERT_EQ(0, MoxPost(dst, 1, nullptr, 0, 0, 0, 0, 2000));
  // Wait until the task holds event 1, so the waiting count starts from zero.
  while (app.MsgProcessed() < 1) std::this_thread::yield();

  // With depth 5, four posts are accepted and the fifth is refused: the drop rule leaves the last
  // place unused by posts of this kind.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0, MoxPost(dst, 2, nullptr, 0, 0, 0, 0, 2000)) << i;
  const u32 income = app.GetMsgIncomeNum();
  EXPECT_EQ(1, MoxPost(dst, 3, nullptr, 0, 0, 0, 0, 2000));
  // A dropped post raises the drop counter and leaves the income count as it was, so the waiting
  // number stays at 4.
  EXPECT_EQ(1u, app.MsgDropped());
  EXPECT_EQ(income, app.GetMsgIncomeNum());

  // Posts that may block still fit; with the count at the depth the drop rule refuses again.
  EXPECT_EQ(0, MoxPostMsg(dst, 4, nullptr, 0, 0, 0, 0, FALSE, MOX_MSG_ASYNC, 2000));
  // The four events 2 and the event 4 just admitted make 5, the full depth.
  EXPECT_EQ(5u, app.GetMsgWaitingNum());
  EXPECT_EQ(1, MoxPost(dst, 3, nullptr, 0, 0, 0, 0, 2000));
  EXPECT_EQ(2u, app.MsgDropped());

  gate.Open();
  // Event 1, four events 2 and event 4 make six. Neither event 3 was queued, so event 4 is the
  // last entry.
  auto got = J().WaitFor(6);
  ASSERT_EQ(6u, got.size());
  EXPECT_EQ(4, got.back().event);
}

TEST_F(AppTest, PendingGoesRoundRobinAndOverflowsWhenAllAreBusy) {
  RecorderApp<3> app;
  RecorderApp<1> sender;
  // Event 50 moves an instance out of its initial state, which is what makes it busy for the
  // pending rule.
  SetHook(app, [](Recorder& self, CMessage* m) {
    if (m->event == 50) self.NextState(1);
  });
  ASSERT_EQ(0, app.CreateApp("Pending", 206, 100, 50, 0));
  ASSERT_EQ(0, sender.CreateApp("PendSender", 207, 100, 50, 0));
  const u32 src = MoxGlobalId(207, 1);

  // The source names an instance of the second application, because a pending message that finds
  // no idle instance is returned to its source.
  for (int i = 0; i < 4; ++i) MoxPost(MoxGlobalId(206, MOX_INS_PENDING), 1, nullptr, 0, 0, src, 0, 2000);
  auto got = J().WaitFor(4);
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ((std::vector<u16>{got[0].insId, got[1].insId, got[2].insId, got[3].insId}),
            (std::vector<u16>{1, 2, 3, 1}));

  // Instance 3 turns busy; the next pending message skips it.
  MoxPost(MoxGlobalId(206, 3), 50, nullptr, 0, 0, 0, 0, 2000);
  MoxPost(MoxGlobalId(206, MOX_INS_PENDING), 1, nullptr, 0, 0, src, 0, 2000);
  MoxPost(MoxGlobalId(206, MOX_INS_PENDING), 1, nullptr, 0, 0, src, 0, 2000);
  // Four earlier entries, the event 50 and two pending messages make seven. The search goes on
  // after instance 1, which was served last: it picks 2, passes over the busy 3 and wraps round to
  // 1.
  got = J().WaitFor(7);
  ASSERT_EQ(7u, got.size());
  EXPECT_EQ(2, got[5].insId);
  EXPECT_EQ(1, got[6].insId);

  // With 3 already busy, these two leave no idle instance for the next pending message.
  MoxPost(MoxGlobalId(206, 1), 50, nullptr, 0, 0, 0, 0, 2000);
  MoxPost(MoxGlobalId(206, 2), 50, nullptr, 0, 0, 0, 0, 2000);
  const char payload[] = "refused";
  MoxPost(MoxGlobalId(206, MOX_INS_PENDING), 1, payload, sizeof payload, 0, src, 0, 2000);
  // Entries 8 and 9 are the two events 50, and entry 10 is the overflow notice in the sender's
  // application. The refused message itself reaches no instance of app 206.
  got = J().WaitFor(10);
  ASSERT_EQ(10u, got.size());
  const Received& overflow = got.back();
  EXPECT_EQ(207, overflow.appId);
  EXPECT_EQ(MOX_OVERFLOW, overflow.event);
  // The content comes back complete, including the terminator that sizeof counts, so a sender can
  // recover what was refused.
  EXPECT_EQ(std::vector<u8>(payload, payload + sizeof payload), overflow.content);
}

TEST_F(AppTest, EachReachesOnlyBusyInstancesAndEachAckAnswers) {
  RecorderApp<4> app;
  RecorderApp<1> sender;
  SetHook(app, [](Recorder& self, CMessage* m) {
    if (m->event == 50) self.NextState(7);
  });
  ASSERT_EQ(0, app.CreateApp("Each", 208, 100, 50, 0));
  ASSERT_EQ(0, sender.CreateApp("EachSender", 209, 100, 50, 0));
  MoxPost(MoxGlobalId(208, 1), 50, nullptr, 0, 0, 0, 0, 2000);
  MoxPost(MoxGlobalId(208, 3), 50, nullptr, 0, 0, 0, 0, 2000);
  // Both busy markers must be recorded before the journal is cleared; a late one would otherwise
  // count towards the next wait.
  J().WaitFor(2);
  J().Clear();

  MoxPost(MoxGlobalId(208, MOX_INS_EACH), 60, nullptr, 0, 0, 0, 0, 2000);
  auto got = J().WaitFor(2);
  // Instances 2 and 4 are still in their initial state and are passed over, so four instances
  // yield two deliveries, in rising order of instance.
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(1, got[0].insId);
  EXPECT_EQ(3, got[1].insId);

  J().Clear();
  const char data[] = "ack";
  MoxPost(MoxGlobalId(208, MOX_INS_EACH_ACK), 61, data, sizeof data, 0, MoxGlobalId(209, 1), 0, 2000);
  // Two deliveries to the busy instances plus one acknowledgement to the source. The
  // acknowledgement comes last and carries the content that was broadcast.
  got = J().WaitFor(3);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(209, got[2].appId);
  EXPECT_EQ(MOX_BROADCASTACK, got[2].event);
  EXPECT_EQ(std::vector<u8>(data, data + sizeof data), got[2].content);
}

TEST_F(AppTest, DaemonEchoAndUnknownInstances) {
  RecorderApp<2> app;
  ASSERT_EQ(0, app.CreateApp("Daemon", 210, 100, 50, 0));
  MoxPost(MoxGlobalId(210, MOX_INS_DAEMON), 70, nullptr, 0, 0, 0, 0, 2000);
  MoxAppEchoTest(210);                                            // answered, never delivered
  MoxPost(MoxGlobalId(210, 3), 71, nullptr, 0, 0, 0, 0, 2000);    // above N: logged, dropped
  // A valid message behind the ones that must not be delivered: once it is recorded, any entry
  // from them would already be there, so a total of two rules them out.
  MoxPost(MoxGlobalId(210, 2), 72, nullptr, 0, 0, 0, 0, 2000);
  auto got = J().WaitFor(2);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(MOX_INS_DAEMON, got[0].insId);
  EXPECT_EQ(2, got[1].insId);
  EXPECT_EQ(72, got[1].event);
}

TEST(AliasHash, BucketIsAndNotRemainder) {
  // With ten instances only buckets 0, 1, 8 and 9 can occur.
  for (int i = 0; i < 200; ++i) {
    const std::string alias = "inst" + std::to_string(i);
    // 9 is ten instances minus one, binary 1001, so the mask lets only bits 0 and 3 through: 0, 1,
    // 8 or 9. A remainder by 10 would spread over ten buckets.
    const u32 bucket = MoxAliasHash(alias.data(), u8(alias.size())) & 9u;
    EXPECT_TRUE(bucket == 0 || bucket == 1 || bucket == 8 || bucket == 9) << alias;
  }
  // 97 * 33 + 98 = 3299: the hash so far is multiplied by 33 before the next byte is added.
  EXPECT_EQ(u32('a') * 33 + u32('b'), MoxAliasHash("ab", 2));
  // The byte 0xff is read as -1 and wraps to 0xFFFFFFFF in u32; read as unsigned it would give
  // 255.
  EXPECT_EQ(u32(-1), MoxAliasHash("\xff", 1));  // bytes count as signed
}

TEST_F(AppTest, AliasesWithCollidingBucketsAreAllFoundAndSurviveDeletion) {
  RecorderApp<10, 20> app;
  // Aliases are set and deleted from within the instance, in the application's task. Event 1
  // carries the alias as content and is answered with 100 plus the result code, so 100 means
  // success.
  SetHook(app, [](Recorder& self, CMessage* m) {
    if (m->event == 1) {
      const std::string alias(m->content, m->content + m->length);
      const int rc = self.SetAlias(alias.data(), u8(alias.size()));
      self.post(m->srcid, 100 + rc);
    } else if (m->event == 2) {
      self.DeleteAlias();
    }
  });
  ASSERT_EQ(0, app.CreateApp("Alias", 211, 100, 100, 0));
  // Ten aliases over four buckets: most go through overflow chains.
  std::vector<std::string> aliases;
  for (int i = 1; i <= 10; ++i) aliases.push_back("cltInst" + std::to_string(i));
  for (int i = 1; i <= 10; ++i) {
    const auto& a = aliases[i - 1];
    // The daemon instance of the same application is given as source, so the answers land in the
    // same journal and can be told apart by instance.
    MoxPost(MoxGlobalId(211, u16(i)), 1, a.data(), u16(a.size()), 0, MoxGlobalId(211, MOX_INS_DAEMON), 0, 2000);
  }
  // Ten requests and ten answers. Waiting for the answers matters, because the lookups below run
  // on the test's own thread and need the aliases to be set.
  auto got = J().WaitFor(20);
  int ok = 0;
  for (const auto& r : got) ok += (r.insId == MOX_INS_DAEMON && r.event == 100);
  ASSERT_EQ(10, ok);
  for (int i = 1; i <= 10; ++i) {
    const auto& a = aliases[i - 1];
    CInstance* found = app.FindInstByAlias(a.data(), u8(a.size()));
    ASSERT_NE(nullptr, found) << a;
    EXPECT_EQ(i, found->GetInsID());
  }

  // Remove some from the middle of their chains; the rest stays reachable by alias messages.
  for (int i : {2, 5, 6}) MoxPost(MoxGlobalId(211, u16(i)), 2, nullptr, 0, 0, 0, 0, 2000);
  // The 20 entries so far plus three deletions.
  J().WaitFor(23);
  J().Clear();
  for (int i = 1; i <= 10; ++i) {
    const auto& a = aliases[i - 1];
    // The messages for the three deleted aliases find no instance and leave no entry.
    MoxPostAlias(a.data(), u8(a.size()), 211, 0, 3, nullptr, 0, 0, 0, 2000);
  }
  MoxPost(MoxGlobalId(211, 1), 4, nullptr, 0, 0, 0, 0, 2000);  // marks the end
  // Seven aliases that still exist plus the end marker. The marker is posted last, so a message
  // wrongly delivered for a deleted alias would show up among these entries.
  got = J().WaitFor(8);
  std::vector<u16> reached;
  for (const auto& r : got) {
    if (r.event == 3) reached.push_back(r.insId);
  }
  EXPECT_EQ((std::vector<u16>{1, 3, 4, 7, 8, 9, 10}), reached);
}

TEST_F(AppTest, AliasRefusals) {
  // The second parameter limits the alias length, here to 8, so the 12 characters tried below are
  // too long.
  RecorderApp<2, 8> app;
  std::promise<std::vector<int>> results;
  SetHook(app, [&](Recorder& self, CMessage* m) {
    // Both instances get this hook, but the results are filled in once, by instance 2 on event 1;
    // a promise accepts a single value.
    if (m->event != 1 || self.GetInsID() != 2) return;
    std::vector<int> r;
    r.push_back(self.SetAlias("toolongalias", 12));  // beyond MAXALIAS
    r.push_back(self.SetAlias(nullptr, 3));
    r.push_back(self.SetAlias("x", 0));
    r.push_back(self.SetAlias("taken", 5));           // instance 1 holds it
    r.push_back(self.SetAlias("mine", 4));
    char shortBuf[2];
    u8 len = 0;
    // The alias has four characters and does not fit into two bytes, so the call fails; the
    // eight-byte buffer below takes it and reports length 4.
    r.push_back(self.GetAlias(shortBuf, sizeof shortBuf, &len));
    char buf[8];
    r.push_back(self.GetAlias(buf, sizeof buf, &len));
    r.push_back(len);
    results.set_value(r);
  });
  // Replaces the shared hook for instance 1 alone, so it can claim the alias that instance 2 then
  // tries to take.
  app.Instance(1)->hook = [](Recorder& self, CMessage* m) {
    if (m->event == 0) self.SetAlias("taken", 5);
  };
  ASSERT_EQ(0, app.CreateApp("AliasErr", 212, 100, 10, 0));
  // This post has to come first: both messages pass through one mailbox, so instance 1 holds the
  // alias before instance 2 starts its attempts.
  MoxPost(MoxGlobalId(212, 1), 0, nullptr, 0, 0, 0, 0, 2000);
  MoxPost(MoxGlobalId(212, 2), 1, nullptr, 0, 0, 0, 0, 2000);
  // In call order: three invalid aliases give 1, the one held elsewhere gives 5 and the valid one
  // 0, followed by the two GetAlias results and the length.
  EXPECT_EQ((std::vector<int>{1, 1, 1, 5, 0, FALSE, TRUE, 4}), results.get_future().get());
}

// Client instance 1 of app 214 sends to app 213 while other messages arrive.
struct SendCase {
  const char* name;
  // 0 makes the server return without calling reply, which ends the client's send as
  // MOX_SEND_EMPTY and not as a timeout.
  u16 replyLen;   // bytes the server replies with
  int serverDelayMs;
  // 0 sets no limit: the case with a 300 ms server delay still gets its reply.
  u16 timeoutMs;
  bool withBuffer;
  int expected;
  // Compared only when the send succeeds, so the failing cases simply carry 0.
  u16 expectedLen;
};

// GoogleTest calls this to print the parameter; without it the struct would be shown as raw bytes.
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

// Deriving from AppTest gives each parameter a cleared journal, which the absolute entry count
// below relies on.
class SendTest : public AppTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendTest, ResultsAndMessagesSetAside) {
  const SendCase c = GetParam();
  RecorderApp<1> server, client;
  std::promise<std::pair<int, u16>> outcome;
  SetHook(server, [&](Recorder& self, CMessage* m) {
    if (m->event != 1) return;
    if (c.serverDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(c.serverDelayMs));
    std::vector<u8> data(c.replyLen, 0xAB);
    if (c.replyLen) self.reply(data.data(), c.replyLen);
  });
  SetHook(client, [&](Recorder& self, CMessage* m) {
    // Events 31 to 33 reach this hook too and must return here: they send nothing and must not set
    // the promise again.
    if (m->event != 20) return;
    u8 buf[8] = {};
    // Starts from a value that no case expects, so a successful send has to write the length
    // itself.
    u16 len = 0xFFFF;
    const int rc = self.send(MoxGlobalId(213, 1), 1, nullptr, 0, 0, c.withBuffer ? buf : nullptr,
                             c.withBuffer ? sizeof buf : 0, &len, c.timeoutMs);
    outcome.set_value({rc, len});
  });
  ASSERT_EQ(0, server.CreateApp("SendServer", 213, 100, 50, 0));
  ASSERT_EQ(0, client.CreateApp("SendClient", 214, 100, 50, 0));

  MoxPost(MoxGlobalId(214, 1), 20, nullptr, 0, 0, 0, 0, 2000);
  // Wait until the client is inside send, then post three more messages to it.
  while (client.MsgProcessed() < 1) std::this_thread::yield();
  // A send in progress must put these aside and let the instance have them afterwards. Where the
  // server answers at once the send may already be over; the expected order is the same.
  for (u16 e : {31, 32, 33}) MoxPost(MoxGlobalId(214, 1), e, nullptr, 0, 0, 0, 0, 2000);

  auto [rc, len] = outcome.get_future().get();
  EXPECT_EQ(c.expected, rc);
  if (rc == MOX_SEND_OK) {
    EXPECT_EQ(c.expectedLen, len);
  }
  // Four messages for the client and one for the server make five entries, of which the filter
  // leaves the client's four.
  auto mine = ForApp(J().WaitFor(5), 214);
  ASSERT_EQ(4u, mine.size());
  EXPECT_EQ((std::vector<u16>{20, 31, 32, 33}),
            (std::vector<u16>{mine[0].event, mine[1].event, mine[2].event, mine[3].event}));
}

// The client's buffer holds 8 bytes, so a reply of 10 does not fit. In the timeout case the server
// needs 800 ms against a limit of 200 ms. The case name becomes the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(
    Results, SendTest,
    ::testing::Values(SendCase{"Reply", 4, 0, 2000, true, MOX_SEND_OK, 4},
                      SendCase{"NoTimeoutWaits", 4, 300, 0, true, MOX_SEND_OK, 4},
                      SendCase{"Timeout", 4, 800, 200, true, MOX_SEND_TIMEOUT, 0},
                      SendCase{"BufferTooSmall", 10, 0, 2000, true, MOX_SEND_NOBUF, 0},
                      SendCase{"NoBuffer", 4, 0, 2000, false, MOX_SEND_NOBUF, 0},
                      SendCase{"EmptyReply", 0, 0, 2000, true, MOX_SEND_EMPTY, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, GlobalSendRepliesAndIgnoresALateReply) {
  RecorderApp<1> server;
  // Atomic because the test thread changes it while the server's task reads it.
  std::atomic<int> delayMs{0};
  SetHook(server, [&](Recorder& self, CMessage* m) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
    // The first byte repeats the event of the request, so the sender can tell which request an
    // answer belongs to.
    const u8 answer[3] = {u8(m->event), 2, 3};
    self.reply(answer, sizeof answer);
  });
  ASSERT_EQ(0, server.CreateApp("GSendServer", 215, 100, 50, 0));
  u8 buf[8];
  u16 len = 0;
  EXPECT_EQ(MOX_SEND_OK, MoxSend(MoxGlobalId(215, 1), 1, nullptr, 0, 0, 0, 0, buf, sizeof buf, &len, 2000));
  EXPECT_EQ(3, len);
  EXPECT_EQ(1, buf[0]);
  // The three-byte answer does not fit into the two bytes offered.
  EXPECT_EQ(MOX_SEND_NOBUF, MoxSend(MoxGlobalId(215, 1), 2, nullptr, 0, 0, 0, 0, buf, 2, &len, 2000));

  delayMs = 400;
  // The send gives up after 100 ms while the server answers after about 400 ms. The sleep of 500
  // ms that follows lasts past that moment, so the late reply arrives with no send waiting.
  EXPECT_EQ(MOX_SEND_TIMEOUT, MoxSend(MoxGlobalId(215, 1), 3, nullptr, 0, 0, 0, 0, buf, sizeof buf, &len, 100));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the late reply lands meanwhile
  delayMs = 0;
  EXPECT_EQ(MOX_SEND_OK, MoxSend(MoxGlobalId(215, 1), 4, nullptr, 0, 0, 0, 0, buf, sizeof buf, &len, 2000));
  EXPECT_EQ(4, buf[0]);  // this send's own answer, not the late one

  // No application has this id, so the send fails outright and does not run into its time limit.
  EXPECT_EQ(MOX_SEND_FAIL, MoxSend(MoxGlobalId(3999, 1), 1, nullptr, 0, 0, 0, 0, buf, sizeof buf, &len, 100));
}

TEST_F(AppTest, RawMessagesGoToTheCallback) {
  RecorderApp<1> app;
  ASSERT_EQ(0, app.CreateApp("Raw", 216, 100, 10, 0));
  // Static so that the callback can reach it without a capture: a lambda that captures does not
  // convert to a plain function pointer.
  static std::promise<std::string> seen;
  app.SetAppCallBack(
      [](uintptr_t ctx, s32 node, const char* data, u32 length) {
        seen.set_value(std::to_string(ctx) + ":" + std::to_string(node) + ":" +
                       std::string(data, length));
      },
      77);
  CMessage* msg = static_cast<CMessage*>(MoxAllocMem(sizeof(CMessage) + 3));
  *msg = CMessage{};
  msg->type = MOX_MSG_RAW;
  msg->srcnode = 3;
  // Source and destination node differ on purpose: the 5 in the expected text shows that the
  // callback is given the destination node.
  msg->dstnode = 5;
  msg->length = 3;
  msg->content = reinterpret_cast<u8*>(msg + 1);
  std::memcpy(msg->content, "abc", 3);
  ASSERT_TRUE(MoxSndMsg(SendQueIdFind(216), &msg, sizeof msg, 1000));
  EXPECT_EQ("77:5:abc", seen.get_future().get());
}

TEST_F(AppTest, QuitEndsTheTaskAndFreesTheIdForReuse) {
  RecorderApp<1> app, again;
  ASSERT_EQ(0, app.CreateApp("Quitter", 217, 100, 10, 0));
  // Taken while the application runs, so its own task is included and the count must be one lower
  // after the quit.
  const u32 before = MoxTaskRegCount();
  ASSERT_EQ(0, MoxPost(MoxGlobalId(217, 0), MOX_QUIT, nullptr, 0, 0, 0, 0, 2000));
  // The checks below are valid only once the task has ended; MOX_QUIT is merely queued when the
  // post returns.
  ASSERT_TRUE(app.WaitTaskEnd(5000));
  EXPECT_EQ(nullptr, SendQueIdFind(217));
  EXPECT_EQ(before - 1, MoxTaskRegCount());
  EXPECT_EQ(1, MoxPost(MoxGlobalId(217, 1), 1, nullptr, 0, 0, 0, 0, 2000));
  // A different object takes over the id, so the registration belongs to the id and not to the
  // first object.
  ASSERT_EQ(0, again.CreateApp("Again", 217, 100, 10, 0));
  EXPECT_EQ(0, MoxPost(MoxGlobalId(217, 1), 1, nullptr, 0, 0, 0, 0, 2000));
  EXPECT_EQ(1u, J().WaitFor(1).size());
}

TEST_F(AppTest, HistoryKeepsTheLatest99) {
  RecorderApp<1> app;
  // A depth of 200 holds the whole burst of 120, so no message is dropped even if the task lags
  // behind.
  ASSERT_EQ(0, app.CreateApp("History", 218, 100, 200, 0));
  for (u16 e = 1; e <= 120; ++e) MoxPost(MoxGlobalId(218, 1), e, nullptr, 0, 0, 0, 0, 2000);
  J().WaitFor(120);
  const std::string shown = moxtest::CaptureScreen([&] { app.InstInfoShow(); });
  size_t lines = 0;
  // One match per history line; the search resumes one character further on, so a line is not
  // counted twice.
  for (size_t at = shown.find("ins = "); at != std::string::npos; at = shown.find("ins = ", at + 1)) ++lines;
  EXPECT_EQ(99u, lines);
  // Of events 1 to 120 the last 99 are 22 to 120, so 22 is the oldest one shown and 21 the newest
  // one gone.
  EXPECT_NE(std::string::npos, shown.find("event recv = 22 "));
  EXPECT_EQ(std::string::npos, shown.find("event recv = 21 "));
  EXPECT_NE(std::string::npos, shown.find("event recv = 120 "));
}

TEST_F(AppTest, RefusalsSayWhy) {
  RecorderApp<1> app, twin;
  ASSERT_EQ(0, app.CreateApp("Refusals", 220, 100, 10, 0));
  struct Case {
    std::function<int()> call;
    int result;
    // A piece of the expected output. It is searched for and not compared as a whole, so other
    // text printed meanwhile does no harm.
    const char* text;
  };
  const Case cases[] = {
      {[&] { return twin.CreateApp("Zero", 0, 100, 10, 0); }, 1, "Mox: illegal appId=0.\n"},
      {[&] { return twin.CreateApp("Big", 5000, 100, 10, 0); }, 1, "Mox: illegal appId=5000.\n"},
      {[&] { return twin.CreateApp("Twin", 220, 100, 10, 0); }, 1,
       "Mox: app220 create twice, maybe cause to unexpected issue.\n"},
      {[&] { return twin.CreateApp(nullptr, 221, 100, 10, 0); }, 1,
       "Mox: CApp::CreateApp sename is NULL\n"},
      {[] { return MoxSetAppPriority(4000, 100); }, FALSE,
       "Mox: MoxSetAppPriority() but app4000 NOT exist.\n"},
      {[] { u8 p; return MoxGetAppPriority(4000, &p); }, FALSE,
       "Mox: MoxSetAppPriority() but app4000 NOT exist.\n"},
      {[] { return MoxInit(FALSE, 0, nullptr, 512, 1024); }, FALSE,
       "Mox: Mox had been initiated before.\n"},
  };
  for (const auto& c : cases) {
    // Neither 1 nor FALSE, so a call that did not run cannot pass as a refusal.
    int result = -1;
    const std::string said = moxtest::CaptureScreen([&] { result = c.call(); });
    EXPECT_EQ(c.result, result) << c.text;
    EXPECT_NE(std::string::npos, said.find(c.text)) << said;
  }
  EXPECT_TRUE(MoxSetAppPriority(220, 130));
  u8 priority = 0;
  EXPECT_TRUE(MoxGetAppPriority(220, &priority));
  EXPECT_EQ(130, priority);
}

TEST(Platform, InitTwiceIsRefusedAndArgumentsAreChecked) {
  EXPECT_TRUE(IsMoxInitd());
  // The refusal must leave the running platform as it is, which the repeated check confirms.
  EXPECT_FALSE(MoxInit(FALSE, 0, nullptr, 512, 1024));
  EXPECT_TRUE(IsMoxInitd());
  EXPECT_EQ(0u, MoxGetLocalID());
}

TEST(PlatformLifecycle, QuitStopsEverythingAndInitStartsAgain) {
  // Own process under ctest; when all tests share one process this runs last-safe: the platform
  // is started again before returning.
  RecorderApp<1> app;
  ASSERT_EQ(0, app.CreateApp("Lifecycle", 219, 100, 10, 0));
  // Stops the running application as well; its object survives and is created again further down.
  MoxQuit();
  EXPECT_FALSE(IsMoxInitd());
  EXPECT_FALSE(app.IsRunning());
  EXPECT_EQ(1, MoxPost(MoxGlobalId(219, 1), 1, nullptr, 0, 0, 0, 0, 2000));
  MoxQuit();  // not initialised: nothing happens
  // Tried while the platform is down, so these refusals come from the arguments and not from an
  // earlier start. A module name of 64 characters is too long, one of 63 is accepted and reads
  // back in full.
  EXPECT_FALSE(MoxInit(FALSE, 0, nullptr, 0, 1024));
  EXPECT_FALSE(MoxInit(FALSE, 0, nullptr, 512, 10241));
  EXPECT_FALSE(MoxInit(FALSE, 0, std::string(64, 'm').c_str(), 512, 1024));
  ASSERT_TRUE(MoxInit(FALSE, 0, std::string(63, 'm').c_str(), 512, 1024));
  EXPECT_EQ(std::string(63, 'm'), MoxModuleName());
  ASSERT_EQ(0, app.CreateApp("Lifecycle", 219, 100, 10, 0));
  EXPECT_EQ(0, MoxPost(MoxGlobalId(219, 1), 1, nullptr, 0, 0, 0, 0, 2000));
}

// A send that gave up must not take the answer of its request as the answer of the next send:
// the server answers each request after 800 ms, so the first answer comes while the second send
// waits.
struct LateReplyCase {
  const char* name;
  bool global;  // MoxSend from a plain thread, else CInstance::send from an instance
};

void PrintTo(const LateReplyCase& c, std::ostream* os) { *os << c.name; }

class LateReplyTest : public AppTest, public ::testing::WithParamInterface<LateReplyCase> {};

TEST_P(LateReplyTest, ALateReplyNeverAnswersTheNextSend) {
  RecorderApp<1> server, client;
  // The requests are handled one after the other: the first send gives up at 100 ms, its answer
  // comes at about 800 ms and the second answer at about 1600 ms, well inside the second limit of
  // 5000 ms.
  SetHook(server, [](Recorder& self, CMessage* m) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const u8 answer[2] = {u8(m->event), 0xEE};
    self.reply(answer, sizeof answer);
  });
  struct Outcome {
    int first, second;
    u8 answer;
  };
  std::promise<Outcome> outcome;
  const u32 dst = MoxGlobalId(225, 1);
  // Takes the send call as a parameter, so both kinds of sender go through the same sequence with
  // the same limits.
  auto sendTwice = [&](auto send) {
    u8 buf[8] = {};
    u16 len = 0;
    const int first = send(1, buf, &len, 100);
    const int second = send(2, buf, &len, 5000);
    outcome.set_value({first, second, buf[0]});
  };
  SetHook(client, [&](Recorder& self, CMessage* m) {
    if (m->event != 20) return;
    sendTwice([&](u16 event, u8* buf, u16* len, u16 ms) {
      return self.send(dst, event, nullptr, 0, 0, buf, 8, len, ms);
    });
  });
  ASSERT_EQ(0, server.CreateApp("LateServer", 225, 100, 50, 0));
  ASSERT_EQ(0, client.CreateApp("LateClient", 226, 100, 50, 0));
  // MoxSend runs right here on the test thread. The instance's send has to run inside its
  // application's task, so a message starts it there.
  if (GetParam().global) {
    sendTwice([&](u16 event, u8* buf, u16* len, u16 ms) {
      return MoxSend(dst, event, nullptr, 0, 0, 0, 0, buf, 8, len, ms);
    });
  } else {
    MoxPost(MoxGlobalId(226, 1), 20, nullptr, 0, 0, 0, 0, 2000);
  }
  const Outcome o = outcome.get_future().get();
  EXPECT_EQ(MOX_SEND_TIMEOUT, o.first);
  EXPECT_EQ(MOX_SEND_OK, o.second);
  // The second request was event 2; a 1 here would be the late answer to the first.
  EXPECT_EQ(2, o.answer);
}

INSTANTIATE_TEST_SUITE_P(Senders, LateReplyTest,
                         ::testing::Values(LateReplyCase{"MoxSend", true},
                                           LateReplyCase{"InstanceSend", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The send timer of a send that has already ended expires into the mailbox (its kill came too
// late): neither the next send nor the instance takes it.
TEST_F(AppTest, AStaleSendTimerExpiryIsDropped) {
  RecorderApp<1> server, client;
  SetHook(server, [](Recorder& self, CMessage* m) {
    const u8 answer[1] = {u8(m->event)};
    self.reply(answer, sizeof answer);
  });
  std::promise<int> sent;
  // The task is held in the hook while the timer expires, so the expiry is already in the mailbox
  // when the send starts or event 22 is posted.
  SetHook(client, [&](Recorder& self, CMessage* m) {
    if (m->event != 20 && m->event != 21) return;
    // Stands in for the timer of an earlier send that expired while its reply was taken.
    self.SetTimer(MOX_SEND_TIMER, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (m->event == 20) {
      u8 buf[4];
      u16 len = 0;
      // The stale expiry is met before the server's answer. Taken for this send's own timer, it
      // would end the send as a timeout long before the 3000 ms.
      sent.set_value(self.send(MoxGlobalId(227, 1), 5, nullptr, 0, 0, buf, sizeof buf, &len, 3000));
    } else {
      self.post(MoxGlobalId(228, 1), 22);  // queued behind the expiry
    }
  });
  ASSERT_EQ(0, server.CreateApp("StaleServer", 227, 100, 50, 0));
  ASSERT_EQ(0, client.CreateApp("StaleClient", 228, 100, 50, 0));
  MoxPost(MoxGlobalId(228, 1), 20, nullptr, 0, 0, 0, 0, 2000);
  EXPECT_EQ(MOX_SEND_OK, sent.get_future().get());

  MoxPost(MoxGlobalId(228, 1), 21, nullptr, 0, 0, 0, 0, 2000);
  // Event 22 stands behind the expiry in the same mailbox, so once it is recorded the expiry has
  // been dealt with and its absence from the journal means something.
  ASSERT_TRUE(moxtest::WaitUntil([&] {
    for (const auto& r : J().Items()) {
      if (r.appId == 228 && r.event == 22) return true;
    }
    return false;
  }));
  for (const auto& r : ForApp(J().Items(), 228)) {
    EXPECT_FALSE(r.type == MOX_MSG_TIMEOUT && r.event == MOX_SEND_TIMER);
  }
}

TEST_F(AppTest, TheNameStaysReadableWhileTheAppQuitsAndIsCreatedAgain) {
  RecorderApp<1> app;
  ASSERT_EQ(0, app.CreateApp("Named", 229, 100, 10, 0));
  // Held across both quits and creations, to check at the end that the name it points to has not
  // been released or overwritten.
  const char* before = app.NameGet();
  std::atomic<bool> stop{false};
  std::atomic<size_t> read{0};
  std::thread viewer([&] {
    while (!stop) {
      read += std::strlen(app.NameGet());
      MoxAppShow();
    }
  });
  // The reads are to overlap the quits: on a loaded machine the viewer may not have run yet.
  while (read.load() == 0) std::this_thread::yield();
  // An ASSERT inside the lambda leaves only the lambda, not the test.
  auto quit = [&] {
    ASSERT_EQ(0, MoxPostMsg(MoxGlobalId(229, 0), MOX_QUIT, nullptr, 0, 0, 0, 0, FALSE,
                            MOX_MSG_ASYNC, 2000));
    ASSERT_TRUE(app.WaitTaskEnd(5000));
  };
  quit();
  // The name outlives the task: it is replaced by the next create and not cleared by the quit.
  EXPECT_STREQ("Named", app.NameGet());
  ASSERT_EQ(0, app.CreateApp("Renamed", 229, 100, 10, 0));
  quit();
  EXPECT_STREQ("Renamed", app.NameGet());
  ASSERT_EQ(0, app.CreateApp("Renamed", 229, 100, 10, 0));
  stop = true;
  viewer.join();
  EXPECT_STREQ("Named", before);  // a pointer handed out earlier still reads its name
  EXPECT_STREQ("Renamed", app.NameGet());
}

// Counts what reaches it; the instance of the posting storm below.
class Tally : public CInstance {
 public:
  // Relaxed order is enough, since only the number matters and no other data is published through
  // it.
  void InstanceEntry(CMessage*) override { delivered.fetch_add(1, std::memory_order_relaxed); }
  // Static, so the count runs on through the repeated quits and creations.
  static inline std::atomic<u64> delivered{0};
};

// A message that is neither handled nor given back stays in this difference.
u32 BlocksOutstanding() { return mox::AllocCount() - mox::FreeCount(); }

// Posters keep the application they looked up while it quits and is created again, with the same
// and with another mailbox depth: no post writes into a freed mailbox, and every message that was
// accepted is either handled or given back when the mailbox is drained.
TEST_F(AppTest, PostersRacingQuitAndCreateLoseNoMessage) {
  // Flushed before the baseline and again before the later counts, so that both are taken with the
  // log in the same state.
  MoxLogFlush();
  const u32 outstanding = BlocksOutstanding();
  {
    zTemplate<Tally, 1> app;
    ASSERT_EQ(0, app.CreateApp("Storm", 230, 100, 16, 0));
    std::atomic<bool> stop{false};
    std::atomic<u64> accepted{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < 2; ++p) {
      posters.emplace_back([&] {
        const u64 payload = 0x5555;
        while (!stop) {
          // Between quit and create the post is refused and the poster simply tries again; only a
          // return of 0 counts as accepted.
          if (MoxPost(MoxGlobalId(230, 1), 1, &payload, sizeof payload, 0, 0, 0, 0) == 0) {
            ++accepted;
          }
        }
      });
    }
    for (int round = 0; round < 40; ++round) {
      ASSERT_EQ(0, MoxPostMsg(MoxGlobalId(230, 0), MOX_QUIT, nullptr, 0, 0, 0, 0, FALSE,
                              MOX_MSG_ASYNC, 2000));
      ASSERT_TRUE(app.WaitTaskEnd(5000));
      // Two rounds with depth 16, then two with 32, so a mailbox is followed both by one of the
      // same depth and by one of another.
      ASSERT_EQ(0, app.CreateApp("Storm", 230, 100, round % 4 < 2 ? 16 : 32, 0));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    // A poster counts a message only after the post has returned, so the accepted total is
    // complete only after the join.
    for (auto& t : posters) t.join();
    EXPECT_GT(accepted.load(), 0u);
    // Not an equality: accepted messages that were still queued at a quit are drained without
    // reaching the instance.
    EXPECT_LE(Tally::delivered.load(), accepted.load());
  }
  // The application object is gone with its name blocks; what is left over is a lost message.
  EXPECT_TRUE(moxtest::WaitUntil([&] {
    MoxLogFlush();
    return BlocksOutstanding() == outstanding;
  })) << BlocksOutstanding() - outstanding
      << " blocks never given back";
}

TEST_F(AppTest, RawCallbackIsAlwaysCalledWithItsOwnContext) {
  RecorderApp<1> app;
  ASSERT_EQ(0, app.CreateApp("RawSwap", 231, 100, 1024, 0));
  static std::atomic<u32> calls{0}, mismatched{0};
  // The statics keep their values between runs in one process, so they are reset here.
  calls = mismatched = 0;
  const MOXRAWCALLBACK first = [](uintptr_t ctx, s32, const char*, u32) {
    // Adds 1 when the context belongs to the other callback. It comes before the call count, so
    // once that count reaches its total, the mismatches are complete too.
    mismatched += ctx != 1;
    ++calls;
  };
  const MOXRAWCALLBACK second = [](uintptr_t ctx, s32, const char*, u32) {
    mismatched += ctx != 2;
    ++calls;
  };
  constexpr u32 kRaw = 2000;
  // A callback has to be in place before the first raw message, since the swapper thread may start
  // late.
  app.SetAppCallBack(first, 1);
  std::thread swapper([&] {
    // Keeps swapping until the last message has been called back, so its join also waits for the
    // mailbox to empty.
    while (calls < kRaw) {
      app.SetAppCallBack(first, 1);
      app.SetAppCallBack(second, 2);
    }
  });
  for (u32 i = 0; i < kRaw; ++i) {
    auto* msg = static_cast<CMessage*>(MoxAllocMem(sizeof(CMessage)));
    *msg = CMessage{};
    msg->type = MOX_MSG_RAW;
    // 2000 messages pass through a mailbox of depth 1024, so the sender can outrun the task and
    // find it full.
    ASSERT_TRUE(MoxSndMsg(SendQueIdFind(231), &msg, sizeof msg, -1));
  }
  swapper.join();
  EXPECT_EQ(kRaw, calls.load());
  EXPECT_EQ(0u, mismatched.load());
}

TEST_F(AppTest, DestroyingAnAppRightAfterItQuitWaitsForItsTask) {
  // Repeated because the window between the end of the running state and the end of the task is
  // short.
  for (int i = 0; i < 30; ++i) {
    auto app = std::make_unique<RecorderApp<1>>();
    ASSERT_EQ(0, app->CreateApp("ShortLived", 232, 100, 10, 0));
    ASSERT_EQ(0, MoxPostMsg(MoxGlobalId(232, 0), MOX_QUIT, nullptr, 0, 0, 0, 0, FALSE,
                            MOX_MSG_ASYNC, 2000));
    while (app->IsRunning()) std::this_thread::yield();
    app.reset();  // the task may still be on its way out of QuitApp
    // The id must be free at this point, because the next round creates an application under it
    // again.
    EXPECT_EQ(nullptr, SendQueIdFind(232));
  }
}

// An instance that destroys its own application: the object is gone while its task still runs.
class SelfDestroying : public CInstance {
 public:
  // The pointer is cleared before the delete, so nothing is left pointing at the destroyed
  // application. The statement is the last one here, because the instance must not be used
  // afterwards.
  void InstanceEntry(CMessage*) override { delete std::exchange(owner, nullptr); }
  // Static, so it does not lie inside the application that is being deleted.
  static inline CApp* owner = nullptr;
};

TEST_F(AppTest, AnAppDestroyedByItsOwnTaskEndsThatTask) {
  const u32 tasks = MoxTaskRegCount();
  SelfDestroying::owner = new zTemplate<SelfDestroying, 1>;
  ASSERT_EQ(0, SelfDestroying::owner->CreateApp("SelfDestroying", 233, 100, 10, 0));
  EXPECT_EQ(tasks + 1, MoxTaskRegCount());
  ASSERT_EQ(0, MoxPost(MoxGlobalId(233, 1), 1, nullptr, 0, 0, 0, 0, 2000));
  // No object is left to call WaitTaskEnd on, so the end of the task shows only in the number of
  // registered tasks returning to its starting value.
  EXPECT_TRUE(moxtest::WaitUntil([&] { return MoxTaskRegCount() == tasks; }));
  EXPECT_EQ(1, MoxPost(MoxGlobalId(233, 1), 1, nullptr, 0, 0, 0, 0, 2000));
  EXPECT_EQ(nullptr, SendQueIdFind(233));
}

}  // namespace
