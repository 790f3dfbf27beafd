// The grid's view of the data source's dataset as a Qt item model: one column per field, rows
// read from the dataset a page at a time as the view scrolls, so a result of a million rows
// shows at once and is read only as far as the user looks.
#pragma once

#include <QAbstractTableModel>
#include <QPersistentModelIndex>
#include <string>

#include "tessaly/sql.h"
#include "tessaly/value.h"

namespace tessaly::data {

class TDataSource;

// How a value reads in a grid cell: NULL empty, dates ISO, numbers with their column's scale.
QString display_text(const Value& value, const ResultColumn& column);
// Whether a column holds numbers (shown right-aligned, never cut).
bool numeric_column(const ResultColumn& column);
// How many characters a column's values usually take in a grid cell.
int display_width(const ResultColumn& column);

// Rows of whatever dataset the data source feeds; empty while it is closed. A table's rows are
// all there at once (the table reads them by number as they are shown); a query result's come
// a page at a time. Typed cells go to the dataset, which starts editing the row.
class DataSetModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  static constexpr int kPageRows = 200;

  explicit DataSetModel(TDataSource* source, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  bool canFetchMore(const QModelIndex& parent) const override;
  // Reading rows may take long and runs on the window's worker: the view's request is taken
  // up once the view's own work is done, never inside it.
  void fetchMore(const QModelIndex& parent) override;
  // Makes the rows the dataset already holds, up to `row`, known to the view (after the
  // navigator's Last or Next read them).
  void showRowsUpTo(qint64 row);
  // Whether the last setData was refused (the text does not fit the field): the grid keeps the
  // typed text in its editor then.
  bool lastSetRefused() const { return refused_; }

 signals:
  // Reading further rows failed; the rows shown so far stay, no more are read.
  void fetchFailed(const QString& message);

 private:
  void follow();
  // Rows were written or removed: the count moves to the dataset's, every row is read again.
  void reconcile();
  void rowChanged(qint64 row);
  // Reads the next page from the dataset and makes the rows that arrived known to the view.
  void fetchPage(bool announce);

  TDataSource* source_;
  int rows_ = 0;  // rows the view knows of; the dataset may have read more
  bool fetch_queued_ = false;
  bool fetching_ = false;
  // The text last refused and where, so that committing it again (the editor losing focus to
  // the message about it) does not report it twice.
  bool refused_ = false;
  QPersistentModelIndex refused_index_;
  QString refused_text_;
};

}  // namespace tessaly::data
