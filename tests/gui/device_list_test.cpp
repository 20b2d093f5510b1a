// The device list at scale: sorting, filter and selection over the model, presence over the
// quiet repeated search, the CSV export, and network settings and reboot sent by MAC.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <set>

#include "bridge/qchcommon.h"
#include "gui_env.h"
#include "logics/devicelist.h"
#include "logics/searchequipment.h"
#include "qhcrules/address.h"
#include "qhcrules/devicelist.h"
#include "settings/loginstore.h"
#include "settings/profile.h"

using namespace guitest;
using qhc::rules::DeviceColumn;

namespace {

CDeviceList& List() {
  CDeviceList* list =
      CDeviceList::Of(qobject_cast<QTableView*>(Tool::Control("qhctool", "EquipmentList")));
  EXPECT_NE(list, nullptr);
  return *list;
}

QString Address(int n) { return QString::fromStdString(DeviceAddress(n)); }

std::vector<QString> Column(int field) {
  std::vector<QString> values;
  for (const QString& row : Tool::Rows()) values.push_back(row.split('|').value(field));
  return values;
}

int RowOf(const QString& address) {
  const std::vector<QString> rows = Tool::Rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].split('|').value(2) == address) return int(i);
  }
  return -1;
}

void ClickHeading(DeviceColumn column) {
  QHeaderView* header = List().View()->horizontalHeader();
  const int x = header->sectionViewportPosition(int(column)) + 10;
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
}

