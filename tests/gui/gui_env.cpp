#include "gui_env.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QPainter>
#include <QTableView>
#include <QTimer>
#include <algorithm>

#include "app/startup.h"
#include "appframe/services.h"
#include "bridge/qchcommon.h"
#include "logics/devicelist.h"
#include "logics/messagebox.h"
#include "logics/searchequipment.h"
#include "qhcsearch/search.h"
#include "support/test_slot.h"
#include "uikit/listui.h"

namespace guitest {

namespace {
CDeviceList* ShownDeviceList() {
  return CDeviceList::Of(qobject_cast<QTableView*>(Tool::Control("qhctool", "EquipmentList")));
}
}  // namespace

std::string DeviceAddress(int n) {
  return testslot::AddressBlock(78) + std::to_string(n);
}

u16 SearchPort() { return static_cast<u16>(40000 + testslot::Slot()); }

void Tool::Start() {
  static bool started = [] {
    // The program's folder, with system.xml and the skin beside it.
    QDir::setCurrent(QFileInfo(QStringLiteral(QHCTOOL_BINARY)).absolutePath());
    InitAppFrame();
    CQhcToolApp::InitUI(QStringLiteral("system.xml"));
    qhcsearch::SetSearchAdapters("lo");
    qhcsearch::SetSearchPort(SearchPort());
    CQchCommon::Instance()->CreateSession();
    CSearchEquipmentLogic::SetExitHandler([] { ADD_FAILURE() << "the program tried to end"; });
    return IWindowManager::Instance()->ShowWindow(QStringLiteral("qhctool"));
  }();
  ASSERT_TRUE(started);
  // Ready once its "windowinit" ran (that creates the background window).
  ASSERT_TRUE(WaitUntil([] { return Wm().FindWindow(QStringLiteral("qhcbackground")) != nullptr; }));
}

QWidget* Tool::Control(const char* window, const char* name) {
  return Wm().FindControl(QString::fromLatin1(window), QString::fromLatin1(name));
}

QString Tool::Text(const char* window, const char* name) {
  QWidget* w = Control(window, name);
  return w != nullptr ? w->property("text").toString() : QString();
}

void Tool::Click(const char* window, const char* name) {
  auto* button = qobject_cast<QAbstractButton*>(Control(window, name));
  ASSERT_NE(button, nullptr) << window << "/" << name;
  ASSERT_TRUE(button->isEnabled()) << window << "/" << name;
  button->click();
}

void Tool::SetText(const char* window, const char* name, const QString& text) {
  auto* edit = qobject_cast<QLineEdit*>(Control(window, name));
  ASSERT_NE(edit, nullptr) << name;
  edit->clear();
  QTest::keyClicks(edit, text);
}

void Tool::SetChecked(const char* window, const char* name, bool on) {
  auto* box = qobject_cast<QAbstractButton*>(Control(window, name));
  ASSERT_NE(box, nullptr) << name;
  if (box->isChecked() != on) box->click();
}

bool Tool::Visible(const char* window) { return Wm().IsWindowVisible(QString::fromLatin1(window)); }

QString Tool::MessageText() {
  if (!Visible("qhcmessagebox")) return QString();
  return Text("qhcmessagebox", "LabelTip");
}

std::shared_ptr<QString> Tool::AnswerMessageBox(const char* button) {
  auto answered = std::make_shared<QString>();
  auto* poll = new QTimer(qApp);
  const QString name = QString::fromLatin1(button);
  QObject::connect(poll, &QTimer::timeout, [poll, name, answered] {
    auto* b = qobject_cast<QAbstractButton*>(
        IWindowManager::Instance()->FindControl(QStringLiteral("qhcmessagebox"), name));
    if (b == nullptr || !b->isVisible() || MessageText().isEmpty()) return;
    *answered = MessageText();
    poll->deleteLater();
    poll->stop();
    b->click();
  });
  poll->start(20);
  return answered;
}

std::shared_ptr<QString> Tool::EscapeMessageBox() {
  auto answered = std::make_shared<QString>();
  auto* poll = new QTimer(qApp);
  QObject::connect(poll, &QTimer::timeout, [poll, answered] {
    CAppWindow* box = Wm().FindWindow(QStringLiteral("qhcmessagebox"));
    if (box == nullptr || !box->isVisible() || MessageText().isEmpty()) return;
    *answered = MessageText();
    poll->deleteLater();
    poll->stop();
    QTest::keyClick(box->focusWidget() != nullptr ? box->focusWidget() : box, Qt::Key_Escape);
  });
  poll->start(20);
  return answered;
}

std::shared_ptr<QString> Tool::WatchNextTip() {
  auto seen = std::make_shared<QString>();
  auto* poll = new QTimer(qApp);
  QObject::connect(poll, &QTimer::timeout, [poll, seen] {
    if (!Visible("qhctipbox") || Text("qhctipbox", "LabelTip").isEmpty()) return;
    *seen = Text("qhctipbox", "LabelTip");
    poll->deleteLater();
    poll->stop();
  });
  poll->start(20);
  return seen;
}

void Tool::DismissMessageBox() {
  if (WaitUntil([] { return !MessageText().isEmpty(); }, 3000)) {
    Click("qhcmessagebox", "MsgBoxOkBtn");
    WaitUntil([] { return !Visible("qhcmessagebox"); });
  }
}

void Tool::ExpectMessage(const QString& text) {
  EXPECT_TRUE(WaitUntil([&] { return MessageText() == text; }, 3000))
      << text.toStdString() << " / " << MessageText().toStdString();
  DismissMessageBox();
}

void Tool::Search() {
  Click("qhctool", "SearchBtn");
  ASSERT_TRUE(WaitUntil([] { return Control("qhctool", "SearchBtn")->isEnabled(); }));
  QTest::qWait(300);  // the answers come in after the request went out
}

QFileDialog* Tool::OpenFileDialog() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<QFileDialog*>(w); d != nullptr && d->isVisible()) return d;
  }
  return nullptr;
}

