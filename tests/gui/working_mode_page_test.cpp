// The working-mode page against simulated devices of each generation: filling from the device,
// list editing with its port and emitter choices, clamping while typing, the change check, save
// and its round trip through the device, and Send with its checks.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QStackedWidget>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/qchcommon.h"
#include "gui_env.h"
#include "logics/messagebox.h"
#include "logics/toolframe.h"
#include "qhclib/protocol.h"
#include "qhcrules/hextext.h"
#include "qhcrules/workmode.h"
#include "uikit/listui.h"

using namespace guitest;
namespace rules = qhc::rules;

namespace {

const char* const kFrame = "qhtoolframer";

// ---- the page as a user sees it -----------------------------------------------------------------

template <class T>
T* In(QWidget* scope, const char* name) {
  T* found = scope != nullptr ? scope->findChild<T*>(QLatin1String(name)) : nullptr;
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// Power-on (0) or power-off (1) page of a layout's tab ("RelayACTab", "QH250LRelayACTab").
QWidget* EventPage(const char* tab, int i) {
  auto* stack = qobject_cast<QStackedWidget*>(Tool::Control(kFrame, tab));
  return stack != nullptr ? stack->widget(i) : nullptr;
}

uikit::ListUI* List(QWidget* page, const char* name) { return In<uikit::ListUI>(page, name); }
QWidget* Item(QWidget* page, const char* list, int i) {
  QWidget* item = List(page, list)->GetItemAt(i);
  EXPECT_NE(item, nullptr) << list << " " << i;
  return item;
}
QLineEdit* Edit(QWidget* scope, const char* name) { return In<QLineEdit>(scope, name); }
QComboBox* Combo(QWidget* scope, const char* name) { return In<QComboBox>(scope, name); }
QAbstractButton* Button(QWidget* scope, const char* name) {
  return In<QAbstractButton>(scope, name);
}
// The page-level delay edits and add buttons sit in the group's row, the items' in the lists.
QWidget* Row(QWidget* page, const char* row) { return In<QWidget>(page, row); }

// Shown to the user: visible within the page (which itself may be behind another tab).
bool Shown(QWidget* w) {
  QWidget* page = Tool::Control(kFrame, "Page4");
  return w != nullptr && page != nullptr && w->isVisibleTo(page);
}

bool SaveEnabled() { return Tool::Control(kFrame, "SaveWorkModeBut")->isEnabled(); }
QComboBox* ModeCombo() { return qobject_cast<QComboBox*>(Tool::Control(kFrame, "ModeCombo")); }

// Replaces an edit's text as a user does.
void Type(QLineEdit* edit, const QString& text) {
  ASSERT_NE(edit, nullptr);
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, text);
}

// Entries of a combo the user can pick (hidden rows are not offered).
std::vector<int> Offered(QComboBox* combo) {
  std::vector<int> offered;
  auto* view = qobject_cast<QListView*>(combo->view());
  for (int i = 0; i < combo->count(); ++i) {
    if (!view->isRowHidden(i)) offered.push_back(i);
  }
  return offered;
}

// One power-event page read back as text: enable flags, delays, and the items in order.
std::string Describe(const rules::PowerEventFields& f) {
  std::string s = "ac " + std::to_string(f.ac) + "/" + f.acDelay + " sw " + std::to_string(f.sw) +
                  "/" + f.swDelay + " com " + std::to_string(f.serial) + "/" + f.serialDelay + " [";
  for (const auto& item : f.serialItems) {
    s += std::to_string(item.port) + ":" + item.delay + ":" + item.send + ":" + item.expect + ";";
  }
  s += "] ir " + std::to_string(f.ir) + "/" + f.irDelay + " [";
  for (const auto& item : f.irItems) {
    s += std::to_string(item.emitter) + ":" + std::to_string(item.instruction) + ":" + item.delay +
         ";";
  }
  return s + "]";
}

std::string Describe(QWidget* page) {
  rules::PowerEventFields f;
  auto on = [&](const char* row, const char* option) {
    return Button(Row(page, row), option)->isChecked();
  };
  f.ac = on("ACRow", "EnableForACOpt");
  f.acDelay = Edit(Row(page, "ACRow"), "ACDelayEdt")->text().toStdString();
  f.sw = on("SwitchRow", "EnableForSwitchOpt");
  f.swDelay = Edit(Row(page, "SwitchRow"), "SwitchDelayEdt")->text().toStdString();
  if (page->findChild<QWidget*>("ComRow") != nullptr) {
    f.serial = on("ComRow", "EnableForComOpt");
    f.serialDelay = Edit(Row(page, "ComRow"), "ComDelayEdt")->text().toStdString();
    for (int i = 0; i < List(page, "ComListLayout")->GetCount(); ++i) {
      QWidget* item = Item(page, "ComListLayout", i);
      f.serialItems.push_back({Combo(item, "ComIndexCombo")->currentIndex(),
                               Edit(item, "ComDelayEdt")->text().toStdString(),
                               Edit(item, "ComOrderEdt")->text().toStdString(),
                               Edit(item, "BackOrderEdt")->text().toStdString()});
    }
    f.ir = on("IRRow", "EnableForIROpt");
    f.irDelay = Edit(Row(page, "IRRow"), "IRDelayEdt")->text().toStdString();
    for (int i = 0; i < List(page, "IRListLayout")->GetCount(); ++i) {
      QWidget* item = Item(page, "IRListLayout", i);
      f.irItems.push_back({Combo(item, "IRSendCombo")->currentIndex(),
                           Combo(item, "IROrderCombo")->currentIndex(),
                           Edit(item, "IRDelayEdt")->text().toStdString()});
    }
  }
  return Describe(f);
}

// The record the device holds for a mode, as the page would show it.
TQH250SigleMode DeviceMode(qh250sim::Device& device, u32 mode) {
  const qh250sim::Settings s = device.State().settings;
  TQH250SigleMode record{};
  record.Mode = mode;
  record.CurrMod = s.currMod;
  std::memcpy(record.FuncMod, s.modes[mode], sizeof record.FuncMod);
  return record;
}

// Pixels drawn as dark as the text of an enabled control.
int DarkPixels(QWidget* w) {
  const QImage image = w->grab().toImage();
  int dark = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) dark += qGray(image.pixel(x, y)) < 90 ? 1 : 0;
  }
  return dark;
}

// ---- devices ------------------------------------------------------------------------------------

void Name(TIrinstructItem& item, const char* name) {
  std::memset(item.ir_name, 0, sizeof item.ir_name);
  std::strncpy(item.ir_name, name, sizeof item.ir_name - 1);
}

// A device whose settings `edit` prepares before it starts.
TestDevice Device(int n, qh250sim::Model model,
                  std::function<void(qh250sim::Settings&)> edit = nullptr) {
  TestDevice d{n, model};
  d.configure = [n, edit](qh250sim::Config& c) {
    qh250sim::Settings s = qh250sim::DefaultSettings(DeviceAddress(n));
    if (edit) edit(s);
    c.settings = s;
  };
  return d;
}

// Slot names of the device's infrared table: 0 "TV on", 2 "Projector", 9 "Fan", the rest unnamed.
void NameInstructions(qh250sim::Settings& s) {
  Name(s.ir.ir_instruct[0], "TV on");
  Name(s.ir.ir_instruct[2], "Projector");
  Name(s.ir.ir_instruct[9], "Fan");
}

const char* const kBox = "qhcworkmodebox";

// The link reads what the device sends unasked along with the next answer: one is asked for
// (the power reading) and waited for, then the page's turn.
void ReadUnaskedMessages(qh250sim::Device& device) {
  const u64 before = device.State().requests;
  CQchCommon::Instance()->m_configCtrl->QueryPower();
  ASSERT_TRUE(WaitUntil(
      [&] { return device.State().requests > before && device.State().requestsInFlight == 0; }));
  QTest::qWait(200);
}

