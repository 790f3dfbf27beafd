/*
 * Presents the data source's current dataset to Qt views, keeping only a count of the rows
 * announced so far and reading cell values from the dataset on demand. Signals from the source
 * either reset the model, adjust that count or repaint rows, while the view's requests for more
 * rows are queued and extend the count page by page. Edits go the other way, into the dataset, and
 * refusals are remembered so the grid can keep its editor open. Errors met while reading or
 * editing are reported through queued calls, after the view's current work.
 */
#include "data/dataset_model.h"

#include <algorithm>
#include <limits>

#include "data/components.h"
#include "tessaly/error.h"

namespace tessaly::data {
namespace {

// Gives -1 when the column fixes no number of decimals, and the value is then written as it
// stands. A currency column without decimals of its own shows two, so 3.5 reads 3.50.
int decimals_shown(const ResultColumn& column) {
  if (column.decimals > 0) return column.decimals;
  return column.type == FieldType::kCurrency ? 2 : -1;
}

}  // namespace

bool numeric_column(const ResultColumn& column) {
  switch (column.type) {
    case FieldType::kNumeric:
    case FieldType::kShort:
    case FieldType::kLong:
    case FieldType::kAutoInc:
    case FieldType::kDouble:
    case FieldType::kCurrency:
    case FieldType::kBcd:
      return true;
    default:
      return false;
  }
}

QString display_text(const Value& value, const ResultColumn& column) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return {};
    case Value::Kind::kDouble: {
      int decimals = decimals_shown(column);
      if (decimals >= 0) return QString::number(value.as_double(), 'f', decimals);
      return QString::fromStdString(value.to_string());
    }
    case Value::Kind::kDecimal: {
      int decimals = decimals_shown(column);
      Decimal d = value.as_decimal();
      // Rescaling works on the local copy and only when the scales differ: 1.5 in a column of two
      // decimals reads 1.50.
      if (decimals >= 0 && decimals != d.scale) d = d.rescaled(decimals);
      return QString::fromStdString(d.to_string());
    }
    case Value::Kind::kBool:
      return value.as_bool() ? QStringLiteral("True") : QStringLiteral("False");
    case Value::Kind::kBytes:
      // Binary contents mean nothing as text; the cell says what is there.
      return value.as_bytes().empty() ? QString() : QStringLiteral("(BLOB)");
    default:
      return QString::fromStdString(value.to_string());
  }
}

int display_width(const ResultColumn& column) {
  switch (column.type) {
    case FieldType::kChar:
    case FieldType::kVarChar:
    case FieldType::kNumeric:
    case FieldType::kBcd:
      // The decimal point takes one character beyond the digits: size 10 with 2 decimals gives 11.
      // A column with no size falls back to 12.
      if (column.size > 0) return column.size + (column.decimals > 0 ? 1 : 0);
      return 12;
    case FieldType::kShort:
      return 6;
    case FieldType::kLong:
    case FieldType::kAutoInc:
      return 11;
    case FieldType::kDouble:
    case FieldType::kCurrency:
      return 12;
    case FieldType::kDate:
      return 10;
    case FieldType::kTime:
      return 8;
    case FieldType::kTimestamp:
      return 19;
    case FieldType::kLogical:
      return 5;
    default:
      return 16;
  }
}

DataSetModel::DataSetModel(TDataSource* source, QObject* parent)
    : QAbstractTableModel(parent), source_(source) {
  connect(source_, &TDataSource::dataChanged, this, &DataSetModel::follow);
  connect(source_, &TDataSource::recordsChanged, this, &DataSetModel::reconcile);
  connect(source_, &TDataSource::rowChanged, this, &DataSetModel::rowChanged);
  // The row headers carry the edit mark, so they are all read again when editing starts or ends or
  // the current record moves; with no rows there is no valid range to announce.
  auto indicator = [this] {
    if (rows_ > 0) emit headerDataChanged(Qt::Vertical, 0, rows_ - 1);
  };
  connect(source_, &TDataSource::editingChanged, this, indicator);
  connect(source_, &TDataSource::recordMoved, this, indicator);
  follow();
}

