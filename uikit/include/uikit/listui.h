// A vertical list of row widgets (built from templates or declared in the form). Knows each
// row's index; a press on a row sends "itemdown" (sender = row) and selects it ("itemselect",
// sender = list, wParam = new index, lParam = previous index).
// The skin may name the control that heads the columns ("header"): while the scroll bar takes
// room from the rows, the header gives up the same room on its right, so columns stay aligned.
#pragma once

#include <QPointer>
#include <QScrollArea>

class QVBoxLayout;

namespace uikit {

class ListUI : public QScrollArea {
  Q_OBJECT
  Q_PROPERTY(QString header READ Header WRITE SetHeader)
 public:
  explicit ListUI(QWidget* parent = nullptr);

  int GetCount() const;
  QWidget* GetItemAt(int index) const;
  // Index of the row holding the widget (the row itself or any control inside it); -1 if none.
  int GetItemIndex(const QWidget* widget) const;
  // Appends a row; the list takes ownership and wires its controls to the window.
  void Add(QWidget* row);
  void RemoveAll() { RemoveFrom(0); }
  // Removes the rows from this index on.
  void RemoveFrom(int index);
  // Takes one row out of the list and hands it to the caller, hidden: it stays a child of the
  // list until the caller deletes it or adds it again. Null when there is no row at that index.
  // A handler of one of the row's own controls may take it (nothing is deleted).
  QWidget* TakeAt(int index);
  int GetCurSel() const { return m_curSel; }
  bool SelectItem(int index);

  QString Header() const { return m_header; }
  void SetHeader(const QString& name);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The rows' layout, prepared on first use (the form sets the contents after construction).
  QVBoxLayout* Rows() const;
  QWidget* Contents() const;
  void Adopt(QWidget* row);
  // Gives the header the right inset the rows lose to the scroll bar.
  void AlignHeader();

  mutable QVBoxLayout* m_rows = nullptr;
  int m_curSel = -1;
  QString m_header;
  QPointer<QWidget> m_headerControl;
  int m_headerInset = 0;  // what AlignHeader added to the header's right margin
};

}  // namespace uikit