// Answers the send box's choice once it is up (inside its modal loop): power-on. A box that
// cannot be answered so (a failure already) is closed, so that the click that opened it returns.
void ChoosePowerOnWhenAsked() {
  auto* poll = new QTimer(qApp);
  QObject::connect(poll, &QTimer::timeout, [poll] {
    if (!Tool::Visible(kBox)) return;
    poll->stop();
    poll->deleteLater();
    Tool::SetChecked(kBox, "OpenSendOpt", true);
    Tool::Click(kBox, "MsgBoxOkBtn");
    if (Tool::Visible(kBox)) Tool::Wm().CloseWindow(QString::fromLatin1(kBox), kMsgBoxClosed);
  });
  poll->start(20);
}

class WorkingModePage : public ToolTest {
 protected:
  void TearDown() override {
    if (Tool::Visible(kBox)) Tool::Click(kBox, "MsgBoxclosebtn");
    WaitUntil([] { return !Tool::Visible(kBox); });
    ToolTest::TearDown();
  }
  // Logs in and opens the page. The board information, which chooses the layout, is the last
  // answer the login asks for: once the layout shows, the page has been filled.
  static void Open(qh250sim::Device& device, const char* layout) {
    // The frame outlives a login and keeps showing the last device's layout until the board
    // information of the next one arrives: hidden now, the layout shows again once it has.
    for (const char* shown :
         {"QH250WorkModeLayout", "QH250LWorkModeLayout", "QH250WorkModeLayoutOld"}) {
      if (QWidget* w = Tool::Control(kFrame, shown)) w->hide();
    }
    Tool::Search();
    ASSERT_TRUE(Tool::LogIn(device.Address(), "pw1"));
    Tool::Click(kFrame, "WorkingModeOpt");
    ASSERT_EQ(CToolFrameLogic::Instance()->CurrentPage(), CToolFrameLogic::kWorkingModePage);
    ASSERT_TRUE(WaitUntil([&] { return Shown(Tool::Control(kFrame, layout)); }));
  }
  // Saves through the button: the device takes one write, the tip says so, and the page is read
  // again (while the tip shows) until nothing is left to save.
  static void Save(qh250sim::Device& device) {
    const u32 writes = device.State().workModeWrites;
    std::shared_ptr<QString> tip = Tool::WatchNextTip();
    Tool::Click(kFrame, "SaveWorkModeBut");
    ASSERT_TRUE(WaitUntil([&] { return !tip->isEmpty(); }, 5000));
    EXPECT_EQ(*tip, QStringLiteral("保存成功"));
    EXPECT_EQ(device.State().workModeWrites, writes + 1);
    ASSERT_TRUE(WaitUntil(
        [&] { return device.State().requestsInFlight == 0 && !Tool::Visible("qhctipbox"); }, 5000));
    EXPECT_TRUE(WaitUntil([] { return !SaveEnabled(); }));
  }
};

// ---- filling, per generation --------------------------------------------------------------------

TEST_F(WorkingModePage, TheQH250LayoutShowsTheActiveModeAsTheDeviceHoldsIt) {
  Devices devices{Device(191, qh250sim::Model::QH250, [](qh250sim::Settings& s) {
    NameInstructions(s);
    s.currMod = 1;
    TQH250FuncMod& on = s.modes[1][0];
    on.AcFlag = 1;
    on.AcDelay = 5;
    on.SwDelay = 7;  // switch off: its delay is kept but hidden
    on.UartFlag = 1;
    on.UartDelay = 3;
    on.UartExcOrd[0] = 3;  // COM3 first, then COM1
    on.UartExcOrd[1] = 1;
    on.UartModParam[2] = {1, 2, 1, 10, {0x01, 0x0A}, {0xFF}};
    on.UartModParam[0] = {1, 1, 0, 0, {0xAB}, {}};
    on.IrSend = 1;
    on.IrSendDelay = 2;
    on.IrExcOrd[0] = 2;
    on.IrExcOrd[1] = 1;
    on.IrModParam[1] = {1, 2, 4, 0};
    on.IrModParam[0] = {1, 0, 9, 0};
    // Flags other than 1 show the groups as enabled, but the device runs no list.
    TQH250FuncMod& off = s.modes[1][1];
    off.AcFlag = 2;
    off.UartFlag = 2;
    off.UartExcOrd[0] = 1;
    off.UartModParam[0] = {1, 1, 0, 0, {0x55}, {}};
  })};
  Open(devices[0], "QH250WorkModeLayout");
  EXPECT_FALSE(Shown(Tool::Control(kFrame, "QH250LWorkModeLayout")));
  EXPECT_FALSE(Shown(Tool::Control(kFrame, "QH250WorkModeLayoutOld")));
  EXPECT_TRUE(Shown(Tool::Control(kFrame, "SendWorkModeBut")));
  // The active mode is shown and is no change.
  EXPECT_EQ(ModeCombo()->currentIndex(), 1);
  EXPECT_FALSE(SaveEnabled());

  const rules::WorkModeFields fields = rules::WorkModeFieldsOf(DeviceMode(devices[0], 1));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Describe(EventPage("RelayACTab", i)), Describe(fields.events[i])) << i;
  }
  QWidget* on = EventPage("RelayACTab", 0);
  EXPECT_EQ(Describe(on),
            "ac 1/5 sw 0/7 com 1/3 [2:10:01 0A :FF ;0:0:AB :;] ir 1/2 [1:2:4;0:0:9;]");
  EXPECT_FALSE(Shown(In<QWidget>(on, "SWDelayLayout")));
  EXPECT_TRUE(Shown(In<QWidget>(on, "ComDelayLayout")));
  // Lists sized by their items; only the last item that can still be followed offers adding.
  EXPECT_EQ(List(on, "ComListLayout")->height(), 120);
  EXPECT_EQ(List(on, "IRListLayout")->height(), 60);
  EXPECT_FALSE(Shown(Button(Row(on, "ComRow"), "comitemaddbut")));
  EXPECT_FALSE(Shown(Button(Item(on, "ComListLayout", 0), "comitemaddbut")));
  EXPECT_TRUE(Shown(Button(Item(on, "ComListLayout", 0), "comitemdelbut")));
  EXPECT_TRUE(Shown(Button(Item(on, "ComListLayout", 1), "comitemaddbut")));
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(Shown(Button(Item(on, "IRListLayout", i), "iritemaddbut")));
    EXPECT_TRUE(Shown(Button(Item(on, "IRListLayout", i), "iritemdelbut")));
    // Both emitters are taken; of the ports, COM2 is still free.
    EXPECT_EQ(Offered(Combo(Item(on, "IRListLayout", i), "IRSendCombo")), std::vector<int>{});
    EXPECT_EQ(Offered(Combo(Item(on, "ComListLayout", i), "ComIndexCombo")), std::vector<int>{1});
  }
  QWidget* off = EventPage("RelayACTab", 1);
  EXPECT_TRUE(Button(Row(off, "ACRow"), "EnableForACOpt")->isChecked());
  EXPECT_TRUE(Button(Row(off, "ComRow"), "EnableForComOpt")->isChecked());
  EXPECT_TRUE(In<QWidget>(off, "ComDelayLayout")->isVisibleTo(off));
  EXPECT_FALSE(List(off, "ComListLayout")->isVisibleTo(off));
  EXPECT_FALSE(Button(Row(off, "ComRow"), "comitemaddbut")->isVisibleTo(off));
  Tool::Snapshot("qhctool", "working-mode-qh250.png");

  // The power-off page behind its option, and back.
  auto* tab = qobject_cast<QStackedWidget*>(Tool::Control(kFrame, "RelayACTab"));
  Tool::Click(kFrame, "CloseRelayOpt");
  EXPECT_EQ(tab->currentIndex(), 1);
  Tool::Click(kFrame, "OpenRelayOpt");
  EXPECT_EQ(tab->currentIndex(), 0);
}

