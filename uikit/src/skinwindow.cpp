/*
 * Turns a skin form into a frameless window and supplies what a system frame would otherwise give:
 * moving, resizing, closing, Enter and Escape handling. The form's root widget carries the
 * settings as text properties; some are read once at load, while the caption, size box and close
 * buttons are parsed again at each use. Window events leave through OnWindowNotify to the paint
 * manager's notifiers, and numbered messages enter through event() and go on to its filters.
 * DestroyWindow is the common end: it notifies, releases a waiting RunModal and queues the
 * deletion. The form has to be loaded first, since without a root no notification is sent.
 */
#include "uikit/skinwindow.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "uikit/paintmanager.h"
#include "uikit/skin.h"

namespace uikit {
namespace {

// A child stays an ordinary embedded widget. The tool kind stays on top and refuses the focus, so
// typing goes on in the window that had it.
Qt::WindowFlags FlagsFor(SkinWindow::Kind kind) {
  switch (kind) {
    case SkinWindow::Kind::Child:
      return Qt::Widget;
    case SkinWindow::Kind::Dialog:
      return Qt::Dialog | Qt::FramelessWindowHint;
    case SkinWindow::Kind::Tool:
      return Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
             Qt::WindowDoesNotAcceptFocus;
    case SkinWindow::Kind::Frame:
      break;
  }
  return Qt::Window | Qt::FramelessWindowHint;
}

// Pads to four numbers so that callers can index 0 to 3 unchecked. Text that is no number counts
// as 0: "8, x" gives 8, 0, 0, 0, and an empty text gives four zeros.
QList<int> Numbers(const QString& text) {
  QList<int> numbers;
  for (const QString& part : text.split(',')) numbers.append(part.trimmed().toInt());
  while (numbers.size() < 4) numbers.append(0);
  return numbers;
}

// Where a press may drag the window: its background, containers and labels.
bool IsDragSurface(const QWidget* w) {
  // childAt() found no control, so the press hit the window itself.
  if (w == nullptr) return true;
  // The class name must match exactly, because a cast to QWidget or QFrame would also accept
  // buttons and edits. Labels go through a cast, so their subclasses drag too.
  const char* cls = w->metaObject()->className();
  return qstrcmp(cls, "QWidget") == 0 || qstrcmp(cls, "QFrame") == 0 ||
         qobject_cast<const QLabel*>(w) != nullptr;
}

}  // namespace

QMargins ParseMargins(const QString& text) {
  QList<int> n = Numbers(text);
  return QMargins(n[0], n[1], n[2], n[3]);
}

QSize ParseSize(const QString& text) {
  QList<int> n = Numbers(text);
  return QSize(n[0], n[1]);
}

SkinWindow::SkinWindow(Kind kind, QWidget* parent)
    : QWidget(parent, FlagsFor(kind)), m_kind(kind), m_manager(new PaintManager(this)) {
  // Without margins or spacing the skin's root covers the whole window.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
}

SkinWindow::~SkinWindow() = default;

QWidget* SkinWindow::Root() const { return m_root; }

bool SkinWindow::LoadSkinFile(const QString& file) {
  QWidget* root = LoadSkin(file, this);
  if (root == nullptr) return false;
  m_root = root;
  layout()->addWidget(root);
  if (!root->windowTitle().isEmpty()) setWindowTitle(root->windowTitle());
  // Taken before the resize below, after which the layout gives the root the window's size instead
  // of the form's.
  const QSize designed = root->size();
  m_minimum = ParseSize(root->property("mininfo").toString());
  m_roundCorner = ParseSize(root->property("roundcorner").toString());
  // isEmpty() is true as soon as one side is 0, so "300" or "0,200" sets no minimum at all.
  if (!m_minimum.isEmpty()) setMinimumSize(ScaleX(m_minimum.width()), ScaleY(m_minimum.height()));
  resize(ScaleX(designed.width()), ScaleY(designed.height()));
  if (root->property("translucent").toBool()) setAttribute(Qt::WA_TranslucentBackground);
  m_manager->SetCases(SkinCases::ForForm(file));
  m_manager->AttachRoot(root);
  return true;
}

// QRect includes its bottom right corner, hence the -1. With a width of 800, scaling off and
// "10,0,40,32", the area runs from x 10 to 759 and y 0 to 31. Without a caption text the height is
// 0 and no point lies inside.
QRect SkinWindow::CaptionRect() const {
  if (m_root == nullptr) return {};
  QMargins c = ParseMargins(m_root->property("caption").toString());
  // left/right are insets from the edges, top/bottom are positions.
  return QRect(QPoint(ScaleX(c.left()), ScaleY(c.top())),
               QPoint(width() - ScaleX(c.right()) - 1, ScaleY(c.bottom()) - 1));
}

QMargins SkinWindow::SizeBox() const {
  if (m_root == nullptr) return {};
  QMargins m = ParseMargins(m_root->property("sizebox").toString());
  return QMargins(ScaleX(m.left()), ScaleY(m.top()), ScaleX(m.right()), ScaleY(m.bottom()));
}

void SkinWindow::CenterWindow() {
  QWidget* over = m_kind == Kind::Child ? nullptr : parentWidget();
  QScreen* screen = over != nullptr ? over->screen() : this->screen();
  QRect area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
  QRect target = over != nullptr ? over->frameGeometry() : area;
  // move() takes parent coordinates for a child, so both rectangles are the parent's own area,
  // starting at 0,0.
  if (m_kind == Kind::Child && parentWidget() != nullptr) {
    area = target = parentWidget()->rect();
  }
  QRect r(QPoint(0, 0), size());
  r.moveCenter(target.center());
  // Keep it on the screen (or inside the parent for a child).
  if (r.right() > area.right()) r.moveRight(area.right());
  // Left and top are corrected last, so a window larger than the area keeps its top left corner in
  // view. At 2000 wide on a 1920 screen, centring gives left -40, the right edge rule -80, and the
  // left rule 0.
  if (r.bottom() > area.bottom()) r.moveBottom(area.bottom());
  if (r.left() < area.left()) r.moveLeft(area.left());
  if (r.top() < area.top()) r.moveTop(area.top());
  move(r.topLeft());
}

int SkinWindow::RunModal(QWidget* owner) {
  // DestroyWindow has already run and would not end a loop started now.
  if (m_destroyed) return 0;
  // The owner may be deleted while the nested loop runs.
  QPointer<QWidget> guardOwner(owner);
  if (owner != nullptr && m_kind != Kind::Child) {
    // The owner is blocked while the window is up; modality takes effect on the next show.
    hide();
    // Forces the native window into being; until then windowHandle() may be null.
    winId();
    windowHandle()->setTransientParent(owner->window()->windowHandle());
    setWindowModality(Qt::WindowModal);
    show();
    activateWindow();
  }
  QEventLoop loop;
  // The loop lives on this stack frame. DestroyWindow ends it through the pointer, and its result
  // becomes the return value of exec().
  m_modalLoop = &loop;
  const int result = loop.exec();
  // From here on just locals are used, because DestroyWindow has queued the deletion of this
  // object.
  if (guardOwner != nullptr) {
    guardOwner->activateWindow();
    guardOwner->setFocus();
  }
  return result;
}

// The flag is set first, so a handler of the destroy notification that calls this again returns at
// once. OnDestroy runs before hide(), while the controls can still be read. exit() merely marks
// the loop as finished: RunModal goes on after this call has unwound, thus after OnFinalMessage.
// deleteLater() lets a button click that led here return into a live object.
void SkinWindow::DestroyWindow(int result) {
  if (m_destroyed) return;
  m_destroyed = true;
  if (m_slideTimer != nullptr) m_slideTimer->stop();
  OnDestroy();
  hide();
  if (m_modalLoop != nullptr) {
    m_modalLoop->exit(result);
    m_modalLoop = nullptr;
  }
  OnFinalMessage();
  deleteLater();
}

void SkinWindow::OnWindowMessage(unsigned message, WParam wParam, LParam lParam,
                                 bool& handled) {
  // The filters' return value is dropped; what comes back to the caller is the handled flag.
  m_manager->HandleMessage(message, wParam, lParam, handled);
}

void SkinWindow::OnWindowNotify(const char* type, WParam wParam, LParam lParam) {
  if (m_root != nullptr) m_manager->SendNotify(m_root, QString::fromLatin1(type), wParam, lParam);
}

void SkinWindow::OnDestroy() { OnWindowNotify(event::kWindowDestroy, 0, 0); }

void SkinWindow::OnFinalMessage() {}

bool SkinWindow::event(QEvent* e) {
  if (e->type() == WindowMessageEvent::Kind()) {
    auto* m = static_cast<WindowMessageEvent*>(e);
    bool handled = false;
    // Messages that arrive between DestroyWindow and the actual deletion are swallowed. The
    // handled flag stays local, so a sender doesn't learn whether a filter took the message.
    if (!m_destroyed) OnWindowMessage(m->message, m->wParam, m->lParam, handled);
    return true;
  }
  return QWidget::event(e);
}

void SkinWindow::SetHideOnDeactivate(bool hide) {
  m_hideOnDeactivate = hide;
  // A window already on screen gets no show event, so it is activated here; a hidden one is
  // activated by showEvent.
  if (hide && isVisible()) activateWindow();
}

void SkinWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (m_hideOnDeactivate) activateWindow();
  // Sent for the first show alone; hiding and showing again doesn't repeat it. The queued call is
  // dropped if the window is deleted first, and the flag inside it covers a window destroyed but
  // not yet deleted.
  if (!m_initSent) {
    m_initSent = true;
    // After the first layout, like a first paint.
    QMetaObject::invokeMethod(
        this, [this] { if (!m_destroyed) OnWindowNotify(event::kWindowInit, 0, 0); },
        Qt::QueuedConnection);
  }
}

