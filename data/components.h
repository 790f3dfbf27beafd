// The window's database components: the connection, the table and the query it can show, and the
// data source that feeds the grid and the navigator with one of the two.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaly/error.h"
#include "tessaly/row_store.h"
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
  // Runs engine work that may take long (a statement, opening a table, reading a result to its
  // end) and returns once it is done, rethrowing its failure. The window runs it on a worker
  // thread and stays answering meanwhile; unset, it runs right here. `work` must not touch
  // what the GUI thread reads while it waits.
  std::function<void(const std::string& what, const std::function<void()>& work)> OnLongWork;
  void runLong(const std::string& what, const std::function<void()>& work) const {
    if (OnLongWork)
      OnLongWork(what, work);
    else
      work();
  }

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

// What a dataset is doing: closed, showing rows, or holding changes to one row (an existing
// one, or a new one not yet in the table).
enum class DataSetState { kInactive, kBrowse, kEdit, kInsert };

// Something whose rows the grid can show: a table or a query result. The grid reads it by row
// position; rows become known page by page, so a large result is never read at once. It keeps
// a current row, which the grid shows and the navigator moves; a dataset that may be modified
// also edits, inserts and deletes rows through the grid and the navigator.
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
  // Closes an open dataset, dropping unposted changes; afterClose follows. Closing a closed
  // dataset does nothing.
  void Close();

  // Whether the rows may be edited through the grid and the navigator.
  virtual bool CanModify() const { return false; }
  // Whether the grid may change this field (binary and self-numbering fields are shown only).
  virtual bool CanModifyField(int) const { return false; }
  // The columns of the open dataset (empty while closed).
  virtual const std::vector<ResultColumn>& Fields() const;
  // Rows read so far, and whether more may follow.
  virtual int64_t RowsKnown() const { return 0; }
  virtual bool CanFetchMore() const { return false; }
  // Reads up to `count` further rows; returns how many arrived.
  virtual int64_t FetchMore(int64_t count);
  // A row already known (0 <= index < RowsKnown()). The reference lasts until the next call.
  virtual const Row& RowAt(int64_t index) const;
  // A failure met while reading rows for RowAt since the last call (empty: none); such a row
  // reads as NULLs.
  virtual std::string TakeReadError() { return {}; }

  DataSetState State() const;
  // Whether the row being changed holds anything typed that a post would write.
  virtual bool Modified() const { return false; }
  // The current row, -1 while there is none.
  int64_t RecNo() const { return rec_no_; }
  // Makes `row` current (kept within the known rows), posting the current row's changes first;
  // a failing post leaves the current row where it was and throws.
  void MoveTo(int64_t row);
  // The navigator's moves. Last reads every remaining row of a result first.
  void First() { MoveTo(0); }
  void Prior() { MoveTo(rec_no_ - 1); }
  void Next();
  void Last();

  // Editing. Each throws tessaly::Error when the dataset cannot be modified.
  virtual void Edit();    // starts changing the current row
  virtual void Insert();  // starts a new empty row, which becomes current
  // Writes the changed or new row; on failure stays in edit with the typed values and throws.
  virtual void Post();
  virtual void Cancel();  // drops the changes
  virtual void Delete();  // removes the current row
  // Sets field `field` of the row being edited from typed text (empty text: NULL), starting
  // edit mode on the current row first; a text that does not fit the field throws and changes
  // nothing.
  virtual void SetFieldText(int field, const std::string& text);
  // Reads the rows again. A row being changed stays unposted, its typed values kept.
  virtual void Refresh() {}

  // Shows the rows ordered by field `field` (-1: in their own order), posting the current
  // row's changes first; the current record stays current. Sorting may take long and runs on
  // the connection's long-work runner: stopped (kCancelled) or failed, the order shown stays.
  virtual void SortBy(int field, bool descending);
  virtual bool CanSort() const { return false; }
  virtual int SortField() const { return -1; }
  virtual bool SortDescending() const { return false; }
  // What the engine found wrong in what was read so far (values that could not be read, damaged
  // memos); grows as further rows are read.
  virtual std::vector<std::string> Warnings() const { return {}; }

  // For the long-work runner: rows `from` to `to` (exclusive, cut at the last row) in the
  // order shown, each handed to `each` with its row number until it returns false. They are
  // read through a table handle or a run of the statement of the dataset's own, so the grid
  // goes on reading what it holds meanwhile; a row being changed counts as stored. Each row is
  // a row of work (check_interrupt).
  virtual void ReadRows(int64_t from, int64_t to,
                        const std::function<bool(int64_t row, const Row& values)>& each);

 signals:
  void stateChanged();  // opened or closed
  void afterClose();
  // Browse, edit or insert began.
  void editingChanged();
  // Rows were written, removed or read again: the count may differ and any row may read
  // differently.
  void recordsChanged();
  // One row reads differently (a field of the row being edited changed).
  void rowChanged(qint64 row);
  // The current row moved.
  void recordMoved(qint64 row);

 protected:
  void setActive(bool active);
  // Drops what the open dataset holds of the engine (result sets, open tables), quietly.
  virtual void release() {}
  // Whether a row is being edited or inserted (a dataset that may not be modified never is).
  virtual bool editing() const { return false; }
  virtual bool inserting() const { return false; }
  // Sets the current row and tells the controls.
  void setRecNo(int64_t row);
  // `row` moved onto the nearest known row; -1 when there is none.
  int64_t within_rows(int64_t row) const;

 private:
  friend class TDatabase;
  bool active_ = false;
  int64_t rec_no_ = -1;
  TDatabase* database_ = nullptr;
};

