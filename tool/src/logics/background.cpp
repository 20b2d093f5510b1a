#include "logics/background.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QVector>
#include <QWidget>
#include <QWindow>
#include <utility>

#include "appframe/windowmanager.h"
#include "logics/searchequipment.h"
#include "uikit/skinwindow.h"

namespace {

const QString kBackground = QStringLiteral("qhcbackground");
const QString kSearchWindow = QStringLiteral("qhctool");

using Windows = QVector<QPointer<QWidget>>;

// The dialogs holding the background up, in the order they took it: the last one is on top.
Windows& Holders() {
  static Windows holders;
  return holders;
}

// Dialogs that gave the background back while still shown: the order is mended once they are
// gone, not while they still cover the dialog beneath.
Windows& Ending() {
  static Windows ending;
  return ending;
}

void DropGone() {
  Holders().removeAll(QPointer<QWidget>());
  Ending().removeAll(QPointer<QWidget>());
}

QWidget* TopHolder() {
  const Windows& holders = Holders();
  for (auto it = holders.crbegin(); it != holders.crend(); ++it) {
    if (*it != nullptr && (*it)->isVisible()) return *it;
  }
  return nullptr;
}

IWindowManager* Wm() { return IWindowManager::Instance(); }

CAppWindow* Find(const QString& name) { return Wm() != nullptr ? Wm()->FindWindow(name) : nullptr; }

bool IsWindowOf(const QString& name, const QWindow* window) {
  const CAppWindow* w = Find(name);
  return window != nullptr && w != nullptr && w->windowHandle() == window;
}

// A window shown over the dialogs that does not hold the dimming (a tip, a file dialog): it stays
// over them, and a modal one keeps the focus.
bool IsOverTheDialogs(const QWidget* w) {
  auto* window = const_cast<QWidget*>(w);
  return w->isWindow() && w->isVisible() && w->windowType() == Qt::Dialog &&
         !Holders().contains(window) && !Ending().contains(window);
}

// A window over the dialogs that has the focus, or one that ends when it loses it (the settings
// menu, the details of an import's network change, whose activation a window manager may still
// be carrying out): the user is in it, and taking the focus would close it.
bool UserIsOver(const QWidget* w) {
  const QWindow* window = w->windowHandle();
  const auto* skin = qobject_cast<const uikit::SkinWindow*>(w);
  return window != nullptr && (window == QGuiApplication::focusWindow() ||
                               (skin != nullptr && skin->HidesOnDeactivate()));
}

// The dimming right under the dialogs holding it, each dialog over the one it was opened over,
// other dialogs shown over them still on top; with `activate`, the top one takes the focus (a
// modal window up takes it first; the search window once no dialog is left), unless the user is
// in a window over them.
void Restack(bool activate) {
  DropGone();
  bool userIsOver = false;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (IsOverTheDialogs(w) && UserIsOver(w)) userIsOver = true;
  }
  QWidget* top = TopHolder();
  if (top == nullptr) {
    CAppWindow* search = Find(kSearchWindow);
    if (activate && !userIsOver && Holders().isEmpty() && search != nullptr &&
        search->isVisible() && !search->isMinimized() &&
        QGuiApplication::modalWindow() == nullptr) {
      search->activateWindow();
    }
    return;
  }
  if (CAppWindow* background = Find(kBackground); background != nullptr) {
    if (CSearchEquipmentLogic* search = CSearchEquipmentLogic::Instance()) {
      search->RefreshBackgroundPosition();
    }
    background->show();
    background->raise();
  }
  for (const QPointer<QWidget>& holder : Holders()) {
    if (holder != nullptr && holder->isVisible()) holder->raise();
  }
  QWidget* focus = top;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!IsOverTheDialogs(w)) continue;
    w->raise();
    if (w->windowHandle() != nullptr && w->windowHandle() == QGuiApplication::modalWindow()) {
      focus = w;
    }
  }
  if (focus != top) focus->raise();
  if (activate && !userIsOver) focus->activateWindow();
}