void SkinWindow::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // The mask is fixed in pixels, so it is rebuilt at each new size. A corner with a zero side
  // leaves the window rectangular.
  if (!m_roundCorner.isEmpty() && !(windowState() & Qt::WindowMinimized)) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0, 0, width() + 1, height() + 1), ScaleX(m_roundCorner.width()),
                         ScaleY(m_roundCorner.height()));
    setMask(QRegion(shape.toFillPolygon().toPolygon()));
  }
  // Sizes taken while hidden, such as the one set on loading, are not reported.
  if (isVisible()) OnWindowNotify(event::kWindowSize, 0, 0);
}

void SkinWindow::moveEvent(QMoveEvent* e) {
  QWidget::moveEvent(e);
  if (isVisible()) OnWindowNotify(event::kWindowMove, 0, 0);
}

QAbstractButton* SkinWindow::CloseButton() const {
  if (m_root == nullptr) return nullptr;
  const QStringList names =
      m_root->property("closebutton").toString().split(',', Qt::SkipEmptyParts);
  for (const QString& name : names) {
    auto* button = m_root->findChild<QAbstractButton*>(name.trimmed());
    // isVisibleTo(this) ignores whether the window itself is shown, but rules out a button on a
    // hidden page. The order of the names is thus a priority: the second is used when the first is
    // hidden or disabled.
    if (button != nullptr && button->isVisibleTo(this) && button->isEnabled()) return button;
  }
  return nullptr;
}

