// Notifications from real controls, the notify-map rules, list rows from templates, control
// timers, skin documents and the observer fan-out.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>

#include "appframe/msgmanager.h"
#include "ui_env.h"
#include "uikit/listui.h"

using namespace uitest;

namespace {

// Works on the real "main" window built from the test skin. Simulated input goes to its controls,
// the paint manager passes the resulting notifications on, and a test reads them in two places:
// the spy holds everything that was sent, the journal only what the logic's maps let through.
// Comparing the two shows whether a control stayed silent or a map ignored it. The last tests need
// no window and use the document, logic and message managers directly.
IWindowManager& Wm() { return *IWindowManager::Instance(); }

// Records every notification of one window, whatever the maps say.
class Spy : public uikit::INotifyUI {
 public:
  // Holds the sender's name and not its pointer, so an entry stays readable after a list row has
  // been deleted.
  struct Seen {
    QString type;
    QString sender;
    uikit::WParam wParam;
    uikit::LParam lParam;
  };
  std::vector<Seen> seen;
  void Notify(TNotifyUI& msg) override {
    // A missing sender is stored as "<null>", which keeps it apart from a control whose name is
    // empty.
    seen.push_back({msg.sType, msg.pSender ? msg.pSender->objectName() : "<null>", msg.wParam,
                    msg.lParam});
  }
  bool Has(const QString& type, const QString& sender) const {
    for (const Seen& s : seen) {
      if (s.type == type && s.sender == sender) return true;
    }
    return false;
  }
};

class NotifyTest : public ::testing::Test {
 protected:
  // Leaves the window open with the spy attached. The tests rely on the first logic of "main"
  // being a CTestLogicA, whose activity counter they read.
  void SetUp() override {
    UseTestSkin();
    ASSERT_TRUE(Wm().ShowWindow("main"));
    window = Wm().FindWindow("main");
    pm = window->Manager();
    pm->AddNotifier(&spy);
    logic = dynamic_cast<CTestLogicA*>(window->Logics().at(0));
    ASSERT_NE(logic, nullptr);
  }
  void TearDown() override {
    // The spy is a member of the fixture and must be taken out before the window closes, as
    // closing can still send notifications.
    pm->RemoveNotifier(&spy);
    CloseAll({"main"});
  }
  template <class T>
  T* Control(const char* name) {
    return pm->FindControl<T>(name);
  }

