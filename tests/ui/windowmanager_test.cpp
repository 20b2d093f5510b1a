// The window manager over a test skin: names, kinds, logic lists, closing and modal loops.
#include <gtest/gtest.h>

#include <QPointer>
#include <QTimer>
#include <QWindow>

#include "ui_env.h"

using namespace uitest;

namespace {

IWindowManager& Wm() { return *IWindowManager::Instance(); }

class WindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { UseTestSkin(); }
  void TearDown() override {
    // The manager outlives each test, so a window left open here would be reused by the next one.
    // A test that opens a new name has to add it to this list; "childwin" goes before its parent
    // "main".
    CloseAll({"childwin", "owneddlg", "main", "second", "third", "dlg", "group/inner", "keys",
              "keysframe"});
  }
};

TEST_F(WindowManagerTest, ShowingAnOpenWindowAgainReusesIt) {
  ASSERT_TRUE(Wm().ShowWindow("main"));
  CAppWindow* first = Wm().FindWindow("main");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  // The init note can arrive through the event loop after ShowWindow has returned, so it is waited
  // for.
  ASSERT_TRUE(WaitUntil([] { return Count("A:windowinit:main") == 1; }));

  Wm().ShowWindow("main", false);
  EXPECT_FALSE(Wm().IsWindowVisible("main"));
  EXPECT_TRUE(Wm().ShowWindow("main"));
  EXPECT_EQ(Wm().FindWindow("main"), first);
  EXPECT_TRUE(first->isVisible());
  // Lets a second init note, if one were queued, arrive before the counts are checked.
  QApplication::processEvents();
  EXPECT_EQ(Count("A:windowcreate:main"), 1);
  EXPECT_EQ(Count("A:windowinit:main"), 1);
}

TEST_F(WindowManagerTest, ChildWindowsAreCreatedUnderTheirOpenParentOnly) {
  EXPECT_FALSE(Wm().ShowWindow("childwin"));  // parent not open
  EXPECT_EQ(Wm().FindWindow("childwin"), nullptr);
  EXPECT_FALSE(Wm().ShowWindow("orphan"));
  EXPECT_EQ(Wm().FindWindow("orphan"), nullptr);

  ASSERT_TRUE(Wm().ShowWindow("main"));
  EXPECT_FALSE(Wm().ShowWindow("childwin"));  // created, but a child reports false
  CAppWindow* child = Wm().FindWindow("childwin");
  ASSERT_NE(child, nullptr);
  // Parent and isWindow() together tell a widget embedded in "main" from a separate window that
  // "main" merely owns.
  EXPECT_EQ(child->parentWidget(), Wm().FindWindow("main"));
  EXPECT_FALSE(child->isWindow());
  EXPECT_TRUE(child->isVisible());
  // A child ends with its parent.
  QPointer<CAppWindow> guard(child);
  CloseAll({"main"});
  EXPECT_TRUE(WaitUntil([&] { return guard == nullptr; }));
  EXPECT_EQ(Wm().FindWindow("childwin"), nullptr);
}

