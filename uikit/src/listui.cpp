/*
 * Shows a column of widgets as selectable rows in a scroll area and reports presses, clicks and
 * selection through the window's PaintManager. Rows() builds or adopts the content layout on first
 * use, and the row methods work through it. The last layout item is a stretch, so row indexes end
 * at count() - 2. Mouse events arrive through the event filter that Adopt sets on a row. Taking or
 * removing rows has to keep m_curSel in step.
 */
#include "uikit/listui.h"

#include <QEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "uikit/paintmanager.h"
#include "uikit/skin.h"

namespace uikit {

ListUI::ListUI(QWidget* parent) : QScrollArea(parent) {
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->installEventFilter(this);  // its width changes when the scroll bar comes and goes
}

// The inset given to the previous header is taken back first, so that control returns to its own
// right margin. If the new name matches nothing yet, AlignHeader looks it up again on later
// viewport resizes.
void ListUI::SetHeader(const QString& name) {
  if (m_headerControl != nullptr) {
    QMargins margins = m_headerControl->contentsMargins();
    margins.setRight(margins.right() - m_headerInset);
    m_headerControl->setContentsMargins(margins);
    m_headerControl = nullptr;
  }
  m_header = name;
  AlignHeader();
}

void ListUI::AlignHeader() {
  if (m_headerControl == nullptr && !m_header.isEmpty()) {
    // Set while the form is built: the header may not be in the window yet.
    if (PaintManager* pm = PaintManager::Of(this)) m_headerControl = pm->FindControl(m_header);
    if (m_headerControl == nullptr) return;
    m_headerInset = 0;
  }
  if (m_headerControl == nullptr) return;
  // The inset is the width the scroll bar takes. With 300 inside the frame and a viewport of 283
  // it is 17, so a right margin of 5 becomes 22; when the bar goes, 22 - 17 + 0 gives 5 again.
  const int inset = qMax(0, contentsRect().width() - viewport()->width());
  if (inset == m_headerInset) return;
  QMargins margins = m_headerControl->contentsMargins();
  margins.setRight(margins.right() - m_headerInset + inset);
  m_headerControl->setContentsMargins(margins);
  m_headerInset = inset;
}

QWidget* ListUI::Contents() const { return widget(); }

// Const callers can trigger the build, hence the const_cast. The cached layout counts only while
// it still belongs to the current content widget; a replaced widget is set up afresh.
QVBoxLayout* ListUI::Rows() const {
  if (m_rows != nullptr && widget() != nullptr && widget()->layout() == m_rows) return m_rows;
  auto* self = const_cast<ListUI*>(this);
  if (widget() == nullptr) self->setWidget(new QWidget);
  auto* rows = qobject_cast<QVBoxLayout*>(widget()->layout());
  if (rows == nullptr) {
    // A widget holds one layout at a time, so one of another type has to go before the new one is
    // installed.
    delete widget()->layout();
    rows = new QVBoxLayout(widget());
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
  }
  // Rows declared in the form are adopted once; a closing stretch keeps rows at the top.
  bool hasStretch = false;
  for (int i = 0; i < rows->count(); ++i) {
    if (QWidget* row = rows->itemAt(i)->widget()) {
      self->Adopt(row);
    } else if (rows->itemAt(i)->spacerItem() != nullptr && i == rows->count() - 1) {
      hasStretch = true;
    }
  }
  if (!hasStretch) rows->addStretch(1);
  m_rows = rows;
  return rows;
}

void ListUI::Adopt(QWidget* row) { row->installEventFilter(this); }

int ListUI::GetCount() const {
  return Rows()->count() - 1;
}

QWidget* ListUI::GetItemAt(int index) const {
  if (index < 0 || index >= GetCount()) return nullptr;
  return Rows()->itemAt(index)->widget();
}

// Climbs from a widget inside a row to the direct child of the content widget, so a button nested
// in a row yields that row's index. Widgets outside the list give -1.
int ListUI::GetItemIndex(const QWidget* widget) const {
  QVBoxLayout* rows = Rows();
  for (const QWidget* w = widget; w != nullptr && w != this; w = w->parentWidget()) {
    if (w->parentWidget() == Contents()) {
      int index = rows->indexOf(w);
      return index < GetCount() ? index : -1;
    }
  }
  return -1;
}

void ListUI::Add(QWidget* row) {
  QVBoxLayout* rows = Rows();
  // With 3 rows and the stretch, count() is 4, so the new row gets index 3 and the stretch stays
  // last.
  rows->insertWidget(rows->count() - 1, row);
  Adopt(row);
  row->show();
  if (PaintManager* pm = PaintManager::Of(this)) pm->AttachControls(row);
}

// Works from the end so that lower indexes stay valid. A negative index clears the list, and a
// selection in the removed range is dropped without a notification.
void ListUI::RemoveFrom(int index) {
  QVBoxLayout* rows = Rows();
  index = qMax(0, index);
  for (int i = GetCount() - 1; i >= index; --i) {
    QLayoutItem* item = rows->takeAt(i);
    if (QWidget* row = item->widget()) {
      if (PaintManager* pm = PaintManager::Of(this)) pm->KillTimers(row);
      delete row;
    }
    delete item;
  }
  if (m_curSel >= index) m_curSel = -1;
}

QWidget* ListUI::TakeAt(int index) {
  if (index < 0 || index >= GetCount()) return nullptr;
  QLayoutItem* item = Rows()->takeAt(index);
  QWidget* row = item->widget();
  delete item;
  if (PaintManager* pm = PaintManager::Of(this)) pm->KillTimers(row);
  row->hide();
  if (m_curSel == index) {
    SetControlProperty(row, "selected", "false");
    m_curSel = -1;
  } else if (m_curSel > index) {
    // With row 4 selected, taking row 2 moves the selected row to index 3.
    --m_curSel;
  }
  return row;
}

// Selecting the current row again succeeds without a notification. m_curSel changes before
// kItemSelect goes out, so handlers see the new row; the old index, or -1, travels as lParam.
bool ListUI::SelectItem(int index) {
  if (index < 0 || index >= GetCount()) return false;
  if (index == m_curSel) return true;
  int previous = m_curSel;
  if (QWidget* old = GetItemAt(previous)) SetControlProperty(old, "selected", "false");
  m_curSel = index;
  SetControlProperty(GetItemAt(index), "selected", "true");
  if (PaintManager* pm = PaintManager::Of(this)) {
    pm->SendNotify(this, event::kItemSelect, static_cast<WParam>(index), previous);
  }
  return true;
}

bool ListUI::eventFilter(QObject* watched, QEvent* ev) {
  if (watched == viewport()) {
    if (ev->type() == QEvent::Resize) AlignHeader();
    return QScrollArea::eventFilter(watched, ev);
  }
  if (ev->type() == QEvent::MouseButtonPress) {
    auto* row = static_cast<QWidget*>(watched);
    auto* mouse = static_cast<QMouseEvent*>(ev);
    if (mouse->button() == Qt::LeftButton) {
      if (PaintManager* pm = PaintManager::Of(this)) pm->SendNotify(row, event::kItemDown);
      SelectItem(GetItemIndex(row));
      return true;
    }
  } else if (ev->type() == QEvent::MouseButtonRelease) {
    auto* row = static_cast<QWidget*>(watched);
    // Releasing outside the row sends no kItemClick, so dragging off cancels the click but keeps
    // the selection made by the press.
    if (static_cast<QMouseEvent*>(ev)->button() == Qt::LeftButton &&
        row->rect().contains(static_cast<QMouseEvent*>(ev)->position().toPoint())) {
      if (PaintManager* pm = PaintManager::Of(this)) pm->SendNotify(row, event::kItemClick);
      return true;
    }
  }
  return QScrollArea::eventFilter(watched, ev);
}

}  // namespace uikit
