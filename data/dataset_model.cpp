#include "data/dataset_model.h"

#include <algorithm>
#include <limits>

#include "data/components.h"
#include "tessaly/error.h"

namespace tessaly::data {
namespace {

int decimals_shown(const ResultColumn& column) {
  if (column.decimals > 0) return column.decimals;
  return column.type == FieldType::kCurrency ? 2 : -1;
}

bool right_aligned(const ResultColumn& column) {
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

}  // namespace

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
  follow();
}

void DataSetModel::follow() {
  beginResetModel();
  rows_ = 0;
  // The first page comes at once, so an open dataset shows rows even before the view asks.
  fetchPage(false);
  endResetModel();
}

void DataSetModel::fetchPage(bool announce) {
  TDataSet* d = source_->DataSet();
  if (!d || !d->Active()) return;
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
  int64_t known = std::min<int64_t>(d->RowsKnown(), std::numeric_limits<int>::max());
  int last = static_cast<int>(std::min(known, want));
  if (last <= rows_) return;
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
                               (right_aligned(column) ? Qt::AlignRight : Qt::AlignLeft));
  if (role != Qt::DisplayRole) return {};
  const Row& row = d->RowAt(index.row());
  if (index.column() >= static_cast<int>(row.size())) return {};
  return display_text(row[index.column()], column);
}

QVariant DataSetModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical) return section + 1;
  TDataSet* d = source_->DataSet();
  if (!d || !d->Active() || section >= static_cast<int>(d->Fields().size())) return {};
  return QString::fromStdString(d->Fields()[section].name);
}

Qt::ItemFlags DataSetModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

bool DataSetModel::canFetchMore(const QModelIndex& parent) const {
  TDataSet* d = source_->DataSet();
  if (parent.isValid() || !d || !d->Active()) return false;
  return rows_ < d->RowsKnown() || d->CanFetchMore();
}

void DataSetModel::fetchMore(const QModelIndex& parent) {
  if (!parent.isValid()) fetchPage(true);
}

}  // namespace tessaly::data
