// The simulator's ways to misbehave: silent, slow, dropped link, garbage and the seeded mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "sim/device.h"
#include "sim/fleet.h"
#include "sim_client.h"

namespace {

using namespace simtest;
using qh250sim::Device;
using qh250sim::Faults;

const Message kBeat = qhc::BuildMessage(QH250_EVT_SET_HEART_BEAT);
const Message kBeatAck = qhc::BuildMessage(QH250_EVT_SET_HEART_BEAT_ACK);

bool IsValidHeader(const std::vector<u8>& bytes) {
  if (bytes.size() < QHC_HEADER_SIZE) return false;
  const TQhcMsgHead h = Head(Message(bytes.begin(), bytes.begin() + QHC_HEADER_SIZE));
  return h.dwEvent >= QH250_EVT_FIRST && h.dwEvent <= QH250_EVT_LAST;
}

bool EndsWith(const std::vector<u8>& bytes, const Message& tail) {
  return bytes.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), bytes.end() - long(tail.size()));
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_device.Start()); }
  Device m_device{FastConfig()};
};

TEST_F(FaultTest, SilentReadsButNeverAnswers) {
  Faults f;
  f.silent = true;
  m_device.SetFaults(f);
  Client c(m_device);
  c.Send(qhc::BuildMessage(QH250_EVT_LOGIN, LoginInfo("admin", "admin")));
  c.Send(kBeat);
  EXPECT_FALSE(c.Read(700).has_value());
  EXPECT_FALSE(c.closed());
  EXPECT_EQ(m_device.State().requests, 2u);
  EXPECT_EQ(m_device.State().loggedIn, 0u);  // the login was not even handled
  // Given up at once: neither counts as in flight.
  EXPECT_EQ(m_device.State().requestsInFlight, 0u);
  EXPECT_EQ(m_device.State().maxRequestsInFlight, 1u);

  m_device.SetFaults(Faults{});
  EXPECT_EQ(Head(c.Request(kBeat)).dwEvent, QH250_EVT_SET_HEART_BEAT_ACK);
}

TEST_F(FaultTest, SlowAnswersLaterButInOrder) {
  Faults f;
  f.slowMs = 400;
  m_device.SetFaults(f);
  Client c(m_device);
  const auto start = Clock::now();
  c.Send(qhc::BuildMessage(QH250_EVT_LOGIN, LoginInfo("admin", "admin")));
  // Even when the device speeds up meanwhile, a later request waits for the earlier one.
  ASSERT_TRUE(Eventually([&] { return m_device.State().requests == 1; }));
  EXPECT_EQ(m_device.State().requestsInFlight, 1u);
  m_device.SetFaults(Faults{});
  c.Send(qhc::BuildMessage(QH250_EVT_GET_DEBUG_MODE));
  ASSERT_TRUE(Eventually([&] { return m_device.State().requests == 2; }));
  EXPECT_EQ(m_device.State().maxRequestsInFlight, 2u);  // sent without waiting for the first
  auto login = c.Read(10000);
  auto debug = c.Read(10000);
  ASSERT_TRUE(login && debug);
  EXPECT_EQ(m_device.State().requestsInFlight, 0u);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(Head(*login).dwEvent, QH250_EVT_LOGIN_ACK);
  // Handled after the login, so it is served.
  EXPECT_EQ(Head(*debug).dwEvent, QH250_EVT_GET_DEBUG_MODE_ACK);
  EXPECT_EQ(Head(*debug).wOptRtn, QHC_RTN_OK);
}

TEST_F(FaultTest, DropClosesTheLinkWithoutAnswer) {
  struct Case {
    const char* what;
    Faults faults;
    bool oneShot;
  };
  Faults next;
  next.dropNext = true;
  Faults always;
  always.dropProbability = 1;
  for (const Case& k : {Case{"next request", next, true}, Case{"probability 1", always, false}}) {
    SCOPED_TRACE(k.what);
    m_device.SetFaults(k.faults);
    Client c(m_device);
    c.Send(kBeat);
    EXPECT_TRUE(c.ClosedWithin(3000));
    Client again(m_device);
    const Message ack = again.Request(kBeat, 1000);
    EXPECT_EQ(!ack.empty(), k.oneShot);
  }
}

