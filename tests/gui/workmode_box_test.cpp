// The work-mode send box against simulated devices: the choice it hands back, the device's run
// shown output by output while the record is repeated, and the box going with the link.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QStackedWidget>
#include <QTimer>
#include <cstring>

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
int StatePage() {
  return qobject_cast<QStackedWidget*>(Tool::Control(kBox, "WorkModeBoxTab"))->currentIndex();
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

TEST_F(WorkModeBox, ChoiceHandsBackTheChosenTypeOrKeepsTheLastOne) {
  Devices devices{{181}};
  Start(devices[0]);
  struct Case {
    const char* option;  // selected before the button; null = none
    const char* button;
    int result;
    u32 typeAfter;
  };
  // The type starts at 0; with no option chosen OK keeps what was chosen before.
  const Case cases[] = {
      {nullptr, "MsgBoxOkBtn", kMsgBoxOk, 0},
      {"CloseSendOpt", "MsgBoxOkBtn", kMsgBoxOk, qhc::rules::kModeSimulateClose},
      {"OpenSendOpt", "MsgBoxclosebtn", kMsgBoxClosed, qhc::rules::kModeSimulateClose},
      {"OpenSendOpt", "MsgBoxOkBtn", kMsgBoxOk, qhc::rules::kModeSimulateOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option != nullptr ? c.option : "none");
    WhenBoxShown([c] {
      EXPECT_EQ(StatePage(), 0);
      EXPECT_TRUE(Tool::Visible("qhcbackground"));
      if (c.option != nullptr) Tool::SetChecked(kBox, c.option, true);
      if (c.result == kMsgBoxOk && c.option != nullptr) {
        Tool::Snapshot(kBox, "workmode-box-choice.png");
      }
      Tool::Click(kBox, c.button);
    });
    EXPECT_EQ(ShowWorkModeChoiceBox(&m_send), c.result);
    EXPECT_EQ(m_send.sendType, c.typeAfter);
    EXPECT_TRUE(WaitUntil([] { return !Tool::Visible("qhcbackground"); }));
  }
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

  Tool::Click(kBox, "MsgBoxStateOkBtn");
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
