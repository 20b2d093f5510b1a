// The search window: broadcast and range searches over loopback, the range input checks, and
// the search bar and list out of reach while logged in.
#include <gtest/gtest.h>

#include <QTableView>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "gui_env.h"
#include "support/test_slot.h"

using namespace guitest;

namespace {

class SearchWindow : public ::testing::Test {
 protected:
  void SetUp() override { Tool::Start(); }
  void TearDown() override {
    Tool::DismissMessageBox();
    Tool::Click("qhctool", "ResetBtn");
  }
};

TEST_F(SearchWindow, BroadcastListsEveryDeviceOnceWithConsecutiveNumbers) {
  Devices devices{{11, qh250sim::Model::QH250},
                   {12, qh250sim::Model::QH250L},
                   {13, qh250sim::Model::OldQH250},
                   {14, qh250sim::Model::QH250}};
  Tool::Search();
  Tool::Search();  // a second search must not add rows
  ASSERT_TRUE(WaitUntil([] { return Tool::Rows().size() == 4; }));
  QTest::qWait(300);
  const std::vector<QString> rows = Tool::Rows();
  ASSERT_EQ(rows.size(), 4u);
  std::set<QString> addresses;
  for (size_t i = 0; i < rows.size(); ++i) {
    const QStringList f = rows[i].split('|');
    EXPECT_EQ(f[0], QString::number(i + 1)) << rows[i].toStdString();
    addresses.insert(f[2]);
    EXPECT_FALSE(f[4].isEmpty()) << "version of " << rows[i].toStdString();
  }
  EXPECT_EQ(addresses.size(), 4u);
  for (int n : {11, 12, 13, 14}) {
    EXPECT_TRUE(addresses.count(QString::fromStdString(DeviceAddress(n)))) << n;
  }
  for (const QString& r : rows) {
    if (r.contains(QString::fromStdString(DeviceAddress(12)))) {
      EXPECT_TRUE(r.contains("|QH250-L|"));
    }
  }
  Tool::Snapshot("qhctool", "search-window.png");
}

TEST_F(SearchWindow, RangeSearchFindsOnlyTheRange) {
  Devices devices{{21}, {22}, {40}};
  Tool::SetChecked("qhctool", "OptSearchTypeIP", true);
  EXPECT_TRUE(Tool::Control("qhctool", "EdtStartIP")->isEnabled());
  Tool::SetText("qhctool", "EdtStartIP", QString::fromStdString(DeviceAddress(20)));
  Tool::SetText("qhctool", "EdtEndIP", QString::fromStdString(DeviceAddress(30)));
  Tool::Search();
  ASSERT_TRUE(WaitUntil([] { return Tool::Rows().size() == 2; }));
  QTest::qWait(300);
  const std::vector<QString> rows = Tool::Rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const QString& r : rows) EXPECT_FALSE(r.contains(QString::fromStdString(DeviceAddress(40))));
  Tool::Click("qhctool", "ResetBtn");
  EXPECT_TRUE(Tool::Rows().empty());
  EXPECT_FALSE(Tool::Control("qhctool", "EdtStartIP")->isEnabled());
  EXPECT_TRUE(Tool::Text("qhctool", "EdtStartIP").isEmpty());
}

// A search that hears more devices than the bound lists as many as it allows and says so in the
// list's status; without the setting the next search lists all, without the notice.
TEST_F(SearchWindow, TellsTheUserWhenTheDeviceBoundIsReached) {
  Devices devices{{51}, {52}, {53}, {54}, {55}};
  setenv("QHC_SEARCH_MAX_DEVICES", "3", 1);
  Tool::Search();
  const QString full = QStringLiteral("共 3 台设备，设备数量已达上限 3，其余设备未列出");
  EXPECT_TRUE(WaitUntil([&] { return Tool::Text("qhctool", "DeviceCountLab") == full; }))
      << Tool::Text("qhctool", "DeviceCountLab").toStdString();
  QTest::qWait(300);
  EXPECT_EQ(Tool::Rows().size(), 3u);
  EXPECT_EQ(Tool::Text("qhctool", "DeviceCountLab"), full);
  Tool::Snapshot("qhctool", "search-window-bound.png");

  unsetenv("QHC_SEARCH_MAX_DEVICES");
  Tool::Search();
  EXPECT_TRUE(WaitUntil([] { return Tool::Rows().size() == 5; }));
  EXPECT_EQ(Tool::Text("qhctool", "DeviceCountLab"), QStringLiteral("共 5 台设备"));
}