bool Tool::AnswerFileDialog(QFileDialog* dialog, const QString& path) {
  if (path.isEmpty()) {
    dialog->reject();
    return true;
  }
  // Typed into the name edit: selectFile leaves it alone once the dialog is active and the edit
  // has the focus, and the dialog then has nothing to accept.
  dialog->setOption(QFileDialog::DontConfirmOverwrite);
  if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
    name->setText(path);
  }
  if (dialog->selectedFiles().value(0) != path) return false;
  static_cast<QDialog*>(dialog)->accept();  // protected in QFileDialog
  return !dialog->isVisible();
}

std::vector<QString> Tool::Rows() {
  std::vector<QString> rows;
  CDeviceList* list = ShownDeviceList();
  for (int i = 0; list != nullptr && i < list->Count(); ++i) rows.push_back(list->RowText(i));
  return rows;
}

bool Tool::OpenLogin(const std::string& address) {
  CDeviceList* list = ShownDeviceList();
  for (int i = 0; list != nullptr && i < list->Count(); ++i) {
    if (list->RowText(i).split('|').value(2) == QString::fromStdString(address)) {
      // A click on the row's painted button, where the user would click.
      QTableView* view = list->View();
      const QModelIndex cell = list->Proxy().index(i, int(qhc::rules::DeviceColumn::kOperate));
      view->scrollTo(cell);
      QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                        CLoginButtonDelegate::ButtonRect(view->visualRect(cell)).center());
      // A saved automatic login may be over before the window is seen.
      const bool open = WaitUntil(
          [] { return (Visible("qhclogin") && Control("qhclogin", "LoginBtn")) || LoggedIn(); });
      QTest::qWait(50);  // "windowinit" (saved login filled in) follows the first show
      return open;
    }
  }
  return false;
}

void Tool::TypeLogin(const QString& user, const QString& password) {
  SetText("qhclogin", "edtUserName", user);
  SetText("qhclogin", "edtPassWord", password);
}

