// The dialogs as a user meets them: however a dialog ends the dimming background goes with it,
// Enter and Escape act as its buttons, a modal box blocks the window behind it, a new box shows
// the new request, file dialogs end with the link. Plus the settings menu's place, the
// navigation after a menu page and the device list's columns.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTableView>
#include <QTimer>
#include <QWindow>
#include <functional>

#include "appframe/services.h"
#include "bridge/toolmsgmanager.h"
#include "bridge/uidatamgr.h"
#include "gui_env.h"
#include "logics/messagebox.h"
#include "logics/tipbox.h"
#include "logics/toolframe.h"

using namespace guitest;

namespace {

// Runs `action` once `ready` holds, polling from the event loop (so also inside modal loops),
// unless the guard (the test's) has ended before.
void When(QObject* guard, std::function<bool()> ready, std::function<void()> action) {
  auto* poll = new QTimer(guard);
  QObject::connect(poll, &QTimer::timeout, [poll, ready, action] {
    if (!ready()) return;
    poll->stop();
    poll->deleteLater();
    action();
  });
  poll->start(20);
}

bool BoxShows(const char* text) { return Tool::MessageText() == QString::fromUtf8(text); }

// A box still up after a few seconds is closed, so a fault ends the test instead of hanging it.
// The guard ends with the test, and the timer with it.
void CloseStuckBoxLater(QObject* guard) {
  QTimer::singleShot(5000, guard, [] {
    auto* close = qobject_cast<QAbstractButton*>(Tool::Control("qhcmessagebox", "MsgBoxclosebtn"));
    if (close != nullptr) close->click();
  });
}

// The ways a user ends a dialog without its buttons.
enum class EndBy { Desktop, Escape };

void End(const char* window, const char* focusControl, EndBy how) {
  CAppWindow* w = Tool::Wm().FindWindow(QString::fromLatin1(window));
  ASSERT_NE(w, nullptr) << window;
  if (how == EndBy::Desktop) {
    w->windowHandle()->close();  // the platform's close request, as Alt+F4 sends it
  } else {
    QTest::keyClick(Tool::Control(window, focusControl), Qt::Key_Escape);
  }
}

// A click delivered by the window system (so a modal window can refuse it).
void SystemClick(const char* window, const char* control) {
  CAppWindow* w = Tool::Wm().FindWindow(QString::fromLatin1(window));
  QWidget* c = Tool::Control(window, control);
  QTest::mouseClick(w->windowHandle(), Qt::LeftButton, {}, c->mapTo(w, c->rect().center()));
}

class Dialogs : public ToolTest {
 protected:
  void TearDown() override {
    ToolTest::TearDown();
    EXPECT_TRUE(WaitUntil([] { return !Tool::Visible("qhcbackground"); }, 3000));
  }
};

TEST_F(Dialogs, LoginEndedByDesktopOrEscapeTakesTheBackgroundAlong) {
  Devices devices{{131}};
  Tool::Search();
  for (EndBy how : {EndBy::Desktop, EndBy::Escape}) {
    SCOPED_TRACE(how == EndBy::Desktop ? "desktop" : "escape");
    ASSERT_TRUE(Tool::OpenLogin(DeviceAddress(131)));
    EXPECT_TRUE(Tool::Visible("qhcbackground"));
    End("qhclogin", "edtUserName", how);
    EXPECT_TRUE(WaitUntil([] { return Tool::Wm().FindWindow("qhclogin") == nullptr; }, 3000));
    EXPECT_TRUE(WaitUntil([] { return !Tool::Visible("qhcbackground"); }, 3000));
  }
}

TEST_F(Dialogs, QuestionEndedByDesktopOrEscapeAnswersAsItsCloseButton) {
  QObject guard;
  for (EndBy how : {EndBy::Desktop, EndBy::Escape}) {
    SCOPED_TRACE(how == EndBy::Desktop ? "desktop" : "escape");
    When(
        &guard, [] { return BoxShows("是否保存当前修改内容"); },
        [how] { End("qhcmessagebox", "MsgBoxOkBtn", how); });
    CloseStuckBoxLater(&guard);
    EXPECT_EQ(ShowMessageBox(2, QString::fromUtf8("是否保存当前修改内容")), kMsgBoxClosed);
    EXPECT_TRUE(WaitUntil([] { return !Tool::Visible("qhcbackground"); }, 3000));
  }
}

TEST_F(Dialogs, ASecondBoxShowsTheNewRequest) {
  QObject guard;
  ASSERT_EQ(ShowMessageBox(1, QString::fromUtf8("第一条")), 1);
  ASSERT_TRUE(WaitUntil([] { return BoxShows("第一条"); }));
  QPointer<CAppWindow> first = Tool::Wm().FindWindow("qhcmessagebox");

  // A question over the note: its own text and both buttons, answered as asked.
  bool cancelShown = false;
  When(
      &guard, [] { return BoxShows("第二条"); },
      [&] {
        Tool::SnapshotScene("message-box-question.png");
        cancelShown = Tool::Control("qhcmessagebox", "MsgBoxCancelBtn")->isVisible();
        Tool::Click("qhcmessagebox", "MsgBoxCancelBtn");
      });
  CloseStuckBoxLater(&guard);
  EXPECT_EQ(ShowMessageBox(2, QString::fromUtf8("第二条")), kMsgBoxCancel);
  EXPECT_TRUE(cancelShown);
  EXPECT_TRUE(WaitUntil([&] { return first == nullptr; }, 3000)) << "the first box stays";

  // A note over an open question ends the question unanswered (as its close button) and shows.
  When(
      &guard, [] { return BoxShows("第三条"); },
      [] { ShowMessageBox(1, QString::fromUtf8("第四条")); });
  CloseStuckBoxLater(&guard);
  EXPECT_EQ(ShowMessageBox(2, QString::fromUtf8("第三条")), kMsgBoxClosed);
  ASSERT_TRUE(WaitUntil([] { return BoxShows("第四条"); }, 3000))
      << Tool::MessageText().toStdString();
  EXPECT_FALSE(Tool::Control("qhcmessagebox", "MsgBoxCancelBtn")->isVisible());
  EXPECT_TRUE(Tool::Visible("qhcbackground"));
  Tool::DismissMessageBox();
  EXPECT_TRUE(WaitUntil([] { return !Tool::Visible("qhcbackground"); }, 3000));
}

TEST_F(Dialogs, ModalBoxesBlockTheSearchWindow) {
  QObject guard;
  auto* start = qobject_cast<QLineEdit*>(Tool::Control("qhctool", "EdtStartIP"));
  ASSERT_NE(start, nullptr);
  // The reset button empties the range; while a modal box is up a click on it does nothing.
  struct Case {
    const char* box;
    std::function<void()> run;
    std::function<void()> close;
  };
  const Case cases[] = {
      {"qhctipbox", [] { ShowTip(QString::fromUtf8("请稍候"), false); },
       [] { Tool::Wm().CloseWindow("qhctipbox", 1); }},
      {"qhcmessagebox", [] { ShowMessageBox(2, QString::fromUtf8("确定重启设备？")); },
       [] {  // also the stuck-test fallback: the box may be gone by then
         auto* no =
             qobject_cast<QAbstractButton*>(Tool::Control("qhcmessagebox", "MsgBoxCancelBtn"));
         if (no != nullptr) no->click();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    start->setText("10.0.0.1");
    QString duringModal;
    const char* box = c.box;
    When(
        &guard, [box] { return Tool::Visible(box) && !Tool::Text(box, "LabelTip").isEmpty(); },
        [&, close = c.close] {
          SystemClick("qhctool", "ResetBtn");
          duringModal = start->text();
          close();
        });
    QTimer::singleShot(5000, &guard, c.close);
    c.run();
    EXPECT_EQ(duringModal, "10.0.0.1");
    ASSERT_TRUE(WaitUntil([box] { return !Tool::Visible(box); }, 3000));
    SystemClick("qhctool", "ResetBtn");  // and works again afterwards
    EXPECT_TRUE(start->text().isEmpty());
  }
}

TEST_F(Dialogs, FileDialogsEndWithTheLink) {
  QObject guard;
  // Whatever a page calls its dialog, the link loss cancels it.
  QString title;
  When(
      &guard,
      [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          if (qobject_cast<QFileDialog*>(w) != nullptr && w->isVisible()) return true;
        }
        return false;
      },
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          if (auto* dialog = qobject_cast<QFileDialog*>(w)) {
            title = dialog->windowTitle();
            dialog->setWindowTitle(QString::fromUtf8("选择升级文件"));
          }
        }
        IQhcToolMsgManager::Instance()->PostToAll({2002, 0, 0});
      });
  bool stuck = false;
  QTimer::singleShot(5000, &guard, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* dialog = qobject_cast<QFileDialog*>(w); dialog != nullptr && dialog->isVisible()) {
        stuck = true;
        dialog->reject();
      }
    }
  });
  const QString chosen = CUIDataMgr::Instance()->SelectFile(
      QString::fromUtf8("配置文件 (*.ini)"), QDir::tempPath() + "/", "Config20240101", false);
  EXPECT_TRUE(chosen.isEmpty());
  EXPECT_FALSE(stuck) << "the link loss left the dialog open";
  EXPECT_EQ(title, QString::fromUtf8("另存为"));
}