QAbstractButton* SkinWindow::DefaultButton() const {
  if (m_root == nullptr) return nullptr;
  const auto buttons = m_root->findChildren<QPushButton*>();
  for (QPushButton* button : buttons) {
    if (button->isDefault() && button->isVisibleTo(this) && button->isEnabled()) return button;
  }
  return nullptr;
}

void SkinWindow::closeEvent(QCloseEvent* e) {
  // Closed by the system (window manager, Alt+F4). A window with a close button ends through
  // it, so its logic answers and tidies up (result, dimming) as for a click; the others end here.
  if (QAbstractButton* close = CloseButton(); close != nullptr && !m_destroyed) {
    // Refusing the event keeps Qt from hiding the window; whether it ends is up to the handler of
    // the click, which may also keep it open.
    e->ignore();
    close->click();
    return;
  }
  e->accept();
  DestroyWindow(0);
}

void SkinWindow::keyPressEvent(QKeyEvent* e) {
  // Keys that no control took, as a dialog takes them.
  QAbstractButton* target = nullptr;
  const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
  // Enter on the number pad carries KeypadModifier, so that one is masked out. With Shift, Ctrl or
  // Alt held the key is not taken here.
  if (enter && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    target = DefaultButton();
  } else if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier &&
             m_kind == Kind::Dialog) {
    target = CloseButton();
  }
  if (target == nullptr) return QWidget::keyPressEvent(e);
  e->accept();
  target->click();
}