TEST_F(WorkingModePage, TheQH250LLayoutEditsAndRunsModeZeroRelaysOnly) {
  Devices devices{Device(192, qh250sim::Model::QH250L, [](qh250sim::Settings& s) {
    s.modes[0][0].AcFlag = 1;
    s.modes[0][0].AcDelay = 12;
    s.modes[0][0].SwFlag = 1;
    s.modes[0][0].SwDelay = 34;
    s.modes[0][1].AcDelay = 56;
  })};
  Open(devices[0], "QH250LWorkModeLayout");
  EXPECT_FALSE(Shown(Tool::Control(kFrame, "QH250WorkModeLayout")));
  EXPECT_FALSE(Shown(Tool::Control(kFrame, "QH250WorkModeLayoutOld")));
  EXPECT_TRUE(Shown(Tool::Control(kFrame, "SendWorkModeBut")));
  EXPECT_FALSE(SaveEnabled());
  QWidget* on = EventPage("QH250LRelayACTab", 0);
  EXPECT_EQ(Describe(on), "ac 1/12 sw 1/34 com 0/ [] ir 0/ []");
  EXPECT_TRUE(Shown(In<QWidget>(on, "SWDelayLayout")));
  EXPECT_EQ(Describe(EventPage("QH250LRelayACTab", 1)), "ac 0/56 sw 0/0 com 0/ [] ir 0/ []");
  Tool::Snapshot("qhctool", "working-mode-qh250-l.png");

  // Out of range shows as 180 at once; the change is offered for saving.
  struct Case {
    const char* row;
    const char* edit;
    const char* typed;
    const char* shown;
  };
  const Case cases[] = {{"SwitchRow", "SwitchDelayEdt", "200", "180"},
                        {"ACRow", "ACDelayEdt", "-1", "180"},
                        {"ACRow", "ACDelayEdt", "12", "12"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.edit) + " " + c.typed);
    Type(Edit(Row(on, c.row), c.edit), QString::fromUtf8(c.typed));
    EXPECT_EQ(Edit(Row(on, c.row), c.edit)->text(), QString::fromUtf8(c.shown));
    EXPECT_TRUE(SaveEnabled());
  }
  Save(devices[0]);
  const qh250sim::Settings saved = devices[0].State().settings;
  EXPECT_EQ(saved.modes[0][0].SwDelay, 180);
  EXPECT_EQ(saved.modes[0][0].AcDelay, 12);
  EXPECT_EQ(saved.currMod, 0u);
  EXPECT_EQ(Describe(on), "ac 1/12 sw 1/180 com 0/ [] ir 0/ []");

  // Run now what the page shows: the relays of the power-on page, without waiting.
  Type(Edit(Row(on, "ACRow"), "ACDelayEdt"), "0");
  Type(Edit(Row(on, "SwitchRow"), "SwitchDelayEdt"), "0");
  ChoosePowerOnWhenAsked();
  Tool::Click(kFrame, "SendWorkModeBut");
  EXPECT_TRUE(WaitUntil([&] { return devices[0].State().executions == 1; }, 10000));
  EXPECT_TRUE(devices[0].State().acRelay);
  EXPECT_TRUE(devices[0].State().swRelay);
}

TEST_F(WorkingModePage, AnOldDeviceShowsItsRelaySettingsOnly) {
  Devices devices{Device(193, qh250sim::Model::OldQH250, [](qh250sim::Settings& s) {
    s.oldTable.FuncMod[0].AcFlag = 1;
    s.oldTable.FuncMod[0].AcDelay = 20;
    s.oldTable.FuncMod[1].AcDelay = 40;
  })};
  Open(devices[0], "QH250WorkModeLayoutOld");
  EXPECT_FALSE(Shown(Tool::Control(kFrame, "QH250WorkModeLayout")));
  EXPECT_FALSE(Shown(Tool::Control(kFrame, "QH250LWorkModeLayout")));
  EXPECT_FALSE(Shown(Tool::Control(kFrame, "SendWorkModeBut")));
  EXPECT_FALSE(SaveEnabled());
  auto checked = [](const char* option) {
    return qobject_cast<QAbstractButton*>(Tool::Control(kFrame, option))->isChecked();
  };
  EXPECT_TRUE(checked("EnableForOpenOpt"));
  EXPECT_EQ(Tool::Text(kFrame, "OpenDelayEdt"), "20");
  EXPECT_TRUE(checked("DisEnableForCloseOpt"));
  EXPECT_EQ(Tool::Text(kFrame, "CloseDelayEdt"), "40");
  Tool::Snapshot("qhctool", "working-mode-old.png");
  // Shown only: nothing the user could take for a control to change is drawn as one (the text
  // of an enabled option or edit is dark).
  for (const char* name : {"EnableForOpenOpt", "DisEnableForOpenOpt", "OpenDelayEdt",
                           "EnableForCloseOpt", "DisEnableForCloseOpt", "CloseDelayEdt"}) {
    QWidget* control = Tool::Control(kFrame, name);
    ASSERT_NE(control, nullptr) << name;
    EXPECT_FALSE(control->isEnabled()) << name;
    EXPECT_EQ(DarkPixels(control), 0) << name;
  }
  EXPECT_GT(DarkPixels(Tool::Control(kFrame, "OldOpenPageCap")), 0);  // the row's caption
  auto* tab = qobject_cast<QStackedWidget*>(Tool::Control(kFrame, "OldRelayACTab"));
  Tool::Click(kFrame, "OldCloseRelayOpt");
  EXPECT_EQ(tab->currentIndex(), 1);
  // Nothing to save: leaving the page saves nothing either.
  EXPECT_TRUE(CToolFrameLogic::Instance()->Rule(CToolFrameLogic::kWorkingModePage).save());
  EXPECT_FALSE(SaveEnabled());
}

// ---- editing ------------------------------------------------------------------------------------

// Power-on page of mode 0 (the active one) with one serial item on COM2 and one infrared item.
void OneItemEach(qh250sim::Settings& s) {
  NameInstructions(s);
  TQH250FuncMod& on = s.modes[0][0];
  on.UartFlag = 1;
  on.UartExcOrd[0] = 2;
  on.UartModParam[1] = {1, 1, 0, 0, {0x01}, {}};
  on.IrSend = 1;
  on.IrExcOrd[0] = 1;
  on.IrModParam[0] = {1, 0, 5, 0};
}

TEST_F(WorkingModePage, DelaysOutOfRangeShowAs180WhileTyping) {
  Devices devices{Device(194, qh250sim::Model::QH250, OneItemEach)};
  Open(devices[0], "QH250WorkModeLayout");
  EXPECT_FALSE(SaveEnabled());
  using Scope = QWidget* (*)(QWidget*);
  const Scope acRow = [](QWidget* p) { return Row(p, "ACRow"); };
  const Scope switchRow = [](QWidget* p) { return Row(p, "SwitchRow"); };
  const Scope comRow = [](QWidget* p) { return Row(p, "ComRow"); };
  const Scope irRow = [](QWidget* p) { return Row(p, "IRRow"); };
  const Scope comItem = [](QWidget* p) { return Item(p, "ComListLayout", 0); };
  const Scope irItem = [](QWidget* p) { return Item(p, "IRListLayout", 0); };
  struct Case {
    Scope scope;
    const char* edit;
    const char* typed;
    const char* shown;
  };
  const Case cases[] = {
      {acRow, "ACDelayEdt", "200", "180"},    {comRow, "ComDelayEdt", "-1", "180"},
      {comItem, "ComDelayEdt", "181", "180"}, {irItem, "IRDelayEdt", "200", "180"},
      {irRow, "IRDelayEdt", "180", "180"},    {switchRow, "SwitchDelayEdt", "0", "0"},
      {comItem, "ComOrderEdt", "200", "200"},  // bytes, no delay
  };
  QWidget* on = EventPage("RelayACTab", 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.edit) + " " + c.typed);
    QLineEdit* edit = Edit(c.scope(on), c.edit);
    Type(edit, QString::fromUtf8(c.typed));
    EXPECT_EQ(edit->text(), QString::fromUtf8(c.shown));
  }
  EXPECT_TRUE(SaveEnabled());
}