// Starts over from zero rows. The first page is counted inside the reset, where the view takes the
// new row count as a whole, so fetchPage must not announce an insertion there.
void DataSetModel::follow() {
  beginResetModel();
  rows_ = 0;
  // The first page comes at once, so an open dataset shows rows even before the view asks.
  fetchPage(false);
  endResetModel();
}

void DataSetModel::fetchPage(bool announce) {
  TDataSet* d = source_->DataSet();
  if (!d || !d->Active() || fetching_) return;
  fetching_ = true;
  // Clears the flag on each way out, including the early return below; while it is set, a nested
  // call returns at once instead of reading the same page twice.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{fetching_};
  // The goal is one page past what the view knows, and rows the dataset already holds count
  // towards it: with 200 shown and 250 known, want is 400 and 150 more are asked for.
  int64_t want = int64_t{rows_} + kPageRows;
  if (d->RowsKnown() < want && d->CanFetchMore()) {
    try {
      d->FetchMore(want - d->RowsKnown());
    } catch (const std::exception& e) {
      // Reported after the view's own work is done, not from inside it.
      QMetaObject::invokeMethod(
          this, [this, m = QString::fromStdString(e.what())] { emit fetchFailed(m); },
          Qt::QueuedConnection);
    }
  }
  // Qt counts rows in int, so a larger dataset is shown only up to that limit.
  int64_t known = std::min<int64_t>(d->RowsKnown(), std::numeric_limits<int>::max());
  // Rows known beyond the next page (a table's, or a result read to its end) come at once.
  int last = static_cast<int>(d->CanFetchMore() ? std::min(known, want) : known);
  // Nothing new arrived, for instance after a failed read; an insertion of no rows must not be
  // announced.
  if (last <= rows_) return;
  // Qt needs the count to change between the begin and end calls, with the last row inclusive:
  // going from 200 to 400 announces rows 200 to 399.
  if (announce) beginInsertRows(QModelIndex(), rows_, last - 1);
  rows_ = last;
  if (announce) endInsertRows();
}

int DataSetModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows_;
}

int DataSetModel::columnCount(const QModelIndex& parent) const {
  TDataSet* d = source_->DataSet();
  if (parent.isValid() || !d || !d->Active()) return 0;
  return static_cast<int>(d->Fields().size());
}

QVariant DataSetModel::data(const QModelIndex& index, int role) const {
  TDataSet* d = source_->DataSet();
  if (!index.isValid() || !d || !d->Active() || index.row() >= rows_) return {};
  const auto& fields = d->Fields();
  if (index.column() >= static_cast<int>(fields.size())) return {};
  const ResultColumn& column = fields[index.column()];
  if (role == Qt::TextAlignmentRole)
    return QVariant::fromValue(Qt::AlignVCenter |
                               (numeric_column(column) ? Qt::AlignRight : Qt::AlignLeft));
  // Editing gets the same text as display, which setData relies on when it compares the typed text
  // with the cell's.
  if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
  const Row& row = d->RowAt(index.row());
  // The read error is collected right after the row is read. The report is queued because this
  // runs while the view is asking for cells, and the cast is needed because a const method cannot
  // emit this signal.
  const std::string failure = d->TakeReadError();
  if (!failure.empty()) {
    auto* self = const_cast<DataSetModel*>(this);
    QMetaObject::invokeMethod(
        self, [self, m = QString::fromStdString(failure)] { emit self->fetchFailed(m); },
        Qt::QueuedConnection);
  }
  // A row with fewer values than there are fields leaves its remaining cells blank.
  if (index.column() >= static_cast<int>(row.size())) return {};
  return display_text(row[index.column()], column);
}

QVariant DataSetModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  TDataSet* d = source_->DataSet();
  if (orientation == Qt::Vertical) {
    // The record indicator: the row being changed says how.
    if (d && d->Active() && section == d->RecNo()) {
      if (d->State() == DataSetState::kInsert) return QStringLiteral("* %1").arg(section + 1);
      if (d->State() == DataSetState::kEdit) return QStringLiteral("\u270E %1").arg(section + 1);
    }
    // Rows are numbered from 1 for the reader, though sections count from 0.
    return section + 1;
  }
  if (!d || !d->Active() || section >= static_cast<int>(d->Fields().size())) return {};
  return QString::fromStdString(d->Fields()[section].name);
}

