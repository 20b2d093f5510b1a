// The search window's device list as a view over a model: one record per device (no widget per
// row), the login button of each row painted by a delegate, sorting by any column, a filter, and
// presence over the quiet repeated searches (a row greys out while its device is offline).
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "qhcrules/devicelist.h"
#include "qhcsearch/search.h"

class QTableView;

class CDeviceListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  // True while the device is shown offline.
  static constexpr int kOfflineRole = Qt::UserRole + 1;
  // Order of arrival since the list was last emptied (the index column sorts by it).
  static constexpr int kArrivalRole = Qt::UserRole + 2;

  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  void Clear();
  // Takes the search control's list: unknown devices are appended in list order while the list
  // has fewer than maxRows, known ones (the same identity) take the new record, and all of them
  // count as answered this round. Returns how many unknown devices found no room.
  size_t Merge(const std::vector<TDevSearchInfo>& devices, size_t maxRows);
  // Ends a round of the repeated search: whoever did not answer since the last round misses one
  // more; a device that answered is online again.
  void EndRound();

  const TDevSearchInfo& Record(int row) const { return m_rows[size_t(row)].record; }
  const qhc::rules::DeviceListFields& Fields(int row) const { return m_rows[size_t(row)].fields; }
  bool Offline(int row) const { return qhc::rules::IsOffline(m_rows[size_t(row)].missed); }
  // The row of the device with that identity (qhc::rules::DeviceIdentity), -1 when not listed.
  int RowOf(const std::string& identity) const {
    return m_rowOf.value(QString::fromStdString(identity), -1);
  }

 private:
  struct Row {
    TDevSearchInfo record;
    qhc::rules::DeviceListFields fields;  // UTF-8, for the filter, the order and the export
    std::array<QString, 4> texts;         // model, address, serial, version as shown
    unsigned missed = 0;
    bool answered = true;
  };
  static void Fill(Row& row, const TDevSearchInfo& record);

  std::vector<Row> m_rows;
  QHash<QString, int> m_rowOf;  // identity -> row
};

// Sorting and filtering; the index column numbers the rows as they are shown (1, 2, ...).
class CDeviceListProxy : public QSortFilterProxyModel {
  Q_OBJECT
 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;
  void SetFilterText(const QString& text);
  QVariant data(const QModelIndex& index, int role) const override;

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

 private:
  const CDeviceListModel& Source() const;
  std::string m_filter;
};

// Paints the login button of the operate column and reports a click on it.
class CLoginButtonDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // Where the button of a cell is.
  static QRect ButtonRect(const QRect& cell);
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

 signals:
  void Clicked(int viewRow);
};

// The list on the skin's table view: model, proxy and delegate, owned by the view.
class CDeviceList : public QObject {
  Q_OBJECT
 public:
  explicit CDeviceList(QTableView* view);
  // The list set up on that view, or null.
  static CDeviceList* Of(QTableView* view);

  QTableView* View() const { return m_view; }
  CDeviceListModel& Model() { return *m_model; }
  CDeviceListProxy& Proxy() { return *m_proxy; }

  int Count() const;  // rows shown
  // The record of a shown row.
  const TDevSearchInfo& RecordAt(int viewRow) const;
  // "index|model|address|serial|version" of a shown row.
  QString RowText(int viewRow) const;
  // Records of the selected rows, in the order shown.
  std::vector<TDevSearchInfo> SelectedRecords() const;
  // The rows shown as CSV, headings first, the MAC address beside the IP address
  // (qhc::rules::DeviceCsvRow).
  std::string Csv() const;

 signals:
  void LoginClicked(int viewRow);
  void MenuRequested(const QPoint& globalPos);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QTableView* m_view;
  CDeviceListModel* m_model;
  CDeviceListProxy* m_proxy;
};