// Bytes are saved as typed or not at all: what is not hexadecimal, or more than a command holds,
// is refused with a message naming the item, and the device keeps what it had.
TEST_F(WorkingModePage, SerialBytesAreHexadecimalPairsAndAnythingElseIsRefused) {
  Devices devices{Device(195, qh250sim::Model::QH250, OneItemEach)};
  Open(devices[0], "QH250WorkModeLayout");
  std::string eighty;
  for (int i = 0; i < 5; ++i) eighty += "0123456789ABCDEF";
  const std::string seventyTwo = eighty.substr(0, 72);
  std::vector<u8> first36;
  for (int i = 0; i < 36; ++i) first36.push_back(u8(((2 * i) % 16) << 4 | ((2 * i + 1) % 16)));
  const char* const notHex = "开机 COM2：发送指令不是十六进制字节。";
  struct Case {
    std::string typed;
    std::vector<u8> bytes;  // saved
    const char* refusal;    // or refused so
  };
  const Case cases[] = {
      {"1 2 3", {0x12, 0x03}, nullptr},  // a last lone digit is a byte of its own
      {"ZZ 1G hello", {}, notHex},
      {seventyTwo, first36, nullptr},  // 36 bytes: a whole command
      {"a,B;c", {}, notHex},
      {eighty, {}, "开机 COM2：发送指令超过36个字节。"},
      {"0x0D", {}, notHex},
      {"", {}, "开机 COM2：没有发送指令。"},
      {"ab 0c", {0xAB, 0x0C}, nullptr},
  };
  QWidget* item = Item(EventPage("RelayACTab", 0), "ComListLayout", 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const TQH250UartModParam before = devices[0].State().settings.modes[0][0].UartModParam[1];
    const u32 writes = devices[0].State().workModeWrites;
    Type(Edit(item, "ComOrderEdt"), QString::fromStdString(c.typed));
    if (c.refusal != nullptr) {
      // Offered for saving, so that the save says what is wrong.
      EXPECT_TRUE(SaveEnabled());
      Tool::Click(kFrame, "SaveWorkModeBut");
      Tool::ExpectMessage(c.refusal);
      EXPECT_EQ(devices[0].State().workModeWrites, writes);
      const TQH250UartModParam after = devices[0].State().settings.modes[0][0].UartModParam[1];
      EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0);
      EXPECT_EQ(Edit(item, "ComOrderEdt")->text().toStdString(), c.typed);  // left to correct
      continue;
    }
    Save(devices[0]);
    const TQH250UartModParam port = devices[0].State().settings.modes[0][0].UartModParam[1];
    EXPECT_EQ(std::vector<u8>(port.UartSndDat, port.UartSndDat + port.UartSndLen), c.bytes);
    // Read again from the device, as two digits and a blank per byte.
    item = Item(EventPage("RelayACTab", 0), "ComListLayout", 0);
    EXPECT_EQ(Edit(item, "ComOrderEdt")->text().toStdString(), rules::HexBytesText(c.bytes));
  }
  EXPECT_EQ(Edit(item, "ComOrderEdt")->text(), "AB 0C ");
}

// A delay that is no number, and an item that would run nothing, are refused by the save, the
// send and the leave check alike, naming the item; the device keeps what it had. An instruction
// slot without a name holds no instruction: a new item that starts on one is no choice.
TEST_F(WorkingModePage, DelaysThatAreNoNumberAndItemsThatRunNothingAreRefused) {
  Devices devices{Device(204, qh250sim::Model::QH250, [](qh250sim::Settings& s) {
    OneItemEach(s);
    Name(s.ir.ir_instruct[0], "");
    s.modes[0][0].IrModParam[0].IrIndex = 2;  // "Projector"
    s.modes[0][0].AcDelay = 4;
  })};
  Open(devices[0], "QH250WorkModeLayout");
  QWidget* on = EventPage("RelayACTab", 0);
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void()> undo;
    const char* refusal;
  };
  const Case cases[] = {
      {"relay delay", [&] { Type(Edit(Row(on, "ACRow"), "ACDelayEdt"), "ab"); },
       [&] { Type(Edit(Row(on, "ACRow"), "ACDelayEdt"), "4"); }, "开机 交流继电器：延迟不是数字。"},
      {"serial item delay", [&] { Type(Edit(Item(on, "ComListLayout", 0), "ComDelayEdt"), "1.5"); },
       [&] { Type(Edit(Item(on, "ComListLayout", 0), "ComDelayEdt"), "0"); },
       "开机 COM2：延迟不是数字。"},
      {"new infrared item on an unnamed slot",
       [&] { Button(Item(on, "IRListLayout", 0), "iritemaddbut")->click(); },
       [&] { Button(Item(on, "IRListLayout", 1), "iritemdelbut")->click(); },
       "开机 IR SENT2：没有选择红外指令。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const u32 writes = devices[0].State().workModeWrites;
    c.make();
    EXPECT_TRUE(SaveEnabled());
    Tool::Click(kFrame, "SaveWorkModeBut");
    Tool::ExpectMessage(c.refusal);
    EXPECT_FALSE(CToolFrameLogic::Instance()->Rule(CToolFrameLogic::kWorkingModePage).save());
    Tool::ExpectMessage(c.refusal);
    ChoosePowerOnWhenAsked();
    Tool::Click(kFrame, "SendWorkModeBut");
    Tool::ExpectMessage(c.refusal);
    EXPECT_FALSE(Tool::Visible(kBox));
    EXPECT_EQ(devices[0].State().workModeWrites, writes);
    c.undo();
    EXPECT_FALSE(SaveEnabled());
  }
  EXPECT_EQ(devices[0].State().settings.modes[0][0].AcDelay, 4);
  EXPECT_EQ(devices[0].State().settings.modes[0][0].IrModParam[1].IrFlag, 0);
}

