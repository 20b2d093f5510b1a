// The dialogs as a user meets them: however a dialog ends the dimming background goes with it,
// a box or tip over a dialog gives the dialog back on top and focused, Enter and Escape act as
// its buttons, a modal box blocks the window behind it, a new box shows the new request, file
// dialogs end with the link. Plus the settings menu's place, the navigation after a menu page
// and the device list's columns.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <functional>

#include "appframe/services.h"
#include "bridge/toolmsgmanager.h"
#include "bridge/uidatamgr.h"
#include "gui_env.h"
#include "logics/devicelist.h"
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

// Which window the user sees at the middle of `w`, where the platform stacks windows (the
// offscreen one keeps no order: there only the focus is checked).
bool OnTop(QWidget* w) {
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return true;
  return QApplication::topLevelAt(w->mapToGlobal(w->rect().center())) == w;
}

void SelectOnlyRow() {
  auto* view = qobject_cast<QTableView*>(Tool::Control("qhctool", "EquipmentList"));
  ASSERT_NE(view, nullptr);
  view->selectRow(0);
}

// Every box and tip over every dialog that dims the search window: once it ends, the dialog is
// on top again with the focus where it was, over the dimming; once the dialog ends, the dimming
// goes and the search window has the focus.
TEST_F(Dialogs, ABoxOrTipOverADialogGivesTheDialogBackOnTopAndFocused) {
  Devices devices{{136}};
  Tool::Search();
  ASSERT_TRUE(WaitUntil([] { return Tool::Rows().size() == 1; }));
  struct Dialog {
    const char* name;
    const char* window;
    const char* field;  // where the user is typing when the box comes
    std::function<void()> open;
  };
  const Dialog dialogs[] = {
      {"login", "qhclogin", "edtPassWord",
       [] { ASSERT_TRUE(Tool::OpenLogin(DeviceAddress(136))); }},
      {"network by MAC", "qhcmacnet", "MacNetPasswordEdt",
       [] {
         SelectOnlyRow();
         Tool::Click("qhctool", "MacNetBtn");
       }},
      {"reboot by MAC", "qhcmacnet", "MacNetPasswordEdt",
       [] {
         SelectOnlyRow();
         Tool::Click("qhctool", "MacRebootBtn");
       }},
  };
  QObject guard;
  struct Box {
    const char* name;
    std::function<void(const Dialog&)> run;  // shows the box over the dialog and ends it
  };
  const Box boxes[] = {
      {"the dialog's own refusal",
       [](const Dialog& d) {
         if (std::string(d.window) != "qhcmacnet") return;  // the login tells in its own label
         Tool::Click(d.window, "MacNetOkBtn");
         Tool::ExpectMessage("请输入设备密码");
       }},
      {"note, OK",
       [](const Dialog&) {
         ShowMessageBox(kMsgBoxNote, QString::fromUtf8("已保存"));
         Tool::ExpectMessage("已保存");
       }},
      {"note, Escape",
       [](const Dialog&) {
         ShowMessageBox(kMsgBoxNote, QString::fromUtf8("已保存"));
         ASSERT_TRUE(WaitUntil([] { return BoxShows("已保存"); }));
         QTest::keyClick(Tool::Wm().FindWindow("qhcmessagebox"), Qt::Key_Escape);
       }},
      {"question, cancel",
       [&guard](const Dialog&) {
         When(
             &guard, [] { return BoxShows("确定重启设备？"); },
             [] { Tool::Click("qhcmessagebox", "MsgBoxCancelBtn"); });
         CloseStuckBoxLater(&guard);
         EXPECT_EQ(ShowMessageBox(kMsgBoxQuestion, QString::fromUtf8("确定重启设备？")),
                   kMsgBoxCancel);
       }},
      {"tip that closes itself", [](const Dialog&) { ShowTip(QString::fromUtf8("请稍候"), true); }},
  };
  for (const Dialog& d : dialogs) {
    SCOPED_TRACE(d.name);
    d.open();
    ASSERT_TRUE(WaitUntil([&] { return Tool::Visible(d.window); }));
    CAppWindow* dialog = Tool::Wm().FindWindow(d.window);
    QWidget* field = Tool::Control(d.window, d.field);
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == dialog; }));
    field->setFocus();
    for (const Box& b : boxes) {
      SCOPED_TRACE(b.name);
      b.run(d);
      EXPECT_TRUE(WaitUntil([] { return !Tool::Visible("qhcmessagebox"); }, 3000));
      EXPECT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == dialog; }, 3000))
          << "active: "
          << (QApplication::activeWindow() ? QApplication::activeWindow()->objectName()
                                           : QStringLiteral("none"))
                 .toStdString();
      EXPECT_EQ(QApplication::focusWidget(), field);
      EXPECT_TRUE(Tool::Visible(d.window));
      EXPECT_TRUE(Tool::Visible("qhcbackground"));
      EXPECT_TRUE(WaitUntil([&] { return OnTop(dialog); }, 3000));
    }
    End(d.window, d.field, EndBy::Escape);
    EXPECT_TRUE(WaitUntil([] { return !Tool::Visible("qhcbackground"); }, 3000));
    EXPECT_TRUE(WaitUntil(
        [] { return QApplication::activeWindow() == Tool::Wm().FindWindow("qhctool"); }, 3000));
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

