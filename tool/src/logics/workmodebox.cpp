#include "logics/workmodebox.h"

#include <QAbstractButton>
#include <QLabel>
#include <QStackedWidget>
#include <QStyle>

#include "appframe/windowmanager.h"
#include "bridge/qchcommon.h"
#include "bridge/toolmsgmanager.h"
#include "logics/background.h"
#include "logics/messagebox.h"
#include "qhclib/notify.h"
#include "qhcrules/workmode.h"

namespace {

const QString kBox = QStringLiteral("qhcworkmodebox");
constexpr int kResendMs = 1000;
// OK with neither choice: the box stays and says what it needs.
const char* const kChooseText = "请选择模拟开机或模拟关机。";

// Pages of "WorkModeBoxTab".
enum BoxPage : int { kChoicePage = 0, kQH250StatePage = 1, kQH250LStatePage = 2 };

// What the box being opened is for; each box takes its own copy when it is created.
bool g_choice = true;
WorkModeSend* g_send = nullptr;
int g_runsShown = 0;  // state boxes up

bool IsSimulation(u32 operation) {
  return operation == qhc::rules::kModeSimulateOpen || operation == qhc::rules::kModeSimulateClose;
}

// One output's result label: its byte of the report and the texts for 2 (done/on) and
// 1 (not done/off); anything else means the output is not in the run.
struct ResultLabel {
  const char* qh250;  // label of the QH250 state page
  const char* qh250l;  // label of the QH250-L state page, null when that model has no such output
  u8 TQH250SigleMode::*byte;
  const char* done;
  const char* notDone;
};
constexpr ResultLabel kResultLabels[] = {
    {"aclabel", "QH250Laclabel", &TQH250SigleMode::ACFlag, "已通电", "已断电"},
    {"swlabel", "QH250Lswlabel", &TQH250SigleMode::SwFlag, "已发送", "未发送"},
    {"com1label", nullptr, &TQH250SigleMode::Uart0Send, "COM1 已发送", "COM1 未发送"},
    {"com2label", nullptr, &TQH250SigleMode::Uart1Send, "COM2 已发送", "COM2 未发送"},
    {"com3label", nullptr, &TQH250SigleMode::Uart2Send, "COM3 已发送", "COM3 未发送"},
    {"ir1label", nullptr, &TQH250SigleMode::IrSend1, "IR SENT1 已发送", "IR SENT1 未发送"},
    {"ir2label", nullptr, &TQH250SigleMode::IrSend2, "IR SENT2 已发送", "IR SENT2 未发送"},
};

QString ResultText(const ResultLabel& label, u8 value) {
  if (value == 2) return QString::fromUtf8(label.done);
  if (value == 1) return QString::fromUtf8(label.notDone);
  return QStringLiteral("---");
}

bool IsQH250L() { return CQchCommon::Instance()->BoardInfo().wHardType == 0; }

}  // namespace

int ShowWorkModeChoiceBox(WorkModeSend* send) {
  g_choice = true;
  g_send = send;
  return IWindowManager::Instance()->DoModal(kBox, QStringLiteral("qhctool"));
}

void ShowWorkModeStateBox(WorkModeSend* send) {
  g_choice = false;
  g_send = send;
  IWindowManager::Instance()->ShowWindow(kBox);
}

bool WorkModeRunShown() { return g_runsShown > 0; }

BEGIN_NOTIFY_MAP(CWorkModeBoxLogic)
  NOTIFY_ROW("WorkModeBoxLayout", "windowcreate", OnCreate)
  NOTIFY_ROW("WorkModeBoxLayout", "windowinit", OnInit)
  NOTIFY_ROW("WorkModeBoxLayout", "windowdestroy", OnDestroy)
  NOTIFY_ROW("MsgBoxclosebtn", "click", OnCloseBtnClicked)
  NOTIFY_ROW("MsgBoxOkBtn", "click", OnOKBtnClicked)
  NOTIFY_ROW("MsgBoxStateOkBtn", "click", OnOKBtnClicked)
  NOTIFY_ROW("QH250LMsgBoxStateOkBtn", "click", OnOKBtnClicked)
  MESSAGE_ROW(QHC_NTF_DISCONNECTED, OnQhcDisconnected)
  MESSAGE_ROW(QHC_NTF_WORK_MODE_REPORT, OnQhcWorkModeSendRsp)
  CONTROL_ROW("WorkModeBoxTab", QStackedWidget)
  CONTROL_ROW("ChoiceTipLab", QLabel)
  CONTROL_ROW("OpenSendOpt", QAbstractButton)
  CONTROL_ROW("CloseSendOpt", QAbstractButton)
  CONTROL_ROW("ShowTypeLab", QLabel)
  CONTROL_ROW("QH250LShowTypeLab", QLabel)
  CONTROL_ROW("aclabel", QLabel)
  CONTROL_ROW("swlabel", QLabel)
  CONTROL_ROW("com1label", QLabel)
  CONTROL_ROW("com2label", QLabel)
  CONTROL_ROW("com3label", QLabel)
  CONTROL_ROW("ir1label", QLabel)
  CONTROL_ROW("ir2label", QLabel)
  CONTROL_ROW("QH250Laclabel", QLabel)
  CONTROL_ROW("QH250Lswlabel", QLabel)