// Whether the focus goes to the top dialog once `ending` is gone: when the ending window has it,
// or the search window or the dimming under the dialogs (where the platform or a modal loop put
// it). Nothing is taken from another program.
bool FocusToHandOn(const QWindow* ending) {
  const QWindow* focus = QGuiApplication::focusWindow();
  return focus != nullptr &&
         (focus == ending || IsWindowOf(kSearchWindow, focus) || IsWindowOf(kBackground, focus));
}

// Keeps the order when windows end. A window over the dialogs (a box, a tip, a file dialog) that
// ends hands the focus to whatever the platform or its modal loop chooses, often the search
// window under the dimming, or nothing: the top dialog takes it back.
class StackKeeper : public QObject {
 public:
  // Null once the application is going away.
  static StackKeeper* Instance() {
    static QPointer<StackKeeper> keeper;
    if (keeper == nullptr && qApp != nullptr && !QCoreApplication::closingDown()) {
      keeper = new StackKeeper;
    }
    return keeper;
  }

  // Mends the order once the events now pending are through (coalesced).
  void Schedule(bool activate) {
    m_activate = m_activate || activate;
    if (m_scheduled) return;
    m_scheduled = true;
    QTimer::singleShot(0, this, [this] {
      m_scheduled = false;
      Restack(std::exchange(m_activate, false));
    });
  }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() != QEvent::Hide || (Holders().isEmpty() && Ending().isEmpty())) return false;
    auto* w = qobject_cast<QWidget*>(object);
    if (w == nullptr || !w->isWindow() || w->windowType() == Qt::ToolTip ||
        w->windowType() == Qt::Popup || IsWindowOf(kBackground, w->windowHandle())) {
      return false;
    }
    Ending().removeAll(w);
    Schedule(FocusToHandOn(w->windowHandle()));
    return false;
  }

 private:
  StackKeeper() : QObject(qApp) {
    qApp->installEventFilter(this);
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focus) {
      // The search window and the dimming are under the dialogs while one is up.
      if (TopHolder() != nullptr &&
          (IsWindowOf(kSearchWindow, focus) || IsWindowOf(kBackground, focus))) {
        Schedule(true);
      }
    });
  }

  bool m_scheduled = false;
  bool m_activate = false;
};

}  // namespace

void ShowBackground(QWidget* dialog) {
  StackKeeper* keeper = StackKeeper::Instance();
  DropGone();
  if (dialog != nullptr) {
    Holders().removeAll(dialog);
    Ending().removeAll(dialog);
    Holders().append(dialog);
    // However the dialog goes, it does not hold the background up any longer.
    if (keeper != nullptr) {
      QObject::connect(dialog, &QObject::destroyed, keeper, [] { HideBackground(nullptr); });
    }
  }
  if (CSearchEquipmentLogic* search = CSearchEquipmentLogic::Instance()) {
    search->RefreshBackgroundPosition();
  }
  Wm()->ShowWindow(kBackground, true);
  // Over the dimming again: the dialogs already up (the new one shows on top of them next).
  for (const QPointer<QWidget>& holder : Holders()) {
    if (holder != nullptr && holder->isVisible()) holder->raise();
  }
}

void HideBackground(QWidget* dialog) {
  const bool held = dialog != nullptr && Holders().contains(dialog);
  Holders().removeAll(dialog);
  DropGone();
  if (Holders().isEmpty() && Find(kBackground) != nullptr) Wm()->HideWindow(kBackground);
  StackKeeper* keeper = StackKeeper::Instance();
  if (!held) {
    if (dialog == nullptr && keeper != nullptr) keeper->Schedule(false);  // a holder was deleted
    return;
  }
  if (dialog->isVisible()) {
    Ending().append(dialog);  // its hiding mends the order
  } else if (keeper != nullptr) {
    keeper->Schedule(FocusToHandOn(dialog->windowHandle()));
  }
}

void PlaceOverParentOnTop(QWidget* window) {
  if (QWidget* parent = window->parentWidget()) window->move(parent->window()->pos());
  window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
}