std::string FocusName(const char* window) {
  QWidget* focus = Tool::Wm().FindWindow(QString::fromLatin1(window))->focusWidget();
  return focus != nullptr ? focus->objectName().toStdString() : std::string("(none)");
}

// Each window opens with the focus on its first field, and Tab walks its controls in the order
// of the layout: the caption's window buttons are left to the mouse and Escape, the device list
// is one stop among the others.
TEST_F(Dialogs, EachWindowStartsAtItsFirstFieldAndTabFollowsTheLayout) {
  Devices devices{{137}};
  Tool::Search();
  ASSERT_TRUE(WaitUntil([] { return Tool::Rows().size() == 1; }));
  SelectOnlyRow();
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* window;
    std::function<void()> open, close;
    Names stops;
  };
  const auto closeBox = [] { Tool::Click("qhcmacnet", "MacNetCloseBtn"); };
  const Case cases[] = {
      // Open from the start: where the focus was left is the user's.
      {"search window",
       "qhctool",
       [] { Tool::Wm().FindWindow("qhctool")->activateWindow(); },
       nullptr,
       {"OptSearchTypeALL|OptSearchTypeIP", "SearchBtn", "ResetBtn", "DeviceFilterEdt", "MacNetBtn",
        "MacRebootBtn", "ExportBtn", "EquipmentList"}},
      {"login",
       "qhclogin",
       [] { ASSERT_TRUE(Tool::OpenLogin(DeviceAddress(137))); },
       [] { Tool::Click("qhclogin", "closebtn"); },
       {"edtUserName", "edtPassWord", "CheckRemPassWord", "CheckAutoLogin", "LoginBtn"}},
      {"network by MAC",
       "qhcmacnet",
       [] { Tool::Click("qhctool", "MacNetBtn"); },
       closeBox,
       {"MacNetIPEdt", "MacNetMaskEdt", "MacNetGatewayEdt", "MacNetPasswordEdt", "MacNetOkBtn",
        "MacNetCancelBtn"}},
      {"reboot by MAC",
       "qhcmacnet",
       [] { Tool::Click("qhctool", "MacRebootBtn"); },
       closeBox,
       {"MacNetPasswordEdt", "MacNetOkBtn", "MacNetCancelBtn"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.open();
    CAppWindow* w = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
      w = Tool::Wm().FindWindow(c.window);
      return w != nullptr && QApplication::activeWindow() == w;
    }));
    QTest::qWait(50);  // "windowinit" follows the first show
    if (c.close != nullptr) {
      EXPECT_EQ(FocusName(c.window), c.stops.front());
    }
    EXPECT_EQ(LayoutTabOrder(w->Root()), c.stops);
    EXPECT_EQ(TabStops(w->Root()), c.stops);
    if (c.close == nullptr) continue;
    c.close();
    ASSERT_TRUE(WaitUntil([&] { return Tool::Wm().FindWindow(c.window) == nullptr; }));
  }
}

