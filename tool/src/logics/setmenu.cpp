#include "logics/setmenu.h"

#include <QDesktopServices>
#include <QDir>
#include <QUrl>

#include "appframe/windowmanager.h"
#include "bridge/qchcommon.h"
#include "bridge/toolmsgmanager.h"
#include "logics/messagebox.h"
#include "logics/toolframe.h"

namespace {

const QString kSearchWindow = QStringLiteral("qhctool");
const QString kSetMenu = QStringLiteral("qhcSetMenu");
const QString kToolFrame = QStringLiteral("qhtoolframer");
const QString kHelpDocument = QStringLiteral("help/HelpDocument.pdf");

IWindowManager& Wm() { return *IWindowManager::Instance(); }

}  // namespace

BEGIN_NOTIFY_MAP(CSetMenuLogic)
  NOTIFY_ROW("SetMenuLayout", "windowcreate", OnCreate)
  NOTIFY_ROW("SetMenuLayout", "windowinit", OnInit)
  NOTIFY_ROW("ModifyPasswrd", "itemdown", OnMdPwdItemClicked)
  NOTIFY_ROW("Reboot", "itemdown", OnRebootItemClicked)
  NOTIFY_ROW("About", "itemdown", OnAboutInfoItemClicked)
  NOTIFY_ROW("Helpfile", "itemdown", OnHelpFileItemClicked)
  CONTROL_ROW("Empty", QWidget)  // the search window gives it the focus when the menu opens
END_NOTIFY_MAP()

QPoint CSetMenuLogic::Position(const QWidget* menu) {
  QWidget* button = Wm().FindControl(kSearchWindow, QStringLiteral("setbtn"));
  if (button == nullptr) return menu->pos();
  QPoint at = button->mapToGlobal(QPoint(0, button->height()));
  const QWidget* owner = button->window();
  at.setX(qMin(at.x(), owner->mapToGlobal(QPoint(owner->width(), 0)).x() - menu->width()));
  return at;
}

void CSetMenuLogic::OnCreate(TNotifyUI&) { m_pm->Window()->move(Position(m_pm->Window())); }

void CSetMenuLogic::OnInit(TNotifyUI&) {
  IQhcToolMsgManager::Instance()->RegisterWindow(m_pm->Window());
  if (CAppWindow* menu = Wm().FindWindow(kSetMenu)) menu->SetHideOnDeactivate(true);
}

void CSetMenuLogic::HideMenu() { Wm().HideWindow(kSetMenu); }

void CSetMenuLogic::OnMdPwdItemClicked(TNotifyUI&) {
  HideMenu();
  CToolFrameLogic* frame = CToolFrameLogic::Instance();
  if (frame == nullptr) return;
  if (!frame->LeavePage()) {
    frame->ReselectOption(frame->CurrentPage());
  } else if (frame->CurrentPage() != CToolFrameLogic::kPasswordPage) {
    frame->ResetPasswordPage();
    frame->SelectPage(CToolFrameLogic::kPasswordPage);
  } else {
    // LeavePage asked the password page already: start it afresh.
    frame->ResetPasswordPage();
    frame->SelectPage(CToolFrameLogic::kNetworkPage);
    frame->SelectPage(CToolFrameLogic::kPasswordPage);
  }
  Wm().ApplyCase(kToolFrame, QStringLiteral("caseMenuItemSel"));
}

void CSetMenuLogic::OnRebootItemClicked(TNotifyUI&) {
  HideMenu();
  CToolFrameLogic* frame = CToolFrameLogic::Instance();
  const int pending =
      frame != nullptr ? frame->CheckUnsavedChanges() : CToolFrameLogic::kLeavePage;
  if (pending == CToolFrameLogic::kStayOnPage) return;
  if (pending == CToolFrameLogic::kLeavePage &&
      ShowMessageBox(kMsgBoxQuestion, QStringLiteral("确定重启设备？")) != kMsgBoxOk) {
    return;
  }
  if (CQhcConfigCtrl* config = CQchCommon::Instance()->m_configCtrl) config->Reboot();
}

void CSetMenuLogic::OnAboutInfoItemClicked(TNotifyUI&) {
  HideMenu();
  CToolFrameLogic* frame = CToolFrameLogic::Instance();
  if (frame == nullptr) return;
  if (!frame->LeavePage()) {
    frame->ReselectOption(frame->CurrentPage());
  } else {
    frame->SelectPage(CToolFrameLogic::kAboutPage);
  }
  Wm().ApplyCase(kToolFrame, QStringLiteral("caseMenuItemSel"));
}

void CSetMenuLogic::OnHelpFileItemClicked(TNotifyUI&) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QDir::current().absoluteFilePath(kHelpDocument)));
}