void SkinWindow::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  // This event comes on gaining and on losing activation, hence the check. The window is just
  // hidden, not destroyed, and can be shown again.
  if (e->type() == QEvent::ActivationChange && m_hideOnDeactivate && !isActiveWindow()) hide();
}

// Two edges together mean a corner: with 4 pixel margins on an 800 by 600 window, a press at 2,598
// gives left and bottom. Margins of 0 match no point inside the window.
Qt::Edges SkinWindow::EdgesAt(const QPoint& pos) const {
  if (isMaximized()) return {};
  QMargins box = SizeBox();
  Qt::Edges edges;
  if (pos.y() < box.top()) edges |= Qt::TopEdge;
  if (pos.y() >= height() - box.bottom()) edges |= Qt::BottomEdge;
  if (pos.x() < box.left()) edges |= Qt::LeftEdge;
  if (pos.x() >= width() - box.right()) edges |= Qt::RightEdge;
  return edges;
}

bool SkinWindow::InCaption(const QPoint& pos) const {
  // childAt() returns the innermost control, so a button lying on the caption is no place to drag.
  return CaptionRect().contains(pos) && IsDragSurface(childAt(pos));
}

void SkinWindow::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || m_kind == Kind::Child) return QWidget::mousePressEvent(e);
  const QPoint pos = e->position().toPoint();
  // Edges are tested before the caption, so where the two overlap a press resizes.
  if (Qt::Edges edges = EdgesAt(pos); edges != Qt::Edges()) {
    if (windowHandle() != nullptr) windowHandle()->startSystemResize(edges);
    return;
  }
  if (InCaption(pos)) {
    if (windowHandle() == nullptr || !windowHandle()->startSystemMove()) {
      m_dragging = true;
      // The grip point relative to the window's corner. Pressed at 130,110 on a window at 100,100
      // it is 30,10; with the mouse at 200,150 the window then goes to 170,140.
      m_dragOffset = e->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    return;
  }
  QWidget::mousePressEvent(e);
}

void SkinWindow::mouseMoveEvent(QMouseEvent* e) {
  if (m_dragging && (e->buttons() & Qt::LeftButton)) {
    move(e->globalPosition().toPoint() - m_dragOffset);
    return;
  }
  QWidget::mouseMoveEvent(e);
}

void SkinWindow::mouseReleaseEvent(QMouseEvent* e) {
  m_dragging = false;
  QWidget::mouseReleaseEvent(e);
}

void SkinWindow::mouseDoubleClickEvent(QMouseEvent* e) {
  // A double click on the caption never maximizes; elsewhere it is an ordinary press.
  if (InCaption(e->position().toPoint())) {
    e->accept();
    return;
  }
  QWidget::mouseDoubleClickEvent(e);
}