  CAppWindow* window = nullptr;
  uikit::PaintManager* pm = nullptr;
  CTestLogicA* logic = nullptr;
  Spy spy;
};

TEST_F(NotifyTest, FirstRowWinsAndCountsAsUserActivity) {
  Journal().clear();
  QTest::mouseClick(Control<QPushButton>("OkBtn"), Qt::LeftButton);
  QTest::mouseClick(Control<QPushButton>("OkBtn"), Qt::LeftButton);
  // One line per click: a later row for the same button would have added its own.
  EXPECT_EQ(Journal(), (std::vector<std::string>{"A:okfirst:main", "A:okfirst:main"}));
  EXPECT_EQ(logic->userActivity, 2);

  QTest::keyClicks(Control<QLineEdit>("NameEdt"), "ab");
  EXPECT_EQ(Count("A:textchanged:main"), 2);
  // Each typed character is one change and one activity: 2 clicks + 2 keys = 4.
  EXPECT_EQ(logic->userActivity, 4);
  // Text set by the program is no user edit.
  Control<QLineEdit>("NameEdt")->setText("x");
  EXPECT_EQ(Count("A:textchanged:main"), 2);
}

TEST_F(NotifyTest, UnnamedControlOrMissingSenderCallsNothing) {
  QPushButton* unnamed = nullptr;
  // Any button without a name will do; the loop keeps the last one it finds.
  for (QPushButton* b : window->findChildren<QPushButton*>()) {
    if (b->objectName().isEmpty()) unnamed = b;
  }
  ASSERT_NE(unnamed, nullptr);
  Journal().clear();
  QTest::mouseClick(unnamed, Qt::LeftButton);
  EXPECT_TRUE(spy.Has("click", ""));  // the control did report it
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(logic->userActivity, 0);

  // Handed straight to the logic, since a notification from a real control has a sender.
  TNotifyUI orphan{"click", nullptr, 0, 0};
  logic->Notify(orphan);
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(logic->userActivity, 0);
}

TEST_F(NotifyTest, MessageRowsFirstMatchOnly) {
  Journal().clear();
  uikit::SendWindowMessage(window, 2006, 1, 2);
  uikit::SendWindowMessage(window, 2005, 1, 2);  // no row
  EXPECT_EQ(Journal(), std::vector<std::string>{"A:2006:main"});
  // A class with only message rows ignores notifications.
  ASSERT_TRUE(Wm().ShowWindow("second"));
  // The journal is not cleared here, so the single old line below proves that the click added
  // nothing.
  QTest::mouseClick(Wm().FindControl("second", "OkBtn"), Qt::LeftButton);
  EXPECT_EQ(Journal(), std::vector<std::string>{"A:2006:main"});
  CloseAll({"second"});
}

TEST_F(NotifyTest, ControlsReportTheirEvents) {
  auto* optA = Control<QRadioButton>("OptA");
  auto* optB = Control<QRadioButton>("OptB");
  // Clicking OptB also unchecks OptA. The count for OptA stays at 1, from its own click.
  optA->click();
  optB->click();
  EXPECT_FALSE(optA->isChecked());  // one group
  EXPECT_EQ(Count("A:OptA:main"), 1);
  EXPECT_EQ(Count("A:OptB:main"), 1);  // losing the selection is not reported in a group

  spy.seen.clear();
  // Unlike setText on the edit, a selection made by the program is reported, once, with the new
  // index in wParam.
  Control<QComboBox>("KindCmb")->setCurrentIndex(1);
  ASSERT_EQ(spy.seen.size(), 1u);
  EXPECT_EQ(spy.seen[0].type, "itemselect");
  EXPECT_EQ(spy.seen[0].wParam, 1u);
  EXPECT_EQ(spy.seen[0].lParam, 0);

  // Focus events reach only the active window, so activation has to be confirmed before focus is
  // moved.
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  Control<QLineEdit>("NameEdt")->setFocus();
  // Moving the focus on is what makes the edit report killfocus.
  Control<QPushButton>("OkBtn")->setFocus();
  EXPECT_TRUE(spy.Has("setfocus", "NameEdt"));
  EXPECT_TRUE(spy.Has("killfocus", "NameEdt"));

  spy.seen.clear();
  window->move(window->pos() + QPoint(5, 5));
  // Qt sends no resize event for an unchanged size, so this must differ from the current one. Both
  // reports carry the name of the form's root control.
  window->resize(650, 420);
  EXPECT_TRUE(spy.Has("windowmove", "MainRoot"));
  EXPECT_TRUE(spy.Has("windowsize", "MainRoot"));
}

TEST_F(NotifyTest, ListRowsFromTemplatesKnowTheirIndex) {
  auto* list = Control<uikit::ListUI>("ItemList");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetCount(), 1);  // the row declared in the form
  // The declared row has index 0, so the new rows get 1 to 3 and the list ends with four. The row
  // labelled "3" is therefore at index 3.
  for (int i = 0; i < 3; ++i) {
    QWidget* row = IControlFactory::Instance()->CreateControl("RowItem");
    ASSERT_NE(row, nullptr);
    row->findChild<QLabel*>("IndexLab")->setText(QString::number(i + 1));
    list->Add(row);
  }
  EXPECT_EQ(IControlFactory::Instance()->CreateControl("NoSuchTemplate"), nullptr);
  ASSERT_EQ(list->GetCount(), 4);
  QWidget* third = list->GetItemAt(3);
  auto* button = third->findChild<QPushButton*>("OperateBtn");
  // The index is found from any control inside a row, which is how a handler learns the row its
  // button belongs to. A widget outside the rows, here the window itself, gives -1.
  EXPECT_EQ(list->GetItemIndex(button), 3);
  EXPECT_EQ(list->GetItemIndex(window), -1);

  // Controls of added rows report like any other.
  spy.seen.clear();
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_TRUE(spy.Has("click", "OperateBtn"));

  // A press on the row's background selects it.
  spy.seen.clear();
  // The press lands on the label, yet it is reported under the row's name, and the selection that
  // follows under the list's name.
  QTest::mousePress(third->findChild<QLabel*>("IndexLab"), Qt::LeftButton);
  EXPECT_TRUE(spy.Has("itemdown", "RowItem"));
  ASSERT_TRUE(spy.Has("itemselect", "ItemList"));
  EXPECT_EQ(list->GetCurSel(), 3);
  EXPECT_EQ(third->property("selected").toString(), "true");

  // Removing the rows also clears the selection, so no index to a deleted row is left.
  list->RemoveAll();
  EXPECT_EQ(list->GetCount(), 0);
  EXPECT_EQ(list->GetCurSel(), -1);
}