TEST_F(WorkingModePage, ListsGrowToTheirLimitsWithTheLowestFreeChoice) {
  Devices devices{Device(196, qh250sim::Model::QH250, NameInstructions)};
  Open(devices[0], "QH250WorkModeLayout");
  QWidget* on = EventPage("RelayACTab", 0);
  uikit::ListUI* com = List(on, "ComListLayout");
  QAbstractButton* comAdd = Button(Row(on, "ComRow"), "comitemaddbut");
  auto ports = [&] {
    std::vector<int> shown;
    for (int i = 0; i < com->GetCount(); ++i) {
      shown.push_back(Combo(com->GetItemAt(i), "ComIndexCombo")->currentIndex());
    }
    return shown;
  };
  auto addShown = [&](int i) { return Shown(Button(com->GetItemAt(i), "comitemaddbut")); };

  EXPECT_FALSE(Shown(com));
  Button(Row(on, "ComRow"), "EnableForComOpt")->click();
  EXPECT_TRUE(Shown(com));
  EXPECT_TRUE(Shown(comAdd));
  EXPECT_TRUE(SaveEnabled());
  comAdd->click();
  EXPECT_FALSE(Shown(comAdd));
  EXPECT_EQ(ports(), std::vector<int>({0}));
  EXPECT_TRUE(addShown(0));
  Button(com->GetItemAt(0), "comitemaddbut")->click();
  Button(com->GetItemAt(1), "comitemaddbut")->click();
  EXPECT_EQ(ports(), std::vector<int>({0, 1, 2}));
  EXPECT_EQ(com->height(), 180);
  // The third item cannot be followed: no add button shows, and the handler refuses a fourth.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(addShown(i)) << i;
    EXPECT_EQ(Offered(Combo(com->GetItemAt(i), "ComIndexCombo")), std::vector<int>{}) << i;
  }
  comAdd->click();
  EXPECT_EQ(com->GetCount(), 3);

  // Ports 0 and 2 left: the new item takes 1, which also leaves the others' lists.
  Type(Edit(com->GetItemAt(1), "ComOrderEdt"), "AA");
  Type(Edit(com->GetItemAt(1), "ComDelayEdt"), "7");
  Button(com->GetItemAt(1), "comitemdelbut")->click();
  EXPECT_EQ(ports(), std::vector<int>({0, 2}));
  EXPECT_EQ(com->height(), 120);
  EXPECT_FALSE(addShown(0));
  EXPECT_TRUE(addShown(1));
  EXPECT_EQ(Offered(Combo(com->GetItemAt(0), "ComIndexCombo")), std::vector<int>{1});
  Button(com->GetItemAt(1), "comitemaddbut")->click();
  EXPECT_EQ(ports(), std::vector<int>({0, 2, 1}));
  // A new item starts empty, whatever the deleted one held.
  for (const char* edit : {"ComOrderEdt", "BackOrderEdt", "ComDelayEdt"}) {
    EXPECT_EQ(Edit(com->GetItemAt(2), edit)->text(), "") << edit;
  }
  // Choosing another port for an item frees its old one in the others' lists.
  Button(com->GetItemAt(2), "comitemdelbut")->click();
  Combo(com->GetItemAt(1), "ComIndexCombo")->setCurrentIndex(1);
  EXPECT_EQ(Offered(Combo(com->GetItemAt(0), "ComIndexCombo")), std::vector<int>{2});

  // Infrared: two emitters, so two items at most.
  uikit::ListUI* ir = List(on, "IRListLayout");
  Button(Row(on, "IRRow"), "EnableForIROpt")->click();
  Button(Row(on, "IRRow"), "iritemaddbut")->click();
  Button(ir->GetItemAt(0), "iritemaddbut")->click();
  ASSERT_EQ(ir->GetCount(), 2);
  EXPECT_EQ(ir->height(), 60);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Combo(ir->GetItemAt(i), "IRSendCombo")->currentIndex(), i);
    EXPECT_EQ(Combo(ir->GetItemAt(i), "IROrderCombo")->currentIndex(), 0);
    EXPECT_FALSE(Shown(Button(ir->GetItemAt(i), "iritemaddbut")));
  }
  Button(Row(on, "IRRow"), "iritemaddbut")->click();
  EXPECT_EQ(ir->GetCount(), 2);
  // Full lists still fit the page.
  Button(com->GetItemAt(1), "comitemaddbut")->click();
  ASSERT_EQ(com->GetCount(), 3);
  Tool::Snapshot("qhctool", "working-mode-qh250-full-lists.png");
  Combo(ir->GetItemAt(0), "IROrderCombo")->setCurrentIndex(2);
  Type(Edit(ir->GetItemAt(0), "IRDelayEdt"), "8");
  Button(ir->GetItemAt(0), "iritemdelbut")->click();
  ASSERT_EQ(ir->GetCount(), 1);
  EXPECT_TRUE(Shown(Button(ir->GetItemAt(0), "iritemaddbut")));
  Button(ir->GetItemAt(0), "iritemaddbut")->click();
  EXPECT_EQ(Combo(ir->GetItemAt(1), "IRSendCombo")->currentIndex(), 0);
  EXPECT_EQ(Combo(ir->GetItemAt(1), "IROrderCombo")->currentIndex(), 0);
  EXPECT_EQ(Edit(ir->GetItemAt(1), "IRDelayEdt")->text(), "");

  // Switched off, the group hides its delay, list and add button; on again, they are back.
  Button(Row(on, "ComRow"), "DisEnableForComOpt")->click();
  EXPECT_FALSE(Shown(com));
  EXPECT_FALSE(Shown(In<QWidget>(on, "ComDelayLayout")));
  EXPECT_FALSE(Shown(comAdd));
  Button(Row(on, "ComRow"), "EnableForComOpt")->click();
  EXPECT_TRUE(Shown(com));
  EXPECT_FALSE(Shown(comAdd));  // the list has items
}

TEST_F(WorkingModePage, AnotherModeIsOfferedForSavingAndBecomesActiveWhenSaved) {
  Devices devices{Device(197, qh250sim::Model::QH250, [](qh250sim::Settings& s) {
    OneItemEach(s);
    TQH250FuncMod& on = s.modes[2][0];
    on.AcFlag = 1;
    on.AcDelay = 42;
    on.UartFlag = 1;
    on.UartExcOrd[0] = 3;
    on.UartModParam[2] = {1, 2, 2, 6, {0x10, 0x20}, {0x30, 0x40}};
  })};
  Open(devices[0], "QH250WorkModeLayout");
  ASSERT_EQ(ModeCombo()->currentIndex(), 0);
  ModeCombo()->setCurrentIndex(2);
  // The pages show mode 2, and choosing it is a change by itself.
  const rules::WorkModeFields before = rules::WorkModeFieldsOf(DeviceMode(devices[0], 2));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Describe(EventPage("RelayACTab", i)), Describe(before.events[i])) << i;
  }
  EXPECT_TRUE(SaveEnabled());
  ModeCombo()->setCurrentIndex(0);
  EXPECT_FALSE(SaveEnabled());
  ModeCombo()->setCurrentIndex(2);

  // An edit of the power-off page besides.
  Tool::Click(kFrame, "CloseRelayOpt");
  QWidget* off = EventPage("RelayACTab", 1);
  Button(Row(off, "SwitchRow"), "EnableForSwitchOpt")->click();
  EXPECT_TRUE(Shown(In<QWidget>(off, "SWDelayLayout")));
  Type(Edit(Row(off, "SwitchRow"), "SwitchDelayEdt"), "9");
  Save(devices[0]);

  const qh250sim::Settings saved = devices[0].State().settings;
  EXPECT_EQ(saved.currMod, 2u);
  EXPECT_EQ(saved.modes[2][1].SwFlag, 1);
  EXPECT_EQ(saved.modes[2][1].SwDelay, 9);
  EXPECT_EQ(saved.modes[0][0].IrModParam[0].IrDelay, 5);  // the other modes untouched
  // Read back, the page shows what the device holds, and that is no change.
  EXPECT_EQ(ModeCombo()->currentIndex(), 2);
  const rules::WorkModeFields after = rules::WorkModeFieldsOf(DeviceMode(devices[0], 2));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Describe(EventPage("RelayACTab", i)), Describe(after.events[i])) << i;
  }
  EXPECT_EQ(Describe(EventPage("RelayACTab", 0)), Describe(before.events[0]));
  EXPECT_FALSE(SaveEnabled());
}

// ---- the second infrared instruction, the instruction names, send -------------------------------

TEST_F(WorkingModePage, TheSecondInfraredInstructionNeedsADelayToBeSavedOrSent) {
  Devices devices{Device(198, qh250sim::Model::QH250, [](qh250sim::Settings& s) {
    OneItemEach(s);
    TQH250FuncMod& on = s.modes[0][0];
    on.IrExcOrd[1] = 2;
    on.IrModParam[1] = {1, 2, 3, 0};
  })};
  Open(devices[0], "QH250WorkModeLayout");
  QWidget* second = Item(EventPage("RelayACTab", 0), "IRListLayout", 1);
  ASSERT_EQ(Combo(second, "IRSendCombo")->currentIndex(), 1);
  Type(Edit(second, "IRDelayEdt"), "0");
  EXPECT_TRUE(SaveEnabled());

  Tool::Click(kFrame, "SaveWorkModeBut");
  Tool::ExpectMessage(rules::kSecondIrDelayText);
  // Leaving the page saves the same way, and stays.
  EXPECT_FALSE(CToolFrameLogic::Instance()->Rule(CToolFrameLogic::kWorkingModePage).save());
  Tool::ExpectMessage(rules::kSecondIrDelayText);
  ChoosePowerOnWhenAsked();
  Tool::Click(kFrame, "SendWorkModeBut");
  Tool::ExpectMessage(rules::kSecondIrDelayText);
  EXPECT_FALSE(Tool::Visible(kBox));

  // The first one may start at once. Saves go out in order: a refused one would have been first.
  Type(Edit(second, "IRDelayEdt"), "1");
  Type(Edit(Item(EventPage("RelayACTab", 0), "IRListLayout", 0), "IRDelayEdt"), "0");
  Save(devices[0]);
  EXPECT_EQ(devices[0].State().workModeWrites, 1u);
  const TQH250FuncMod saved = devices[0].State().settings.modes[0][0];
  EXPECT_EQ(saved.IrModParam[1].IrDelay, 1);
  EXPECT_EQ(saved.IrModParam[0].IrDelay, 0);
}

