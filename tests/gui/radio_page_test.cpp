// The radio page against simulated devices of both formats: what the list shows of the device's
// entries, adding and deleting remotes, the two refusals, saving to either record, and no save
// without the record read.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <cstring>
#include <functional>

#include "bridge/qchcommon.h"
#include "gui_env.h"
#include "logics/toolframe.h"
#include "qhclib/protocol.h"
#include "uikit/listui.h"

using namespace guitest;

namespace {

const char* const kFrame = "qhtoolframer";
using Entry = std::array<u8, QHC_RADIO_ID_BYTES>;
constexpr Entry kA{1, 0x11, 0x22, 0x33, 0x44};
constexpr Entry kB{0, 0xAB, 0xCD, 0xEF, 0x12};
constexpr Entry kC{1, 0x00, 0x00, 0x00, 0x01};
constexpr Entry kD{0, 0x0F, 0xED, 0xCB, 0xA9};
constexpr Entry kE{1, 0x55, 0x66, 0x77, 0x88};

void SetEntries(u8 (&ids)[QHC_RADIO_IDS][QHC_RADIO_ID_BYTES],
                std::initializer_list<Entry> entries) {
  std::memset(ids, 0, sizeof ids);
  size_t k = 0;
  for (const Entry& e : entries) std::memcpy(ids[k++], e.data(), e.size());
}

// The radio part of what the device stores, whichever record holds it.
struct Stored {
  u8 flag;
  u8 ids[QHC_RADIO_IDS][QHC_RADIO_ID_BYTES];
  bool operator==(const Stored& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};
Stored StoredRadio(qh250sim::Device& device) {
  const qh250sim::Settings s = device.State().settings;
  Stored r{};
  const bool old = !device.NewWorkModeFormat();
  r.flag = old ? s.oldTable.FuncMod[0].RfFlag : s.radio.RfFlag;
  std::memcpy(r.ids, old ? s.oldTable.FuncMod[0].RfID : s.radio.RfID, sizeof r.ids);
  return r;
}
Stored MakeStored(u8 flag, std::initializer_list<Entry> entries) {
  Stored r{};
  r.flag = flag;
  SetEntries(r.ids, entries);
  return r;
}

// A device whose settings `edit` prepares before it starts.
TestDevice Device(int n, qh250sim::Model model, std::function<void(qh250sim::Settings&)> edit) {
  TestDevice d{n, model};
  d.configure = [n, edit](qh250sim::Config& c) {
    qh250sim::Settings s = qh250sim::DefaultSettings(DeviceAddress(n));
    edit(s);
    c.settings = s;
  };
  return d;
}

uikit::ListUI* List() {
  return qobject_cast<uikit::ListUI*>(Tool::Control(kFrame, "PeripheralList"));
}
QWidget* Item(int i) { return List()->GetItemAt(i); }
template <class T = QWidget>
T* In(int i, const char* name) {
  QWidget* item = Item(i);
  return item != nullptr ? item->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}
bool ShownIn(int i, const char* name) {
  QWidget* w = In(i, name);
  return w != nullptr && w->isVisibleTo(Item(i));
}
bool IsPlaceholder(int i) { return In(i, "itemaddbut")->property("tag").toInt() == 1; }

// The items as "<ID> open|close", a placeholder as "+".
std::vector<std::string> Items() {
  std::vector<std::string> items;
  for (int i = 0; List() != nullptr && i < List()->GetCount(); ++i) {
    if (IsPlaceholder(i)) {
      items.push_back("+");
      continue;
    }
    const bool open = In<QAbstractButton>(i, "OpenRadioOpt")->isChecked();
    const bool close = In<QAbstractButton>(i, "CloseRadioOpt")->isChecked();
    items.push_back(In<QLineEdit>(i, "RadioIpEdt")->text().toStdString() + (open == close ? " ?"
                                                                            : open        ? " open"
                                                                                   : " close"));
  }
  return items;
}

bool SaveEnabled() { return Tool::Control(kFrame, "SaveRadioBut")->isEnabled(); }
bool SwitchOn() {
  return qobject_cast<QAbstractButton*>(Tool::Control(kFrame, "RadioSwitchOpt"))->isChecked();
}

void TypeId(int i, const QString& text) {
  auto* edit = In<QLineEdit>(i, "RadioIpEdt");
  ASSERT_NE(edit, nullptr) << i;
  ASSERT_TRUE(edit->isVisibleTo(Item(i))) << i;
  edit->clear();
  QTest::keyClicks(edit, text);
}
void ClickIn(int i, const char* name) {
  auto* button = In<QAbstractButton>(i, name);
  ASSERT_NE(button, nullptr) << i << " " << name;
  ASSERT_TRUE(button->isVisibleTo(Item(i))) << i << " " << name;
  button->click();
}

class RadioPage : public ToolTest {
 protected:
  // Logs in and opens the page once it shows `items`. The frame outlives a login, so the list is
  // emptied first; an old device's page may be filled from the empty cache before the table
  // arrives.
  static void Open(qh250sim::Device& device, const std::vector<std::string>& items) {
    if (List() != nullptr) List()->RemoveAll();
    Tool::Search();
    ASSERT_TRUE(Tool::LogIn(device.Address(), "pw1"));
    Tool::Click(kFrame, "RadioSetupOpt");
    ASSERT_EQ(CToolFrameLogic::Instance()->CurrentPage(), CToolFrameLogic::kRadioPage);
    ASSERT_TRUE(WaitUntil([&] { return Items() == items; })) << Items().size();
    EXPECT_FALSE(SaveEnabled());
  }
  // Saves through the button: the tip says so and the page, read again, has nothing to save.
  static void Save(qh250sim::Device& device, const Stored& expected) {
    std::shared_ptr<QString> tip = Tool::WatchNextTip();
    Tool::Click(kFrame, "SaveRadioBut");
    ASSERT_TRUE(WaitUntil([&] { return !tip->isEmpty(); }, 5000));
    EXPECT_EQ(*tip, QStringLiteral("保存成功"));
    EXPECT_TRUE(StoredRadio(device) == expected);
    ASSERT_TRUE(WaitUntil(
        [&] { return device.State().requestsInFlight == 0 && !Tool::Visible("qhctipbox"); }, 5000));
    EXPECT_TRUE(WaitUntil([] { return !SaveEnabled(); }));
  }
};

TEST_F(RadioPage, TheListShowsEveryEntryTheDeviceHoldsAndASaveKeepsThemInPlace) {
  Devices devices{Device(211, qh250sim::Model::QH250, [](qh250sim::Settings& s) {
    s.radio.RfFlag = 1;
    SetEntries(s.radio.RfID, {kA, kB, {}, kC, kD});
  })};
  Open(devices[0], {"11223344 open", "ABCDEF12 close", "00000001 open", "0FEDCBA9 close"});
  EXPECT_TRUE(SwitchOn());
  // Only the last item offers to add one.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ShownIn(i, "itemaddbut")) << i;
  EXPECT_TRUE(ShownIn(3, "itemaddbut"));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ShownIn(i, "itemdelbut")) << i;
  Tool::Snapshot("qhctool", "radio-page.png");

