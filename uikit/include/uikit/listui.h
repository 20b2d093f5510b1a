// A vertical list of row widgets (built from templates or declared in the form). Knows each
// row's index; a press on a row sends "itemdown" (sender = row) and selects it ("itemselect",
// sender = list, wParam = new index, lParam = previous index).
#pragma once

#include <QScrollArea>

class QVBoxLayout;

namespace uikit {

class ListUI : public QScrollArea {
  Q_OBJECT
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
  int GetCurSel() const { return m_curSel; }
  bool SelectItem(int index);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The rows' layout, prepared on first use (the form sets the contents after construction).
  QVBoxLayout* Rows() const;
  QWidget* Contents() const;
  void Adopt(QWidget* row);

  mutable QVBoxLayout* m_rows = nullptr;
  int m_curSel = -1;
};

}  // namespace uikit
