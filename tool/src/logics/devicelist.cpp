#include "logics/devicelist.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTableView>
#include <algorithm>
#include <cstring>

#include "common/address.h"
#include "common/codepage.h"

using qhc::rules::DeviceColumn;

namespace {

constexpr int kTextColumns = 4;  // model, address, serial, version
constexpr QSize kButtonSize(72, 28);
constexpr int kRowHeight = 40;
// Column widths of the list's look (design pixels); the version column takes the rest.
constexpr int kColumnWidths[qhc::rules::kDeviceColumnCount] = {70, 170, 200, 200, 0, 110};

const QColor kOfflineText(0x9a, 0xa5, 0xb1);
const QColor kSelectedRow(0xe8, 0xf0, 0xfe);
const QColor kRowRule(0xee, 0xf1, 0xf5);

DeviceColumn ColumnOf(int section) { return static_cast<DeviceColumn>(section); }

}  // namespace

// ---- model ------------------------------------------------------------------------------------

int CDeviceListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(m_rows.size());
}

int CDeviceListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : qhc::rules::kDeviceColumnCount;
}

QVariant CDeviceListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const Row& row = m_rows[size_t(index.row())];
  const int column = index.column();
  switch (role) {
    case Qt::DisplayRole:
      if (column == int(DeviceColumn::kIndex)) return index.row() + 1;
      if (column >= int(DeviceColumn::kModel) && column <= int(DeviceColumn::kVersion))
        return row.texts[size_t(column - 1)];
      return {};
    case Qt::ForegroundRole:
      return qhc::rules::IsOffline(row.missed) ? QVariant(kOfflineText) : QVariant();
    case Qt::ToolTipRole:
      return qhc::rules::IsOffline(row.missed) ? QStringLiteral("离线") : QVariant();
    case kOfflineRole:
      return qhc::rules::IsOffline(row.missed);
    case kArrivalRole:
      return index.row();
  }
  return {};
}

QVariant CDeviceListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  return QString::fromUtf8(qhc::rules::DeviceColumnTitle(ColumnOf(section)));
}

void CDeviceListModel::Fill(Row& row, const TDevSearchInfo& record) {
  row.record = record;
  row.texts = {FromDeviceText(record.ModelName, sizeof record.ModelName),
               HostOrderToText(record.dwIP),
               FromDeviceText(record.SerialNo, sizeof record.SerialNo),
               FromDeviceText(record.SoftVersion, sizeof record.SoftVersion)};
  row.fields = {row.texts[0].toStdString(), row.texts[1].toStdString(), row.texts[2].toStdString(),
                row.texts[3].toStdString()};
}

void CDeviceListModel::Clear() {
  beginResetModel();
  m_rows.clear();
  m_rowOf.clear();
  endResetModel();
}

size_t CDeviceListModel::Merge(const std::vector<TDevSearchInfo>& devices, size_t maxRows) {
  std::vector<Row> added;
  size_t noRoom = 0;
  for (const TDevSearchInfo& d : devices) {
    const QString id = QString::fromStdString(qhc::rules::DeviceIdentity(d));
    const auto known = m_rowOf.constFind(id);
    if (known == m_rowOf.cend()) {
      // The search's list is emptied every quiet round: the rows keep the bound across rounds.
      if (m_rows.size() + added.size() >= maxRows) {
        ++noRoom;
        continue;
      }
      m_rowOf.insert(id, int(m_rows.size() + added.size()));
      Row row;
      Fill(row, d);
      added.push_back(std::move(row));
      continue;
    }
    const int at = *known;
    Row& row = m_rows[size_t(at)];
    const bool wasOffline = qhc::rules::IsOffline(row.missed);
    row.answered = true;
    row.missed = 0;
    if (std::memcmp(&row.record, &d, sizeof d) == 0 && !wasOffline) continue;
    Fill(row, d);
    emit dataChanged(index(at, 0), index(at, qhc::rules::kDeviceColumnCount - 1));
  }
  if (added.empty()) return noRoom;
  beginInsertRows({}, int(m_rows.size()), int(m_rows.size() + added.size() - 1));
  for (Row& row : added) m_rows.push_back(std::move(row));
  endInsertRows();
  return noRoom;
}

void CDeviceListModel::EndRound() {
  for (size_t i = 0; i < m_rows.size(); ++i) {
    Row& row = m_rows[i];
    const bool wasOffline = qhc::rules::IsOffline(row.missed);
    row.missed = qhc::rules::MissedRoundsAfter(row.missed, row.answered);
    row.answered = false;
    if (qhc::rules::IsOffline(row.missed) != wasOffline) {
      emit dataChanged(index(int(i), 0), index(int(i), qhc::rules::kDeviceColumnCount - 1));
    }
  }
}

// ---- proxy ------------------------------------------------------------------------------------

const CDeviceListModel& CDeviceListProxy::Source() const {
  return *static_cast<const CDeviceListModel*>(sourceModel());
}

void CDeviceListProxy::SetFilterText(const QString& text) {
  m_filter = text.toStdString();
  invalidateRowsFilter();
}

QVariant CDeviceListProxy::data(const QModelIndex& index, int role) const {
  if (role == Qt::DisplayRole && index.column() == int(DeviceColumn::kIndex)) {
    return index.row() + 1;
  }
  return QSortFilterProxyModel::data(index, role);
}

bool CDeviceListProxy::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
  return qhc::rules::MatchesDeviceFilter(Source().Fields(sourceRow), m_filter);
}