  struct Case {
    const char* what;
    u8 flag;
    std::initializer_list<Entry> stored;
    std::vector<std::string> shown;
  };
  constexpr Entry kAbsentOpen{1, 0, 0, 0, 0};
  const Case cases[] = {
      {"five: the last offers nothing more",
       0,
       {kA, kB, kC, kD, kE},
       {"11223344 open", "ABCDEF12 close", "00000001 open", "0FEDCBA9 close", "55667788 open"}},
      {"after an absent first one", 1, {{}, kB}, {"ABCDEF12 close"}},
      {"around an absent entry with its open byte set",
       0,
       {kE, kAbsentOpen, kA},
       {"55667788 open", "11223344 open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    devices[0].Edit([&](qh250sim::Settings& s) {
      s.radio.RfFlag = c.flag;
      SetEntries(s.radio.RfID, c.stored);
    });
    CQchCommon::Instance()->QueryRadioSet();
    EXPECT_TRUE(WaitUntil([&] { return Items() == c.shown && SwitchOn() == (c.flag != 0); }));
    EXPECT_FALSE(SaveEnabled());
    const int last = List()->GetCount() - 1;
    EXPECT_EQ(ShownIn(last, "itemaddbut"), c.shown.size() < QHC_RADIO_IDS);
  }

