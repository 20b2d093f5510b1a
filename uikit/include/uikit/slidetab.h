// A stack of pages; selecting another page slides it in from the side it comes from.
#pragma once

#include <QStackedWidget>

namespace uikit {

class SlideTabLayout : public QStackedWidget {
  Q_OBJECT
  Q_PROPERTY(int slideMs READ SlideMs WRITE SetSlideMs)
 public:
  explicit SlideTabLayout(QWidget* parent = nullptr);
  // The index changes at once; only the picture moves.
  bool SelectItem(int index);
  int SlideMs() const { return m_slideMs; }
  void SetSlideMs(int ms) { m_slideMs = ms; }

 private:
  int m_slideMs = 200;
};

}  // namespace uikit
