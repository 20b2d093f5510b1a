// The work-mode send box against simulated devices: the choice it hands back, the device's run
// shown output by output while the record is repeated, and the box going with the link.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QStackedWidget>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/qchcommon.h"
#include "gui_env.h"
#include "logics/messagebox.h"
#include "logics/workmodebox.h"
#include "qhcrules/workmode.h"

using namespace guitest;

namespace {

const char* const kBox = "qhcworkmodebox";

QString Label(const char* name) { return Tool::Text(kBox, name); }
bool Enabled(const char* name) { return Tool::Control(kBox, name)->isEnabled(); }
int StatePage() {  // -1 once the box is gone
  auto* tab = qobject_cast<QStackedWidget*>(Tool::Control(kBox, "WorkModeBoxTab"));
  return tab != nullptr ? tab->currentIndex() : -1;
}

// Runs `act` once the box is up; it runs inside the box's modal loop.
void WhenBoxShown(std::function<void()> act) {
  auto* poll = new QTimer(qApp);
  QObject::connect(poll, &QTimer::timeout, [poll, act = std::move(act)] {
    if (!Tool::Visible(kBox)) return;
    poll->stop();
    poll->deleteLater();
    act();
  });
  poll->start(20);
}

// A device whose IR slot 0 holds a learned code and slot 1 none; one delay second lasts
// `unitMs`.
TestDevice DeviceWithOneLearnedCode(int n, qh250sim::Model model, u32 unitMs) {
  TestDevice d{n, model};
  d.configure = [n, unitMs](qh250sim::Config& c) {
    qh250sim::Settings s = qh250sim::DefaultSettings(DeviceAddress(n));
    std::memset(s.ir.ir_instruct[0].ir_name, 0, sizeof s.ir.ir_instruct[0].ir_name);
    std::memcpy(s.ir.ir_instruct[0].ir_name, "TV", 2);
    std::memset(s.ir.ir_instruct[1].ir_name, 0, sizeof s.ir.ir_instruct[1].ir_name);
    c.settings = s;
    c.execDelayUnitMs = unitMs;
  };
  return d;
}

class WorkModeBox : public ToolTest {
 protected:
  static void Start(qh250sim::Device& device) {
    Tool::Search();
    ASSERT_TRUE(Tool::LogIn(device.Address(), "pw1"));
    // The box picks its page by the board, as the page that opens it picked its layout.
    ASSERT_TRUE(WaitUntil([] {
      TQH250BrdInfo board{};
      return CQchCommon::Instance()->GetBoardInfo(&board) == 0 && board.SoftVersion[0] != 0;
    }));
  }
  // Opens the state box and writes the record once, as the page's Send does.
  void Send(u32 type) {
    m_send.sendType = type;
    m_send.pending.ModeOperate = type;
    ShowWorkModeStateBox(&m_send);
    // The box sets itself up once shown.
    ASSERT_TRUE(WaitUntil([] { return Tool::Visible(kBox) && Label("aclabel") == "---" &&
                                      StatePage() != 0; }));
    CQchCommon::Instance()->m_configCtrl->SetWorkMode(m_send.pending);
  }
  void TearDown() override {
    if (Tool::Visible(kBox)) Tool::Click(kBox, "MsgBoxclosebtn");
    WaitUntil([] { return !Tool::Visible(kBox); });
    ToolTest::TearDown();
  }
  WorkModeSend m_send;
};

TEST_F(WorkModeBox, ChoiceHandsBackTheChosenTypeAndAsksForOneWhenNoneIsChosen) {
  Devices devices{{181}};
  Start(devices[0]);
  struct Case {
    const char* option;  // selected before the button; null = none
    const char* button;
    int result;
    u32 typeAfter;
  };
  const Case cases[] = {
      {"CloseSendOpt", "MsgBoxOkBtn", kMsgBoxOk, qhc::rules::kModeSimulateClose},
      {"OpenSendOpt", "MsgBoxclosebtn", kMsgBoxClosed, qhc::rules::kModeSimulateClose},
      {"OpenSendOpt", "MsgBoxOkBtn", kMsgBoxOk, qhc::rules::kModeSimulateOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    WhenBoxShown([c] {
      EXPECT_EQ(StatePage(), 0);
      EXPECT_TRUE(Tool::Visible("qhcbackground"));
      Tool::SetChecked(kBox, c.option, true);
      if (c.result == kMsgBoxOk) Tool::Snapshot(kBox, "workmode-box-choice.png");
      Tool::Click(kBox, c.button);
    });
    EXPECT_EQ(ShowWorkModeChoiceBox(&m_send), c.result);
    EXPECT_EQ(m_send.sendType, c.typeAfter);
    EXPECT_TRUE(WaitUntil([] { return !Tool::Visible("qhcbackground"); }));
  }

  // OK with neither chosen runs nothing, and no earlier choice is taken for it: the box says
  // what it needs and stays until the user chooses or closes it.
  const QString ask = QStringLiteral("请选择模拟开机或模拟关机。");
  for (const char* then : {"CloseSendOpt", "MsgBoxclosebtn"}) {
    SCOPED_TRACE(then);
    m_send.sendType = qhc::rules::kModeSimulateOpen;
    WhenBoxShown([&ask, then] {
      Tool::Click(kBox, "MsgBoxOkBtn");
      EXPECT_TRUE(Tool::Visible(kBox));
      EXPECT_EQ(StatePage(), 0);
      EXPECT_EQ(Label("ChoiceTipLab"), ask);
      QWidget* open = Tool::Control(kBox, "OpenSendOpt");
      EXPECT_TRUE(open != nullptr && open->hasFocus());
      Tool::Snapshot(kBox, "workmode-box-choice-asks.png");
      if (std::string(then) == "CloseSendOpt") {
        Tool::SetChecked(kBox, then, true);
        Tool::Click(kBox, "MsgBoxOkBtn");
      } else {
        Tool::Click(kBox, then);
      }
    });
    const bool chose = std::string(then) == "CloseSendOpt";
    EXPECT_EQ(ShowWorkModeChoiceBox(&m_send), chose ? kMsgBoxOk : kMsgBoxClosed);
    EXPECT_EQ(m_send.sendType,
              chose ? qhc::rules::kModeSimulateClose : qhc::rules::kModeSimulateOpen);
  }
}

// Enter takes the box's default button, Escape ends it as its close does, Tab follows the
// layout; and its close button is there to be seen on the title bar.
TEST_F(WorkModeBox, KeysWorkAsInAnyBoxAndTheCloseButtonShows) {
  Devices devices{{186}};
  Start(devices[0]);
  struct Case {
    const char* option;  // null: none
    Qt::Key key;
    int result;  // 0: the box stays
  };
  const Case cases[] = {
      {nullptr, Qt::Key_Escape, kMsgBoxClosed},
      {"OpenSendOpt", Qt::Key_Escape, kMsgBoxClosed},
      {"CloseSendOpt", Qt::Key_Return, kMsgBoxOk},
      {"OpenSendOpt", Qt::Key_Enter, kMsgBoxOk},
      {nullptr, Qt::Key_Return, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.option ? c.option : "none") << " " << c.key);
    int result = -1;
    WhenBoxShown([&] {
      QWidget* box = Tool::Wm().FindWindow(kBox);
      box->activateWindow();
      if (c.option != nullptr) Tool::SetChecked(kBox, c.option, true);
      QWidget* at = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : box;
      QTest::keyClick(at, c.key);
      if (c.result == 0) {
        QTest::qWait(100);
        EXPECT_TRUE(Tool::Visible(kBox));
        EXPECT_EQ(Label("ChoiceTipLab"), QStringLiteral("请选择模拟开机或模拟关机。"));
        Tool::Click(kBox, "MsgBoxclosebtn");
      }
    });
    // A key that does nothing would leave the box up: it is closed after a while.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
      ADD_FAILURE() << "the key left the box up";
      Tool::Click(kBox, "MsgBoxclosebtn");
    });
    guard.start(3000);
    result = ShowWorkModeChoiceBox(&m_send);
    guard.stop();
    EXPECT_EQ(result, c.result == 0 ? kMsgBoxClosed : c.result);
  }

  WhenBoxShown([] {
    QWidget* box = Tool::Wm().FindWindow(kBox);
    const std::vector<std::string> order{"MsgBoxclosebtn", "OpenSendOpt|CloseSendOpt",
                                         "MsgBoxOkBtn"};
    EXPECT_EQ(LayoutTabOrder(box), order);
    EXPECT_EQ(TabStops(box), order);
    // The close button's mark stands out from the bar it sits on, as the window shows both.
    QWidget* button = Tool::Control(kBox, "MsgBoxclosebtn");
    const QImage close =
        box->grab(QRect(button->mapTo(box, QPoint(0, 0)), button->size())).toImage();
    const QRgb bar = close.pixel(1, 1);
    int marked = 0;
    for (int y = 0; y < close.height(); ++y) {
      for (int x = 0; x < close.width(); ++x) {
        const QRgb p = close.pixel(x, y);
        if (std::abs(qGray(p) - qGray(bar)) > 80) ++marked;
      }
    }
    EXPECT_GT(marked, 10) << marked;
    Tool::Click(kBox, "MsgBoxclosebtn");
  });
  EXPECT_EQ(ShowWorkModeChoiceBox(&m_send), kMsgBoxClosed);
}

