// The window's database components: the connection, the table and the query it can show, and the
// data source that feeds the grid and the navigator with one of the two.
#pragma once

#include <QObject>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessaly/error.h"
#include "tessaly/sql.h"

namespace tessaly::data {

class TDataSet;

// Opening a query whose statement was carried out but gives no rows to show (an insertion, an
// update, a table definition). The statement's work is done; only the result set is missing.
class ENoResultSet : public Error {
 public:
  explicit ENoResultSet(int64_t rows_affected);
  int64_t rows_affected() const { return rows_affected_; }

 private:
  int64_t rows_affected_;
};

// The connection to one directory of table files, set up by its parameter list: "PATH=" names
// the directory, "DEFAULT DRIVER=" the format of table names given without extension.
class TDatabase {
 public:
  TDatabase() = default;
  ~TDatabase();
  TDatabase(const TDatabase&) = delete;
  TDatabase& operator=(const TDatabase&) = delete;

  std::string DatabaseName = "DBConnection";
  std::string DriverName = "STANDARD";  // a directory of local table files
  std::string SessionName = "Default";
  std::vector<std::string> Params;  // "PATH=...", "DEFAULT DRIVER=..."
  // Asked for the password of an encrypted table; the answer goes to the engine only.
  PasswordCallback OnPassword;

  bool Connected() const { return engine_ != nullptr; }
  // Connects to the PATH directory. Throws tessaly::Error naming the directory when it is
  // missing or cannot be read. Opening an open connection does nothing.
  void Open();
  // Closes every open dataset of the connection first (their after-close events run), then
  // the connection. Closing a closed connection does nothing.
  void Close();

  // The value of parameter `name` (matched without regard to letter case); empty when absent.
  std::string Param(const std::string& name) const;

  // The engine behind an open connection; null while closed.
  tessaly::Database* engine() const { return engine_.get(); }

 private:
  friend class TDataSet;
  void attach(TDataSet* dataset);
  void detach(TDataSet* dataset);

  std::unique_ptr<tessaly::Database> engine_;
  std::vector<TDataSet*> datasets_;
};

// Something whose rows the grid can show: a table or a query result. The grid reads it by row
// position; rows become known page by page, so a large result is never read at once.
class TDataSet : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~TDataSet() override;

  std::string DatabaseName = "DBConnection";

  // The connection this dataset works through (the window's one database component).
  void setDatabase(TDatabase* database);
  TDatabase* Database() const { return database_; }

  bool Active() const { return active_; }
  // Closes an open dataset; afterClose follows. Closing a closed dataset does nothing.
  void Close();

  // Whether the rows may be edited through the grid and the navigator.
  virtual bool CanModify() const { return false; }
  // The columns of the open dataset (empty while closed).
  virtual const std::vector<ResultColumn>& Fields() const;
  // Rows read so far, and whether more may follow.
  virtual int64_t RowsKnown() const { return 0; }
  virtual bool CanFetchMore() const { return false; }
  // Reads up to `count` further rows; returns how many arrived.
  virtual int64_t FetchMore(int64_t count);
  // A row already known (0 <= index < RowsKnown()).
  virtual const Row& RowAt(int64_t index) const;

 signals:
  void stateChanged();  // opened or closed
  void afterClose();

 protected:
  void setActive(bool active);
  // Drops what the open dataset holds of the engine (result sets, open tables), quietly.
  virtual void release() {}

 private:
  friend class TDatabase;
  bool active_ = false;
  TDatabase* database_ = nullptr;
};

// One table file of the connection's directory, by bare file name.
class TTable : public TDataSet {
  Q_OBJECT
 public:
  using TDataSet::TDataSet;
  std::string TableName;
};

// The result set of one statement, read-only, its rows read from the engine as the grid asks.
class TQuery : public TDataSet {
  Q_OBJECT
 public:
  using TDataSet::TDataSet;

  std::string SQL;  // the statement, replaced whole before each run

  // Runs SQL, connecting first when the connection is closed. With a result set the query is
  // open with its first row read; a statement without one has been carried out and
  // ENoResultSet is thrown; any other failure (the first row's included) throws
  // tessaly::Error with the engine's message and leaves the query closed.
  void Open();

  const std::vector<ResultColumn>& Fields() const override;
  int64_t RowsKnown() const override { return static_cast<int64_t>(rows_.size()); }
  bool CanFetchMore() const override { return result_ != nullptr; }
  int64_t FetchMore(int64_t count) override;
  const Row& RowAt(int64_t index) const override { return rows_[static_cast<size_t>(index)]; }

 protected:
  void release() override;

 private:
  std::unique_ptr<ResultSet> result_;  // null once every row has been read
  std::vector<ResultColumn> columns_;
  std::vector<Row> rows_;
};

// Which dataset the grid and the navigator follow.
class TDataSource : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  TDataSet* DataSet() const { return dataset_; }
  void setDataSet(TDataSet* dataset);

 signals:
  // The dataset was switched, or the current one opened or closed.
  void dataChanged();

 private:
  TDataSet* dataset_ = nullptr;
  QMetaObject::Connection state_link_;
};

}  // namespace tessaly::data
