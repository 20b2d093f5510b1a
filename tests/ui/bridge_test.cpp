// Device notifications from the library's threads to the registered windows, and the connect
// worker against a simulated device.
#include <gtest/gtest.h>

#include <cstring>

#include "bridge/qchcommon.h"
#include "bridge/toolmsgmanager.h"
#include "sim/fleet.h"
#include "ui_env.h"
#include "support/test_slot.h"

using namespace uitest;

namespace {

// Drives the bridge from the outside. Each test shows windows, registers them as observers,
// triggers the library through the common object and then reads the journal that the test windows'
// logics fill. Windows, registrations and device state live in process-wide singletons, so they
// outlast a single test, and the fixture has to undo them. Results come from other threads, so a
// test waits for a journal line before it checks anything else.
IWindowManager& Wm() { return *IWindowManager::Instance(); }
CQchCommon& Common() { return *CQchCommon::Instance(); }

// Per process, so parallel test processes never meet on an address or port.
std::string DeviceAddress() { return testslot::AddressBlock(77) + "1"; }
std::string SilentAddress() { return testslot::AddressBlock(77) + "2"; }

// Builds the search record a real device would have produced, so ConnectAndLogin can run without a
// search. The address must be a dotted quad, as the four parsed numbers are packed into dwIP.
TDevSearchInfo RecordFor(const std::string& address, const char* version) {
  TDevSearchInfo record{};
  unsigned a, b, c, d;
  std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  record.dwIP = a << 24 | b << 16 | c << 8 | d;
  // The record starts zeroed and the copy stops one byte short, so the version stays terminated.
  std::strncpy(record.SoftVersion, version, sizeof record.SoftVersion - 1);
  return record;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseTestSkin();
    UseSession();
    ASSERT_NE(Common().m_sysCtrl, nullptr);
  }
  void TearDown() override {
    for (const char* name : {"main", "second", "third"}) {
      if (CAppWindow* w = Wm().FindWindow(name)) IQhcToolMsgManager::Instance()->UnregisterWindow(w);
    }
    CloseAll({"main", "second", "third"});
  }
  // A device at DeviceAddress() with the password "secret", and the main window hearing the
  // library's notifications.
  void StartDeviceForMain(qh250sim::Fleet& fleet) {
    qh250sim::Config config;
    config.address = DeviceAddress();
    config.search.port = 0;
    config.password = "secret";
    fleet.Add(config);
    std::string error;
    ASSERT_TRUE(fleet.StartAll(&error)) << error;
    ASSERT_TRUE(Wm().ShowWindow("main"));
    IQhcToolMsgManager::Instance()->RegisterWindow(Wm().FindWindow("main"));
  }
  // Waits until the journal holds `line`, then a little longer for anything that follows.
  static bool WaitFor(const std::string& line) {
    bool ok = WaitUntil([&] { return Count(line) > 0; }, 15000);
    QTest::qWait(100);
    return ok;
  }
};

TEST_F(BridgeTest, LibraryNotificationReachesEachRegisteredWindowOnceInOrder) {
  for (const char* name : {"main", "second", "third"}) ASSERT_TRUE(Wm().ShowWindow(name));
  IQhcToolMsgManager& bridge = *IQhcToolMsgManager::Instance();
  // Registration order differs from the order of showing, so the result below can only follow the
  // registration.
  bridge.RegisterWindow(Wm().FindWindow("third"));
  bridge.RegisterWindow(Wm().FindWindow("main"));
  bridge.RegisterWindow(Wm().FindWindow("second"));
  bridge.RegisterWindow(Wm().FindWindow("main"));  // still one observer
  bridge.UnregisterWindow(Wm().FindWindow("second"));
  // Drops what showing the windows may have logged, so that the lines below stem from the search
  // alone.
  Journal().clear();

  // The search control announces the sent request (2006) from the library task.
  ASSERT_EQ(Common().StartSearch(0, 0, 0), 0);
  ASSERT_TRUE(WaitFor("A:2006:main"));
  std::vector<std::string> seen;
  for (const std::string& line : Journal()) {
    // Other messages may arrive meanwhile; only the lines for 2006 are compared.
    if (line.find(":2006:") != std::string::npos) seen.push_back(line);
  }
  // One notification gives two lines for "third", with the prefixes A and B, and one for "main"
  // despite its double registration. "second" is absent because it was unregistered.
  EXPECT_EQ(seen, (std::vector<std::string>{"A:2006:third", "B:2006:third", "A:2006:main"}));
}