// Rows of a list name their controls alike: a case applied to one row reaches that row only.
TEST_F(NotifyTest, ACaseAppliedToOneRowChangesThatRowOnly) {
  auto* list = Control<uikit::ListUI>("ItemList");
  // With the declared row at 0, the two new rows are 1 and 2.
  for (int i = 0; i < 2; ++i) list->Add(IControlFactory::Instance()->CreateControl("RowItem"));
  auto button = [&](int row) {
    return list->GetItemAt(row)->findChild<QPushButton*>("OperateBtn");
  };
  // The second argument limits the search for control names to that row. Without it "OperateBtn"
  // would be ambiguous, as each added row has one.
  EXPECT_TRUE(pm->ApplyCase("caseRowBusy", list->GetItemAt(2)));
  EXPECT_TRUE(button(1)->isEnabled());
  EXPECT_FALSE(button(2)->isEnabled());
  EXPECT_TRUE(Control<QPushButton>("OkBtn")->isEnabled());  // outside the row
  // An unknown case name is reported by the return value.
  EXPECT_FALSE(pm->ApplyCase("caseUnknown", list->GetItemAt(1)));
  list->RemoveAll();
}

// A row's own button may take it out of the list; the row lives on for the taker.
TEST_F(NotifyTest, ARowTakenByItsOwnButtonLeavesTheListAndCanComeBack) {
  auto* list = Control<uikit::ListUI>("ItemList");
  for (int i = 0; i < 3; ++i) list->Add(IControlFactory::Instance()->CreateControl("RowItem"));
  // The selection is on the last of four rows, behind the row about to be taken, so its index has
  // to drop from 3 to 2.
  ASSERT_TRUE(list->SelectItem(3));
  // These pointers turn null if the object is deleted, so the checks after the click notice a row
  // that did not survive.
  QPointer<QWidget> row = list->GetItemAt(2);
  QPointer<QPushButton> button = row->findChild<QPushButton*>("OperateBtn");
  QWidget* taken = nullptr;
  QObject::connect(button, &QPushButton::clicked,
                   [&] { taken = list->TakeAt(list->GetItemIndex(button)); });
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(taken, row);
  EXPECT_EQ(list->GetCount(), 3);
  EXPECT_EQ(list->GetItemIndex(button), -1);
  EXPECT_EQ(list->GetCurSel(), 2);  // the selected row moved up
  EXPECT_FALSE(row->isVisible());
  // Three rows are left, with the indexes 0 to 2; 3 and -1 are both just outside.
  EXPECT_EQ(list->TakeAt(3), nullptr);
  EXPECT_EQ(list->TakeAt(-1), nullptr);

  // Added again at the end, its controls report as before.
  list->Add(taken);
  EXPECT_EQ(list->GetItemIndex(button), 3);
  EXPECT_TRUE(row->isVisible());
  spy.seen.clear();
  QTest::mouseClick(button, Qt::LeftButton);
  // The click is still reported although the handler takes the row out during it.
  EXPECT_TRUE(spy.Has("click", "OperateBtn"));
  EXPECT_EQ(list->GetCount(), 3);  // taken once more by the handler
  // A taken row belongs to the taker, so RemoveAll would not free it.
  delete taken;
  list->RemoveAll();
}

TEST_F(NotifyTest, ACaseCanLeaveAnOptionGroupWithoutSelection) {
  auto* optA = Control<QRadioButton>("OptA");
  auto* optB = Control<QRadioButton>("OptB");
  optA->click();
  ASSERT_TRUE(optA->isChecked());
  // An exclusive group normally keeps one button checked, so the case has to get round that rule
  // and restore it afterwards.
  EXPECT_TRUE(pm->ApplyCase("caseNoKind"));
  EXPECT_FALSE(optA->isChecked());
  EXPECT_FALSE(optB->isChecked());
  // The option selected before answers a click again, and the group is still exclusive.
  Journal().clear();
  optA->click();
  // Exactly one line: the option really was unchecked, and the click selected it anew.
  EXPECT_EQ(Journal(), std::vector<std::string>{"A:OptA:main"});
  optB->click();
  EXPECT_FALSE(optA->isChecked());
}

TEST_F(NotifyTest, ListHeaderGivesWayToTheScrollBar) {
  auto* list = Control<uikit::ListUI>("ItemList");
  QWidget* header = Control<QWidget>("ItemHeader");
  ASSERT_TRUE(list != nullptr && header != nullptr);
  // The header's content ends where the rows end.
  auto headerRight = [&] { return header->mapToGlobal(header->contentsRect().topRight()).x(); };
  auto rowsRight = [&] {
    return list->viewport()->mapToGlobal(list->viewport()->rect().topRight()).x();
  };
  // More rows than the list can show, to force the scroll bar.
  for (int i = 0; i < 20; ++i) list->Add(IControlFactory::Instance()->CreateControl("RowItem"));
  ASSERT_TRUE(WaitUntil([&] { return list->verticalScrollBar()->isVisible(); }));
  // The bar can be visible before the header has been laid out again; pending events are handled
  // first.
  QApplication::processEvents();
  EXPECT_EQ(headerRight(), rowsRight());
  // Makes sure the bar really takes room, or the equality above would hold without any adjustment.
  EXPECT_LT(headerRight(), list->mapToGlobal(list->rect().topRight()).x());
  list->RemoveAll();
  // With the bar gone the header must widen again.
  ASSERT_TRUE(WaitUntil([&] { return !list->verticalScrollBar()->isVisible(); }));
  QApplication::processEvents();
  EXPECT_EQ(headerRight(), rowsRight());
}