bool CDeviceListProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const int order = qhc::rules::CompareDeviceRows(ColumnOf(left.column()),
                                                  Source().Fields(left.row()),
                                                  Source().Fields(right.row()));
  // Equal rows keep the order in which they were found.
  return order != 0 ? order < 0 : left.row() < right.row();
}

// ---- delegate ---------------------------------------------------------------------------------

QRect CLoginButtonDelegate::ButtonRect(const QRect& cell) {
  QRect button(QPoint(0, 0), kButtonSize);
  button.moveCenter(cell.center());
  return button;
}

void CLoginButtonDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
  if (index.column() != int(DeviceColumn::kOperate)) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  // The row's selection and rule, as the style sheet gives the text cells.
  if (option.state & QStyle::State_Selected) painter->fillRect(option.rect, kSelectedRow);
  painter->fillRect(QRect(option.rect.left(), option.rect.bottom(), option.rect.width(), 1),
                    kRowRule);
  const bool offline = index.data(CDeviceListModel::kOfflineRole).toBool();
  const QRect button = ButtonRect(option.rect);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  // The primary button of the style sheet, in its disabled colour while offline.
  painter->setBrush(offline ? QColor(0x9d, 0xb8, 0xef) : QColor(0x2f, 0x6f, 0xed));
  painter->drawRoundedRect(QRectF(button).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  painter->setPen(Qt::white);
  painter->setFont(option.font);
  painter->drawText(button, Qt::AlignCenter, QStringLiteral("登录"));
  painter->restore();
}

bool CLoginButtonDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                       const QStyleOptionViewItem& option,
                                       const QModelIndex& index) {
  if (index.column() == int(DeviceColumn::kOperate) &&
      event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton &&
        ButtonRect(option.rect).contains(mouse->position().toPoint())) {
      emit Clicked(index.row());
      return true;
    }
  }
  return QStyledItemDelegate::editorEvent(event, model, option, index);
}

// ---- the list on its view ---------------------------------------------------------------------

CDeviceList::CDeviceList(QTableView* view)
    : QObject(view),
      m_view(view),
      m_model(new CDeviceListModel(this)),
      m_proxy(new CDeviceListProxy(this)) {
  setObjectName(QStringLiteral("DeviceList"));
  m_proxy->setSourceModel(m_model);
  m_proxy->setDynamicSortFilter(true);
  view->setModel(m_proxy);
  auto* delegate = new CLoginButtonDelegate(this);
  view->setItemDelegate(delegate);
  connect(delegate, &CLoginButtonDelegate::Clicked, this, &CDeviceList::LoginClicked);

  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setShowGrid(false);
  view->setWordWrap(false);
  // Reached by Tab like the controls around it; arrows choose rows, Enter logs in to the current.
  view->setFocusPolicy(Qt::StrongFocus);
  view->setTabKeyNavigation(false);  // Tab goes on to the next control, not the next cell
  view->installEventFilter(this);
  view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  view->verticalHeader()->hide();
  // One height for every row: the view need not measure 1000 rows.
  view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  view->verticalHeader()->setDefaultSectionSize(kRowHeight);
  QHeaderView* header = view->horizontalHeader();
  header->setHighlightSections(false);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setMinimumSectionSize(40);
  for (int c = 0; c < qhc::rules::kDeviceColumnCount; ++c) {
    if (kColumnWidths[c] == 0) {
      header->setSectionResizeMode(c, QHeaderView::Stretch);
    } else {
      header->setSectionResizeMode(c, QHeaderView::Fixed);
      header->resizeSection(c, kColumnWidths[c]);
    }
  }
  view->setSortingEnabled(true);
  // Found order until the user sorts by a column.
  view->sortByColumn(int(DeviceColumn::kIndex), Qt::AscendingOrder);
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(view, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    emit MenuRequested(m_view->viewport()->mapToGlobal(at));
  });
}

bool CDeviceList::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_view && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    const QModelIndex current = m_view->currentIndex();
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && current.isValid()) {
      emit LoginClicked(current.row());
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

CDeviceList* CDeviceList::Of(QTableView* view) {
  return view != nullptr ? view->findChild<CDeviceList*>(QStringLiteral("DeviceList"),
                                                         Qt::FindDirectChildrenOnly)
                         : nullptr;
}

int CDeviceList::Count() const { return m_proxy->rowCount(); }

const TDevSearchInfo& CDeviceList::RecordAt(int viewRow) const {
  return m_model->Record(m_proxy->mapToSource(m_proxy->index(viewRow, 0)).row());
}

QString CDeviceList::RowText(int viewRow) const {
  QStringList fields;
  for (int c = 0; c < kTextColumns + 1; ++c) {
    fields << m_proxy->index(viewRow, c).data().toString();
  }
  return fields.join('|');
}

std::vector<TDevSearchInfo> CDeviceList::SelectedRecords() const {
  QModelIndexList rows = m_view->selectionModel()->selectedRows();
  std::sort(rows.begin(), rows.end(),
            [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  std::vector<TDevSearchInfo> records;
  for (const QModelIndex& r : rows) records.push_back(RecordAt(r.row()));
  return records;
}

std::string CDeviceList::Csv() const {
  std::vector<std::vector<std::string>> table{qhc::rules::DeviceCsvHeadings()};
  for (int r = 0; r < Count(); ++r) {
    const int source = m_proxy->mapToSource(m_proxy->index(r, 0)).row();
    table.push_back(qhc::rules::DeviceCsvRow(r + 1, m_model->Fields(source),
                                             qhc::rules::MacText(m_model->Record(source))));
  }
  return qhc::rules::ToCsv(table);
}
