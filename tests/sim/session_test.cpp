// Login, the session rules around it, reboot, restore and framing of the simulated device.
#include <gtest/gtest.h>

#include "sim/device.h"
#include "sim_client.h"

namespace {

using namespace simtest;
using qh250sim::Device;

class SessionTest : public ::testing::Test {
 protected:
  static qh250sim::Config SessionConfig() {
    qh250sim::Config c = FastConfig();
    c.rebootDelayMs = 1000;  // long enough to see it gone even on a loaded machine
    return c;
  }
  void SetUp() override { ASSERT_TRUE(m_device.Start(&m_error)) << m_error; }
  Device m_device{SessionConfig()};
  std::string m_error;
};

TEST_F(SessionTest, LoginCodesFollowTheDevicesRules) {
  struct Step {
    const char* what;
    const char* user;
    const char* password;  // nullptr: send the MD5 digest of "admin" written out by hand
    u16 code;
    u16 tries;
  };
  // One device, one history: each row sees what the rows before it left.
  const Step steps[] = {
      {"factory password, digest pinned", "admin", nullptr, QHC_RTN_DEFAULT_PASSWORD, 0},
      {"wrong user", "root", "admin", QHC_RTN_BAD_USER, 1},
      {"wrong password", "admin", "nope", QHC_RTN_BAD_PASSWORD, 2},
      {"success resets the count", "admin", "admin", QHC_RTN_DEFAULT_PASSWORD, 0},
      {"counting starts again", "admin", "x", QHC_RTN_BAD_PASSWORD, 1},
      {"", "admin", "x", QHC_RTN_BAD_PASSWORD, 2},
      {"", "admin", "x", QHC_RTN_BAD_PASSWORD, 3},
      {"", "ADMIN", "admin", QHC_RTN_BAD_USER, 4},
      {"fifth failure locks", "admin", "x", QHC_RTN_BAD_PASSWORD, 5},
      {"locked even with the right password", "admin", "admin", QHC_RTN_LOCKED, 5},
  };
  Client c(m_device);
  ASSERT_TRUE(c.connected());
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    TQH250LoginInfo info = LoginInfo(s.user, s.password ? s.password : "");
    if (!s.password) std::strcpy(info.Password, "21232f297a57a5a743894a0e4a801fc3");
    const Message ack = c.Request(QH250_EVT_LOGIN, info);
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(Head(ack).dwEvent, QH250_EVT_LOGIN_ACK);
    EXPECT_EQ(Head(ack).wOptRtn, s.code);
    EXPECT_EQ(Head(ack).wTryCount, s.tries);
    EXPECT_EQ(Head(ack).wBodyLen, 0);
  }
  EXPECT_TRUE(m_device.State().locked);
  // The lock runs out by itself (400 ms here).
  EXPECT_TRUE(Eventually([&] { return !m_device.State().locked; }));
  EXPECT_EQ(c.Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);
}

TEST_F(SessionTest, ChangedPasswordLogsInWithZeroAndOldOneFails) {
  {
    Client c(m_device);
    ASSERT_EQ(c.Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);
    EXPECT_EQ(Head(c.Request(QH250_EVT_SET_PASSWORD, LoginInfo("someone", "new"))).wOptRtn,
              QHC_RTN_BAD_USER);
    const Message ack = c.Request(QH250_EVT_SET_PASSWORD, LoginInfo("admin", "S3cret!"));
    EXPECT_EQ(Head(ack).dwEvent, QH250_EVT_SET_PASSWORD_ACK);
    EXPECT_EQ(Head(ack).wOptRtn, QHC_RTN_OK);
  }
  char expected[64];
  qhc::PasswordDigest("S3cret!", expected);
  EXPECT_EQ(m_device.State().passwordDigest, expected);
  EXPECT_FALSE(m_device.State().defaultPassword);
  Client c(m_device);
  u16 tries = 0;
  EXPECT_EQ(c.Login("admin", "admin", &tries), QHC_RTN_BAD_PASSWORD);
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(c.Login("admin", "S3cret!", &tries), QHC_RTN_OK);
  EXPECT_EQ(tries, 0);
}

