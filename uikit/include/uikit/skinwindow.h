// A frameless window drawn entirely by its skin. The skin's root control may carry:
//   caption     "left,top,right,bottom": the drag area (left/right are insets from the edges)
//   sizebox     "left,top,right,bottom": border margins that resize the window
//   roundcorner "w,h": corner size of the window's shape
//   mininfo     "w,h": minimum size
//   translucent true: the window's own background is see-through (style sheet alpha shows)
//   closebutton "name,name": the window's close buttons. A close request of the desktop (Alt+F4)
//               and, in a dialog, the Escape key click the first one shown, so the window ends
//               the way its own close button ends it
// Lengths are in design pixels and follow the skin scale. Enter that no control takes clicks
// the skin's default push button ("default" in Designer).
#pragma once

#include <QMargins>
#include <QPointer>
#include <QWidget>

#include "uikit/types.h"

class QAbstractButton;
class QEventLoop;
class QTimer;

namespace uikit {

class PaintManager;

class SkinWindow : public QWidget {
  Q_OBJECT
 public:
  // Kinds of window: an embedded child, a dialog, a tool window, or a top-level frame.
  enum class Kind { Frame, Dialog, Tool, Child };

  SkinWindow(Kind kind, QWidget* parent);
  ~SkinWindow() override;

  Kind WindowKind() const { return m_kind; }
  PaintManager* Manager() const { return m_manager; }
  // Builds the skin form into the window. False when the form cannot be loaded.
  bool LoadSkinFile(const QString& file);
  QWidget* Root() const;

  // Centres over the parent window, else over the screen's available area, kept on screen.
  void CenterWindow();
  // Hidden once another window is active. Such a window takes the focus when shown: without a
  // window manager nothing would give it, and it could not be left.
  void SetHideOnDeactivate(bool hide);
  bool HidesOnDeactivate() const { return m_hideOnDeactivate; }

  // Nested event loop until the window is destroyed; the close result.
  int RunModal(QWidget* owner);
  // Ends the window: "windowdestroy", then the final clean-up, once.
  void DestroyWindow(int result);
  bool IsDestroyed() const { return m_destroyed; }

  // Slides (10 ms steps of a tenth of the extent). The two first need a parent window.
  enum class Slide { FromLeft, FromBottom, FromLeftEdge, FromTop };
  bool StartSlide(Slide slide, bool show);

  QRect CaptionRect() const;
  QMargins SizeBox() const;

 protected:
  // Hooks for the window layer above.
  virtual void OnWindowMessage(unsigned message, WParam wParam, LParam lParam, bool& handled);
  virtual void OnWindowNotify(const char* type, WParam wParam, LParam lParam);
  virtual void OnDestroy();       // before the widget goes; the window is still whole
  virtual void OnFinalMessage();  // the last call; the object is deleted later

  bool event(QEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void changeEvent(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;

 private:
  // The close button shown now, and the default button that can be clicked now; null if none.
  QAbstractButton* CloseButton() const;
  QAbstractButton* DefaultButton() const;
  Qt::Edges EdgesAt(const QPoint& pos) const;
  bool InCaption(const QPoint& pos) const;
  void StepSlide();

  Kind m_kind;
  PaintManager* m_manager;
  QPointer<QWidget> m_root;
  QSize m_minimum;
  QSize m_roundCorner;
  bool m_hideOnDeactivate = false;
  bool m_initSent = false;
  bool m_destroyed = false;
  QEventLoop* m_modalLoop = nullptr;
  // Manual drag where the platform cannot move windows itself.
  bool m_dragging = false;
  QPoint m_dragOffset;
  QTimer* m_slideTimer = nullptr;
  Slide m_slide = Slide::FromLeft;
  bool m_slideIn = false;
};

// "l,t,r,b" / "w,h" texts of the skin attributes; missing parts are 0.
QMargins ParseMargins(const QString& text);
QSize ParseSize(const QString& text);

}  // namespace uikit
