// The device list at scale: sorting, filter and selection over the model, presence over the
// quiet repeated search, the CSV export, and network settings and reboot sent by MAC (with what
// the search tells of the reboot).
#include <gtest/gtest.h>

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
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
#include "logics/macnetbox.h"
#include "logics/searchequipment.h"
#include "qhcrules/address.h"
#include "qhcrules/devicelist.h"
#include "settings/loginstore.h"
#include "settings/profile.h"

using namespace guitest;
using qhc::rules::DeviceColumn;

namespace {

// Finds the list through its table view on each call. The reference it returns gives the tests
// both the view and the proxy whose row numbers match what is shown.
CDeviceList& List() {
  CDeviceList* list =
      CDeviceList::Of(qobject_cast<QTableView*>(Tool::Control("qhctool", "EquipmentList")));
  EXPECT_NE(list, nullptr);
  return *list;
}

// The number that creates a simulated device, as in Devices{{41}}, also yields its address, so
// tests name devices by number throughout.
QString Address(int n) { return QString::fromStdString(DeviceAddress(n)); }

// Reads one field of each shown row, top to bottom. The field is a position in the '|' joined row
// text: 0 is the row number, 1 the model, 2 the IP address. A row too short for the field gives an
// empty string instead of failing.
std::vector<QString> Column(int field) {
  std::vector<QString> values;
  for (const QString& row : Tool::Rows()) values.push_back(row.split('|').value(field));
  return values;
}

// The result is a position in the view as currently sorted and filtered, so look it up again after
// either changes. It is -1 when the address is not shown, which includes a device hidden by the
// filter.
int RowOf(const QString& address) {
  const std::vector<QString> rows = Tool::Rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].split('|').value(2) == address) return int(i);
  }
  return -1;
}

void ClickHeading(DeviceColumn column) {
  QHeaderView* header = List().View()->horizontalHeader();
  // The viewport position takes horizontal scrolling into account, and 10 pixels to the right of
  // it lands inside the section, clear of the edge where a press would start a resize.
  const int x = header->sectionViewportPosition(int(column)) + 10;
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
}

// Replaces the selection with the rows of the given devices. Rows are picked through the proxy
// because RowOf counts shown rows, and each pick adds to the earlier ones. A device that is not
// listed ends this helper only; the calling test goes on.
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

// A device with no row counts as not offline. Waiting for !Offline(n) would therefore also succeed
// if the row had vanished, which is why the tests check the row count next to it.
bool Offline(int n) {
  const int row = RowOf(Address(n));
  return row >= 0 && List().Proxy().index(row, 0).data(CDeviceListModel::kOfflineRole).toBool();
}

// As the user types it (the list follows edits, not programmatic changes).
void TypeFilter(const QString& text) {
  // The extra character gives the backspace something to delete, so even an empty filter arrives
  // as a key edit. For "qh250-l" the field holds "qh250-lx" first and "qh250-l" after the key.
  Tool::SetText("qhctool", "DeviceFilterEdt", text + "x");
  QTest::keyClick(Tool::Control("qhctool", "DeviceFilterEdt"), Qt::Key_Backspace);
}

// Stores the interval of the quiet search rounds in the profile, where it outlives a single test.
// The tests that want rounds write it before their first search, and TearDown writes it again.
void SetRefreshMs(const QString& value) {
  CProfileFile(CLoginStore::DefaultPath())
      .WriteString(CSearchEquipmentLogic::kRefreshSection, CSearchEquipmentLogic::kRefreshKey,
                   value);
}

// Returns an empty string if the result control is not a text field, so a wait on some expected
// text simply stays false.
QString Results() {
  auto* text = qobject_cast<QPlainTextEdit*>(Tool::Control("qhcmacnet", "MacNetResultText"));
  return text != nullptr ? text->toPlainText() : QString();
}

// The device keeps its address in the order HostOrderToAddress produces. Applying the same
// conversion again turns it back, so the result can be compared with DottedToHostOrder.
u32 StoredAddress(qh250sim::Device& device) {
  return qhc::rules::HostOrderToAddress(device.State().settings.net.dwIP);  // to host order
}