TEST_F(SessionTest, ARefusedPasswordChangeKeepsThePassword) {
  const std::string before = m_device.State().passwordDigest;
  qh250sim::Faults faults;
  faults.refusePassword = true;
  m_device.SetFaults(faults);
  {
    Client c(m_device);
    ASSERT_EQ(c.Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);
    const Message ack = c.Request(QH250_EVT_SET_PASSWORD, LoginInfo("admin", "S3cret!"));
    EXPECT_EQ(Head(ack).dwEvent, QH250_EVT_SET_PASSWORD_ACK);
    EXPECT_EQ(Head(ack).wOptRtn, QHC_RTN_BAD_PASSWORD);
  }
  EXPECT_EQ(m_device.State().passwordDigest, before);
  Client c(m_device);
  EXPECT_EQ(c.Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);
}

TEST_F(SessionTest, OnlyLoginAndHeartbeatAreServedBeforeLogin) {
  Client c(m_device);
  for (u32 ev : {QH250_EVT_GET_BRD_INFO, QH250_EVT_GET_NETPARAM, QH250_EVT_REBOOT,
                 QH250_EVT_GET_INFRARED, QH250_EVT_GET_POWER, QH250_EVT_GET_RADIO}) {
    SCOPED_TRACE(ev);
    const Message ack = c.Request(ev);
    EXPECT_EQ(Head(ack).dwEvent, ev + 1);
    EXPECT_EQ(Head(ack).wOptRtn, QHC_RTN_NO_ANSWER);
    EXPECT_EQ(Head(ack).wBodyLen, 0);
  }
  const Message restore = c.Request(QH250_EVT_RESTORE, LoginInfo("admin", "admin"));
  EXPECT_EQ(Head(restore).wOptRtn, QHC_RTN_NO_ANSWER);
  const Message beat = c.Request(QH250_EVT_SET_HEART_BEAT);
  EXPECT_EQ(Head(beat).dwEvent, QH250_EVT_SET_HEART_BEAT_ACK);
  EXPECT_EQ(Head(beat).wOptRtn, QHC_RTN_OK);
  EXPECT_EQ(m_device.State().reboots, 0u);  // the refused reboot did nothing
  EXPECT_TRUE(m_device.State().listening);
}

TEST_F(SessionTest, SecondLoginTellsTheFirstClientAndClosesIt) {
  Client first(m_device);
  ASSERT_EQ(first.Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);
  Client second(m_device);
  ASSERT_EQ(second.Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);

  auto told = first.Read();
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(Head(*told).dwEvent, QH250_EVT_LOGIN_OTHER);
  EXPECT_EQ(Head(*told).wBodyLen, 0);
  EXPECT_TRUE(first.ClosedWithin(3000));
  // The newcomer keeps working.
  EXPECT_EQ(Head(second.Request(QH250_EVT_GET_DEBUG_MODE)).wOptRtn, QHC_RTN_OK);
  EXPECT_EQ(m_device.State().loggedIn, 1u);
  EXPECT_EQ(m_device.State().connections, 1u);
}

TEST_F(SessionTest, RebootDropsEverythingAndComesBackWithItsState) {
  Client admin(m_device);
  ASSERT_EQ(admin.Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);
  const u8 debug = 7;
  ASSERT_EQ(Head(admin.Request(qhc::BuildMessage(QH250_EVT_SET_DEBUG_MODE, &debug, 1))).wOptRtn, 0);
  {
    Client intruder(m_device);
    for (int i = 0; i < QHC_MAX_TRIES; ++i) intruder.Login("admin", "guess");
    ASSERT_TRUE(m_device.State().locked);
  }
  const u16 port = m_device.Port();
  Client idle(m_device);  // not logged in: dropped as well
  ASSERT_TRUE(idle.connected());

  const Message ack = admin.Request(QH250_EVT_REBOOT);
  EXPECT_EQ(Head(ack).dwEvent, QH250_EVT_REBOOT_ACK);
  EXPECT_EQ(Head(ack).wOptRtn, QHC_RTN_OK);
  EXPECT_TRUE(admin.ClosedWithin(3000));
  EXPECT_TRUE(idle.ClosedWithin(3000));
  EXPECT_FALSE(Client(m_device).connected());  // not listening while it restarts

  ASSERT_TRUE(Eventually([&] { return Client(m_device).connected(); }, 10000));
  EXPECT_EQ(m_device.Port(), port);
  const auto s = m_device.State();
  EXPECT_FALSE(s.locked);
  EXPECT_EQ(s.failedLogins, 0);
  EXPECT_EQ(s.reboots, 1u);
  Client again(m_device);
  ASSERT_EQ(again.Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);
  const Message got = again.Request(QH250_EVT_GET_DEBUG_MODE);
  ASSERT_EQ(Head(got).wBodyLen, 1);
  EXPECT_EQ(got[QHC_HEADER_SIZE], debug);
}