TEST_F(Dialogs, EnterInTheLoginWindowLogsIn) {
  Devices devices{{132}};
  Tool::Search();
  ASSERT_TRUE(Tool::OpenLogin(DeviceAddress(132)));
  Tool::TypeLogin("admin", "pw1");
  QTest::keyClick(Tool::Control("qhclogin", "edtPassWord"), Qt::Key_Return);
  EXPECT_TRUE(WaitUntil([] { return Tool::Visible("qhtoolframer") && Tool::LoggedIn(); }));
}

TEST_F(Dialogs, SettingsMenuOpensUnderItsButton) {
  Devices devices{{133}};
  Tool::Search();
  ASSERT_TRUE(Tool::LogIn(DeviceAddress(133), "pw1"));
  CAppWindow* search = Tool::Wm().FindWindow("qhctool");
  QWidget* button = Tool::Control("qhctool", "setbtn");
  for (QPoint shift : {QPoint(0, 0), QPoint(40, 25)}) {
    search->move(search->pos() + shift);
    QApplication::processEvents();
    Tool::Click("qhctool", "setbtn");
    ASSERT_TRUE(WaitUntil([] { return Tool::Visible("qhcSetMenu"); }));
    CAppWindow* menu = Tool::Wm().FindWindow("qhcSetMenu");
    EXPECT_EQ(menu->pos(), button->mapToGlobal(QPoint(0, button->height())));
    if (shift.isNull()) Tool::SnapshotScene("settings-menu-open.png");
    Tool::Wm().HideWindow("qhcSetMenu");
  }
}