class DeviceList : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    SetRefreshMs("0");  // no quiet rounds unless a test asks for them
  }
  // Runs even when an ASSERT ended the test early, so the box, the interval and the device bound
  // do not leak into the next test. The box is closed before the base class takes down the rest.
  void TearDown() override {
    if (Tool::Visible("qhcmacnet")) Tool::Click("qhcmacnet", "MacNetCloseBtn");
    SetRefreshMs("");
    unsetenv("QHC_SEARCH_MAX_DEVICES");
    ToolTest::TearDown();
  }
};

// The serial number a device reports.
std::function<void(qh250sim::Config&)> Serial(const char* serial) {
  // The callback keeps the pointer, not a copy of the text, so pass a string literal or something
  // that lives as long as the callback.
  return [serial](qh250sim::Config& config) { config.search.serial = serial; };
}

// Upper-case pairs joined by dashes, the form that both the result lines and the CSV export are
// compared with. A byte of 10 gives "0A".
QString MacOf(qh250sim::Device& device) {
  const std::array<u8, 6> m = device.Mac();
  return QString::asprintf("%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// The devices are created in an order that matches neither address order, and the serial numbers
// rank them differently from the addresses, so sorting by the wrong column cannot pass for the
// right one.
TEST_F(DeviceList, SortsByEveryColumnFiltersAndSelectsSeveralRows) {
  // Serial numbers in hexadecimal: 0x9 < 0xA < 0xF0 < 0x100.
  Devices devices{{34, qh250sim::Model::QH250L, "pw1", Serial("SN00000009")},
                  {31, qh250sim::Model::QH250, "pw1", Serial("SN0000000A")},
                  {33, qh250sim::Model::QH250L, "pw1", Serial("SN000000F0")},
                  {32, qh250sim::Model::OldQH250, "pw1", Serial("SN00000100")}};
  Tool::Search();
  ASSERT_TRUE(WaitUntil([] { return Tool::Rows().size() == 4; }));
  const std::vector<QString> numbers = {"1", "2", "3", "4"};

  struct Case {
    DeviceColumn column;
    int clicks;  // the first click sorts ascending, the second descending
    int field;
    std::vector<QString> expected;
  };
  // Device 32 is an OldQH250 but is listed as QH250, hence two of each model. The model case
  // compares model names only, leaving the order of equal models open. Ascending serials 0x9, 0xA,
  // 0xF0, 0x100 belong to devices 34, 31, 33, 32.
  const Case cases[] = {
      {DeviceColumn::kAddress, 1, 2, {Address(31), Address(32), Address(33), Address(34)}},
      {DeviceColumn::kAddress, 2, 2, {Address(34), Address(33), Address(32), Address(31)}},
      {DeviceColumn::kModel, 1, 1, {"QH250", "QH250", "QH250-L", "QH250-L"}},
      {DeviceColumn::kSerial, 1, 2, {Address(34), Address(31), Address(33), Address(32)}},
      {DeviceColumn::kSerial, 2, 2, {Address(32), Address(33), Address(31), Address(34)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qhc::rules::DeviceColumnTitle(c.column));
    for (int i = 0; i < c.clicks; ++i) ClickHeading(c.column);
    EXPECT_EQ(Column(c.field), c.expected);
    EXPECT_EQ(Column(0), numbers);  // the rows are numbered as they are shown
    // Clicking a heading that is already sorted flips its direction. Without this reset, the
    // address column would still be ascending from the first case, and the two clicks of the
    // second would end ascending again instead of descending.
    List().View()->sortByColumn(int(DeviceColumn::kIndex), Qt::AscendingOrder);
  }

  struct Filter {
    const char* text;
    size_t rows;
    const char* count;  // the line beside the filter
  };
  // The lower-case text has to find the two QH250-L devices, so matching ignores case. The count
  // line has three forms: shown out of total, total alone when nothing is filtered out, and a
  // message of its own when no row matches.
  const Filter filters[] = {{"qh250-l", 2, "显示 2 / 共 4 台设备"},
                            {"", 4, "共 4 台设备"},
                            {"nothing", 0, "没有与筛选条件匹配的设备（共 4 台）"}};
  for (const Filter& f : filters) {
    TypeFilter(f.text);
    EXPECT_EQ(Tool::Rows().size(), f.rows) << f.text;
    EXPECT_EQ(Tool::Text("qhctool", "DeviceCountLab"), QString::fromUtf8(f.count)) << f.text;
  }
  // Escape takes the filter back.
  QTest::keyClick(Tool::Control("qhctool", "DeviceFilterEdt"), Qt::Key_Escape);
  EXPECT_TRUE(Tool::Text("qhctool", "DeviceFilterEdt").isEmpty());
  EXPECT_EQ(Tool::Rows().size(), 4u);
  EXPECT_EQ(Tool::Text("qhctool", "DeviceCountLab"), QString::fromUtf8("共 4 台设备"));
  TypeFilter(Address(32));
  ASSERT_EQ(Tool::Rows().size(), 1u);
  EXPECT_TRUE(Tool::Rows()[0].startsWith("1|QH250|" + Address(32) + "|"));
  TypeFilter("");

  // No row has been selected yet, so the button must be off; it comes on with a selection.
  EXPECT_FALSE(Tool::Control("qhctool", "MacNetBtn")->isEnabled());
  Select({31, 34});
  EXPECT_TRUE(Tool::Control("qhctool", "MacNetBtn")->isEnabled());
  const std::vector<TDevSearchInfo> chosen = List().SelectedRecords();
  // The size is checked first because the set below would hide a record returned twice. The set
  // itself leaves the order of the selected records open.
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
  // Taken before the other device stops, so the check for three more replies covers the rounds in
  // which device 42 was silent.
  const u64 repliesBefore = devices[0].State().searchReplies;

  devices[1].Stop();
  EXPECT_TRUE(WaitUntil([] { return Offline(42); }, 15000));
  // The device that answers stays online, was asked again and again, and the rows stay.
  EXPECT_FALSE(Offline(41));
  EXPECT_GE(devices[0].State().searchReplies, repliesBefore + 3);
  EXPECT_EQ(Tool::Rows().size(), 2u);

  std::string error;
  // The device returns under the same address. Its old row must come back online rather than a
  // second one being added, so the list stays at two rows.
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
  // Devices 64 and 65 are silent during the first search, so 61, 62 and 63 fill the list to its
  // bound of three. At that point the count line does not mention the bound, since no device has
  // been left out.
  devices[3].Stop();
  devices[4].Stop();
  Tool::Search();
  ASSERT_TRUE(WaitUntil([] { return Tool::Rows().size() == 3; }));
  EXPECT_EQ(Tool::Text("qhctool", "DeviceCountLab"), QStringLiteral("共 3 台设备"));

  std::string error;
  // From here only 64 and 65 can answer. A single round then finds two devices, below the bound of
  // three, so only a bound kept across rounds can stop the list from growing to five.
  for (size_t i : {0, 1, 2}) devices[i].Stop();
  for (size_t i : {3, 4}) ASSERT_TRUE(devices[i].Start(&error)) << error;
  // Two rounds heard the late devices.
  EXPECT_TRUE(WaitUntil([&] { return devices[3].State().searchReplies >= 2; }, 15000));
  // The device counts a reply when it answers, which can be before the window has handled it. The
  // pause gives a wrongly accepted row time to appear.
  QTest::qWait(300);
  std::vector<QString> listed = Column(2);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<QString>{Address(61), Address(62), Address(63)}));
  EXPECT_EQ(Tool::Text("qhctool", "DeviceCountLab"),
            QStringLiteral("共 3 台设备，设备数量已达上限 3，其余设备未列出"));
  unsetenv("QHC_SEARCH_MAX_DEVICES");
}

// The export starts in the user's documents folder (as the desktop names it), proposes a name,
// writes the rows shown with the MAC address beside the IP address, and says where it went.
TEST_F(DeviceList, ExportStartsInTheDocumentsFolderAndSaysWhereTheListWent) {
  Devices devices{{51}, {52, qh250sim::Model::QH250L}};
  Tool::Search();
  ASSERT_TRUE(WaitUntil([] { return Tool::Rows().size() == 2; }));
  QTemporaryDir home;
  const QString documents = home.filePath(QString::fromUtf8("文档"));
  ASSERT_TRUE(QDir().mkpath(documents));
  const QString userDirs = qEnvironmentVariable("XDG_CONFIG_HOME") + "/user-dirs.dirs";
  {
    // The inner scope closes the file, which puts its text on disk before the export looks up the
    // documents folder.
    QFile dirs(userDirs);
    ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
    dirs.write("XDG_DOCUMENTS_DIR=\"" + documents.toUtf8() + "\"\n");
  }
  // The save dialog is answered from inside its modal loop, with the name it proposes.
  QString startedIn, proposed;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    QFileDialog* dialog = Tool::OpenFileDialog();
    // The timer may fire before the dialog is open; the next tick, 50 ms later, tries again.
    if (dialog == nullptr) return;
    startedIn = dialog->directory().absolutePath();
    proposed = QFileInfo(dialog->selectedFiles().value(0)).fileName();
    // QFileDialog declares accept() as protected while QDialog has it public. The call is virtual,
    // so the file dialog's own version still runs.
    static_cast<QDialog*>(dialog)->accept();
    if (dialog->isVisible()) dialog->reject();  // refused: fail instead of waiting
  });
  answer.start(50);
  Tool::Click("qhctool", "ExportBtn");
  answer.stop();
  // Removed as soon as the dialog is done, so later tests do not get a documents folder inside
  // this test's temporary directory.
  QFile::remove(userDirs);
  EXPECT_EQ(startedIn, documents);
  EXPECT_EQ(proposed, QString::fromUtf8("设备列表.csv"));
  const QString path = documents + QString::fromUtf8("/设备列表.csv");
  Tool::ExpectMessage(QString::fromUtf8("设备列表已导出到：\n") + path);

  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  // These three bytes are the UTF-8 byte order mark. FromCsv must drop it, or the first heading
  // compared below would not match.
  EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
  const auto table = qhc::rules::FromCsv(bytes.toStdString());
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0],
            (std::vector<std::string>{"序号", "型号", "IP地址", "MAC地址", "序列号", "版本号"}));
  const std::vector<QString> rows = Tool::Rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    const QStringList shown = rows[i].split('|');
    // The order of the two rows is not fixed, so the device is matched by the address in the row.
    qh250sim::Device& device = shown.value(2) == Address(51) ? devices[0] : devices[1];
    std::vector<std::string> expected;
    for (const QString& f : shown) expected.push_back(f.toStdString());
    // A shown row holds number, model, IP address, serial number and version. Inserting at
    // position 3 puts the MAC address right after the IP address, as in the heading row.
    expected.insert(expected.begin() + 3, MacOf(device).toStdString());
    EXPECT_EQ(table[i + 1], expected);
  }
}

