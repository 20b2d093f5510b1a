/*
 * Switches a widget stack to the requested page at once, then slides that page into place.
 */
#include "uikit/slidetab.h"

#include <QPropertyAnimation>

namespace uikit {

SlideTabLayout::SlideTabLayout(QWidget* parent) : QStackedWidget(parent) {}

bool SlideTabLayout::SelectItem(int index) {
  if (index < 0 || index >= count()) return false;
  int previous = currentIndex();
  setCurrentIndex(index);
  if (previous == index || m_slideMs <= 0 || !isVisible()) return true;
  QWidget* page = currentWidget();
  // Going from page 0 to 2 gives 1, so the page starts one width to the right.
  const int direction = index > previous ? 1 : -1;
  // Parenting to the page destroys the animation with it, even mid-slide.
  auto* slide = new QPropertyAnimation(page, "pos", page);
  slide->setDuration(m_slideMs);
  slide->setStartValue(QPoint(direction * width(), 0));
  slide->setEndValue(QPoint(0, 0));
  slide->setEasingCurve(QEasingCurve::OutCubic);
  slide->start(QAbstractAnimation::DeleteWhenStopped);
  return true;
}

}  // namespace uikit