TEST_F(SessionTest, RestoreNeedsThePasswordAndBringsFactoryStateBack) {
  Client c(m_device);
  ASSERT_EQ(c.Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);
  ASSERT_EQ(Head(c.Request(QH250_EVT_SET_PASSWORD, LoginInfo("admin", "changed"))).wOptRtn, 0);
  const u8 debug = 3;
  ASSERT_EQ(Head(c.Request(qhc::BuildMessage(QH250_EVT_SET_DEBUG_MODE, &debug, 1))).wOptRtn, 0);

  // Wrong password: the login one is no longer right.
  const Message refused = c.Request(QH250_EVT_RESTORE, LoginInfo("admin", "admin"));
  EXPECT_EQ(Head(refused).dwEvent, QH250_EVT_RESTORE_ACK);
  EXPECT_EQ(Head(refused).wOptRtn, QHC_RTN_BAD_PASSWORD);
  EXPECT_EQ(m_device.State().settings.debugMode, debug);

  EXPECT_EQ(Head(c.Request(QH250_EVT_RESTORE, LoginInfo("admin", "changed"))).wOptRtn, QHC_RTN_OK);
  EXPECT_TRUE(c.ClosedWithin(3000));  // it restarts
  ASSERT_TRUE(Eventually([&] { return m_device.State().listening; }, 10000));
  Client after(m_device);
  EXPECT_EQ(after.Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);
  EXPECT_EQ(m_device.State().settings.debugMode, 0);
}

TEST_F(SessionTest, FramingCopesWithSplitAndJoinedMessages) {
  Client c(m_device);
  const Message login = qhc::BuildMessage(QH250_EVT_LOGIN, LoginInfo("admin", "admin"));
  for (u8 byte : login) {
    c.SendRaw(&byte, 1);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  auto ack = c.Read();
  ASSERT_TRUE(ack);
  EXPECT_EQ(Head(*ack).wOptRtn, QHC_RTN_DEFAULT_PASSWORD);

  // Two requests in one write: two answers, in order, each a whole message of its own.
  Message both = qhc::BuildMessage(QH250_EVT_GET_NETPARAM);
  const Message second = qhc::BuildMessage(QH250_EVT_GET_POWER);
  both.insert(both.end(), second.begin(), second.end());
  c.Send(both);
  auto a = c.Read();
  auto b = c.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Head(*a).dwEvent, QH250_EVT_GET_NETPARAM_ACK);
  EXPECT_EQ(Head(*a).wBodyLen, sizeof(TQH250NetParam));
  EXPECT_EQ(Head(*b).dwEvent, QH250_EVT_GET_POWER_ACK);
  EXPECT_EQ(Head(*b).wBodyLen, sizeof(TQH250Power));

  // A header whose event is none of the protocol's: the stream cannot be trusted any more.
  c.Send(qhc::BuildMessage(7));
  EXPECT_TRUE(c.ClosedWithin(3000));
}

TEST(SimAddressTest, RefusesAddressesOutsideLoopbackUnlessAllowed) {
  struct Case {
    const char* address;
    bool allowAny;
    bool ok;
  };
  // Only the refusals are tried for real; an allowed outside address is not bound here.
  for (const Case& k : {Case{"10.1.2.3", false, false}, Case{"0.0.0.0", false, false},
                        Case{"no-address", true, false}, Case{"127.3.4.5", false, true}}) {
    SCOPED_TRACE(k.address);
    qh250sim::Config cfg = FastConfig();
    cfg.address = k.address;
    cfg.allowAnyAddress = k.allowAny;
    Device d(cfg);
    std::string error;
    EXPECT_EQ(d.Start(&error), k.ok) << error;
    EXPECT_EQ(error.empty(), k.ok);
  }
}

}  // namespace