bool Tool::LogIn(const std::string& address, const QString& password) {
  if (!OpenLogin(address)) return false;
  TypeLogin(QStringLiteral("admin"), password);
  Click("qhclogin", "LoginBtn");
  return WaitUntil([] { return Visible("qhtoolframer") && LoggedIn(); });
}

bool Tool::LoggedIn() {
  CQhcSysCtrl* sys = CQchCommon::Instance()->m_sysCtrl;
  return sys != nullptr && sys->IsConnected();
}

void Tool::LogOutQuietly() {
  if (LoggedIn()) {
    // Logging out asks whether to save the page's changes (declined: nothing is written), then,
    // unless declined, whether to log out; a link lost meanwhile ends a question by itself. So
    // every box is answered while the click runs, however many come. One still up after a while
    // is a failure, and closed, so that the click never stays in its modal loop.
    QElapsedTimer clicked;
    clicked.start();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&clicked] {
      if (!Visible("qhcmessagebox")) return;
      const QString text = MessageText();
      if (clicked.elapsed() > 10000) {
        ADD_FAILURE() << "logging out: a box stayed up: " << text.toStdString();
        Wm().CloseWindow(QStringLiteral("qhcmessagebox"), kMsgBoxClosed);
        return;
      }
      if (text.isEmpty()) return;
      const bool saveQuestion = text == QStringLiteral("是否保存当前修改内容");
      auto* button = qobject_cast<QAbstractButton*>(
          Control("qhcmessagebox", saveQuestion ? "MsgBoxDiscardBtn" : "MsgBoxOkBtn"));
      if (button != nullptr && button->isVisible()) button->click();
    });
    poll.start(20);
    Click("qhctool", "exitbtn");
    poll.stop();
    WaitUntil([] { return !LoggedIn(); });
  }
  if (Visible("qhclogin")) Click("qhclogin", "closebtn");
  WaitUntil([] { return !Visible("qhclogin") && !Visible("qhcmessagebox"); }, 3000);
  QTest::qWait(100);
}

void Tool::Snapshot(const char* window, const char* fileName) {
  const QByteArray folder = qgetenv("QHC_SCREENSHOT_DIR");
  CAppWindow* w = Wm().FindWindow(QString::fromLatin1(window));
  if (folder.isEmpty() || w == nullptr) return;
  QApplication::processEvents();
  QDir().mkpath(QString::fromUtf8(folder));
  w->grab().save(QString::fromUtf8(folder) + "/" + fileName);
}

void Tool::SnapshotScene(const char* fileName) {
  const QByteArray folder = qgetenv("QHC_SCREENSHOT_DIR");
  CAppWindow* search = Wm().FindWindow(QStringLiteral("qhctool"));
  if (folder.isEmpty() || search == nullptr) return;
  QApplication::processEvents();
  QPixmap scene = search->grab();
  QPainter painter(&scene);
  // Bottom to top: the dimming first, the menu last.
  for (const char* name :
       {"qhcbackground", "qhclogin", "qhcmessagebox", "NetChange", "qhctipbox",
        "qhcSetMenu"}) {
    CAppWindow* w = Wm().FindWindow(QString::fromLatin1(name));
    if (w != nullptr && w->isVisible()) painter.drawPixmap(w->pos() - search->pos(), w->grab());
  }
  painter.end();
  QDir().mkpath(QString::fromUtf8(folder));
  scene.save(QString::fromUtf8(folder) + "/" + fileName);
}

namespace {

std::string RowPrefix(QWidget* w) {
  for (QWidget* up = w->parentWidget(); up != nullptr; up = up->parentWidget()) {
    if (auto* list = qobject_cast<uikit::ListUI*>(up)) {
      const int row = list->GetItemIndex(w);
      if (row >= 0) return std::to_string(row) + "/";
    }
  }
  return {};
}

// The options an exclusive choice is made of, `w` among them; empty for any other control.
QList<QAbstractButton*> ChoiceOf(QWidget* w) {
  auto* button = qobject_cast<QAbstractButton*>(w);
  if (button == nullptr || !button->isCheckable()) return {};
  if (QButtonGroup* group = button->group()) {
    return group->exclusive() ? group->buttons() : QList<QAbstractButton*>{};
  }
  if (!button->autoExclusive() || button->parentWidget() == nullptr) return {};
  QList<QAbstractButton*> choice;
  for (auto* b : button->parentWidget()->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly)) {
    if (b->isCheckable() && b->autoExclusive()) choice.push_back(b);
  }
  return choice;
}