TEST_F(WorkModeBox, ShowsTheRunOutputByOutputUntilTheFinalReport) {
  // The switch relay waits 3 delay seconds of 400 ms, so resends see the AC relay done first.
  Devices devices{{182}, DeviceWithOneLearnedCode(183, qh250sim::Model::QH250, 400)};
  Start(devices[1]);
  TQH250FuncMod& on = m_send.pending.FuncMod[0];
  on.AcFlag = 1;
  on.SwFlag = 1;
  on.SwDelay = 3;
  on.UartFlag = 1;
  on.UartExcOrd[0] = 2;  // COM2 only
  on.UartModParam[1].UartFlag = 1;
  on.UartModParam[1].UartSndLen = 2;
  on.UartModParam[1].UartSndDat[0] = 0x12;
  on.UartModParam[1].UartSndDat[1] = 0x03;
  on.IrSend = 1;
  on.IrExcOrd[0] = 1;
  on.IrExcOrd[1] = 2;
  on.IrModParam[0] = {1, 0, 0, {}};  // instruction 0: learned
  on.IrModParam[1] = {1, 1, 1, {}};  // instruction 1: never learned, so not sent
  Send(qhc::rules::kModeSimulateOpen);
  EXPECT_EQ(StatePage(), 1);
  EXPECT_EQ(Label("ShowTypeLab"), QStringLiteral("模拟开机"));
  EXPECT_FALSE(Enabled("MsgBoxStateOkBtn"));

  // An intermediate report: the AC relay on, the switch still waiting, the button still off.
  ASSERT_TRUE(WaitUntil([] { return Label("aclabel") == QStringLiteral("已通电"); }, 5000));
  EXPECT_EQ(Label("swlabel"), QStringLiteral("未发送"));
  EXPECT_FALSE(Enabled("MsgBoxStateOkBtn"));

  ASSERT_TRUE(WaitUntil([] { return Enabled("MsgBoxStateOkBtn"); }, 10000));
  const std::pair<const char*, const char*> shown[] = {
      {"aclabel", "已通电"},        {"swlabel", "已发送"},
      {"com1label", "---"},         {"com2label", "COM2 已发送"},
      {"com3label", "---"},         {"ir1label", "IR SENT1 已发送"},
      {"ir2label", "IR SENT2 未发送"},
  };
  for (const auto& [label, text] : shown) EXPECT_EQ(Label(label), QString::fromUtf8(text)) << label;
  Tool::Snapshot(kBox, "workmode-box-state.png");

  // Written once by the sender, then once a second by the box; the final report ended that.
  const u32 written = devices[1].State().workModeWrites;
  EXPECT_GE(written, 3u);
  QTest::qWait(2500);
  EXPECT_EQ(devices[1].State().workModeWrites, written);
  EXPECT_EQ(devices[1].State().executions, 1u);

  // Enter closes it once the run is over, as its OK does.
  QWidget* box = Tool::Wm().FindWindow(kBox);
  box->activateWindow();
  QTest::keyClick(box, Qt::Key_Return);
  EXPECT_TRUE(WaitUntil([] { return !Tool::Visible(kBox) && !Tool::Visible("qhcbackground"); }));
}