TEST_F(WorkingModePage, TheInstructionComboOffersTheDeviceNamesAndFollowsThem) {
  Devices devices{Device(199, qh250sim::Model::QH250, [](qh250sim::Settings& s) {
    OneItemEach(s);
    s.modes[0][0].IrModParam[0].IrIndex = 2;
  })};
  Open(devices[0], "QH250WorkModeLayout");
  auto instructions = [] {
    return Combo(Item(EventPage("RelayACTab", 0), "IRListLayout", 0), "IROrderCombo");
  };
  // Entry k is instruction k; unnamed ones are there but not offered.
  ASSERT_EQ(instructions()->count(), 10);
  EXPECT_EQ(instructions()->currentIndex(), 2);
  EXPECT_EQ(instructions()->itemText(0), "TV on");
  EXPECT_EQ(instructions()->itemText(2), "Projector");
  EXPECT_EQ(instructions()->itemText(9), "Fan");
  EXPECT_EQ(Offered(instructions()), std::vector<int>({0, 2, 9}));
  // Choosing another instruction is a change.
  instructions()->setCurrentIndex(9);
  EXPECT_TRUE(SaveEnabled());

  // Names changed on the device reach the items when the table is read again.
  devices[0].Edit([](qh250sim::Settings& s) {
    Name(s.ir.ir_instruct[2], "Screen");
    Name(s.ir.ir_instruct[5], "Lights");
  });
  CQchCommon::Instance()->m_configCtrl->QueryIrInstruct();
  ASSERT_TRUE(WaitUntil([&] { return instructions()->itemText(2) == "Screen"; }));
  EXPECT_EQ(Offered(instructions()), std::vector<int>({0, 2, 5, 9}));
  EXPECT_EQ(instructions()->currentIndex(), 2);  // filled again from the device's mode

  // With another mode shown, the names are read again into that mode: the combo stays on it.
  ModeCombo()->setCurrentIndex(1);
  ASSERT_EQ(List(EventPage("RelayACTab", 0), "IRListLayout")->GetCount(), 0);
  devices[0].Edit([](qh250sim::Settings& s) { Name(s.ir.ir_instruct[2], "Wall"); });
  CQchCommon::Instance()->m_configCtrl->QueryIrInstruct();
  ASSERT_TRUE(WaitUntil([] {
    TIrinstruct table{};
    CQchCommon::Instance()->GetIrInstruct(&table);
    return std::string(table.ir_instruct[2].ir_name) == "Wall";
  }));
  QTest::qWait(300);  // the page hears of it after the cache
  EXPECT_EQ(ModeCombo()->currentIndex(), 1);
  EXPECT_EQ(List(EventPage("RelayACTab", 0), "IRListLayout")->GetCount(), 0);
  EXPECT_TRUE(SaveEnabled());
}

TEST_F(WorkingModePage, SendRunsThePageOnTheDeviceWithoutSavingIt) {
  Devices devices{Device(200, qh250sim::Model::QH250, OneItemEach)};
  Open(devices[0], "QH250WorkModeLayout");
  Button(Row(EventPage("RelayACTab", 0), "ACRow"), "EnableForACOpt")->click();
  EXPECT_TRUE(SaveEnabled());
  ChoosePowerOnWhenAsked();
  Tool::Click(kFrame, "SendWorkModeBut");
  ASSERT_TRUE(WaitUntil([] { return Tool::Visible(kBox); }));
  EXPECT_TRUE(WaitUntil([&] { return devices[0].State().executions == 1; }, 15000));
  EXPECT_TRUE(devices[0].State().acRelay);
  EXPECT_EQ(devices[0].State().settings.modes[0][0].AcFlag, 0);
  EXPECT_TRUE(SaveEnabled());
  // Logging out offers to save the change first; declined, the device keeps what it held.
  Tool::LogOutQuietly();
  EXPECT_FALSE(Tool::LoggedIn());
  EXPECT_EQ(devices[0].State().settings.modes[0][0].AcFlag, 0);
}

TEST_F(WorkingModePage, ARefusedSaveSaysSoAndAnAnswerToNoSaveSaysNothing) {
  Devices devices{Device(201, qh250sim::Model::QH250)};
  Open(devices[0], "QH250WorkModeLayout");
  Button(Row(EventPage("RelayACTab", 0), "ACRow"), "EnableForACOpt")->click();
  // The simulated device takes every save: kept quiet while the save goes out, its answer is a
  // refusal sent in its place (the library reports it the same way).
  TQH250SigleMode report{};
  report.ModeOperate = rules::kModeAccepted;
  qhc::SwapWire(report);
  std::vector<u8> body(sizeof report);
  std::memcpy(body.data(), &report, sizeof report);
  const u64 requests = devices[0].State().requests;
  qh250sim::Faults quiet;
  quiet.silent = true;
  devices[0].SetFaults(quiet);
  std::shared_ptr<QString> tip = Tool::WatchNextTip();
  Tool::Click(kFrame, "SaveWorkModeBut");
  ASSERT_TRUE(WaitUntil([&] { return devices[0].State().requests > requests; }));
  devices[0].SetFaults({});
  ASSERT_TRUE(devices[0].Notify(QH250_EVT_SET_WORK_MODE_ACK, body, 0x8001));
  ASSERT_TRUE(WaitUntil([&] { return !tip->isEmpty(); }));
  EXPECT_EQ(*tip, QStringLiteral("保存失败"));
  EXPECT_TRUE(WaitUntil([] { return !Tool::Visible("qhctipbox"); }, 5000));

  // The same answer again, unasked: this page sent no save, so it reports none.
  std::shared_ptr<QString> next = Tool::WatchNextTip();
  for (const u16 code : {u16(0x8001), u16(0)}) {
    ASSERT_TRUE(devices[0].Notify(QH250_EVT_SET_WORK_MODE_ACK, body, code));
  }
  ReadUnaskedMessages(devices[0]);
  QTest::qWait(300);
  EXPECT_TRUE(next->isEmpty()) << next->toStdString();
  EXPECT_FALSE(Tool::Visible("qhctipbox"));
}

// ---- switching modes ----------------------------------------------------------------------------

// Modes 0, 1 and 2 with relay delays 10, 11 and 12; mode 0 is active.
void ThreeModes(qh250sim::Settings& s) {
  for (int m = 0; m < 3; ++m) s.modes[m][0].AcDelay = u8(10 + m);
}

QString AcDelayShown() {
  return Edit(Row(EventPage("RelayACTab", 0), "ACRow"), "ACDelayEdt")->text();
}