// The tool frame covers the list while a device is logged in: the search bar and the list's own
// bar take no clicks then (a search would do nothing, a reset would empty the list behind).
TEST_F(SearchWindow, SearchBarAndListRestWhileLoggedIn) {
  Devices devices{{16}};
  Tool::Search();
  ASSERT_TRUE(WaitUntil([] { return Tool::Rows().size() == 1; }));
  const char* const controls[] = {"SearchBtn",       "ResetBtn",  "OptSearchTypeIP",
                                  "DeviceFilterEdt", "ExportBtn", "EquipmentList"};
  ASSERT_TRUE(Tool::LogIn(DeviceAddress(16), "pw1"));
  for (const char* name : controls)
    EXPECT_FALSE(Tool::Control("qhctool", name)->isEnabled()) << name;
  QTest::mouseClick(Tool::Control("qhctool", "ResetBtn"), Qt::LeftButton);
  QTest::mouseClick(Tool::Control("qhctool", "SearchBtn"), Qt::LeftButton);
  QTest::qWait(300);
  EXPECT_EQ(Tool::Rows().size(), 1u);
  Tool::Snapshot("qhctool", "search-window-logged-in.png");
  Tool::LogOutQuietly();
  for (const char* name : controls)
    EXPECT_TRUE(Tool::Control("qhctool", name)->isEnabled()) << name;
}

// Enter in the range searches, as the search button does; Enter on a row of the list opens its
// login, as the row's button does.
TEST_F(SearchWindow, EnterSearchesFromTheRangeAndLogsInFromTheList) {
  Devices devices{{17}};
  Tool::SetChecked("qhctool", "OptSearchTypeIP", true);
  Tool::SetText("qhctool", "EdtStartIP", QString::fromStdString(DeviceAddress(17)));
  Tool::SetText("qhctool", "EdtEndIP", QString::fromStdString(DeviceAddress(18)));
  QTest::keyClick(Tool::Control("qhctool", "EdtEndIP"), Qt::Key_Return);
  ASSERT_TRUE(WaitUntil([] { return Tool::Rows().size() == 1; }, 5000));
  ASSERT_TRUE(WaitUntil([] { return Tool::Control("qhctool", "SearchBtn")->isEnabled(); }));
  auto* list = qobject_cast<QTableView*>(Tool::Control("qhctool", "EquipmentList"));
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Down);  // the first row
  QTest::keyClick(list, Qt::Key_Return);
  EXPECT_TRUE(WaitUntil([] { return Tool::Visible("qhclogin"); }));
  Tool::LogOutQuietly();  // closes the login window
}

TEST_F(SearchWindow, RangeInputErrors) {
  struct Case {
    const char* start;
    const char* end;
    const char* message;
  };
  const Case cases[] = {
      {"192.168.1", "192.168.1.20", "搜索起始IP地址非法"},
      {"192.168.1.10", "192.168.1.300", "搜索终止IP地址非法"},
      {"192.168.1.10", "192.168.2.20", "只允许同网段下搜索"},
      {"192.168.1.20", "192.168.1.10", "当前填写IP区间无效"},
  };
  Tool::SetChecked("qhctool", "OptSearchTypeIP", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Tool::SetText("qhctool", "EdtStartIP", c.start);
    Tool::SetText("qhctool", "EdtEndIP", c.end);
    Tool::Click("qhctool", "SearchBtn");
    ASSERT_TRUE(WaitUntil([] { return !Tool::MessageText().isEmpty(); }));
    EXPECT_EQ(Tool::MessageText(), QString::fromUtf8(c.message));
    EXPECT_TRUE(Tool::Control("qhctool", "SearchBtn")->isEnabled());
    EXPECT_TRUE(Tool::Rows().empty());
    if (c.message == cases[2].message) Tool::Snapshot("qhcmessagebox", "message-box.png");
    Tool::DismissMessageBox();
  }
}

}  // namespace

namespace {

// 250 devices answering one broadcast: every row arrives, numbered 1..250. The longest pause of
// the event loop meanwhile is printed (the benchmark reports it against its goal).
TEST(SearchWindowLoad, TwoHundredFiftyDevices) {
  Tool::Start();
  qh250sim::Fleet fleet;
  const std::string net = testslot::AddressBlock(79);
  for (int i = 1; i <= 250; ++i) {
    qh250sim::Config config;
    config.address = net + std::to_string(i);
    config.search.port = SearchPort();
    fleet.Add(config);
  }
  std::string error;
  ASSERT_TRUE(fleet.StartAll(&error)) << error;

  QElapsedTimer clock;
  qint64 last = 0, longest = 0;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    longest = std::max(longest, now - last);
    last = now;
  });
  clock.start();
  probe.start(5);
  Tool::Click("qhctool", "SearchBtn");
  const bool all = WaitUntil([] { return Tool::Rows().size() == 250; }, 30000);
  probe.stop();
  ASSERT_TRUE(all) << Tool::Rows().size();
  const std::vector<QString> rows = Tool::Rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(rows[i].startsWith(QString::number(i + 1) + "|")) << rows[i].toStdString();
  }
  std::printf("longest event-loop pause while 250 devices answered: %lld ms\n",
              static_cast<long long>(longest));
  Tool::Click("qhctool", "ResetBtn");
}

}  // namespace
