#include "logics/setmenu.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QStandardPaths>
#include <QVector>

#include "appframe/windowmanager.h"
#include "bridge/qchcommon.h"
#include "bridge/toolmsgmanager.h"
#include "logics/messagebox.h"
#include "logics/restartwatch.h"
#include "logics/toolframe.h"
#include "uikit/paintmanager.h"

namespace {

const QString kSearchWindow = QStringLiteral("qhctool");
const QString kSetMenu = QStringLiteral("qhcSetMenu");
const QString kToolFrame = QStringLiteral("qhtoolframer");
const QString kHelpDocument = QStringLiteral("help/HelpDocument.pdf");
// The menu's items, top to bottom.
const char* const kMenuItems[] = {"ModifyPasswrd", "Reboot", "About", "Helpfile"};

IWindowManager& Wm() { return *IWindowManager::Instance(); }

// The help document could not be shown: where it is, and its path to copy.
void SayWhereTheHelpIs(const QString& path) {
  const QString shown = QDir::toNativeSeparators(path);
  const int answer = ShowMessageBox(
      kMsgBoxQuestion,
      QStringLiteral("未能打开帮助文档（系统中可能没有可以打开 PDF 文件的程序）。帮助文档位于：\n%1")
          .arg(shown),
      QStringLiteral("复制路径"));
  if (answer == kMsgBoxOk) QGuiApplication::clipboard()->setText(shown);
}

// Keys in the menu: Enter and Space on an item choose it as a click does, Up and Down move
// between the items (from "Empty", which has the focus when the menu opens, to the first or
// last), Escape closes the menu.
class CMenuKeys : public QObject {
 public:
  CMenuKeys(uikit::PaintManager* pm, QVector<QWidget*> items, QObject* parent)
      : QObject(parent), m_pm(pm), m_items(std::move(items)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || m_items.isEmpty()) return false;
    auto* at = static_cast<QWidget*>(watched);
    const qsizetype index = m_items.indexOf(at);  // -1: "Empty"
    const qsizetype count = m_items.size();
    switch (static_cast<QKeyEvent*>(event)->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Space:
        if (index >= 0) m_pm->SendNotify(at, QStringLiteral("itemdown"));
        return true;
      case Qt::Key_Down:
        m_items[(index + 1) % count]->setFocus(Qt::TabFocusReason);
        return true;
      case Qt::Key_Up:
        m_items[index <= 0 ? count - 1 : index - 1]->setFocus(Qt::BacktabFocusReason);
        return true;
      case Qt::Key_Escape:
        Wm().HideWindow(kSetMenu);
        return true;
      default:
        return false;
    }
  }

 private:
  uikit::PaintManager* m_pm;
  QVector<QWidget*> m_items;
};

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
  QVector<QWidget*> items;
  for (const char* name : kMenuItems) {
    if (QWidget* item = m_pm->FindControl(QString::fromLatin1(name))) items.push_back(item);
  }
  auto* keys = new CMenuKeys(m_pm, items, m_pm->Window());
  for (QWidget* item : items) item->installEventFilter(keys);
  if (QWidget* empty = m_pm->FindControl(QStringLiteral("Empty"))) empty->installEventFilter(keys);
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
  if (CQhcConfigCtrl* config = CQchCommon::Instance()->m_configCtrl) {
    CRestartWatch::Instance()->RebootOrdered();
    config->Reboot();
  }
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
  HideMenu();
  const QString path = QDir::current().absoluteFilePath(kHelpDocument);
  if (!QFileInfo(path).isFile()) {
    ShowMessageBox(kMsgBoxNote,
                   QStringLiteral("帮助文档不存在：%1").arg(QDir::toNativeSeparators(path)));
    return;
  }
  // xdg-open hands the file to the program the desktop has for PDF files. It ends with 0 once
  // a program took the file (without a desktop it may wait while that program runs) and with
  // another code when it found none or the program failed: only then is there nothing to see.
  const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (opener.isEmpty()) return SayWhereTheHelpIs(path);
  // Not owned by anything that ends before it: the viewer it may wait for outlives the menu.
  auto* process = new QProcess;
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  auto failed = [path] {
    // After the signal that told it: the box runs a modal loop of its own.
    QMetaObject::invokeMethod(qApp, [path] { SayWhereTheHelpIs(path); }, Qt::QueuedConnection);
  };
  QObject::connect(process, &QProcess::finished,
                   [process, failed](int code, QProcess::ExitStatus status) {
                     process->deleteLater();
                     if (status != QProcess::NormalExit || code != 0) failed();
                   });
  QObject::connect(process, &QProcess::errorOccurred, [process, failed](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;  // the others end in finished
    process->deleteLater();
    failed();
  });
  process->start(opener, {path});
}