// A control by its name; an exclusive choice, which Tab visits once (at whichever option it
// lands on), by the names of its options joined with "|".
std::string TabName(QWidget* w) {
  QStringList names;
  for (QAbstractButton* b : ChoiceOf(w)) names.push_back(b->objectName());
  if (names.isEmpty()) names.push_back(w->objectName());
  return RowPrefix(w) + names.join('|').toStdString();
}

// What Tab may stop at, as the widget kit chooses the next control. The options of a choice
// give up their Tab stop to the one that had the focus last: any of them counts.
bool TakesTab(QWidget* w, QWidget* window) {
  const Qt::FocusPolicy need = ChoiceOf(w).isEmpty() ? Qt::TabFocus : Qt::ClickFocus;
  return (w->focusPolicy() & need) == need && w->focusProxy() == nullptr &&
         w->window() == window && w->isVisibleTo(window) && w->isEnabled();
}

std::vector<QWidget*> InLayoutOrder(QWidget* page) {
  struct Placed {
    QWidget* w;
    QRect r;
  };
  std::vector<Placed> placed;
  for (QWidget* w : page->findChildren<QWidget*>()) {
    if (TakesTab(w, page->window())) {
      placed.push_back({w, QRect(w->mapTo(page, QPoint(0, 0)), w->size())});
    }
  }
  std::sort(placed.begin(), placed.end(),
            [](const Placed& a, const Placed& b) { return a.r.center().y() < b.r.center().y(); });
  // A row: the controls whose middle lies within the height of the row's first control.
  std::vector<QWidget*> ordered;
  for (size_t first = 0; first < placed.size();) {
    size_t end = first + 1;
    while (end < placed.size() && placed[end].r.center().y() <= placed[first].r.bottom()) ++end;
    std::stable_sort(placed.begin() + std::ptrdiff_t(first), placed.begin() + std::ptrdiff_t(end),
                     [](const Placed& a, const Placed& b) { return a.r.x() < b.r.x(); });
    for (size_t i = first; i < end; ++i) ordered.push_back(placed[i].w);
    first = end;
  }
  return ordered;
}

}  // namespace

std::vector<std::string> LayoutTabOrder(QWidget* page) {
  std::vector<std::string> names;
  for (QWidget* w : InLayoutOrder(page)) {
    const std::string name = TabName(w);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

std::vector<std::string> TabStops(QWidget* page) {
  const std::vector<QWidget*> ordered = InLayoutOrder(page);
  if (ordered.empty()) return {};
  QWidget* window = page->window();
  window->activateWindow();
  QWidget* first = ordered.front();
  first->setFocus(Qt::TabFocusReason);
  std::vector<std::string> stops{TabName(first)};
  for (QWidget* at = first; stops.size() <= ordered.size() + 1;) {
    QTest::keyClick(at, Qt::Key_Tab);
    at = window->focusWidget();
    if (at == nullptr || at == first || !page->isAncestorOf(at)) break;
    stops.push_back(TabName(at));
  }
  return stops;
}

Devices::Devices(std::initializer_list<TestDevice> devices) {
  for (const TestDevice& d : devices) {
    qh250sim::Config config;
    config.address = DeviceAddress(d.n);
    config.model = d.model;
    config.search.port = SearchPort();
    if (!d.password.empty()) config.password = d.password;
    if (d.configure) d.configure(config);
    m_fleet.Add(config);
  }
  std::string error;
  EXPECT_TRUE(m_fleet.StartAll(&error)) << error;
}

}  // namespace guitest