// A reboot by MAC is answered by no device, right password or wrong: the box says the request
// went out, then what the search saw: the device gone and back, or still there all along.
TEST_F(DeviceList, RebootByMacSaysWhatTheSearchSaw) {
  // Set on the class rather than on one box, so it applies to the box of each case below, until
  // the call after the loop replaces it.
  CMacNetBoxLogic::SetRebootWatchBounds({3000, 20000});
  struct Case {
    const char* name;
    u16 extension;
    const char* password;
    bool restarts;
    bool restartedSinceTheSearch = false;  // its challenge is no longer the listed one
  };
  const Case cases[] = {
      {"right password", qhcsearch::kExtChallenge, "pw1", true},
      {"wrong password", qhcsearch::kExtChallenge, "wrong", false},
      {"no challenge, no password needed", qhcsearch::kExtVersion, "whatever", true},
      {"restarted since the search", qhcsearch::kExtChallenge, "pw1", true, true},
  };
  int n = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an address of its own, 101 to 104, so a row from an earlier case cannot be
    // taken for the current device.
    const int at = ++n;
    Devices devices{{at, qh250sim::Model::QH250, "pw1", [&](qh250sim::Config& config) {
                       config.search.extension = c.extension;
                       config.rebootDelayMs = 1500;  // gone for three rounds of the watch
                     }}};
    Tool::Search();
    ASSERT_TRUE(WaitUntil([] { return Tool::Rows().size() == 1; }));
    Select({at});
    // The fourth case restarts the device once by itself, so its total must reach 2 after the
    // command; the other restarting cases reach 1.
    const u32 before = c.restartedSinceTheSearch ? 1 : 0;
    if (c.restartedSinceTheSearch) {
      devices[0].Reboot();
      ASSERT_TRUE(WaitUntil([&] {
        // One copy of the state serves both conditions, so they describe the same moment. Waiting
        // for the restart to finish makes sure the device is up to receive the command.
        const auto state = devices[0].State();
        return state.reboots == 1 && !state.rebooting;
      }, 5000));
    }
    Tool::Click("qhctool", "MacRebootBtn");
    ASSERT_TRUE(WaitUntil([] { return Tool::Visible("qhcmacnet"); }));
    Tool::SetText("qhcmacnet", "MacNetPasswordEdt", c.password);
    if (at == 101) {  // Enter in the field sends, as the button does
      QTest::keyClick(Tool::Control("qhcmacnet", "MacNetPasswordEdt"), Qt::Key_Return);
    } else {
      Tool::Click("qhcmacnet", "MacNetOkBtn");
    }
    EXPECT_TRUE(WaitUntil([] { return Results().contains(QString::fromUtf8("已发送重启命令")); }))
        << Results().toStdString();
    const QString outcome =
        QString::fromUtf8(c.restarts ? "设备已重启" : "设备未重启（密码错误或设备未收到）");
    EXPECT_TRUE(WaitUntil([&] { return Results().endsWith(outcome); }, 15000))
        << Results().toStdString();
    EXPECT_TRUE(Results().startsWith(MacOf(devices[0]) + "  " + Address(at)));
    EXPECT_EQ(devices[0].State().reboots, before + (c.restarts ? 1u : 0u));
    if (!c.restarts) {
      // The refusal count shows that the command did reach the device and was turned down, rather
      // than lost on the way.
      EXPECT_GE(devices[0].State().searchRefused, 1u);
    }
    if (c.restarts && c.extension == qhcsearch::kExtChallenge) {
      Tool::Snapshot("qhcmacnet", "mac-reboot-dialog.png");
    }
    EXPECT_TRUE(Tool::Control("qhcmacnet", "MacNetOkBtn")->isEnabled());  // may be sent again
    Tool::Click("qhcmacnet", "MacNetCloseBtn");
  }
  CMacNetBoxLogic::SetRebootWatchBounds({});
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
    // The cases use 81, 82 and 83 as starting addresses and 181, 182 and 183 as targets, so no
    // target is held by another case's device.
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
    // Typed only after the wait above, because the reply that fills the fields would otherwise
    // overwrite the new address.
    Tool::SetText("qhcmacnet", "MacNetIPEdt", Address(to));
    Tool::SetText("qhcmacnet", "MacNetPasswordEdt", c.password);
    Tool::Click("qhcmacnet", "MacNetOkBtn");
    ASSERT_TRUE(WaitUntil([] { return Results().contains(QString::fromUtf8("已发送")); }));
    // Holds for the wrong password too: the result line reports what was sent, not whether the
    // device accepted it.
    EXPECT_TRUE(Results().contains(Address(to))) << Results().toStdString();
    if (c.extension == qhcsearch::kExtChallenge && c.moves) {
      Tool::Snapshot("qhcmacnet", "mac-net-dialog.png");
    }
    Tool::Click("qhcmacnet", "MacNetCloseBtn");

    const u32 target = qhc::rules::DottedToHostOrder(DeviceAddress(to));
    if (!c.moves) {
      // Waiting for the refusal first means the request has been handled by the time the address
      // is compared; checked earlier, an unchanged address would prove nothing.
      EXPECT_TRUE(WaitUntil([&] { return devices[0].State().searchRefused >= 1; }));
      EXPECT_NE(StoredAddress(devices[0]), target);
      continue;
    }
    EXPECT_TRUE(WaitUntil([&] { return StoredAddress(devices[0]) == target; }));
    EXPECT_TRUE(WaitUntil([&] {
      // The search is repeated inside the wait because the device may still be restarting when the
      // first one goes out. One row at the new address also shows that the old row is gone.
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
  // Puts the selected devices in a known order, 61, 62, 63, which the expected addresses below
  // rely on.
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

  // Counting up from 70, the second address, 71, belongs to the fourth device and is skipped. So
  // 61 moves to 70, 62 to 72 and 63 to 73.
  const int expected[] = {70, 72, 73};
  for (size_t i = 0; i < 3; ++i) {
    const u32 target = qhc::rules::DottedToHostOrder(DeviceAddress(expected[i]));
    EXPECT_TRUE(WaitUntil([&] { return StoredAddress(devices[i]) == target; })) << i;
  }
  EXPECT_TRUE(WaitUntil([] {
    Tool::Search();
    // The list is still sorted by address, so it can be compared directly, with the untouched
    // device 71 in its place among the moved ones.
    return Column(2) == std::vector<QString>{Address(70), Address(71), Address(72), Address(73)};
  }, 10000));
  List().View()->sortByColumn(int(DeviceColumn::kIndex), Qt::AscendingOrder);
}

}  // namespace