bool SkinWindow::StartSlide(Slide slide, bool show) {
  const bool needsParent = slide == Slide::FromLeft || slide == Slide::FromBottom;
  QWidget* parent = parentWidget();
  if (needsParent && parent == nullptr) return false;
  // A top-level window is placed in screen coordinates, so the parent's corner has to be added; a
  // child's position is already relative to its parent.
  const QPoint origin = (needsParent && m_kind != Kind::Child) ? parent->mapToGlobal(QPoint(0, 0))
                                                               : QPoint(0, 0);
  if (m_slideTimer == nullptr) {
    m_slideTimer = new QTimer(this);
    m_slideTimer->setInterval(10);
    connect(m_slideTimer, &QTimer::timeout, this, &SkinWindow::StepSlide);
  }
  // A new slide replaces a running one. Hiding begins from the present position, and the window
  // stays visible until the last step.
  m_slideTimer->stop();
  m_slide = slide;
  m_slideIn = show;
  m_slideTimer->setProperty("origin", origin);
  if (show) {
    QPoint start;
    switch (slide) {
      case Slide::FromLeft:
      case Slide::FromLeftEdge:
        // Starts just left of the origin. Subtracting origin.y() cancels the addition in move()
        // below, so FromLeft keeps its height on the screen.
        start = QPoint(-width(), needsParent ? pos().y() - origin.y() : 0);
        break;
      case Slide::FromBottom:
        start = QPoint(0, height());
        break;
      case Slide::FromTop:
        start = QPoint(0, -height());
        break;
    }
    move(origin + start);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Qualified because the parameter named show hides the member function.
    QWidget::show();
  }
  m_slideTimer->start();
  return true;
}

void SkinWindow::StepSlide() {
  const QPoint origin = m_slideTimer->property("origin").toPoint();
  QPoint at = pos() - origin;
  // At least one pixel, or a window narrower than 10 would never arrive. A width of 255 gives
  // steps of 25: ten steps lead from -255 to -5, and the eleventh would reach 20 and is cut to 0.
  const int dx = qMax(1, width() / 10);
  const int dy = qMax(1, height() / 10);
  const int topArea = ScaleY(100);
  bool done = false;
  switch (m_slide) {
    case Slide::FromLeft:
    case Slide::FromLeftEdge:
      if (m_slideIn) {
        at.rx() += dx;
        if (at.x() >= 0) at.setX(0), done = true;
      } else {
        at.rx() -= dx;
        done = at.x() + width() <= 0;
      }
      break;
    case Slide::FromBottom:
      if (m_slideIn) {
        at.ry() -= dy;
        // Stops below the parent's top by the scaled 100 pixels, not at 0. With a height of 300
        // and scaling off it runs 300, 270 and so on to 120, then the seventh step is set to 100.
        if (at.y() <= topArea) at.setY(topArea), done = true;
      } else {
        at.ry() += dy;
        done = at.y() - height() >= height();
      }
      break;
    case Slide::FromTop:
      if (m_slideIn) {
        at.ry() += dy;
        if (at.y() >= 0) at.setY(0), done = true;
      } else {
        at.ry() -= dy;
        done = at.y() + height() <= 0;
      }
      break;
  }
  move(origin + at);
  if (done) {
    m_slideTimer->stop();
    if (!m_slideIn) hide();
  }
}

QEvent::Type WindowMessageEvent::Kind() {
  // Registered once, on first use; event() recognises the messages by this number, so each call
  // has to return the same one.
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

void PostWindowMessage(QWidget* window, unsigned message, WParam wParam, LParam lParam) {
  if (window != nullptr) {
    // Created on the heap because the event queue takes ownership and deletes it after delivery.
    QCoreApplication::postEvent(window, new WindowMessageEvent(message, wParam, lParam));
  }
}

bool SendWindowMessage(QWidget* window, unsigned message, WParam wParam, LParam lParam) {
  if (window == nullptr) return false;
  // Can live on the stack, as sendEvent() delivers before it returns and takes no ownership. The
  // true below says that there was a window, not that the message was handled.
  WindowMessageEvent e(message, wParam, lParam);
  QCoreApplication::sendEvent(window, &e);
  return true;
}

}  // namespace uikit