TEST_F(FaultTest, GarbageIsAMessageOfNoProtocolEvent) {
  struct Case {
    bool instead;
  };
  for (const Case& k : {Case{false}, Case{true}}) {
    SCOPED_TRACE(k.instead ? "instead of the answer" : "before the answer");
    Faults f;
    f.garbageProbability = 1;
    f.garbageInstead = k.instead;
    m_device.SetFaults(f);
    Client c(m_device);
    c.Send(kBeat);
    const std::vector<u8> bytes = c.ReadRaw(400);
    ASSERT_GE(bytes.size(), QHC_HEADER_SIZE);
    EXPECT_FALSE(IsValidHeader(bytes));
    EXPECT_EQ(EndsWith(bytes, kBeatAck), !k.instead);
    // Its header covers exactly its own bytes: a reader that steps over it finds the answer.
    const TQhcMsgHead h = Head(Message(bytes.begin(), bytes.begin() + QHC_HEADER_SIZE));
    EXPECT_EQ(QHC_HEADER_SIZE + h.wBodyLen + (k.instead ? 0 : kBeatAck.size()), bytes.size());
  }
}

// The same seed gives the same misbehaviour for the same requests; the mix holds several kinds.
TEST(SimFaultMixTest, SeededMixIsRepeatable) {
  enum Outcome { kAnswered, kGarbageThenAnswer, kGarbageOnly, kNothing, kClosed };
  auto run = [](u64 seed) {
    Device d(FastConfig());
    EXPECT_TRUE(d.Start());
    Faults f;
    f.mix = true;
    f.mixMaxDelayMs = 50;
    f.seed = seed;
    d.SetFaults(f);
    std::vector<int> outcomes;
    auto c = std::make_unique<Client>(d);
    for (int i = 0; i < 40; ++i) {
      c->Send(kBeat);
      const std::vector<u8> bytes = c->ReadRaw(400, kBeatAck);
      if (c->closed()) {
        outcomes.push_back(kClosed);
        c = std::make_unique<Client>(d);
      } else if (bytes.empty()) {
        outcomes.push_back(kNothing);
      } else if (bytes == kBeatAck) {
        outcomes.push_back(kAnswered);
      } else {
        outcomes.push_back(EndsWith(bytes, kBeatAck) ? kGarbageThenAnswer : kGarbageOnly);
      }
    }
    return outcomes;
  };
  const auto a = run(7);
  const auto b = run(7);
  EXPECT_EQ(a, b);
  std::map<int, int> kinds;
  for (int o : a) ++kinds[o];
  EXPECT_GE(kinds.size(), 3u);
  EXPECT_GT(kinds[kAnswered], 20);
}

TEST(SimFleetTest, DevicesShareOneLoopAndKeepTheirOwnState) {
  qh250sim::Fleet fleet;
  for (u32 i = 0; i < 4; ++i) {
    qh250sim::Config c = FastConfig(i % 2 ? qh250sim::Model::OldQH250 : qh250sim::Model::QH250);
    c.address = qh250sim::NthAddress("127.0.0.2", i);
    fleet.Add(c);
  }
  std::string error;
  ASSERT_TRUE(fleet.StartAll(&error)) << error;
  for (size_t i = 0; i < fleet.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fleet[i].Address(), "127.0.0." + std::to_string(2 + i));
    Client c(fleet[i]);
    ASSERT_EQ(c.Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);
    const u8 mode = u8(10 + i);
    c.Request(qhc::BuildMessage(QH250_EVT_SET_DEBUG_MODE, &mode, 1));
  }
  Faults silent;
  silent.silent = true;
  fleet[1].SetFaults(silent);
  for (size_t i = 0; i < fleet.size(); ++i) {
    EXPECT_EQ(fleet[i].State().settings.debugMode, 10 + i);
    Client c(fleet[i]);
    EXPECT_EQ(c.Request(kBeat, 500).empty(), i == 1);
  }
}

}  // namespace
