// Rows a list gets once its window is built join the window's Tab order at its end, after the
// controls laid out below the list. This puts them back where the layout shows them.
#pragma once

#include <QWidget>

#include "uikit/listui.h"

// Chains the controls of every row, row by row, between `before` (the control laid out before
// the list) and `after` (the one after it); either may be null.
inline void PlaceRowsInTabOrder(uikit::ListUI* list, QWidget* before, QWidget* after) {
  QWidget* previous = before;
  auto chain = [&previous](QWidget* next) {
    if (previous != nullptr) QWidget::setTabOrder(previous, next);
    previous = next;
  };
  for (int i = 0; list != nullptr && i < list->GetCount(); ++i) {
    // A row's controls in the order of its template, which is the order of its layout.
    // (Not the parts of a combo's pop-up: a window of their own.)
    for (QWidget* control : list->GetItemAt(i)->findChildren<QWidget*>()) {
      if (control->focusPolicy() != Qt::NoFocus && control->window() == list->window()) {
        chain(control);
      }
    }
  }
  if (after != nullptr) chain(after);
}