TEST_F(WorkModeBox, TheLModelShowsItsOwnPageAndAPowerOff) {
  Devices devices{{184, qh250sim::Model::QH250L}};
  Start(devices[0]);
  TQH250FuncMod& off = m_send.pending.FuncMod[1];
  off.AcFlag = 1;
  off.SwFlag = 1;
  Send(qhc::rules::kModeSimulateClose);
  EXPECT_EQ(StatePage(), 2);
  EXPECT_EQ(Label("QH250LShowTypeLab"), QStringLiteral("模拟关机"));
  ASSERT_TRUE(WaitUntil([] { return Enabled("QH250LMsgBoxStateOkBtn"); }, 10000));
  EXPECT_EQ(Label("QH250Laclabel"), QStringLiteral("已断电"));
  EXPECT_EQ(Label("QH250Lswlabel"), QStringLiteral("已发送"));
  EXPECT_FALSE(devices[0].State().acRelay);
}

// A record that is no simulation would have the device store it at every repeat: it goes out
// once, as the caller writes it, and is never repeated.
TEST_F(WorkModeBox, OnlyASimulationIsRepeated) {
  Devices devices{{187}};
  Start(devices[0]);
  m_send.pending.FuncMod[0].AcFlag = 1;
  Send(0);
  // Looked at after 2.5 s, then closed: repeats (each one a save, each save answered with a
  // tip of the page's) would otherwise go on.
  u32 writes = 0;
  QTimer look;
  look.setSingleShot(true);
  QObject::connect(&look, &QTimer::timeout, [&] {
    writes = devices[0].State().workModeWrites;
    Tool::Wm().CloseWindow(QString::fromLatin1(kBox), kMsgBoxClosed);
  });
  look.start(2500);
  EXPECT_TRUE(WaitUntil([&] { return writes != 0 && !Tool::Visible(kBox); }, 10000));
  EXPECT_TRUE(WaitUntil([] { return !Tool::Visible("qhctipbox"); }, 10000));
  EXPECT_EQ(writes, 1u);
  EXPECT_EQ(devices[0].State().executions, 0u);
}

TEST_F(WorkModeBox, ALostLinkClosesTheStateBoxAndEndsTheResending) {
  Devices devices{DeviceWithOneLearnedCode(185, qh250sim::Model::QH250, 1000)};
  Start(devices[0]);
  TQH250FuncMod& on = m_send.pending.FuncMod[0];
  on.AcFlag = 1;
  on.AcDelay = 120;  // never finishes within the test
  Send(qhc::rules::kModeSimulateOpen);
  ASSERT_TRUE(WaitUntil([] { return Label("aclabel") == QStringLiteral("已断电"); }));
  devices[0].DropConnections();
  EXPECT_TRUE(WaitUntil([] { return !Tool::Visible(kBox) && !Tool::Visible("qhcbackground"); }));
  // The box is gone with its resend timer.
  EXPECT_TRUE(WaitUntil([] { return Tool::Wm().FindWindow(kBox) == nullptr; }));
}

}  // namespace
