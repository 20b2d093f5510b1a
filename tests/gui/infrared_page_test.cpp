// The infrared page against simulated devices: the list of stored instructions, adding and
// renaming with the name checks, learning (success, the tool's time-out, the device's refusal,
// the user closing its tip, link loss), deleting several at once, sending through the emitters
// the user picks, refusals of writes outstanding together, and the keyboard.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QStackedWidget>
#include <QTimer>
#include <cstring>
#include <functional>

#include "bridge/qchcommon.h"
#include "bridge/toolmsgmanager.h"
#include "gui_env.h"
#include "logics/toolframe.h"
#include "qhclib/notify.h"
#include "qhclib/protocol.h"
#include "qhclib/tcplink.h"
#include "uikit/listui.h"

using namespace guitest;

namespace {

const char* const kFrame = "qhtoolframer";
const char* const kBox = "qhcmessagebox";

void Name(TIrinstructItem& item, const char* name) {
  std::memset(item.ir_name, 0, sizeof item.ir_name);
  std::strncpy(item.ir_name, name, sizeof item.ir_name - 1);
}

// A device storing `names` by slot (empty: a free slot); `edit` sets anything else.
TestDevice Device(int n, std::vector<const char*> names,
                  std::function<void(qh250sim::Config&)> edit = {}) {
  TestDevice d{n};
  d.configure = [n, names, edit](qh250sim::Config& c) {
    qh250sim::Settings s = qh250sim::DefaultSettings(DeviceAddress(n));
    for (size_t slot = 0; slot < names.size(); ++slot) Name(s.ir.ir_instruct[slot], names[slot]);
    c.settings = s;
    if (edit) edit(c);
  };
  return d;
}

std::string StoredName(qh250sim::Device& device, int slot) {
  const TIrinstructItem& item = device.State().settings.ir.ir_instruct[slot];
  return std::string(item.ir_name, strnlen(item.ir_name, sizeof item.ir_name));
}

uikit::ListUI* List() {
  return qobject_cast<uikit::ListUI*>(Tool::Control(kFrame, "InfraredList"));
}
template <class T = QWidget>
T* In(int i, const char* name) {
  QWidget* item = List()->GetItemAt(i);
  return item != nullptr ? item->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

// The list as "index|name|number" per item.
std::vector<std::string> Items() {
  std::vector<std::string> items;
  for (int i = 0; i < List()->GetCount(); ++i) {
    QStringList fields;
    for (const char* name : {"IndexLab", "NameLab", "NumLab"})
      fields << In<QLabel>(i, name)->text();
    items.push_back(fields.join('|').toStdString());
  }
  return items;
}

// Shown to the user inside the page (the page itself is the frame's current one).
bool Shown(const char* name) {
  QWidget* w = Tool::Control(kFrame, name);
  return w != nullptr && w->isVisibleTo(Tool::Control(kFrame, "Page1"));
}
bool Enabled(const char* name) { return Tool::Control(kFrame, name)->isEnabled(); }
QComboBox* SlotCombo() { return qobject_cast<QComboBox*>(Tool::Control(kFrame, "OrderNumCombo")); }
QLineEdit* NameEdit() { return qobject_cast<QLineEdit*>(Tool::Control(kFrame, "OrderNameEdt")); }

// Slots the combo offers for a new instruction.
std::vector<int> Offered() {
  std::vector<int> offered;
  auto* view = qobject_cast<QListView*>(SlotCombo()->view());
  for (int k = 0; k < SlotCombo()->count(); ++k) {
    if (!view->isRowHidden(k)) offered.push_back(k);
  }
  return offered;
}

void TypeName(const QString& text) {
  NameEdit()->selectAll();
  QTest::keyClick(NameEdit(), Qt::Key_Backspace);
  // Typed key by key; characters without a key of their own come as text, as an input method
  // delivers them.
  for (const QChar ch : text) {
    if (ch.unicode() < 0x80) {
      QTest::keyClicks(NameEdit(), QString(ch));
    } else {
      QTest::sendKeyEvent(QTest::Click, NameEdit(), Qt::Key_unknown, QString(ch), Qt::NoModifier);
    }
  }
}

// Every tip text shown from now on, in order, each once per showing.
std::shared_ptr<std::vector<QString>> RecordTips() {
  auto tips = std::make_shared<std::vector<QString>>();
  auto* poll = new QTimer(qApp);
  auto last = std::make_shared<QString>();
  QObject::connect(poll, &QTimer::timeout, [poll, tips, last] {
    if (tips.use_count() == 1) {  // the test is over
      poll->stop();
      poll->deleteLater();
      return;
    }
    const QString now = Tool::Visible("qhctipbox") ? Tool::Text("qhctipbox", "LabelTip") : "";
    if (now != *last && !now.isEmpty()) tips->push_back(now);
    *last = now;
  });
  poll->start(20);
  return tips;
}

// Once the emitter box is up: records whether it started with nothing chosen (OK disabled),
// selects the options and clicks the button.
struct IrBoxAnswer {
  bool seen = false;
  bool startedEmpty = false;
};
std::shared_ptr<IrBoxAnswer> AnswerIrBox(std::vector<const char*> options, const char* button) {
  auto answer = std::make_shared<IrBoxAnswer>();
  auto* poll = new QTimer(qApp);
  QObject::connect(poll, &QTimer::timeout, [=] {
    if (answer.use_count() == 1) {  // only this poll still waits for it: the test is over
      poll->stop();
      poll->deleteLater();
      return;
    }
    auto* tab = qobject_cast<QStackedWidget*>(Tool::Control(kBox, "MessageBoxTab"));
    if (!Tool::Visible(kBox) || tab == nullptr || tab->currentIndex() != 3) return;
    poll->stop();
    poll->deleteLater();
    answer->seen = true;
    auto option = [](const char* name) {
      return qobject_cast<QAbstractButton*>(Tool::Control(kBox, name));
    };
    answer->startedEmpty = !option("SelIrSent1")->isChecked() &&
                           !option("SelIrSent2")->isChecked() &&
                           !Tool::Control(kBox, "IrBoxOkBtn")->isEnabled();
    for (const char* name : options) option(name)->click();
    Tool::Click(kBox, button);
  });
  poll->start(20);
  return answer;
}

class InfraredPage : public ToolTest {
 protected:
  // Logs in and opens the page once the device's table has filled the list (emptied first: the
  // frame outlives a login and still lists the last device's instructions).
  static void Open(qh250sim::Device& device, int items) {
    if (List() != nullptr) List()->RemoveAll();
    Tool::Search();
    ASSERT_TRUE(Tool::LogIn(device.Address(), "pw1"));
    Tool::Click(kFrame, "InfraredSetupOpt");
    ASSERT_EQ(CToolFrameLogic::Instance()->CurrentPage(), CToolFrameLogic::kInfraredPage);
    ASSERT_TRUE(WaitUntil([&] { return List()->GetCount() == items; }));
    ASSERT_TRUE(Shown("InfraredListView"));
  }
  static void Select(int i) { In<QAbstractButton>(i, "SelOpt")->click(); }
  static void Modify(int i) {
    In<QAbstractButton>(i, "OperateBtn")->click();
    ASSERT_TRUE(Shown("InfraredEditView"));
  }
  static void Post(u32 message, uintptr_t wParam) {
    IQhcToolMsgManager::Instance()->PostToAll({static_cast<uint16_t>(message), wParam, 0});
  }
  // Runs `fn` once after `ms`, unless `timer` is gone first.
  static void After(QTimer& timer, int ms, std::function<void()> fn) {
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, std::move(fn));
    timer.start(ms);
  }
};

TEST_F(InfraredPage, TheListShowsTheUsedSlotsAndAddOffersOnlyFreeOnes) {
  Devices devices{Device(141, {"TV", "", "Fan", "", "", "", "", "", "", "Lamp"})};
  Open(devices[0], 3);
  EXPECT_EQ(Items(), (std::vector<std::string>{"1|TV|1", "2|Fan|3", "3|Lamp|10"}));
  EXPECT_FALSE(Enabled("DelInfraredBut"));
  EXPECT_FALSE(Enabled("SendInfraredBut"));
  EXPECT_EQ(Offered(), (std::vector<int>{1, 3, 4, 5, 6, 7, 8}));
  Tool::Snapshot(kFrame, "infrared-page-list.png");

  // A new instruction goes to the first free slot and can only be learned.
  Tool::Click(kFrame, "AddInfraredBut");
  ASSERT_TRUE(Shown("InfraredEditView"));
  EXPECT_FALSE(Shown("InfraredListView"));
  EXPECT_EQ(Tool::Text(kFrame, "InfraredTipLabel"), QStringLiteral("新增指令"));
  EXPECT_EQ(SlotCombo()->currentIndex(), 1);
  EXPECT_TRUE(SlotCombo()->isEnabled());
  EXPECT_TRUE(NameEdit()->text().isEmpty());
  EXPECT_EQ(NameEdit()->maxLength(), 19);  // the device's 20-byte field stays terminated
  EXPECT_TRUE(Shown("StudyInfraredBut"));
  EXPECT_FALSE(Shown("SaveInfraredBut"));
  TypeName("Radio");
  Tool::Snapshot(kFrame, "infrared-page-edit.png");
  Tool::Click(kFrame, "BackBut");
  EXPECT_TRUE(Shown("InfraredListView"));
  EXPECT_FALSE(Shown("InfraredEditView"));
}

TEST_F(InfraredPage, AFullTableRefusesAddAndStaysOnTheList) {
  Devices devices{Device(142, {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"})};
  Open(devices[0], 10);
  EXPECT_TRUE(Offered().empty());
  Tool::Click(kFrame, "AddInfraredBut");
  Tool::ExpectMessage("红外学习指令已达上限");
  EXPECT_TRUE(Shown("InfraredListView"));
  EXPECT_FALSE(Shown("InfraredEditView"));
}

TEST_F(InfraredPage, LearningRefusesNamesThatAreNotLettersOrAreTaken) {
  Devices devices{Device(143, {"TV", "Fan"})};
  Open(devices[0], 2);
  struct Case {
    QString name;
    const char* message;
  };
  const Case cases[] = {
      {"", "红外指令名称不能为空"},
      {"TV1", "红外指令名称只能为英文字符"},
      {"TV on", "红外指令名称只能为英文字符"},
      {QStringLiteral("电视"), "红外指令名称只能为英文字符"},
      {"Fan", "红外指令名称重复"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    Tool::Click(kFrame, "AddInfraredBut");
    ASSERT_EQ(SlotCombo()->currentIndex(), 2);
    TypeName(c.name);
    Tool::Click(kFrame, "StudyInfraredBut");
    Tool::ExpectMessage(c.message);
    EXPECT_FALSE(devices[0].State().irLearning);
    Tool::Click(kFrame, "BackBut");
  }
  EXPECT_EQ(StoredName(devices[0], 2), "");
}

TEST_F(InfraredPage, RenamingKeepsItsOwnNameAndRefusesAnotherSlotsName) {
  Devices devices{Device(144, {"", "", "", "Radio", "", "Light"}, [](qh250sim::Config& c) {
    // Mode 0 sends instruction 3 at power-on: the working-mode page names it.
    TQH250FuncMod& on = c.settings->modes[0][0];
    on.IrSend = 1;
    on.IrExcOrd[0] = 1;
    on.IrModParam[0] = {1, 3, 0, 0};
  })};
  Open(devices[0], 2);
  Modify(0);
  EXPECT_EQ(Tool::Text(kFrame, "InfraredTipLabel"), QStringLiteral("修改指令"));
  EXPECT_EQ(NameEdit()->text(), "Radio");
  EXPECT_EQ(SlotCombo()->currentIndex(), 3);
  EXPECT_FALSE(SlotCombo()->isEnabled());
  EXPECT_TRUE(Shown("StudyInfraredBut"));
  EXPECT_TRUE(Shown("SaveInfraredBut"));
  EXPECT_FALSE(Enabled("SaveInfraredBut"));  // nothing renamed yet

  TypeName("Light");
  EXPECT_TRUE(Enabled("SaveInfraredBut"));
  Tool::Click(kFrame, "SaveInfraredBut");
  Tool::ExpectMessage("红外指令名称重复");
  TypeName("Radio");
  EXPECT_FALSE(Enabled("SaveInfraredBut"));

  TypeName("Stereo");
  ASSERT_TRUE(Enabled("SaveInfraredBut"));
  Tool::Click(kFrame, "SaveInfraredBut");
  ASSERT_TRUE(WaitUntil([&] { return StoredName(devices[0], 3) == "Stereo"; }));
  ASSERT_TRUE(WaitUntil([] {
    return Items() == std::vector<std::string>{"1|Stereo|4", "2|Light|6"};
  }));
  EXPECT_TRUE(Shown("InfraredListView"));
  // The table read after the save reaches the working-mode page's instruction choice too.
  auto* instruction = qobject_cast<QComboBox*>(Tool::Control(kFrame, "IROrderCombo"));
  ASSERT_NE(instruction, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return instruction->itemText(3) == "Stereo"; }));
}

TEST_F(InfraredPage, SeveralSelectedCanBeDeletedButNotSent) {
  Devices devices{Device(145, {"TV", "Fan", "Lamp"})};
  Open(devices[0], 3);
  struct Step {
    int item;
    bool del, send;
  };
  for (const Step& s : {Step{0, true, true}, Step{2, true, false}, Step{0, true, true},
                        Step{2, false, false}, Step{0, true, true}, Step{2, true, false}}) {
    Select(s.item);
    EXPECT_EQ(Enabled("DelInfraredBut"), s.del) << s.item;
    EXPECT_EQ(Enabled("SendInfraredBut"), s.send) << s.item;
  }
  Tool::Click(kFrame, "DelInfraredBut");
  ASSERT_TRUE(WaitUntil([] { return Items() == std::vector<std::string>{"1|Fan|2"}; }, 5000));
  EXPECT_EQ(StoredName(devices[0], 0), "");
  EXPECT_EQ(StoredName(devices[0], 1), "Fan");
  EXPECT_EQ(StoredName(devices[0], 2), "");
  const qh250sim::DeviceState state = devices[0].State();
  EXPECT_FALSE(state.irLearned[0]);
  EXPECT_FALSE(state.irLearned[2]);
  EXPECT_FALSE(Enabled("DelInfraredBut"));
}

// A tip runs its own modal loop: the learning click returns once the last tip of the learning
// has gone, so whatever happens meanwhile is done from timers.
TEST_F(InfraredPage, TheLearningTipStaysUntilTheDeviceReportsTheEnd) {
  // The device learns for long; the test ends the learning itself.
  Devices devices{Device(146, {"TV"}, [](qh250sim::Config& c) { c.learnMs = 60000; })};
  Open(devices[0], 1);
  Tool::Click(kFrame, "AddInfraredBut");
  TypeName("Fan");
  auto tips = RecordTips();
  QString shownLate;
  bool learningLate = false;
  // Past the time a self-closing tip lasts, with ticks answered meanwhile.
  QTimer::singleShot(2500, [&] {
    shownLate = Tool::Visible("qhctipbox") ? Tool::Text("qhctipbox", "LabelTip") : QString();
    learningLate = devices[0].State().irLearning;
    TIrinstructItem done{};
    done.IrIndex = 1;
    done.IrStudyEnd = 1;
    Name(done, "Fan");
    EXPECT_TRUE(devices[0].Notify(QH250_EVT_SET_INFRARED_ACK,
                                  {reinterpret_cast<const u8*>(&done), sizeof done}));
  });
  Tool::Click(kFrame, "StudyInfraredBut");
  EXPECT_TRUE(learningLate);
  EXPECT_EQ(shownLate, QStringLiteral("指令学习中..."));
  EXPECT_EQ(*tips,
            (std::vector<QString>{QStringLiteral("指令学习中..."), QStringLiteral("学习成功")}));
  EXPECT_TRUE(Shown("InfraredListView"));
}

TEST_F(InfraredPage, ALearningWithoutAnEndIsCancelledAfterElevenTicks) {
  Devices devices{Device(147, {"TV"}, [](qh250sim::Config& c) { c.learnMs = 60000; })};
  Open(devices[0], 1);
  Tool::Click(kFrame, "AddInfraredBut");
  TypeName("Fan");
  auto tips = RecordTips();
  bool learningEarly = false;
  QTimer::singleShot(2500, [&] { learningEarly = devices[0].State().irLearning; });
  Tool::Click(kFrame, "StudyInfraredBut");  // about 11 s of ticks, then the failure tip
  EXPECT_TRUE(learningEarly);
  EXPECT_EQ(*tips, (std::vector<QString>{QStringLiteral("指令学习中..."),
                                         QStringLiteral("红外指令学习失败请重试")}));
  // The time-out item stopped the device's learning.
  EXPECT_TRUE(WaitUntil([&] { return !devices[0].State().irLearning; }));
  EXPECT_EQ(StoredName(devices[0], 1), "");
  EXPECT_TRUE(Shown("InfraredEditView"));
}

TEST_F(InfraredPage, AFailedLearningEndsTheLearningWithTheFailureTip) {
  Devices devices{Device(148, {"TV"}, [](qh250sim::Config& c) {
    c.learnMs = 1000;
    c.faults.learnFails = true;
  })};
  Open(devices[0], 1);
  Tool::Click(kFrame, "AddInfraredBut");
  TypeName("Fan");
  auto tips = RecordTips();
  // Once the failure shows, the learning is over for the page: a late end report changes nothing.
  auto* late = new QTimer(qApp);
  QObject::connect(late, &QTimer::timeout, [late, tips] {
    if (tips->size() < 2) return;
    late->stop();
    late->deleteLater();
    Post(QHC_NTF_IR_LEARNING, 1);
  });
  late->start(20);
  Tool::Click(kFrame, "StudyInfraredBut");
  QTest::qWait(300);
  EXPECT_EQ(*tips, (std::vector<QString>{QStringLiteral("指令学习中..."),
                                         QStringLiteral("红外指令学习失败请重试")}));
  EXPECT_TRUE(Shown("InfraredEditView"));
  EXPECT_EQ(StoredName(devices[0], 1), "");
}

TEST_F(InfraredPage, EveryRefusedWriteIsReported) {
  Devices devices{
      Device(150, {"TV", "Fan"}, [](qh250sim::Config& c) {
        c.faults.refuseInfrared = true;
        c.faults.slowMs = 200;  // the learning tip is up a while before the refusal replaces it
      })};
  Open(devices[0], 2);
  struct Case {
    const char* tip;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"保存失败",
       [] {
         Modify(0);
         TypeName("Tele");
         Tool::Click(kFrame, "SaveInfraredBut");
       }},
      {"删除失败",
       [] {
         Tool::Click(kFrame, "BackBut");
         Select(0);
         Tool::Click(kFrame, "DelInfraredBut");
       }},
      {"指令发送失败",
       [] {
         auto answer = AnswerIrBox({"SelIrSent1"}, "IrBoxOkBtn");
         Tool::Click(kFrame, "SendInfraredBut");
         EXPECT_TRUE(answer->seen);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tip);
    std::shared_ptr<QString> tip = Tool::WatchNextTip();
    c.act();
    EXPECT_TRUE(WaitUntil([&] { return *tip == QString::fromUtf8(c.tip); }, 5000)) << c.tip;
    ASSERT_TRUE(WaitUntil([] { return !Tool::Visible("qhctipbox"); }, 5000));
  }
  EXPECT_EQ(StoredName(devices[0], 0), "TV");
  EXPECT_EQ(devices[0].State().irSent[0], 0u);

  auto tips = RecordTips();
  Tool::Click(kFrame, "AddInfraredBut");
  TypeName("Lamp");
  Tool::Click(kFrame, "StudyInfraredBut");
  EXPECT_EQ(*tips, (std::vector<QString>{QStringLiteral("指令学习中..."),
                                         QStringLiteral("红外指令学习失败请重试")}));
}

// The learning tip is the only way out of a learning: closing it, by its button or by Escape,
// ends the learning at once and cancels it on the device, as the last tick would.
TEST_F(InfraredPage, ClosingTheLearningTipCancelsTheLearning) {
  Devices devices{Device(151, {"TV"}, [](qh250sim::Config& c) { c.learnMs = 60000; })};
  Open(devices[0], 1);
  struct Case {
    const char* how;
    std::function<void()> close;
  };
  const Case cases[] = {
      {"close button",
       [] {
         auto* close = qobject_cast<QAbstractButton*>(Tool::Control("qhctipbox", "TipCloseBtn"));
         ASSERT_NE(close, nullptr);
         EXPECT_TRUE(close->isVisible());
         close->click();
       }},
      {"Escape", [] { QTest::keyClick(Tool::Wm().FindWindow("qhctipbox"), Qt::Key_Escape); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Tool::Click(kFrame, "AddInfraredBut");
    TypeName("Fan");
    auto tips = RecordTips();
    bool learning = false;
    QTimer close;
    After(close, 1500, [&] {
      learning = devices[0].State().irLearning;
      Tool::Snapshot("qhctipbox", "infrared-learning-tip.png");
      c.close();
    });
    Tool::Click(kFrame, "StudyInfraredBut");  // returns once the tip has gone
    EXPECT_TRUE(learning);
    EXPECT_FALSE(Tool::Visible("qhctipbox"));
    EXPECT_TRUE(WaitUntil([&] { return !devices[0].State().irLearning; }, 3000));
    // No tick is left to fail the learning later.
    QTest::qWait(1500);
    EXPECT_EQ(*tips, std::vector<QString>{QStringLiteral("指令学习中...")});
    EXPECT_EQ(StoredName(devices[0], 1), "");
    EXPECT_TRUE(Shown("InfraredEditView"));
    Tool::Click(kFrame, "BackBut");
    EXPECT_TRUE(Shown("InfraredListView"));
  }
}

// With the link gone nothing can end the learning any more: the tip goes with the link.
TEST_F(InfraredPage, LinkLossEndsTheLearningTipAtOnce) {
  Devices devices{Device(152, {"TV"}, [](qh250sim::Config& c) { c.learnMs = 60000; })};
  Open(devices[0], 1);
  Tool::Click(kFrame, "AddInfraredBut");
  TypeName("Fan");
  auto tips = RecordTips();
  bool stuck = false;
  QTimer drop, guard;
  After(drop, 1500, [&] { devices[0].DropConnections(); });
  // A tip still up long after the loss would hold the tool for good: the test ends it.
  After(guard, 6000, [&] {
    if (!Tool::Visible("qhctipbox")) return;
    stuck = true;
    Tool::Wm().CloseWindow("qhctipbox", 1);
  });
  Tool::Click(kFrame, "StudyInfraredBut");
  EXPECT_FALSE(stuck);
  EXPECT_FALSE(Tool::LoggedIn());
  EXPECT_EQ(*tips, std::vector<QString>{QStringLiteral("指令学习中...")});
  EXPECT_TRUE(Shown("InfraredListView"));
}

// Writes outstanding at once on a slow device: each refusal names the write it answers.
TEST_F(InfraredPage, EachRefusalIsReportedUnderTheWriteItAnswers) {
  Devices devices{Device(153, {"TV", "Fan"})};
  Open(devices[0], 2);
  // The reads of the login are over before the device turns slow.
  CQhcTcpLink& link = CQhcTcpLink::Instance();
  ASSERT_TRUE(WaitUntil([&] { return link.QueuedCount() == 0 && link.AwaitedEvent() == 0; }));
  qh250sim::Faults faults;
  faults.slowMs = 1000;
  faults.refuseInfrared = true;
  devices[0].SetFaults(faults);
  auto tips = RecordTips();
  Modify(0);
  TypeName("Tele");
  Tool::Click(kFrame, "SaveInfraredBut");  // answered in a second
  Tool::Click(kFrame, "BackBut");
  Select(1);
  auto answer = AnswerIrBox({"SelIrSent1"}, "IrBoxOkBtn");
  Tool::Click(kFrame, "SendInfraredBut");
  ASSERT_TRUE(answer->seen);
  EXPECT_TRUE(WaitUntil([&] { return tips->size() >= 2; }, 6000));
  EXPECT_EQ(*tips, (std::vector<QString>{QStringLiteral("保存失败"), QStringLiteral("指令发送失败")}));
  EXPECT_EQ(StoredName(devices[0], 0), "TV");
  devices[0].SetFaults({});
}

// The emitter box as the keyboard ends it: Enter sends through the emitters chosen, Escape sends
// nothing.
TEST_F(InfraredPage, TheEmitterBoxTakesEnterAndEscape) {
  Devices devices{Device(155, {"TV"})};
  Open(devices[0], 1);
  Select(0);
  struct Case {
    Qt::Key key;
    u32 sent1;
  };
  for (const Case& c : {Case{Qt::Key_Return, 1}, Case{Qt::Key_Escape, 1}}) {
    SCOPED_TRACE(c.key);
    bool seen = false;
    QTimer keys;
    keys.setInterval(20);
    QObject::connect(&keys, &QTimer::timeout, [&] {
      auto* tab = qobject_cast<QStackedWidget*>(Tool::Control(kBox, "MessageBoxTab"));
      if (!Tool::Visible(kBox) || tab == nullptr || tab->currentIndex() != 3) return;
      keys.stop();
      seen = true;
      qobject_cast<QAbstractButton*>(Tool::Control(kBox, "SelIrSent1"))->click();
      QWidget* box = Tool::Wm().FindWindow(kBox);
      QTest::keyClick(box->focusWidget() != nullptr ? box->focusWidget() : box, c.key);
    });
    keys.start();
    // A box the key did not end is ended here, so that the test goes on.
    bool stuck = false;
    QTimer guard;
    After(guard, 3000, [&] {
      if (!Tool::Visible(kBox)) return;
      stuck = true;
      Tool::Click(kBox, "IrBoxCancelBtn");
    });
    std::shared_ptr<QString> tip = Tool::WatchNextTip();
    Tool::Click(kFrame, "SendInfraredBut");  // returns when the box has ended
    EXPECT_TRUE(seen);
    EXPECT_FALSE(stuck);
    EXPECT_FALSE(Tool::Visible(kBox));
    EXPECT_FALSE(Tool::Visible("qhcbackground"));
    if (c.key == Qt::Key_Return) {
      EXPECT_TRUE(WaitUntil([&] { return *tip == QStringLiteral("指令发送成功"); }));
      ASSERT_TRUE(WaitUntil([] { return !Tool::Visible("qhctipbox"); }, 5000));
    } else {
      QTest::qWait(300);
    }
    EXPECT_EQ(devices[0].State().irSent[0], c.sent1);
  }
}

TEST_F(InfraredPage, TabFollowsTheLayout) {
  Devices devices{Device(154, {"TV", "Fan"})};
  Open(devices[0], 2);
  QWidget* page = Tool::Control(kFrame, "InfraredSetupPage");
  ASSERT_NE(page, nullptr);
  Select(0);  // delete and send take part once enabled
  EXPECT_EQ(LayoutTabOrder(page),
            (std::vector<std::string>{"0/SelOpt", "0/OperateBtn", "1/SelOpt", "1/OperateBtn",
                                      "AddInfraredBut", "DelInfraredBut", "SendInfraredBut"}));
  EXPECT_EQ(TabStops(page), LayoutTabOrder(page));
  Modify(1);
  TypeName("Lamp");  // save takes part once enabled
  EXPECT_EQ(LayoutTabOrder(page), (std::vector<std::string>{"OrderNameEdt", "StudyInfraredBut",
                                                            "SaveInfraredBut", "BackBut"}));
  EXPECT_EQ(TabStops(page), LayoutTabOrder(page));
  Tool::Click(kFrame, "BackBut");
}

TEST_F(InfraredPage, SendUsesTheEmittersChosenEachTime) {
  Devices devices{Device(149, {"", "TV"})};
  Open(devices[0], 1);
  Select(0);
  struct Case {
    std::vector<const char*> options;
    const char* button;
    u32 sent1, sent2;
  };
  const Case cases[] = {
      {{"SelIrSent1"}, "IrBoxOkBtn", 1, 0},
      {{"SelIrSent2"}, "IrBoxOkBtn", 1, 1},
      {{"SelIrSent1", "SelIrSent2"}, "IrBoxOkBtn", 2, 2},
      {{"SelIrSent1"}, "IrBoxCancelBtn", 2, 2},
      {{"SelIrSent2"}, "IRSendclosebtn", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options) + c.button);
    const bool sends = std::strcmp(c.button, "IrBoxOkBtn") == 0;
    std::shared_ptr<QString> tip = Tool::WatchNextTip();
    auto answer = AnswerIrBox(c.options, c.button);
    Tool::Click(kFrame, "SendInfraredBut");  // returns when the box has ended
    ASSERT_TRUE(answer->seen);
    EXPECT_TRUE(answer->startedEmpty);  // the last choice is not kept
    if (sends) {
      EXPECT_TRUE(WaitUntil([&] { return *tip == QStringLiteral("指令发送成功"); }));
      ASSERT_TRUE(WaitUntil([] { return !Tool::Visible("qhctipbox"); }, 5000));
    } else {
      QTest::qWait(300);
    }
    const qh250sim::DeviceState state = devices[0].State();
    EXPECT_EQ(state.irSent[0], c.sent1);
    EXPECT_EQ(state.irSent[1], c.sent2);
    EXPECT_FALSE(Tool::Visible("qhcbackground"));
  }
}

}  // namespace
