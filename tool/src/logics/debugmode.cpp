#include "logics/debugmode.h"

#include <QAbstractButton>

#include "bridge/qchcommon.h"
#include "logics/messagebox.h"
#include "logics/tipbox.h"
#include "logics/toolframe.h"
#include "qhcrules/debugmode.h"

namespace {

CQhcConfigCtrl* Config() { return CQchCommon::Instance()->m_configCtrl; }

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
  rule.save = [this] { return Save(); };
  rule.logoutSave = [this] { return Save(); };
}

BEGIN_NOTIFY_MAP(CDebugModeLogic)
  NOTIFY_ROW("SaveDebugModeBut", "click", OnSaveDebugModeButClicked)
  NOTIFY_ROW("DebugSwitchOpt", "selectchanged", OnDebugSwitchOptSel)
  MESSAGE_ROW(QHC_NTF_DEBUG_MODE, OnQhcDebugModeReflesh)
  MESSAGE_ROW(QHC_NTF_SET_DEBUG_MODE, OnQhcDebugModeChangeRsp)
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

bool CDebugModeLogic::Save() {
  const std::optional<u8> value = qhc::rules::DebugModeToWrite(OptionSelected(), DeviceValue());
  if (value && Config() != nullptr) Config()->SetDebugMode(*value);
  return true;
}

void CDebugModeLogic::OnSaveDebugModeButClicked(TNotifyUI&) { Save(); }

void CDebugModeLogic::OnQhcDebugModeChangeRsp(WParam wParam, LParam, bool&) {
  if (wParam == 0) {
    ShowTip(QStringLiteral("保存失败"), true);
    return;
  }
  CQchCommon::Instance()->QueryDebugMode();
  const QString question = QStringLiteral("修改调试模式需要重启设备，是否确定重启？");
  if (ShowMessageBox(kMsgBoxQuestion, question) == kMsgBoxOk && Config() != nullptr) {
    Config()->Reboot();
  }
}