// One table file of the connection's directory, by bare file name. Rows are read by number
// through a small cache of pages, so a table of millions of rows opens at once and holds only a
// few pages.
//
// Other programs may use the table meanwhile: no lock is held while rows are only shown; a page
// is read under a shared lock, a post or a delete writes under the exclusive one. A post or a
// delete of a row that another program changed or removed since the grid read it is refused
// (kBusy), the typed values kept; Refresh shows the change and keeps them for posting again.
class TTable : public TDataSet {
  Q_OBJECT
 public:
  static constexpr int64_t kPageRows = 200;
  static constexpr size_t kCachedPages = 4;

  explicit TTable(QObject* parent = nullptr);
  ~TTable() override;

  std::string TableName;
  // How long reading a page, posting or refreshing waits for a lock another program holds
  // before failing with kBusy "table NAME is in use by another program". Read when the table
  // opens or refreshes.
  int LockTimeoutMs = 5000;
  // The code page (Windows number) the table is read in when it does not name its own; 0: the
  // format's usual one. Read when the table opens; Refresh keeps what it opened with.
  int CodePage = 0;

  // Opens the file TableName in the connection's PATH (the name matched without regard to
  // letter case), connecting first when the connection is closed; an encrypted table asks the
  // connection's password prompt. Throws tessaly::Error with the engine's message and stays
  // closed on failure. Opening an open table does nothing.
  void Open();

  bool CanModify() const override;
  bool CanModifyField(int field) const override;
  const std::vector<ResultColumn>& Fields() const override;
  int64_t RowsKnown() const override;
  const Row& RowAt(int64_t index) const override;
  std::string TakeReadError() override;

  void Edit() override;
  void Insert() override;
  void Post() override;
  void Cancel() override;
  void Delete() override;
  void SetFieldText(int field, const std::string& text) override;
  void Refresh() override;
  bool Modified() const override;

  // Sorted by header click: the records are read off an index led by the field where one lists
  // every record, else (key, record) pairs are sorted with bounded memory. The grid row of
  // each record is kept (8 bytes a row), so editing a sorted view writes the right record; a
  // post or delete works the order out again, the row following its new value.
  void SortBy(int field, bool descending) override;
  bool CanSort() const override { return Active(); }
  int SortField() const override;
  bool SortDescending() const override;
  std::vector<std::string> Warnings() const override;
  void ReadRows(int64_t from, int64_t to,
                const std::function<bool(int64_t row, const Row& values)>& each) override;
  // Whether the order shown came from an index rather than a sort.
  bool SortedByIndex() const;

