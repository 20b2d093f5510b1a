#include "logics/debugmode.h"

#include <QAbstractButton>
#include <utility>

#include "bridge/qchcommon.h"
#include "logics/messagebox.h"
#include "logics/tipbox.h"
#include "logics/toolframe.h"
#include "qhcrules/debugmode.h"

namespace {

// The page's texts.
const char* const kRestartQuestion = "修改调试模式需要重启设备，是否确定重启？";
const char* const kSaveFailed = "保存失败";

CQhcConfigCtrl* Config() { return CQchCommon::Instance()->m_configCtrl; }

bool Connected() {
  CQhcSysCtrl* sys = CQchCommon::Instance()->m_sysCtrl;
  return sys != nullptr && sys->IsConnected();
}

// The value the device reported last (0 before any answer).
u8 DeviceValue() {
  u8 value = 0;
  if (Config() != nullptr) Config()->GetDebugMode(&value);
  return value;
}

}  // namespace

CDebugModeLogic::CDebugModeLogic() {
  CToolFrameLogic* frame = CToolFrameLogic::Instance();
  if (frame == nullptr) return;
  PageLeaveRule& rule = frame->Rule(CToolFrameLogic::kDebugModePage);
  rule.save = [this] { return Save(true); };
  // Logging out or rebooting from the menu: the change is written without the restart question
  // (the menu's reboot asks on its own; after a log out the device takes it when it restarts).
  rule.logoutSave = [this] { return Save(false); };
}

BEGIN_NOTIFY_MAP(CDebugModeLogic)
  NOTIFY_ROW("SaveDebugModeBut", "click", OnSaveDebugModeButClicked)
  NOTIFY_ROW("DebugSwitchOpt", "selectchanged", OnDebugSwitchOptSel)
  MESSAGE_ROW(QHC_NTF_DEBUG_MODE, OnQhcDebugModeReflesh)
  MESSAGE_ROW(QHC_NTF_SET_DEBUG_MODE, OnQhcDebugModeChangeRsp)
  MESSAGE_ROW(QHC_NTF_DISCONNECTED, OnQhcDisconnected)
  CONTROL_ROW("DebugSwitchOpt", QAbstractButton)
  CONTROL_ROW("SaveDebugModeBut", QAbstractButton)
END_NOTIFY_MAP()

bool CDebugModeLogic::OptionSelected() const {
  auto* option = m_pm->FindControl<QAbstractButton>("DebugSwitchOpt");
  return option != nullptr && option->isChecked();
}

void CDebugModeLogic::OnQhcDebugModeReflesh(WParam wParam, LParam, bool&) {
  if (wParam == 0) {
    if (m_retry.Again()) CQchCommon::Instance()->QueryDebugMode();
    return;
  }
  m_retry.Reset();
  if (auto* option = m_pm->FindControl<QAbstractButton>("DebugSwitchOpt")) {
    option->setChecked(DeviceValue() != 0);
  }
  if (QWidget* save = m_pm->FindControl("SaveDebugModeBut")) save->setEnabled(false);
}

void CDebugModeLogic::OnDebugSwitchOptSel(TNotifyUI&) {
  const bool changed = qhc::rules::DebugModeToWrite(OptionSelected(), DeviceValue()).has_value();
  if (QWidget* save = m_pm->FindControl("SaveDebugModeBut")) save->setEnabled(changed);
}

bool CDebugModeLogic::Save(bool askRestart) {
  if (!qhc::rules::DebugModeToWrite(OptionSelected(), DeviceValue())) return true;
  // The device switches only when it starts again, so the user decides on both at once, before
  // anything is written. Declined: the page keeps its input.
  if (askRestart &&
      ShowMessageBox(kMsgBoxQuestion, QString::fromUtf8(kRestartQuestion)) != kMsgBoxOk) {
    return false;
  }
  // The question ran a loop of its own: the link may be gone, the value read again.
  const std::optional<u8> value = qhc::rules::DebugModeToWrite(OptionSelected(), DeviceValue());
  if (!Connected() || Config() == nullptr) return false;
  if (!value) return true;
  m_restartAfterSave = askRestart;
  Config()->SetDebugMode(*value);
  return true;
}

void CDebugModeLogic::OnSaveDebugModeButClicked(TNotifyUI&) { Save(true); }

void CDebugModeLogic::OnQhcDebugModeChangeRsp(WParam wParam, LParam, bool&) {
  const bool restart = std::exchange(m_restartAfterSave, false);
  if (wParam == 0) {
    ShowTip(QString::fromUtf8(kSaveFailed), true);
    return;
  }
  CQchCommon::Instance()->QueryDebugMode();
  if (restart && Config() != nullptr) Config()->Reboot();
}

void CDebugModeLogic::OnQhcDisconnected(WParam, LParam, bool&) { m_restartAfterSave = false; }