// Another mode takes the pages: their input is asked about as leaving the page asks. 取消 and
// the close button stay on the mode with nothing done; 不保存 drops the input, 保存 keeps it on
// the device; a save that refuses the input stays as well.
TEST_F(WorkingModePage, SwitchingModesAsksAboutTheShownModesInput) {
  Devices devices{Device(205, qh250sim::Model::QH250, ThreeModes)};
  Open(devices[0], "QH250WorkModeLayout");
  const QString question = QStringLiteral("是否保存当前修改内容");
  QLineEdit* delay = Edit(Row(EventPage("RelayACTab", 0), "ACRow"), "ACDelayEdt");
  // Nothing typed: the pages follow the combo without a word.
  ModeCombo()->setCurrentIndex(1);
  EXPECT_EQ(AcDelayShown(), "11");
  ModeCombo()->setCurrentIndex(0);
  EXPECT_EQ(AcDelayShown(), "10");
  QTest::qWait(100);
  EXPECT_TRUE(Tool::MessageText().isEmpty());

  Type(delay, "20");
  for (const char* stay : {"MsgBoxCancelBtn", "MsgBoxclosebtn"}) {
    SCOPED_TRACE(stay);
    std::shared_ptr<QString> asked = Tool::AnswerMessageBox(stay);
    ModeCombo()->setCurrentIndex(1);
    EXPECT_EQ(*asked, question);
    EXPECT_EQ(ModeCombo()->currentIndex(), 0);
    EXPECT_EQ(AcDelayShown(), "20");
    EXPECT_TRUE(SaveEnabled());
  }
  std::shared_ptr<QString> asked = Tool::AnswerMessageBox("MsgBoxDiscardBtn");
  ModeCombo()->setCurrentIndex(2);
  EXPECT_EQ(*asked, question);
  EXPECT_EQ(ModeCombo()->currentIndex(), 2);
  EXPECT_EQ(AcDelayShown(), "12");
  ModeCombo()->setCurrentIndex(0);
  EXPECT_EQ(AcDelayShown(), "10");  // what the device holds
  EXPECT_EQ(devices[0].State().workModeWrites, 0u);

  // Saved, then switched: mode 0 holds the input and mode 1 shows, also once the device's
  // answers to the save have come.
  Type(delay, "20");
  asked = Tool::AnswerMessageBox("MsgBoxOkBtn");
  std::shared_ptr<QString> tip = Tool::WatchNextTip();
  ModeCombo()->setCurrentIndex(1);
  EXPECT_EQ(*asked, question);
  EXPECT_EQ(ModeCombo()->currentIndex(), 1);
  EXPECT_EQ(AcDelayShown(), "11");
  ASSERT_TRUE(WaitUntil([&] { return !tip->isEmpty(); }, 5000));
  EXPECT_EQ(*tip, QStringLiteral("保存成功"));
  ASSERT_TRUE(WaitUntil(
      [&] { return devices[0].State().requestsInFlight == 0 && !Tool::Visible("qhctipbox"); },
      5000));
  QTest::qWait(200);
  EXPECT_EQ(devices[0].State().workModeWrites, 1u);
  EXPECT_EQ(devices[0].State().settings.modes[0][0].AcDelay, 20);
  EXPECT_EQ(devices[0].State().settings.currMod, 0u);
  EXPECT_EQ(ModeCombo()->currentIndex(), 1);
  EXPECT_EQ(AcDelayShown(), "11");
  EXPECT_TRUE(SaveEnabled());  // mode 1 is not the active one

  Type(delay, "ab");
  asked = Tool::AnswerMessageBox("MsgBoxOkBtn");
  ModeCombo()->setCurrentIndex(2);
  EXPECT_EQ(*asked, question);
  Tool::ExpectMessage("开机 交流继电器：延迟不是数字。");
  EXPECT_EQ(ModeCombo()->currentIndex(), 1);
  EXPECT_EQ(AcDelayShown(), "ab");
  EXPECT_EQ(devices[0].State().workModeWrites, 1u);
}

// The device's answers about the modes may come while the user picks one (after a save, or
// when the page is read again): the combo always names the mode the pages show, and a save
// stores them there.
TEST_F(WorkingModePage, AnswersComingWhileAModeIsPickedNeverMislabelIt) {
  Devices devices{Device(206, qh250sim::Model::QH250, ThreeModes)};
  Open(devices[0], "QH250WorkModeLayout");
  ModeCombo()->setCurrentIndex(1);
  ASSERT_EQ(AcDelayShown(), "11");
  for (u32 m : {2u, 0u, 1u}) {
    SCOPED_TRACE(m);
    // The device's record, mode 0 active, as it answers a query: changed on the device since.
    devices[0].Edit([m](qh250sim::Settings& s) { s.modes[m][1].SwDelay = u8(40 + m); });
    TQH250SigleMode answer = DeviceMode(devices[0], m);
    qhc::SwapWire(answer);
    std::vector<u8> body(sizeof answer);
    std::memcpy(body.data(), &answer, sizeof answer);
    ASSERT_TRUE(devices[0].Notify(QH250_EVT_GET_WORK_MODE_ACK, body));
    ASSERT_NO_FATAL_FAILURE(ReadUnaskedMessages(devices[0]));
    TQH250SigleMode cached{};
    cached.Mode = m;
    CQchCommon::Instance()->m_configCtrl->GetWorkMode(&cached);
    ASSERT_EQ(cached.FuncMod[1].SwDelay, 40 + m);
    EXPECT_EQ(ModeCombo()->currentIndex(), 1);
    const rules::WorkModeFields shown = rules::WorkModeFieldsOf(DeviceMode(devices[0], 1));
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Describe(EventPage("RelayACTab", i)), Describe(shown.events[i])) << i;
    }
  }
  Type(Edit(Row(EventPage("RelayACTab", 0), "ACRow"), "ACDelayEdt"), "33");
  Save(devices[0]);
  const qh250sim::Settings saved = devices[0].State().settings;
  EXPECT_EQ(saved.modes[1][0].AcDelay, 33);
  EXPECT_EQ(saved.modes[0][0].AcDelay, 10);
  EXPECT_EQ(saved.currMod, 1u);
  EXPECT_EQ(ModeCombo()->currentIndex(), 1);
}

// The QH250-L has mode 0 only: which mode the device reports active is nothing its page shows,
// so a page just read is no change, and an edit undone is none either.
TEST_F(WorkingModePage, AQH250LPageJustReadIsNoChangeWhicheverModeTheDeviceCallsActive) {
  Devices devices{Device(207, qh250sim::Model::QH250L, [](qh250sim::Settings& s) {
    s.currMod = 1;
    s.modes[0][0].AcFlag = 1;
    s.modes[0][0].AcDelay = 12;
  })};
  Open(devices[0], "QH250LWorkModeLayout");
  EXPECT_FALSE(SaveEnabled());
  QLineEdit* delay = Edit(Row(EventPage("QH250LRelayACTab", 0), "ACRow"), "ACDelayEdt");
  Type(delay, "13");
  EXPECT_TRUE(SaveEnabled());
  Type(delay, "12");
  EXPECT_FALSE(SaveEnabled());
  Button(Row(EventPage("QH250LRelayACTab", 1), "SwitchRow"), "EnableForSwitchOpt")->click();
  EXPECT_TRUE(SaveEnabled());
  Button(Row(EventPage("QH250LRelayACTab", 1), "SwitchRow"), "DisEnableForSwitchOpt")->click();
  EXPECT_FALSE(SaveEnabled());
  // Saving an edit stores mode 0 and makes it the active one.
  Type(delay, "14");
  Save(devices[0]);
  EXPECT_EQ(devices[0].State().settings.modes[0][0].AcDelay, 14);
  EXPECT_EQ(devices[0].State().settings.currMod, 0u);
}

// ---- keyboard -----------------------------------------------------------------------------------