Qt::ItemFlags DataSetModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
  TDataSet* d = source_->DataSet();
  if (d && d->CanModifyField(index.column())) f |= Qt::ItemIsEditable;
  return f;
}

bool DataSetModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  TDataSet* d = source_->DataSet();
  if (!index.isValid() || role != Qt::EditRole || !d || !d->Active()) return false;
  refused_ = false;
  // A cell left as it was starts no editing.
  if (value.toString() == data(index, Qt::EditRole).toString()) return true;
  try {
    // The dataset edits its current record, so it must stand on this row before the text is set; a
    // failure of the move counts as a refusal too.
    d->MoveTo(index.row());
    d->SetFieldText(index.column(), value.toString().toStdString());
  } catch (const std::exception& e) {
    refused_ = true;
    // The same text refused again in the same cell still returns false with refused_ set, so the
    // editor stays open, but no second report is queued.
    if (refused_index_ == index && refused_text_ == value.toString()) return false;
    refused_index_ = index;
    refused_text_ = value.toString();
    // Reported once the view has finished with its editor.
    QMetaObject::invokeMethod(
        this, [this, m = std::string(e.what())] { source_->reportError(m); }, Qt::QueuedConnection);
    return false;
  }
  // Forgetting the cell after a success lets a later refusal of that same text be reported again.
  refused_index_ = QPersistentModelIndex();
  return true;
}

void DataSetModel::reconcile() {
  TDataSet* d = source_->DataSet();
  if (!d || !d->Active()) return follow();
  const int64_t known = d->RowsKnown();
  // A result read a page at a time starts again; a table changes by a row at a time.
  if (d->CanFetchMore() || known > rows_ + 1 || known < rows_ - 1) return follow();
  const int n = static_cast<int>(known);
  if (n > rows_) {
    // The row is added or removed at the end whatever its real position, which holds only because
    // the dataChanged below makes the view read every row again.
    beginInsertRows(QModelIndex(), rows_, n - 1);
    rows_ = n;
    endInsertRows();
  } else if (n < rows_) {
    beginRemoveRows(QModelIndex(), n, rows_ - 1);
    rows_ = n;
    endRemoveRows();
  }
  if (rows_ > 0) emit dataChanged(index(0, 0), index(rows_ - 1, columnCount() - 1));
}

void DataSetModel::rowChanged(qint64 row) {
  // The dataset may report a row the view has not been told of yet; it has nothing to repaint.
  if (row < 0 || row >= rows_) return;
  const int r = static_cast<int>(row);
  emit dataChanged(index(r, 0), index(r, columnCount() - 1));
}

bool DataSetModel::canFetchMore(const QModelIndex& parent) const {
  TDataSet* d = source_->DataSet();
  if (parent.isValid() || !d || !d->Active()) return false;
  // Either the dataset holds rows not yet announced, or it can still read more.
  return rows_ < d->RowsKnown() || d->CanFetchMore();
}

void DataSetModel::fetchMore(const QModelIndex& parent) {
  if (parent.isValid() || fetch_queued_) return;
  // Repeated requests before the queued call runs collapse into one page. The flag is cleared
  // before fetching, so a request made during the fetch can queue the next one.
  fetch_queued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        fetch_queued_ = false;
        fetchPage(true);
      },
      Qt::QueuedConnection);
}

void DataSetModel::showRowsUpTo(qint64 row) {
  TDataSet* d = source_->DataSet();
  if (!d || !d->Active()) return;
  // The row number becomes a count, capped by what the dataset holds: row 899 with 1000 known
  // gives 900, and with 200 shown, rows 200 to 899 are announced.
  const int64_t last =
      std::min<int64_t>({row + 1, d->RowsKnown(), std::numeric_limits<int>::max()});
  // The count only grows here, so a row already shown changes nothing, nor does a row of -1, which
  // gives 0.
  if (last <= rows_) return;
  beginInsertRows(QModelIndex(), rows_, static_cast<int>(last) - 1);
  rows_ = static_cast<int>(last);
  endInsertRows();
}

}  // namespace tessaly::data