  // Rows held in the page cache (the whole table is never read at once).
  size_t CachedRows() const;
  // The open table (null while closed).
  Table* engineTable() const;

 protected:
  void release() override;
  bool editing() const override;
  bool inserting() const override;

 private:
  // Opens the table afresh on the long-work runner, with the order of `field` (-1: its own)
  // worked out from the new handle, which then takes the old one's place (holding a shared
  // lock). Throws, leaving everything as it was, when that fails or is stopped.
  void reopen(const std::string& what, int field);
  // After a write in a sorted view: the order again, and the grid row of `id` (-1: none).
  int64_t reorder(std::optional<RowId> id);

  struct Impl;
  std::unique_ptr<Impl> d_;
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
  int64_t RowsKnown() const override { return rows_.size(); }
  bool CanFetchMore() const override { return result_ != nullptr; }
  // Reads the rows on the connection's long-work runner; a cancelled read keeps the rows read
  // so far and may go on later.
  int64_t FetchMore(int64_t count) override;
  const Row& RowAt(int64_t index) const override { return rows_.at(index); }
  // Rows of the result held in memory (the others wait in a temporary file).
  size_t RowsInMemory() const { return rows_.rows_in_memory(); }
  // Rows the last statement without a result set changed.
  int64_t RowsAffected() const { return rows_affected_; }
  // Whether reading the rows was cancelled, so the rows shown end before the result does.
  bool CutShort() const { return cut_short_; }
  // Rows read with the statement itself: the grid's first screen.
  static constexpr int kFirstRows = 200;
  // Runs the statement again; on failure the query closes and the failure is thrown.
  void Refresh() override;
  std::vector<std::string> Warnings() const override;
  // Runs the statement again with its ORDER BY replaced by one on `field` (-1: the statement
  // as written); its first rows read, the new result takes the place of the one shown, which
  // stays when the run is stopped or fails.
  void SortBy(int field, bool descending) override;
  bool CanSort() const override { return Active(); }
  int SortField() const override { return sort_field_; }
  bool SortDescending() const override { return sort_descending_; }
  // Runs the statement again on a connection of its own: the same rows as long as the tables
  // have not changed since.
  void ReadRows(int64_t from, int64_t to,
                const std::function<bool(int64_t row, const Row& values)>& each) override;

 protected:
  void release() override;

 private:
  // Carries out SQL and reads the first row; throws as Open does, leaving nothing held.
  void run();
  // SQL as the rows are shown: in the order of the column sorted by, if any.
  std::string statement() const;

  std::unique_ptr<ResultSet> result_;  // null once every row has been read
  std::vector<ResultColumn> columns_;
  mutable RowStore rows_;
  int64_t rows_affected_ = 0;
  bool cut_short_ = false;
  int sort_field_ = -1;
  bool sort_descending_ = false;
};

// `sql` (one SELECT) ordered by result column `position` (1-based) instead of by its own
// trailing ORDER BY, if it has one.
std::string with_order_by(const std::string& sql, int position, bool descending);

// Which dataset the grid and the navigator follow.
class TDataSource : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  TDataSet* DataSet() const { return dataset_; }
  void setDataSet(TDataSet* dataset);

  // Reports a failure of work done on the dataset through a control (a post, a delete).
  void reportError(const std::string& message) { emit failed(QString::fromStdString(message)); }

 signals:
  // The dataset was switched, or the current one opened or closed.
  void dataChanged();
  // The current dataset's signals, passed on so the controls need not follow the switching.
  void editingChanged();
  void recordsChanged();
  void rowChanged(qint64 row);
  void recordMoved(qint64 row);
  void failed(const QString& message);

 private:
  TDataSet* dataset_ = nullptr;
  std::vector<QMetaObject::Connection> links_;
};

}  // namespace tessaly::data