void Select(std::initializer_list<int> devices) {
  QTableView* view = List().View();
  view->clearSelection();
  for (int n : devices) {
    const int row = RowOf(Address(n));
    ASSERT_GE(row, 0) << n;
    view->selectionModel()->select(List().Proxy().index(row, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
}

bool Offline(int n) {
  const int row = RowOf(Address(n));
  return row >= 0 && List().Proxy().index(row, 0).data(CDeviceListModel::kOfflineRole).toBool();
}

// As the user types it (the list follows edits, not programmatic changes).
void TypeFilter(const QString& text) {
  Tool::SetText("qhctool", "DeviceFilterEdt", text + "x");
  QTest::keyClick(Tool::Control("qhctool", "DeviceFilterEdt"), Qt::Key_Backspace);
}

void SetRefreshMs(const QString& value) {
  CProfileFile(CLoginStore::DefaultPath())
      .WriteString(CSearchEquipmentLogic::kRefreshSection, CSearchEquipmentLogic::kRefreshKey,
                   value);
}

QString Results() {
  auto* text = qobject_cast<QPlainTextEdit*>(Tool::Control("qhcmacnet", "MacNetResultText"));
  return text != nullptr ? text->toPlainText() : QString();
}

u32 StoredAddress(qh250sim::Device& device) {
  return qhc::rules::HostOrderToAddress(device.State().settings.net.dwIP);  // to host order
}

class DeviceList : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    SetRefreshMs("0");  // no quiet rounds unless a test asks for them
  }
  void TearDown() override {
    if (Tool::Visible("qhcmacnet")) Tool::Click("qhcmacnet", "MacNetCloseBtn");
    SetRefreshMs("");
    unsetenv("QHC_SEARCH_MAX_DEVICES");
    ToolTest::TearDown();
  }
};

TEST_F(DeviceList, SortsByEveryColumnFiltersAndSelectsSeveralRows) {
  Devices devices{{34, qh250sim::Model::QH250L},
                  {31, qh250sim::Model::QH250},
                  {33, qh250sim::Model::QH250L},
                  {32, qh250sim::Model::OldQH250}};
  Tool::Search();
  ASSERT_TRUE(WaitUntil([] { return Tool::Rows().size() == 4; }));
  const std::vector<QString> numbers = {"1", "2", "3", "4"};

  struct Case {
    DeviceColumn column;
    int clicks;  // the first click sorts ascending, the second descending
    int field;
    std::vector<QString> expected;
  };
  const Case cases[] = {
      {DeviceColumn::kAddress, 1, 2, {Address(31), Address(32), Address(33), Address(34)}},
      {DeviceColumn::kAddress, 2, 2, {Address(34), Address(33), Address(32), Address(31)}},
      {DeviceColumn::kModel, 1, 1, {"QH250", "QH250", "QH250-L", "QH250-L"}},
      {DeviceColumn::kSerial, 1, 2, {Address(31), Address(32), Address(33), Address(34)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qhc::rules::DeviceColumnTitle(c.column));
    for (int i = 0; i < c.clicks; ++i) ClickHeading(c.column);
    EXPECT_EQ(Column(c.field), c.expected);
    EXPECT_EQ(Column(0), numbers);  // the rows are numbered as they are shown
    List().View()->sortByColumn(int(DeviceColumn::kIndex), Qt::AscendingOrder);
  }

  struct Filter {
    const char* text;
    size_t rows;
  };
  const Filter filters[] = {{"qh250-l", 2}, {"", 4}, {"nothing", 0}};
  for (const Filter& f : filters) {
    TypeFilter(f.text);
    EXPECT_EQ(Tool::Rows().size(), f.rows) << f.text;
  }
  TypeFilter(Address(32));
  ASSERT_EQ(Tool::Rows().size(), 1u);
  EXPECT_TRUE(Tool::Rows()[0].startsWith("1|QH250|" + Address(32) + "|"));
  TypeFilter("");

  EXPECT_FALSE(Tool::Control("qhctool", "MacNetBtn")->isEnabled());
  Select({31, 34});
  EXPECT_TRUE(Tool::Control("qhctool", "MacNetBtn")->isEnabled());
  const std::vector<TDevSearchInfo> chosen = List().SelectedRecords();
  ASSERT_EQ(chosen.size(), 2u);
  std::set<std::string> chosenAddresses;
  for (const TDevSearchInfo& d : chosen) {
    chosenAddresses.insert(qhc::rules::HostOrderToDotted(d.dwIP));
  }
  EXPECT_EQ(chosenAddresses, (std::set<std::string>{DeviceAddress(31), DeviceAddress(34)}));
}

TEST_F(DeviceList, ADeviceThatStopsAnsweringGoesOfflineAfterThreeRoundsAndComesBack) {
  SetRefreshMs("300");
  Devices devices{{41}, {42}};
  Tool::Search();
  ASSERT_TRUE(WaitUntil([] { return Tool::Rows().size() == 2; }));
  const u64 repliesBefore = devices[0].State().searchReplies;

  devices[1].Stop();
  EXPECT_TRUE(WaitUntil([] { return Offline(42); }, 15000));
  // The device that answers stays online, was asked again and again, and the rows stay.
  EXPECT_FALSE(Offline(41));
  EXPECT_GE(devices[0].State().searchReplies, repliesBefore + 3);
  EXPECT_EQ(Tool::Rows().size(), 2u);

  std::string error;
  ASSERT_TRUE(devices[1].Start(&error)) << error;
  EXPECT_TRUE(WaitUntil([] { return !Offline(42); }, 15000));
  EXPECT_EQ(Tool::Rows().size(), 2u);
}

// The quiet rounds empty the search's own list each time, so the window's list holds the bound
// itself: devices that answer only later rounds do not push it past the bound.
TEST_F(DeviceList, TheBoundHoldsOverTheQuietRounds) {
  setenv("QHC_SEARCH_MAX_DEVICES", "3", 1);
  SetRefreshMs("300");
  Devices devices{{61}, {62}, {63}, {64}, {65}};
  devices[3].Stop();
  devices[4].Stop();
  Tool::Search();
  ASSERT_TRUE(WaitUntil([] { return Tool::Rows().size() == 3; }));
  EXPECT_EQ(Tool::Text("qhctool", "DeviceCountLab"), QStringLiteral("共 3 台设备"));

  std::string error;
  for (size_t i : {0, 1, 2}) devices[i].Stop();
  for (size_t i : {3, 4}) ASSERT_TRUE(devices[i].Start(&error)) << error;
  // Two rounds heard the late devices.
  EXPECT_TRUE(WaitUntil([&] { return devices[3].State().searchReplies >= 2; }, 15000));
  QTest::qWait(300);
  std::vector<QString> listed = Column(2);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<QString>{Address(61), Address(62), Address(63)}));
  EXPECT_EQ(Tool::Text("qhctool", "DeviceCountLab"),
            QStringLiteral("共 3 台设备，设备数量已达上限 3，其余设备未列出"));
  unsetenv("QHC_SEARCH_MAX_DEVICES");
}

TEST_F(DeviceList, ExportedCsvReadsBackAsTheList) {
  Devices devices{{51}, {52, qh250sim::Model::QH250L}};
  Tool::Search();
  ASSERT_TRUE(WaitUntil([] { return Tool::Rows().size() == 2; }));
  QTemporaryDir folder;
  // The save dialog is answered from inside its modal loop: the proposed name, in that folder.
  const QString path = folder.filePath(QString::fromUtf8("设备列表.csv"));
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QFileDialog*>(w);
      if (dialog == nullptr || !dialog->isVisible()) continue;
      dialog->setDirectory(folder.path());
      static_cast<QDialog*>(dialog)->accept();
      if (dialog->isVisible()) dialog->reject();  // refused: fail instead of waiting
    }
  });
  answer.start(50);
  const auto tip = Tool::WatchNextTip();
  Tool::Click("qhctool", "ExportBtn");
  answer.stop();
  EXPECT_EQ(*tip, QString::fromUtf8("导出成功"));

  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
  const auto table = qhc::rules::FromCsv(bytes.toStdString());
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0],
            (std::vector<std::string>{"序号", "型号", "IP地址", "序列号", "版本号"}));
  const std::vector<QString> rows = Tool::Rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> expected;
    for (const QString& f : rows[i].split('|')) expected.push_back(f.toStdString());
    EXPECT_EQ(table[i + 1], expected);
  }
}