TEST_F(Dialogs, NavigationWorksAgainAfterAMenuPage) {
  Devices devices{{134}};
  Tool::Search();
  ASSERT_TRUE(Tool::LogIn(DeviceAddress(134), "pw1"));
  CToolFrameLogic& frame = *CToolFrameLogic::Instance();
  struct Case {
    const char* item;
    int page;
  };
  for (const Case& c : {Case{"AboutLab", CToolFrameLogic::kAboutPage},
                        Case{"ModifyPasswrdLab", CToolFrameLogic::kPasswordPage}}) {
    SCOPED_TRACE(c.item);
    ASSERT_EQ(frame.CurrentPage(), CToolFrameLogic::kNetworkPage);
    Tool::Click("qhctool", "setbtn");
    ASSERT_TRUE(WaitUntil([] { return Tool::Visible("qhcSetMenu"); }));
    QTest::mousePress(Tool::Control("qhcSetMenu", c.item), Qt::LeftButton);
    ASSERT_EQ(frame.CurrentPage(), c.page);
    // No entry looks selected while a menu page shows, and the one active before answers.
    auto* network =
        qobject_cast<QAbstractButton*>(Tool::Control("qhtoolframer", "NetworkSetupOpt"));
    EXPECT_FALSE(network->isChecked());
    if (c.page == CToolFrameLogic::kAboutPage && !qgetenv("QHC_SCREENSHOT_DIR").isEmpty()) {
      QTest::qWait(300);  // the page slides in
      Tool::Snapshot("qhctool", "about-page.png");
    }
    QTest::mouseClick(network, Qt::LeftButton);
    EXPECT_EQ(frame.CurrentPage(), CToolFrameLogic::kNetworkPage);
    EXPECT_TRUE(network->isChecked());
  }
}

TEST_F(Dialogs, DeviceListColumnsStayUnderTheirHeadings) {
  // The headings are the view's own header, so columns and headings share their widths.
  auto* view = qobject_cast<QTableView*>(Tool::Control("qhctool", "EquipmentList"));
  ASSERT_NE(view, nullptr);
  const char* headings[] = {"序号", "型号", "IP地址", "序列号", "版本号", "操作"};
  ASSERT_EQ(view->model()->columnCount(), int(std::size(headings)));
  for (int c = 0; c < int(std::size(headings)); ++c) {
    EXPECT_EQ(view->model()->headerData(c, Qt::Horizontal).toString(),
              QString::fromUtf8(headings[c]));
    EXPECT_GT(view->columnWidth(c), 0) << headings[c];
  }
}

}  // namespace