END_NOTIFY_MAP()

void CWorkModeBoxLogic::OnCreate(TNotifyUI&) {
  m_choice = g_choice;
  m_send = g_send;
  PlaceOverParentOnTop(m_pm->Window());
  ShowBackground(m_pm->Window());
}

void CWorkModeBoxLogic::OnInit(TNotifyUI&) {
  IQhcToolMsgManager::Instance()->RegisterWindow(m_pm->Window());
  if (m_choice || m_send == nullptr) return;  // the choice page is the form's first page
  const bool qh250l = IsQH250L();
  if (auto* tab = m_pm->FindControl<QStackedWidget>("WorkModeBoxTab")) {
    tab->setCurrentIndex(qh250l ? kQH250LStatePage : kQH250StatePage);
  }
  m_runShown = true;
  ++g_runsShown;
  const u32 type = m_send->pending.ModeOperate;
  // The same record is written again every second until the device reports the run over. Only
  // a simulation: any other operation code has the device store the record, every second.
  if (IsSimulation(type)) {
    m_resendTimer = std::make_unique<QTimer>();
    m_resendTimer->setInterval(kResendMs);
    QObject::connect(m_resendTimer.get(), &QTimer::timeout, [send = m_send] {
      if (CQhcConfigCtrl* config = CQchCommon::Instance()->m_configCtrl) {
        config->SetWorkMode(send->pending);
      }
    });
    m_resendTimer->start();
  }
  const char* typeText = type == qhc::rules::kModeSimulateOpen    ? "模拟开机"
                         : type == qhc::rules::kModeSimulateClose ? "模拟关机"
                                                                   : nullptr;
  auto* typeLabel = m_pm->FindControl<QLabel>(qh250l ? "QH250LShowTypeLab" : "ShowTypeLab");
  if (typeText != nullptr && typeLabel != nullptr) typeLabel->setText(QString::fromUtf8(typeText));
}

void CWorkModeBoxLogic::OnDestroy(TNotifyUI&) {
  StopResending();
  if (m_runShown) --g_runsShown;
  m_runShown = false;
  HideBackground(m_pm->Window());
  IQhcToolMsgManager::Instance()->UnregisterWindow(m_pm->Window());
}

void CWorkModeBoxLogic::StopResending() { m_resendTimer.reset(); }

void CWorkModeBoxLogic::Finish(int result) {
  StopResending();
  HideBackground(m_pm->Window());
  IWindowManager* wm = IWindowManager::Instance();
  if (wm->FindWindow(kBox) == m_pm->Window()) wm->CloseWindow(kBox, result);
}

void CWorkModeBoxLogic::OnOKBtnClicked(TNotifyUI&) {
  if (m_choice && m_send != nullptr) {
    auto* open = m_pm->FindControl<QAbstractButton>("OpenSendOpt");
    auto* close = m_pm->FindControl<QAbstractButton>("CloseSendOpt");
    if (open != nullptr && open->isChecked()) {
      m_send->sendType = qhc::rules::kModeSimulateOpen;
    } else if (close != nullptr && close->isChecked()) {
      m_send->sendType = qhc::rules::kModeSimulateClose;
    } else {
      // Nothing to run yet, and no earlier choice is guessed at.
      if (auto* tip = m_pm->FindControl<QLabel>("ChoiceTipLab")) {
        tip->setText(QString::fromUtf8(kChooseText));
        tip->setProperty("role", QStringLiteral("error"));
        tip->style()->unpolish(tip);
        tip->style()->polish(tip);
      }
      if (open != nullptr) open->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
  Finish(kMsgBoxOk);
}

void CWorkModeBoxLogic::OnCloseBtnClicked(TNotifyUI&) { Finish(kMsgBoxClosed); }

void CWorkModeBoxLogic::OnQhcDisconnected(WParam, LParam, bool&) { Finish(kMsgBoxCancel); }

void CWorkModeBoxLogic::OnQhcWorkModeSendRsp(WParam, LParam lParam, bool&) {
  if (m_choice) return;
  const bool final = lParam == qhc::rules::kModeFinalReport;
  if (final) StopResending();
  TQH250SigleMode report{};
  CQhcConfigCtrl* config = CQchCommon::Instance()->m_configCtrl;
  if (config == nullptr || config->GetWorkModeReport(&report) != 0) return;
  const bool qh250l = IsQH250L();
  for (const ResultLabel& row : kResultLabels) {
    const char* name = qh250l ? row.qh250l : row.qh250;
    if (name == nullptr) continue;
    if (auto* label = m_pm->FindControl<QLabel>(QString::fromUtf8(name))) {
      label->setText(ResultText(row, report.*row.byte));
    }
  }
  if (!final) return;
  if (QWidget* ok = m_pm->FindControl(qh250l ? "QH250LMsgBoxStateOkBtn" : "MsgBoxStateOkBtn")) {
    ok->setEnabled(true);
  }
}