TEST_F(WindowManagerTest, LogicListAttachesKnownClassesInOrder) {
  struct Case {
    const char* window;
    std::vector<const char*> notes;  // who answers message 2006, in order
  };
  const Case cases[] = {
      {"main", {"A:2006:main"}},           // "CTestLogicA|": one logic
      {"second", {"B:2006:second"}},       // unknown class skipped
      {"third", {"A:2006:third", "B:2006:third"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    ASSERT_TRUE(Wm().ShowWindow(c.window));
    EXPECT_EQ(Wm().FindWindow(c.window)->Logics().size(), c.notes.size());
    // Drops the notes made while the window was created. The message is then handled before
    // SendWindowMessage returns, so the journal can be read without waiting. In "third" both
    // logics answer, so A's handling does not keep the message from B.
    Journal().clear();
    uikit::SendWindowMessage(Wm().FindWindow(c.window), 2006, 0, 0);
    EXPECT_EQ(Journal(), std::vector<std::string>(c.notes.begin(), c.notes.end()));
  }
}

TEST_F(WindowManagerTest, ClosedNameCanBeShownAgainAtOnce) {
  ASSERT_TRUE(Wm().ShowWindow("main"));
  QPointer<CAppWindow> old = Wm().FindWindow("main");
  // Closing frees the name at once, but the old window object stays until the event loop deletes
  // it. For a while two windows of this name can exist, and the end of the old one must leave the
  // new entry alone.
  EXPECT_TRUE(Wm().CloseWindow("main", 3));
  EXPECT_EQ(Wm().FindWindow("main"), nullptr);
  EXPECT_FALSE(Wm().IsWindowVisible("main"));
  EXPECT_TRUE(Wm().CloseWindow("main", 3));  // not open: still true

  ASSERT_TRUE(Wm().ShowWindow("main"));
  CAppWindow* fresh = Wm().FindWindow("main");
  EXPECT_NE(fresh, old.data());
  ASSERT_TRUE(WaitUntil([&] { return old == nullptr; }));
  // The old window's end did not take the new one's name away.
  EXPECT_EQ(Wm().FindWindow("main"), fresh);
  // Two creates but one destroy, because the second window is still open.
  EXPECT_EQ(Count("A:windowcreate:main"), 2);
  EXPECT_EQ(Count("A:windowdestroy:main"), 1);
}

TEST_F(WindowManagerTest, SystemCloseForgetsTheWindow) {
  ASSERT_TRUE(Wm().ShowWindow("main"));
  QPointer<CAppWindow> w = Wm().FindWindow("main");
  w->close();  // as the desktop's close command would
  // The name is gone and the destroy note written as soon as close() returns; only the deletion of
  // the object waits for the event loop.
  EXPECT_EQ(Wm().FindWindow("main"), nullptr);
  EXPECT_EQ(Count("A:windowdestroy:main"), 1);
  EXPECT_TRUE(WaitUntil([&] { return w == nullptr; }));
}

TEST_F(WindowManagerTest, RegistryEntriesThatCannotBeShown) {
  for (const char* name : {"nofile", "badfile", "notinregistry"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Wm().ShowWindow(name));
    EXPECT_FALSE(Wm().ShowWindow(name, true));
    EXPECT_EQ(Wm().FindWindow(name), nullptr);
    EXPECT_FALSE(Wm().HideWindow(name));
    // No timer is set to close anything here, so DoModal has to return 0 without entering its
    // loop.
    EXPECT_EQ(Wm().DoModal(name, ""), 0);
  }
  EXPECT_TRUE(Wm().ShowWindow("group/inner"));  // nested registry element
}

TEST_F(WindowManagerTest, ShowHiddenCreatesWithoutShowing) {
  // True means that the window exists, not that it can be seen. A child window differs: it reports
  // false even when it was created.
  ASSERT_TRUE(Wm().ShowWindow("main", false));
  ASSERT_NE(Wm().FindWindow("main"), nullptr);
  EXPECT_FALSE(Wm().IsWindowVisible("main"));
  EXPECT_EQ(Count("A:windowcreate:main"), 1);
  EXPECT_TRUE(Wm().ShowWindow("main", true));
  EXPECT_TRUE(Wm().IsWindowVisible("main"));
  Wm().MinimizeWindow("main");
  EXPECT_TRUE(Wm().IsWindowMinimized("main"));
  EXPECT_EQ(Wm().FindControl("main", "OkBtn")->objectName(), "OkBtn");
  EXPECT_EQ(Wm().FindControl("nosuch", "OkBtn"), nullptr);
}

TEST_F(WindowManagerTest, ModalLoopReturnsTheCloseResult) {
  ASSERT_TRUE(Wm().ShowWindow("main"));
  // The timer is set first because DoModal does not return until the dialog closes. It fires
  // inside the modal loop, and the 5 given to CloseWindow comes back as the result.
  QTimer::singleShot(20, [] { Wm().CloseWindow("dlg", 5); });
  EXPECT_EQ(Wm().DoModal("dlg", "main"), 5);
  EXPECT_EQ(Wm().FindWindow("dlg"), nullptr);

  // ShowModal reduces the result to a bool: 1 gives true and 2 gives false, so it is not a plain
  // test for nonzero.
  QTimer::singleShot(20, [] { Wm().CloseWindow("dlg", 1); });
  EXPECT_TRUE(Wm().ShowModal("dlg", ""));
  QTimer::singleShot(20, [] { Wm().CloseWindow("dlg", 2); });
  EXPECT_FALSE(Wm().ShowModal("dlg", "main"));
}

TEST_F(WindowManagerTest, ModalLoopBlocksTheParentWhenNoOwnerIsNamed) {
  ASSERT_TRUE(Wm().ShowWindow("main"));
  CAppWindow* main = Wm().FindWindow("main");
  QWidget* ok = main->Manager()->FindControl("OkBtn");
  // Through the window system, which is where a modal window refuses input.
  auto clickOk = [&] {
    // The click goes to the window handle, so the button's centre is first mapped to window
    // coordinates.
    QTest::mouseClick(main->windowHandle(), Qt::LeftButton, {},
                      ok->mapTo(main, ok->rect().center()));
  };
  bool blocked = false;
  // Runs inside the modal loop. The click on "OkBtn" must leave the cleared journal empty, which
  // shows that "main" is blocked although DoModal gets no owner name. The locals captured by
  // reference stay alive because DoModal returns only after the dialog is closed.
  QTimer::singleShot(20, [&] {
    Journal().clear();
    clickOk();
    blocked = Journal().empty();
    Wm().CloseWindow("owneddlg", 4);
  });
  EXPECT_EQ(Wm().DoModal("owneddlg", ""), 4);
  EXPECT_TRUE(blocked);
  Journal().clear();
  // The same click works once the loop has ended, so the empty journal above came from the block
  // and not from a click that missed the button.
  clickOk();
  EXPECT_EQ(Journal(), std::vector<std::string>{"A:okfirst:main"});
}

TEST_F(WindowManagerTest, DialogKeysAndDesktopCloseActThroughItsButtons) {
  ASSERT_TRUE(Wm().ShowWindow("keys"));
  CAppWindow* w = Wm().FindWindow("keys");
  QWidget* edit = w->Manager()->FindControl("NameEdt");
  Journal().clear();
  QTest::keyClick(edit, Qt::Key_Return);  // the default button
  QTest::keyClick(edit, Qt::Key_Escape);  // the first close button the skin names that exists
  w->windowHandle()->close();             // the desktop's close request, the same
  // Return gives "yes"; Escape and the desktop's request give one "close" each, in that order.
  EXPECT_EQ(Journal(), (std::vector<std::string>{"A:yes:keys", "A:close:keys", "A:close:keys"}));
  EXPECT_EQ(Wm().FindWindow("keys"), w);  // closing is the button's business; this one did not

  // Buttons that cannot be clicked take no key; the desktop then ends the window itself.
  w->Manager()->FindControl("YesBtn")->setEnabled(false);
  // Hidden here and disabled above: either state is enough to stop a button from being clicked by
  // a key.
  w->Manager()->FindControl("CloseBtn")->hide();
  Journal().clear();
  QTest::keyClick(edit, Qt::Key_Return);
  QTest::keyClick(edit, Qt::Key_Escape);
  EXPECT_TRUE(Journal().empty());
  QPointer<CAppWindow> guard(w);
  w->windowHandle()->close();
  // With no close button to click, the request reaches the window and its name is released at
  // once.
  EXPECT_EQ(Wm().FindWindow("keys"), nullptr);
  EXPECT_TRUE(WaitUntil([&] { return guard == nullptr; }));

  // Escape closes dialogs only; a frame keeps it (the search window must not end by a key).
  ASSERT_TRUE(Wm().ShowWindow("keysframe"));
  QWidget* frameEdit = Wm().FindControl("keysframe", "NameEdt");
  Journal().clear();
  QTest::keyClick(frameEdit, Qt::Key_Escape);
  QTest::keyClick(frameEdit, Qt::Key_Enter, Qt::KeypadModifier);
  // The single note belongs to the keypad's Enter, which acts like Return; Escape before it left
  // none.
  EXPECT_EQ(Journal(), std::vector<std::string>{"A:yes:keysframe"});
}

TEST_F(WindowManagerTest, CasesSetControlProperties) {
  ASSERT_TRUE(Wm().ShowWindow("main"));
  // One case changes several controls together: the button's enabled state, the edit's text, the
  // page index and the state of the root. The values are read back by property name, so the test
  // does not depend on the control classes.
  EXPECT_TRUE(Wm().ApplyCase("main", "caseLocked"));
  EXPECT_FALSE(Wm().FindControl("main", "OkBtn")->isEnabled());
  EXPECT_EQ(Wm().FindControl("main", "NameEdt")->property("text").toString(), "locked");
  EXPECT_EQ(Wm().FindControl("main", "Pages")->property("currentIndex").toInt(), 1);
  EXPECT_EQ(Wm().FindControl("main", "MainRoot")->property("state").toString(), "busy");
  EXPECT_TRUE(Wm().ApplyCase("main", "caseOpen"));
  EXPECT_TRUE(Wm().FindControl("main", "OkBtn")->isEnabled());
  // An unknown case and a window that is not open both report false.
  EXPECT_FALSE(Wm().ApplyCase("main", "caseUnknown"));
  EXPECT_FALSE(Wm().ApplyCase("second-not-open", "caseOpen"));
}

TEST_F(WindowManagerTest, SkinWindowAttributes) {
  ASSERT_TRUE(Wm().ShowWindow("main"));
  CAppWindow* w = Wm().FindWindow("main");
  EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(w->size(), QSize(600, 400));
  EXPECT_EQ(w->minimumSize(), QSize(400, 300));
  EXPECT_FALSE(w->mask().isEmpty());  // round corners
  // The mask cuts the corner pixel away and keeps the middle of the 600 by 400 window.
  EXPECT_FALSE(w->mask().contains(QPoint(0, 0)));
  EXPECT_TRUE(w->mask().contains(QPoint(300, 200)));
  // The caption spans the full width and is 40 high; the drag test picks its points by this.
  EXPECT_EQ(w->CaptionRect(), QRect(0, 0, 600, 40));
}

TEST_F(WindowManagerTest, CaptionDragsAndDoubleClickNeverMaximizes) {
  ASSERT_TRUE(Wm().ShowWindow("main"));
  CAppWindow* w = Wm().FindWindow("main");
  const QPoint start = w->pos();
  // y = 20 lies within the 40 high caption, where a desktop would often maximize on a double
  // click.
  QTest::mouseDClick(w, Qt::LeftButton, {}, QPoint(300, 20));
  EXPECT_FALSE(w->isMaximized());
  EXPECT_EQ(w->windowState() & Qt::WindowMaximized, 0);

  // A button inside the caption still acts as a button.
  Journal().clear();
  QTest::mouseClick(w->Manager()->FindControl("OkBtn"), Qt::LeftButton);
  EXPECT_EQ(Journal(), std::vector<std::string>{"A:okfirst:main"});

  // Pressing on the caption background and moving drags the window.
  QTest::mousePress(w, Qt::LeftButton, {}, QPoint(300, 20));
  // The event names no button as its cause but reports the left one as held, which makes it a
  // drag. The global position is worked out while the window is still at its start.
  QMouseEvent move(QEvent::MouseMove, QPointF(340, 50), w->mapToGlobal(QPointF(340, 50)),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &move);
  QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(340, 50));
  // The pointer went from (300, 20) to (340, 50), so the window moves by the difference, (40, 30).
  EXPECT_EQ(w->pos(), start + QPoint(40, 30));

  // Outside the caption nothing moves.
  const QPoint before = w->pos();
  // y = 380 is far below the caption, so the same press and move must leave the position
  // unchanged.
  QTest::mousePress(w, Qt::LeftButton, {}, QPoint(300, 380));
  QMouseEvent move2(QEvent::MouseMove, QPointF(350, 390), w->mapToGlobal(QPointF(350, 390)),
                    Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &move2);
  QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(350, 390));
  EXPECT_EQ(w->pos(), before);
}

TEST_F(WindowManagerTest, SlidesEndOnTheirCoordinates) {
  ASSERT_TRUE(Wm().ShowWindow("main"));
  ASSERT_TRUE(Wm().ShowWindow("group/inner"));
  // "main" is open, but "group/inner" is not its child, so this slide is refused.
  EXPECT_FALSE(Wm().SlideFromLeft("group/inner", true));  // needs a parent
  EXPECT_FALSE(Wm().SlideFromTop("nosuch", true));

  CAppWindow* w = Wm().FindWindow("group/inner");
  ASSERT_TRUE(Wm().SlideFromTop("group/inner", true));
  // A slide goes on after the call returns, so its end position is waited for.
  EXPECT_TRUE(WaitUntil([&] { return w->pos() == QPoint(0, 0); }));
  ASSERT_TRUE(Wm().SlideFromLeftEdge("group/inner", false));
  EXPECT_TRUE(WaitUntil([&] { return !w->isVisible(); }));
  // After sliding out, the window is hidden with its right edge at or left of 0; a width of 400
  // would need x at -400 or less.
  EXPECT_LE(w->pos().x() + w->width(), 0);
}

}  // namespace