TEST_F(NotifyTest, ControlTimersSendTimerNotifications) {
  QWidget* ok = Control<QWidget>("OkBtn");
  ASSERT_TRUE(pm->SetTimer(ok, 16, 10));
  ASSERT_TRUE(WaitUntil([&] { return spy.Has("timer", "OkBtn"); }));
  // wParam carries the id given to SetTimer, which lets one control run several timers.
  for (const auto& s : spy.seen) {
    if (s.type == "timer") {
      EXPECT_EQ(s.wParam, 16u);
    }
  }
  EXPECT_TRUE(pm->KillTimer(ok, 16));
  // The second call finds no timer with this id and says so.
  EXPECT_FALSE(pm->KillTimer(ok, 16));
  spy.seen.clear();
  // A timer that was still running would have time to fire here.
  QTest::qWait(60);
  EXPECT_FALSE(spy.Has("timer", "OkBtn"));
}

TEST(DocManagerTest, PathsWalkChildElements) {
  UseTestSkin();
  IDocManager& docs = *IDocManager::Instance();
  QString value;
  // Surplus slashes are ignored: "group//inner" and "/group/inner/" lead to the same element.
  EXPECT_TRUE(docs.GetAttribute("index.xml", "file", value, "group//inner"));
  EXPECT_EQ(value, "child.ui");
  EXPECT_TRUE(docs.GetAttribute("index.xml", "file", value, "/group/inner/"));
  EXPECT_FALSE(docs.GetAttribute("index.xml", "parent", value, "main"));  // absent attribute
  EXPECT_FALSE(docs.GetAttribute("index.xml", "file", value, "group/none"));
  EXPECT_FALSE(docs.GetAttribute("nosuchfile.xml", "file", value, "main"));
  QDomElement root;
  // An empty path stands for the root element itself.
  docs.GetNode(root, "index.xml", "");
  EXPECT_EQ(root.tagName(), "windows");
}

TEST(LogicFactoryTest, FirstRegistrationStaysAndManagerRemembersFirst) {
  UseTestSkin();
  // Had this replaced the first registration, the creation below could not yield a CTestLogicA.
  ILogicFactory::Instance()->Register("CTestLogicA", nullptr);  // ignored
  CNotifyUIImpl* a = ILogicManager::Instance()->CreateLogic("CTestLogicA");
  ASSERT_NE(a, nullptr);
  EXPECT_NE(dynamic_cast<CTestLogicA*>(a), nullptr);
  EXPECT_EQ(ILogicManager::Instance()->CreateLogic("CNoSuch"), nullptr);
  // The manager remembers the logics it created and outlives this test, so it has to drop the
  // pointer before the delete.
  ILogicManager::Instance()->Forget(a);
  delete a;

}

TEST(MsgManagerTest, ObserversAttachOnceAndDetachSafely) {
  // Counts through pointers, so the numbers stay readable whatever happens to the observer.
  struct Counter : IObserver<tagMsgParam> {
    int* sync;
    int* async;
    Counter(int* s, int* a) : sync(s), async(a) {}
    bool Update(const tagMsgParam&) override { return ++*sync, true; }
    bool UpdateAsync(const tagMsgParam&) override { return ++*async, true; }
  };
  int sync = 0, async = 0;
  CMsgManager manager;
  auto* counter = new Counter(&sync, &async);
  manager.Attach(counter);
  // The second Attach must not count: with two entries each message would be delivered twice, and
  // cleanup would meet the same pointer twice.
  manager.Attach(counter);
  EXPECT_EQ(manager.Count(), 1);
  manager.Send({2001, 0, 0});
  manager.Post({2001, 0, 0});
  // No event loop has run in between, so Post must have called UpdateAsync before it returned.
  EXPECT_EQ(sync, 1);
  EXPECT_EQ(async, 1);
  // Lives on the stack and was never attached: Detach has to leave the list alone and must not
  // delete it.
  Counter stranger(&sync, &async);
  manager.Detach(&stranger);
  EXPECT_EQ(manager.Count(), 1);
  // Detach gives the observer back undeleted, which is why it can be attached again below.
  manager.Detach(counter);
  EXPECT_EQ(manager.Count(), 0);
  manager.Attach(counter);  // the manager deletes it (ASan would see a leak otherwise)
}

}  // namespace