// Enter takes a box's default button, or the button Tab went to; the box opens on its OK button.
TEST_F(Dialogs, EnterAnswersAMessageBox) {
  QObject guard;
  ShowMessageBox(kMsgBoxNote, QString::fromUtf8("已保存"));
  ASSERT_TRUE(WaitUntil([] { return BoxShows("已保存"); }));
  // Keys go where the focus is once the box is active.
  ASSERT_TRUE(WaitUntil(
      [] { return QApplication::activeWindow() == Tool::Wm().FindWindow("qhcmessagebox"); }));
  EXPECT_EQ(FocusName("qhcmessagebox"), "MsgBoxOkBtn");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_TRUE(WaitUntil([] { return !Tool::Visible("qhcmessagebox"); }, 3000));

  struct Case {
    const char* name;
    int tabs;  // Tab presses before Enter
    int result;
  };
  for (const Case& c : {Case{"default button", 0, kMsgBoxOk}, Case{"after Tab", 1, kMsgBoxCancel},
                        Case{"Tab round", 2, kMsgBoxOk}}) {
    SCOPED_TRACE(c.name);
    std::string first;
    std::vector<std::string> stops;
    When(
        &guard,
        [] {
          return BoxShows("确定重启设备？") &&
                 QApplication::activeWindow() == Tool::Wm().FindWindow("qhcmessagebox");
        },
        [&] {
          first = FocusName("qhcmessagebox");
          stops = TabStops(Tool::Wm().FindWindow("qhcmessagebox")->Root());
          Tool::Control("qhcmessagebox", "MsgBoxOkBtn")->setFocus();
          for (int i = 0; i < c.tabs; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
          }
          QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
        });
    CloseStuckBoxLater(&guard);
    EXPECT_EQ(ShowMessageBox(kMsgBoxQuestion, QString::fromUtf8("确定重启设备？")), c.result);
    EXPECT_EQ(first, "MsgBoxOkBtn");
    EXPECT_EQ(stops, (std::vector<std::string>{"MsgBoxOkBtn", "MsgBoxCancelBtn"}));
  }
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

// The configuration export as the frame offers it: the dialog starts in the Documents folder,
// proposes the device's file by date and address, and its own texts are Chinese (Qt's
// catalogue, which the tool loads at start-up).
TEST_F(Dialogs, TheExportDialogProposesTheDevicesFileInDocuments) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid() && QDir(home.path()).mkpath("Documents"));
  const QByteArray savedHome = qgetenv("HOME");
  qputenv("HOME", QFile::encodeName(home.path()));
  Devices devices{{138}};
  Tool::Search();
  ASSERT_TRUE(Tool::LogIn(DeviceAddress(138), "pw1"));
  Tool::Click("qhtoolframer", "BackupUpgradeOpt");
  Tool::Click("qhtoolframer", "ConfigurationBackupOpt");
  QObject guard;
  QString folder, name;
  QStringList buttons;
  When(
      &guard, [] { return Tool::OpenFileDialog() != nullptr; },
      [&] {
        QFileDialog* dialog = Tool::OpenFileDialog();
        folder = dialog->directory().absolutePath();
        if (auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit")) name = edit->text();
        for (auto* b : dialog->findChildren<QPushButton*>()) buttons << b->text();
        if (const QByteArray shots = qgetenv("QHC_SCREENSHOT_DIR"); !shots.isEmpty()) {
          dialog->grab().save(QString::fromUtf8(shots) + "/export-file-dialog.png");
        }
        dialog->reject();
      });
  Tool::Click("qhtoolframer", "backupsBtn");
  qputenv("HOME", savedHome);
  EXPECT_EQ(folder.toStdString(), QDir(home.path()).filePath("Documents").toStdString());
  const QString expected = QStringLiteral("Config%1_%2.ini")
                               .arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd")),
                                    QString::fromStdString(DeviceAddress(138)));
  EXPECT_EQ(name.toStdString(), expected.toStdString());
  EXPECT_TRUE(buttons.contains(QString::fromUtf8("取消"))) << buttons.join('|').toStdString();
}

}  // namespace