// One device, with and without the challenge form (and a wrong password, which the device
// refuses): the simulator takes the address, and the next search lists it there.
TEST_F(DeviceList, NetworkSettingsByMacMoveTheDeviceAndTheListFollows) {
  struct Case {
    const char* name;
    u16 extension;
    const char* password;
    bool moves;
  };
  const Case cases[] = {
      {"challenge", qhcsearch::kExtChallenge, "pw1", true},
      {"no challenge", qhcsearch::kExtVersion, "whatever", true},
      {"wrong password", qhcsearch::kExtChallenge, "wrong", false},
  };
  int n = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int from = ++n, to = n + 100;
    Devices devices{{from, qh250sim::Model::QH250, "pw1", [&](qh250sim::Config& config) {
                       config.search.extension = c.extension;
                       config.search.moveOnNetSet = true;
                       config.rebootDelayMs = 100;
                     }}};
    Tool::Search();
    ASSERT_TRUE(WaitUntil([] { return Tool::Rows().size() == 1; }));
    Select({from});
    Tool::Click("qhctool", "MacNetBtn");
    ASSERT_TRUE(WaitUntil([] { return Tool::Visible("qhcmacnet"); }));
    // The fields come from the search reply.
    ASSERT_TRUE(WaitUntil([&] { return Tool::Text("qhcmacnet", "MacNetIPEdt") == Address(from); }));
    Tool::SetText("qhcmacnet", "MacNetIPEdt", Address(to));
    Tool::SetText("qhcmacnet", "MacNetPasswordEdt", c.password);
    Tool::Click("qhcmacnet", "MacNetOkBtn");
    ASSERT_TRUE(WaitUntil([] { return Results().contains(QString::fromUtf8("已发送")); }));
    EXPECT_TRUE(Results().contains(Address(to))) << Results().toStdString();
    if (c.extension == qhcsearch::kExtChallenge && c.moves) {
      Tool::Snapshot("qhcmacnet", "mac-net-dialog.png");
    }
    Tool::Click("qhcmacnet", "MacNetCloseBtn");

    const u32 target = qhc::rules::DottedToHostOrder(DeviceAddress(to));
    if (!c.moves) {
      EXPECT_TRUE(WaitUntil([&] { return devices[0].State().searchRefused >= 1; }));
      EXPECT_NE(StoredAddress(devices[0]), target);
      continue;
    }
    EXPECT_TRUE(WaitUntil([&] { return StoredAddress(devices[0]) == target; }));
    EXPECT_TRUE(WaitUntil([&] {
      Tool::Search();
      return Tool::Rows().size() == 1 && RowOf(Address(to)) == 0;
    }, 10000));
  }
}

TEST_F(DeviceList, ConsecutiveAddressesForThreeDevicesSkipATakenOne) {
  auto moving = [](qh250sim::Config& config) {
    config.search.moveOnNetSet = true;
    config.rebootDelayMs = 100;
  };
  Devices devices{{61, qh250sim::Model::QH250, "pw1", moving},
                  {62, qh250sim::Model::QH250L, "pw1", moving},
                  {63, qh250sim::Model::QH250, "pw1", moving},
                  {71}};  // holds the second address of the plan
  Tool::Search();
  ASSERT_TRUE(WaitUntil([] { return Tool::Rows().size() == 4; }));
  List().View()->sortByColumn(int(DeviceColumn::kAddress), Qt::AscendingOrder);
  Select({61, 62, 63});
  Tool::Click("qhctool", "MacNetBtn");
  ASSERT_TRUE(WaitUntil([] { return !Tool::Text("qhcmacnet", "MacNetIPEdt").isEmpty(); }));
  Tool::SetText("qhcmacnet", "MacNetIPEdt", Address(70));
  Tool::SetText("qhcmacnet", "MacNetPasswordEdt", "pw1");
  Tool::Click("qhcmacnet", "MacNetOkBtn");
  ASSERT_TRUE(WaitUntil([] { return Results().count(QString::fromUtf8("已发送")) == 3; }));
  EXPECT_EQ(Results().split('\n').size(), 3);  // one result per device
  Tool::Click("qhcmacnet", "MacNetCloseBtn");

  const int expected[] = {70, 72, 73};
  for (size_t i = 0; i < 3; ++i) {
    const u32 target = qhc::rules::DottedToHostOrder(DeviceAddress(expected[i]));
    EXPECT_TRUE(WaitUntil([&] { return StoredAddress(devices[i]) == target; })) << i;
  }
  EXPECT_TRUE(WaitUntil([] {
    Tool::Search();
    return Column(2) == std::vector<QString>{Address(70), Address(71), Address(72), Address(73)};
  }, 10000));
  List().View()->sortByColumn(int(DeviceColumn::kIndex), Qt::AscendingOrder);
}

}  // namespace