TEST_F(BridgeTest, ConnectWorkerReportsLoginResults) {
  qh250sim::Fleet fleet;
  ASSERT_NO_FATAL_FAILURE(StartDeviceForMain(fleet));
  struct Case {
    std::string address;
    const char* password;
    const char* expected;
  };
  const Case cases[] = {
      {DeviceAddress(), "secret", "A:2001(1,0):main"},
      {DeviceAddress(), "wrong", "A:2001(0,32770):main"},  // 0x8002
      {SilentAddress(), "secret", "A:2001(0,255):main"},   // nothing listens: connect fails
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Journal().clear();
    ASSERT_EQ(Common().ConnectAndLogin(RecordFor(c.address, "V5.3"), "admin", c.password), 0);
    EXPECT_TRUE(WaitFor(c.expected));
    EXPECT_EQ(Count(c.expected), 1);
    EXPECT_STREQ(Common().m_deviceIp, c.address.c_str());
    EXPECT_EQ(Common().m_devicePort, 8000);
    Common().m_sysCtrl->Disconnect();
    WaitUntil([] { return !Common().m_sysCtrl->IsConnected(); });
  }
}

// A login while a link is still open: the link's close is announced to the library after the
// new connection was asked for. The format of the device logged in to holds all the same.
TEST_F(BridgeTest, TheFormatFlagFollowsEveryConnectionEvenOverAnOpenLink) {
  qh250sim::Fleet fleet;
  ASSERT_NO_FATAL_FAILURE(StartDeviceForMain(fleet));
  struct Case {
    const char* version;
    bool newFormat;
  };
  const Case cases[] = {{"V5.3", true},
                        {"V5.3", true},
                        {"V5.2.0.4.0.20181226", false},
                        {"V6.0.0.1.0.20200101", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Journal().clear();
    ASSERT_EQ(Common().ConnectAndLogin(RecordFor(DeviceAddress(), c.version), "admin", "secret"),
              0);
    ASSERT_TRUE(WaitFor("A:2001(1,0):main"));
    EXPECT_TRUE(Common().m_sysCtrl->IsConnected());
    EXPECT_EQ(Common().m_newWorkModeFormat, c.newFormat);
    EXPECT_EQ(Common().m_configCtrl->IsExtendedModel(), c.newFormat);
  }
  Common().m_sysCtrl->Disconnect();
  EXPECT_TRUE(WaitUntil([] { return !Common().m_configCtrl->IsExtendedModel(); }));
}

TEST_F(BridgeTest, SelectedDeviceDecidesFormatAndLoginRecordIsCut) {
  struct Case {
    const char* version;
    bool newFormat;
  };
  const Case cases[] = {
      {"V5.2.0.4.0.20181226", false},
      {"V5.2.0.4.0.20181227", true},
      {"V5.2.0.4.0.2018122", false},
      {"V6.0.0.1.0.20200101", true},
  };
  const std::string user(70, 'u');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    ASSERT_EQ(Common().ConnectAndLogin(RecordFor(SilentAddress(), c.version), user.c_str(), "pw"),
              0);
    EXPECT_EQ(Common().m_newWorkModeFormat, c.newFormat);
    // Nothing answers there: the library learns the format only with a connection.
    EXPECT_FALSE(Common().m_configCtrl->IsExtendedModel());
    EXPECT_EQ(std::memcmp(Common().m_loginInfo.UserName, user.data(), 64), 0);
    EXPECT_STREQ(Common().m_loginInfo.Password, "pw");
    EXPECT_EQ(std::memcmp(Common().m_selectedDevice.SoftVersion, c.version, strlen(c.version)), 0);
  }
  QTest::qWait(200);  // let the connect workers finish before the next test
}

}  // namespace