  // Only the switch changes: every entry stays where the device has it, bytes and all.
  Tool::Click(kFrame, "RadioSwitchOpt");
  Save(devices[0], MakeStored(1, {kE, kAbsentOpen, kA}));
  // A deleted entry goes; one added takes the first place without a remote.
  ClickIn(0, "itemdelbut");
  Save(devices[0], MakeStored(1, {{}, kAbsentOpen, kA}));
  ASSERT_EQ(Items(), (std::vector<std::string>{"11223344 open"}));
  ClickIn(0, "itemaddbut");
  TypeId(1, "00000001");
  Save(devices[0], MakeStored(1, {kC, kAbsentOpen, kA}));
  EXPECT_EQ(Items(), (std::vector<std::string>{"00000001 open", "11223344 open"}));
}

TEST_F(RadioPage, ItemsAreAddedUpToFiveAndTheLastDeletedLeavesThePlaceholder) {
  Devices devices{Device(212, qh250sim::Model::QH250, [](qh250sim::Settings& s) {
    s.radio.RfFlag = 1;
    SetEntries(s.radio.RfID, {kA});
  })};
  Open(devices[0], {"11223344 open"});

  // Deleting the only item leaves the placeholder, which shows nothing but its add button.
  ClickIn(0, "itemdelbut");
  ASSERT_EQ(Items(), (std::vector<std::string>{"+"}));
  for (const char* hidden :
       {"RadioIpEdt", "OpenRadioOpt", "CloseRadioOpt", "itemdelbut", "RadioIdLab"}) {
    EXPECT_FALSE(ShownIn(0, hidden)) << hidden;
  }
  EXPECT_TRUE(ShownIn(0, "itemaddbut"));
  EXPECT_TRUE(SaveEnabled());  // the device still holds the remote
  Tool::Snapshot("qhctool", "radio-page-empty.png");

  // The placeholder becomes the first item; each last item adds one after it, up to five.
  ClickIn(0, "itemaddbut");
  EXPECT_FALSE(IsPlaceholder(0));
  EXPECT_TRUE(ShownIn(0, "RadioIpEdt") && ShownIn(0, "itemdelbut") && ShownIn(0, "itemaddbut"));
  const char* ids[] = {"11223344", "abcdef12", "00000001", "0fedcba9", "55667788"};
  TypeId(0, ids[0]);
  for (int i = 1; i < QHC_RADIO_IDS; ++i) {
    ClickIn(i - 1, "itemaddbut");
    ASSERT_EQ(List()->GetCount(), i + 1);
    EXPECT_FALSE(ShownIn(i - 1, "itemaddbut"));
    TypeId(i, ids[i]);
  }
  EXPECT_FALSE(ShownIn(4, "itemaddbut"));  // five is all the device holds
  ClickIn(1, "CloseRadioOpt");
  ClickIn(3, "CloseRadioOpt");
  EXPECT_EQ(Items(), (std::vector<std::string>{"11223344 open", "abcdef12 close", "00000001 open",
                                               "0fedcba9 close", "55667788 open"}));
  Save(devices[0], MakeStored(1, {kA, kB, kC, kD, kE}));
  EXPECT_EQ(Items(), (std::vector<std::string>{"11223344 open", "ABCDEF12 close", "00000001 open",
                                               "0FEDCBA9 close", "55667788 open"}));

  // Deleting from the middle: the item added next has an open/close choice of its own, though
  // the count of items names the choice of the one that moved up.
  ClickIn(1, "itemdelbut");
  ClickIn(3, "itemdelbut");
  ASSERT_EQ(Items(),
            (std::vector<std::string>{"11223344 open", "00000001 open", "0FEDCBA9 close"}));
  ClickIn(2, "itemaddbut");
  TypeId(3, "ABCDEF12");
  ClickIn(3, "CloseRadioOpt");
  EXPECT_EQ(Items(), (std::vector<std::string>{"11223344 open", "00000001 open", "0FEDCBA9 close",
                                               "ABCDEF12 close"}));
  ClickIn(3, "OpenRadioOpt");
  EXPECT_EQ(Items()[2], "0FEDCBA9 close");

  // Deleting them all leaves the placeholder again; saving stores no remote at all.
  for (int i = 0; i < QHC_RADIO_IDS && !IsPlaceholder(0); ++i) ClickIn(0, "itemdelbut");
  ASSERT_EQ(Items(), (std::vector<std::string>{"+"}));
  Save(devices[0], MakeStored(1, {}));
  EXPECT_EQ(Items(), (std::vector<std::string>{"+"}));
}

TEST_F(RadioPage, ABadOrRepeatedIdIsRefusedAndNothingIsWritten) {
  Devices devices{Device(213, qh250sim::Model::QH250, [](qh250sim::Settings& s) {
    s.radio.RfFlag = 1;
    SetEntries(s.radio.RfID, {kA, kB});
  })};
  Open(devices[0], {"11223344 open", "ABCDEF12 close"});
  const Stored before = StoredRadio(devices[0]);
  ClickIn(1, "itemaddbut");
  struct Case {
    const char* typed;
    const char* message;
  };
  // The message names the row, as the list shows it.
  const Case cases[] = {
      {"", "第3行射频ID格式错误！"},
      {"1234567", "第3行射频ID格式错误！"},
      {"00000000", "第3行射频ID格式错误！"},
      {"ABCDEFGH", "第3行射频ID格式错误！"},
      {"11223344", "第3行设备已存在，请确认ID信息重新添加"},
      {"abcdef12", "第3行设备已存在，请确认ID信息重新添加"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    TypeId(2, QString::fromLatin1(c.typed));
    EXPECT_TRUE(SaveEnabled());  // so that saving can say what is wrong
    Tool::Click(kFrame, "SaveRadioBut");
    Tool::ExpectMessage(c.message);
    EXPECT_EQ(In<QLineEdit>(2, "RadioIpEdt")->text(), QString::fromLatin1(c.typed));
    EXPECT_EQ(List()->GetCount(), 3);
  }
  // Leaving the page with the input and answering "save" keeps the page: its save refused.
  EXPECT_FALSE(CToolFrameLogic::Instance()->Rule(CToolFrameLogic::kRadioPage).save());
  Tool::ExpectMessage("第3行设备已存在，请确认ID信息重新添加");
  // A row above the added one, changed to an ID another row holds, is the one named.
  TypeId(0, "ABCDEF12");
  Tool::Click(kFrame, "SaveRadioBut");
  Tool::ExpectMessage("第1行设备已存在，请确认ID信息重新添加");
  // The device answers in order: once this query is answered, nothing was written before it.
  CQchCommon::Instance()->QueryRadioSet();
  EXPECT_TRUE(WaitUntil([] { return List()->GetCount() == 2; }));
  EXPECT_TRUE(StoredRadio(devices[0]) == before);
}

TEST_F(RadioPage, ANewDeviceStoresAnIdTypedInLowerCaseAsTheBytesItNames) {
  Devices devices{Device(214, qh250sim::Model::QH250, [](qh250sim::Settings& s) {
    s.radio.RfFlag = 0;
    s.radio.Reserved[0] = 0x5A;
    s.radio.Reserved[1] = 0xA5;
  })};
  Open(devices[0], {"+"});
  EXPECT_FALSE(SwitchOn());
  Tool::Click(kFrame, "RadioSwitchOpt");
  EXPECT_TRUE(SaveEnabled());
  Tool::Click(kFrame, "RadioSwitchOpt");
  EXPECT_FALSE(SaveEnabled());
  Tool::Click(kFrame, "RadioSwitchOpt");
  ClickIn(0, "itemaddbut");
  TypeId(0, "abcdef12");
  ClickIn(0, "CloseRadioOpt");
  ClickIn(0, "OpenRadioOpt");
  Save(devices[0], MakeStored(1, {{1, 0xAB, 0xCD, 0xEF, 0x12}}));
  EXPECT_EQ(Items(), (std::vector<std::string>{"ABCDEF12 open"}));
  EXPECT_TRUE(SwitchOn());
  const TQH250RadioSet stored = devices[0].State().settings.radio;
  EXPECT_EQ(stored.Reserved[0], 0x5A);
  EXPECT_EQ(stored.Reserved[1], 0xA5);
}

// A device whose record never came in (every read answered without its body): the page has
// nothing to start from, so it writes nothing, whatever the user does.
TEST_F(RadioPage, NothingIsWrittenWithoutTheRecordAsTheDeviceHoldsIt) {
  struct Case {
    int n;
    qh250sim::Model model;
  };
  for (const Case& c : {Case{217, qh250sim::Model::OldQH250}, Case{218, qh250sim::Model::QH250}}) {
    SCOPED_TRACE(qh250sim::ModelName(c.model));
    TestDevice d = Device(c.n, c.model, [](qh250sim::Settings& s) {
      auto* bytes = reinterpret_cast<u8*>(&s.oldTable);
      for (size_t i = 0; i < sizeof s.oldTable; ++i) bytes[i] = u8(i * 13 + 1);
      SetEntries(s.oldTable.FuncMod[0].RfID, {kB});
      s.radio.Reserved[0] = 0x5A;
      SetEntries(s.radio.RfID, {kB});
    });
    auto settings = d.configure;
    d.configure = [settings](qh250sim::Config& config) {
      settings(config);
      config.faults.broken = qh250sim::Faults::Broken::EmptyBody;
    };
    Devices devices{d};
    const qh250sim::Settings before = devices[0].State().settings;
    if (List() != nullptr) List()->RemoveAll();
    Tool::Search();
    ASSERT_TRUE(Tool::LogIn(devices[0].Address(), "pw1"));
    // The reads fail; the tool says so once.
    EXPECT_TRUE(WaitUntil([] { return !Tool::Visible("qhctipbox"); }, 8000));
    Tool::Click(kFrame, "RadioSetupOpt");
    ASSERT_EQ(CToolFrameLogic::Instance()->CurrentPage(), CToolFrameLogic::kRadioPage);
    Tool::Click(kFrame, "RadioSwitchOpt");
    EXPECT_FALSE(SaveEnabled());
    // Leaving with "save" is refused the same way.
    EXPECT_FALSE(CToolFrameLogic::Instance()->Rule(CToolFrameLogic::kRadioPage).save());
    Tool::DismissMessageBox();
    // The device answers in order: once this one is answered, nothing was written before it.
    const u64 requests = devices[0].State().requests;
    CQchCommon::Instance()->QueryNetParam();
    ASSERT_TRUE(WaitUntil([&] {
      return devices[0].State().requests > requests && devices[0].State().requestsInFlight == 0;
    }));
    const qh250sim::Settings after = devices[0].State().settings;
    EXPECT_EQ(std::memcmp(&after.oldTable, &before.oldTable, sizeof before.oldTable), 0);
    EXPECT_EQ(std::memcmp(&after.radio, &before.radio, sizeof before.radio), 0);
    Tool::LogOutQuietly();
  }
}

TEST_F(RadioPage, AnOldDeviceKeepsEveryOtherByteOfItsTable) {
  Devices devices{Device(215, qh250sim::Model::OldQH250, [](qh250sim::Settings& s) {
    auto* bytes = reinterpret_cast<u8*>(&s.oldTable);
    for (size_t i = 0; i < sizeof s.oldTable; ++i) bytes[i] = u8(i * 13 + 1);
    s.oldTable.FuncMod[0].RfFlag = 1;
    SetEntries(s.oldTable.FuncMod[0].RfID, {kB, kC});
  })};
  const TQH250WorkMode before = devices[0].State().settings.oldTable;
  Open(devices[0], {"ABCDEF12 close", "00000001 open"});
  EXPECT_TRUE(SwitchOn());

  Tool::Click(kFrame, "RadioSwitchOpt");
  TypeId(0, "11223344");
  ClickIn(0, "OpenRadioOpt");
  ClickIn(1, "itemaddbut");
  TypeId(2, "0FEDCBA9");
  ClickIn(2, "CloseRadioOpt");
  Save(devices[0], MakeStored(0, {kA, kC, kD}));
  EXPECT_EQ(Items(),
            (std::vector<std::string>{"11223344 open", "00000001 open", "0FEDCBA9 close"}));
  EXPECT_FALSE(SwitchOn());

  const TQH250WorkMode after = devices[0].State().settings.oldTable;
  const auto* a = reinterpret_cast<const u8*>(&after);
  const auto* b = reinterpret_cast<const u8*>(&before);
  const size_t radioStart = offsetof(TQH250OldFuncMod, RfFlag);
  for (size_t i = 0; i < sizeof after; ++i) {
    if (i >= radioStart && i < sizeof(TQH250OldFuncMod)) continue;
    ASSERT_EQ(a[i], b[i]) << "byte " << i;
  }
}

TEST_F(RadioPage, TabFollowsTheLayoutAlsoThroughAddedItems) {
  Devices devices{Device(216, qh250sim::Model::QH250, [](qh250sim::Settings& s) {
    s.radio.RfFlag = 1;
    SetEntries(s.radio.RfID, {kA, kB});
  })};
  Open(devices[0], {"11223344 open", "ABCDEF12 close"});
  QWidget* page = Tool::Control(kFrame, "RadioSetupPage");
  const std::vector<std::string> shown{
      "RadioSwitchOpt", "0/RadioIpEdt", "0/OpenRadioOpt|CloseRadioOpt", "0/itemdelbut",
      "1/RadioIpEdt",   "1/OpenRadioOpt|CloseRadioOpt", "1/itemdelbut", "1/itemaddbut"};
  EXPECT_EQ(LayoutTabOrder(page), shown);
  EXPECT_EQ(TabStops(page), LayoutTabOrder(page));
  ClickIn(1, "itemaddbut");
  TypeId(2, "55667788");
  EXPECT_EQ(LayoutTabOrder(page).back(), "SaveRadioBut");
  EXPECT_EQ(TabStops(page), LayoutTabOrder(page));
}

}  // namespace