TEST_F(WorkingModePage, TabFollowsTheLayoutThroughTheListItems) {
  Devices devices{Device(208, qh250sim::Model::QH250, OneItemEach)};
  Open(devices[0], "QH250WorkModeLayout");
  Tool::Click(kFrame, "OpenRelayOpt");  // the page a test before may have left
  QWidget* on = EventPage("RelayACTab", 0);
  // A row added at run time, and the save button taking part once there is something to save.
  Button(Item(on, "ComListLayout", 0), "comitemaddbut")->click();
  ASSERT_TRUE(SaveEnabled());
  QWidget* page = Tool::Control(kFrame, "Page4");
  QTest::qWait(50);  // the layout places the new row
  const std::vector<std::string> expected{
      "SendWorkModeBut",
      "SaveWorkModeBut",
      "ModeCombo",
      "OpenRelayOpt|CloseRelayOpt",
      "EnableForACOpt|DisEnableForACOpt",
      "ACDelayEdt",
      "EnableForSwitchOpt|DisEnableForSwitchOpt",
      "EnableForComOpt|DisEnableForComOpt",
      "ComDelayEdt",
      "0/ComIndexCombo",
      "0/ComOrderEdt",
      "0/ComDelayEdt",
      "0/comitemdelbut",
      "0/BackOrderEdt",
      "1/ComIndexCombo",
      "1/ComOrderEdt",
      "1/ComDelayEdt",
      "1/comitemaddbut",
      "1/comitemdelbut",
      "1/BackOrderEdt",
      "EnableForIROpt|DisEnableForIROpt",
      "IRDelayEdt",
      "0/IRSendCombo",
      "0/IROrderCombo",
      "0/IRDelayEdt",
      "0/iritemaddbut",
      "0/iritemdelbut",
  };
  EXPECT_EQ(LayoutTabOrder(page), expected);
  EXPECT_EQ(TabStops(page), LayoutTabOrder(page));
  // The power-off page's rows, filled from the device, the same way.
  Tool::Click(kFrame, "CloseRelayOpt");
  Button(Row(EventPage("RelayACTab", 1), "ComRow"), "EnableForComOpt")->click();
  Button(Row(EventPage("RelayACTab", 1), "ComRow"), "comitemaddbut")->click();
  QTest::qWait(50);
  EXPECT_EQ(TabStops(page), LayoutTabOrder(page));
}

// ---- the test box after a forced password change ------------------------------------------------

// Types the change on the password page that the default password opens.
void ChangePasswordOnThePage(const QString& current, const QString& next) {
  const std::pair<const char*, QString> fields[] = {
      {"InputCurPwd", current}, {"InputNewPwd", next}, {"InputCfmPwd", next}};
  for (const auto& [name, text] : fields) {
    auto* edit = qobject_cast<QLineEdit*>(Tool::Control(kFrame, name));
    ASSERT_NE(edit, nullptr) << name;
    edit->activateWindow();
    edit->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(WaitUntil([edit] { return edit->hasFocus(); })) << name;
    edit->clear();
    QTest::keyClicks(edit, text);
  }
  std::shared_ptr<QString> tip = Tool::WatchNextTip();
  Tool::Click(kFrame, "SaveBtn");
  ASSERT_TRUE(WaitUntil([&] { return !tip->isEmpty() && !Tool::Visible("qhctipbox"); }, 5000));
  EXPECT_EQ(*tip, QStringLiteral("密码修改成功"));
}

// The first test of a session, right after the password change the factory password forces:
// OK without a choice asks for one (it once sent operation 0, which the device stores, so that
// every repeat was a save, and each "保存成功" tip held the box shut). The run ends, nothing is
// stored, and the box closes.
TEST_F(WorkingModePage, ATestAfterAForcedPasswordChangeRunsToItsEndAndStoresNothing) {
  Devices devices{{202, qh250sim::Model::QH250, ""}};
  Tool::Search();
  ASSERT_TRUE(Tool::OpenLogin(DeviceAddress(202)));
  Tool::TypeLogin("admin", "admin");
  Tool::Click("qhclogin", "LoginBtn");
  ASSERT_TRUE(WaitUntil([] { return Tool::Visible(kFrame) && Tool::LoggedIn(); }));
  ASSERT_TRUE(WaitUntil([] { return Tool::Wm().FindWindow("PasswordHelp") != nullptr; }));
  Tool::DismissMessageBox();  // the default password note
  ASSERT_EQ(CToolFrameLogic::Instance()->CurrentPage(), CToolFrameLogic::kPasswordPage);
  ASSERT_NO_FATAL_FAILURE(ChangePasswordOnThePage("admin", "admin_1234"));

  Tool::Click(kFrame, "WorkingModeOpt");
  ASSERT_EQ(CToolFrameLogic::Instance()->CurrentPage(), CToolFrameLogic::kWorkingModePage);
  ASSERT_TRUE(WaitUntil([] { return Shown(Tool::Control(kFrame, "QH250WorkModeLayout")); }));
  QWidget* on = EventPage("RelayACTab", 0);
  Button(Row(on, "ACRow"), "EnableForACOpt")->click();
  Save(devices[0]);
  // Tested unsaved: a save made by the test would show on the device.
  Button(Row(on, "SwitchRow"), "EnableForSwitchOpt")->click();
  const qh250sim::Settings saved = devices[0].State().settings;

  int tips = 0;
  bool tipUp = false;
  QTimer tipWatch;
  QObject::connect(&tipWatch, &QTimer::timeout, [&] {
    const bool up = Tool::Visible("qhctipbox");
    if (up && !tipUp) ++tips;
    tipUp = up;
  });
  tipWatch.start(20);
  // However it goes, the box is gone after 30 s, so that the test ends.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] {
    ADD_FAILURE() << "the test box was still up";
    Tool::Wm().CloseWindow(QString::fromLatin1(kBox), kMsgBoxClosed);
  });
  guard.start(30000);

  // OK alone first, then power-on.
  QString asked;
  int answers = 0;
  QTimer choose;
  QObject::connect(&choose, &QTimer::timeout, [&] {
    auto* tab = qobject_cast<QStackedWidget*>(Tool::Control(kBox, "WorkModeBoxTab"));
    if (!Tool::Visible(kBox) || tab == nullptr || tab->currentIndex() != 0) return;
    if (answers++ == 0) {
      Tool::Click(kBox, "MsgBoxOkBtn");
      asked = Tool::Visible(kBox) ? Tool::Text(kBox, "ChoiceTipLab") : QString();
      return;
    }
    choose.stop();
    Tool::SetChecked(kBox, "OpenSendOpt", true);
    Tool::Click(kBox, "MsgBoxOkBtn");
  });
  choose.start(20);
  QElapsedTimer clock;
  clock.start();
  Tool::Click(kFrame, "SendWorkModeBut");
  choose.stop();
  EXPECT_EQ(asked, QStringLiteral("请选择模拟开机或模拟关机。"));
  ASSERT_TRUE(Tool::Visible(kBox));

  // A device may also accept the test run as it accepts a save: no save of this page, no tip.
  TQH250SigleMode accepted{};
  accepted.ModeOperate = rules::kModeAccepted;
  qhc::SwapWire(accepted);
  std::vector<u8> body(sizeof accepted);
  std::memcpy(body.data(), &accepted, sizeof accepted);
  ASSERT_TRUE(devices[0].Notify(QH250_EVT_SET_WORK_MODE_ACK, body));

  EXPECT_TRUE(WaitUntil(
      [] {
        QWidget* ok = Tool::Control(kBox, "MsgBoxStateOkBtn");
        return ok != nullptr && ok->isEnabled();
      },
      15000));
  std::printf("[ timing ] test run from the choice to the final report: %lld ms\n",
              static_cast<long long>(clock.elapsed()));
  EXPECT_EQ(devices[0].State().executions, 1u);
  EXPECT_TRUE(devices[0].State().acRelay);
  EXPECT_TRUE(devices[0].State().swRelay);
  EXPECT_EQ(tips, 0);
  const qh250sim::Settings after = devices[0].State().settings;
  EXPECT_EQ(std::memcmp(after.modes, saved.modes, sizeof after.modes), 0);
  EXPECT_EQ(after.currMod, saved.currMod);
  if (Tool::Visible(kBox) && Tool::Control(kBox, "MsgBoxStateOkBtn")->isEnabled()) {
    Tool::Click(kBox, "MsgBoxStateOkBtn");
  }
  EXPECT_TRUE(WaitUntil([] { return !Tool::Visible(kBox) && !Tool::Visible("qhctipbox"); }));
  guard.stop();
}

}  // namespace
