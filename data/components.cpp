#include "data/components.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "tessaly/env.h"
#include "tessaly/interrupt.h"

namespace tessaly::data {
namespace {

bool same_name(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::toupper(x) == std::toupper(y);
  });
}

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c <= ' '; });
}

const std::vector<ResultColumn> kNoColumns;
const Row kNoRow;

}  // namespace

ENoResultSet::ENoResultSet(int64_t rows_affected)
    : Error(ErrorCode::kNoResultSet, "The statement was carried out and gives no result set (" +
                                         std::to_string(rows_affected) + " rows affected)"),
      rows_affected_(rows_affected) {}

// --- TDatabase ---

TDatabase::~TDatabase() {
  // The window is going away: datasets let go of the engine without raising any events.
  for (TDataSet* d : datasets_) {
    d->release();
    d->active_ = false;
    d->database_ = nullptr;
  }
}

std::string TDatabase::Param(const std::string& name) const {
  for (const std::string& p : Params) {
    size_t eq = p.find('=');
    if (eq != std::string::npos && same_name(p.substr(0, eq), name)) return p.substr(eq + 1);
  }
  return {};
}

void TDatabase::Open() {
  if (engine_) return;
  const std::string dir = Param("PATH");
  Env* env = Env::default_env();
  if (!env->is_directory(dir))
    throw Error(ErrorCode::kNotFound, "The database directory does not exist: " + dir);
  try {
    env->list_dir(dir);
  } catch (const Error& e) {
    throw Error(ErrorCode::kIo, std::string("The database directory cannot be read: ") + e.what());
  }
  OpenOptions options;
  options.password = OnPassword;
  engine_ = std::make_unique<tessaly::Database>(dir, Param("DEFAULT DRIVER"), options);
}

void TDatabase::Close() {
  // A copy: an after-close handler may attach or detach datasets.
  std::vector<TDataSet*> datasets = datasets_;
  for (TDataSet* d : datasets) d->Close();
  engine_.reset();
}

void TDatabase::attach(TDataSet* dataset) {
  datasets_.push_back(dataset);
}

void TDatabase::detach(TDataSet* dataset) {
  datasets_.erase(std::remove(datasets_.begin(), datasets_.end(), dataset), datasets_.end());
}

// --- TDataSet ---

TDataSet::~TDataSet() {
  if (database_) database_->detach(this);
}

void TDataSet::setDatabase(TDatabase* database) {
  if (database_ == database) return;
  Close();
  if (database_) database_->detach(this);
  database_ = database;
  if (database_) database_->attach(this);
}

void TDataSet::Close() {
  if (!active_) return;
  release();
  rec_no_ = -1;
  setActive(false);
  emit afterClose();
}

void TDataSet::setActive(bool active) {
  if (active_ == active) return;
  active_ = active;
  emit stateChanged();
}

const std::vector<ResultColumn>& TDataSet::Fields() const {
  return kNoColumns;
}

int64_t TDataSet::FetchMore(int64_t) {
  return 0;
}

const Row& TDataSet::RowAt(int64_t) const {
  return kNoRow;
}

DataSetState TDataSet::State() const {
  if (!active_) return DataSetState::kInactive;
  if (inserting()) return DataSetState::kInsert;
  return editing() ? DataSetState::kEdit : DataSetState::kBrowse;
}

void TDataSet::setRecNo(int64_t row) {
  rec_no_ = row;
  emit recordMoved(row);
}

int64_t TDataSet::within_rows(int64_t row) const {
  return std::max<int64_t>(std::min(row, RowsKnown() - 1), RowsKnown() > 0 ? 0 : -1);
}

void TDataSet::MoveTo(int64_t row) {
  if (!active_) return;
  row = within_rows(row);
  if (row == rec_no_) return;
  if (editing()) Post();
  // A posted new row may have changed the count.
  setRecNo(within_rows(row));
}

void TDataSet::Next() {
  if (rec_no_ + 1 >= RowsKnown() && CanFetchMore()) FetchMore(1);
  MoveTo(rec_no_ + 1);
}

void TDataSet::Last() {
  if (CanFetchMore()) FetchMore(std::numeric_limits<int64_t>::max());
  MoveTo(RowsKnown() - 1);
}

void TDataSet::Edit() {
  throw Error(ErrorCode::kReadOnly, "The rows shown cannot be modified");
}

void TDataSet::Insert() {
  Edit();
}

void TDataSet::Post() {}

void TDataSet::ReadRows(int64_t, int64_t, const std::function<bool(int64_t, const Row&)>&) {}

void TDataSet::SortBy(int, bool) {
  throw Error(ErrorCode::kInvalid, "The rows shown cannot be sorted");
}

void TDataSet::Cancel() {}

void TDataSet::Delete() {
  Edit();
}

void TDataSet::SetFieldText(int, const std::string&) {
  Edit();
}

// --- TQuery ---

void TQuery::Open() {
  if (Active()) return;
  run();
  setActive(true);
  setRecNo(RowsKnown() > 0 ? 0 : -1);
}

void TQuery::run() {
  TDatabase* db = Database();
  if (!db) throw Error(ErrorCode::kInvalid, "The query has no database connection");
  if (blank(SQL)) throw Error(ErrorCode::kInvalid, "No SQL statement available");
  db->Open();
  rows_.clear();
  rows_affected_ = 0;
  cut_short_ = false;
  tessaly::Database* engine = db->engine();
  StatementResult result;
  // The first screen of rows is read with the run: a statement whose work happens when its
  // rows are asked for (a sort, a group, a conversion in every row) fails as the run, not
  // later in the grid.
  db->runLong("Running the statement", [&] {
    result = engine->execute(statement());
    if (!result.has_result_set()) return;
    rows_.clear(result.rows->encrypted());
    for (int i = 0; i < kFirstRows && result.rows->next(); ++i) rows_.append(result.rows->row());
  });
  if (!result.has_result_set()) {
    rows_affected_ = result.rows_affected;
    throw ENoResultSet(result.rows_affected);
  }
  columns_ = result.rows->columns();
  if (rows_.size() == kFirstRows) result_ = std::move(result.rows);
}

void TQuery::Refresh() {
  if (!Active()) return;
  const int field = sort_field_;
  const bool descending = sort_descending_;
  release();
  sort_field_ = field;  // read again in the order shown
  sort_descending_ = descending;
  try {
    run();
  } catch (...) {
    Close();
    throw;
  }
  emit recordsChanged();
  setRecNo(RowsKnown() > 0 ? 0 : -1);
}

const std::vector<ResultColumn>& TQuery::Fields() const {
  return Active() ? columns_ : TDataSet::Fields();
}

int64_t TQuery::FetchMore(int64_t count) {
  if (!result_) return 0;
  int64_t got = 0;
  bool ended = false;
  try {
    Database()->runLong("Reading rows", [&] {
      while (got < count) {
        if (!result_->next()) {
          ended = true;
          return;
        }
        rows_.append(result_->row());
        ++got;
      }
    });
  } catch (const Error& e) {
    result_.reset();  // what was read stays; a failing or stopped result is not read again
    // Stopped on request: the rows read so far are the result.
    if (e.code() == ErrorCode::kCancelled) {
      cut_short_ = true;
      return got;
    }
    throw;
  } catch (...) {
    result_.reset();
    throw;
  }
  if (ended) result_.reset();
  return got;
}

std::vector<std::string> TQuery::Warnings() const {
  const tessaly::Database* engine = Database() ? Database()->engine() : nullptr;
  return Active() && engine ? engine->warnings() : std::vector<std::string>();
}

void TQuery::ReadRows(int64_t from, int64_t to,
                      const std::function<bool(int64_t, const Row&)>& each) {
  TDatabase* db = Database();
  if (!db || !Active()) return;
  OpenOptions options;
  options.password = db->OnPassword;
  tessaly::Database engine(db->Param("PATH"), db->Param("DEFAULT DRIVER"), options);
  StatementResult result = engine.execute(statement());
  if (!result.has_result_set()) return;
  for (int64_t i = 0; i < to && result.rows->next(); ++i) {
    check_interrupt();
    if (i >= from && !each(i, result.rows->row())) return;
  }
}

std::string TQuery::statement() const {
  return sort_field_ < 0 ? SQL : with_order_by(SQL, sort_field_ + 1, sort_descending_);
}

void TQuery::SortBy(int field, bool descending) {
  if (!Active()) return;
  if (field >= static_cast<int>(columns_.size()))
    throw Error(ErrorCode::kInvalid,
                "The result has no column number " + std::to_string(field + 1));
  const std::string sql = field < 0 ? SQL : with_order_by(SQL, field + 1, descending);
  StatementResult result;
  std::vector<Row> first;
  // The rows shown stay readable until the new result is whole.
  Database()->runLong("Sorting the result", [&] {
    result = Database()->engine()->execute(sql);
    if (!result.has_result_set()) return;
    for (int i = 0; i < kFirstRows && result.rows->next(); ++i) first.push_back(result.rows->row());
  });
  if (!result.has_result_set())
    throw Error(ErrorCode::kInvalid, "The sorted statement gives no rows");
  result_.reset();
  rows_.clear(result.rows->encrypted());
  for (const Row& r : first) rows_.append(r);
  result_ = rows_.size() == kFirstRows ? std::move(result.rows) : nullptr;
  cut_short_ = false;
  sort_field_ = field;
  sort_descending_ = field >= 0 && descending;
  emit recordsChanged();
  setRecNo(RowsKnown() > 0 ? 0 : -1);
}

std::string with_order_by(const std::string& sql, int position, bool descending) {
  auto word_at = [&](size_t i, const char* word) {
    const size_t n = std::char_traits<char>::length(word);
    if (i + n > sql.size() || !same_name(sql.substr(i, n), word)) return false;
    auto part_of_name = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    };
    return (i == 0 || !part_of_name(sql[i - 1])) &&
           (i + n == sql.size() || !part_of_name(sql[i + n]));
  };
  size_t end = sql.size();
  int depth = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {  // a string or a quoted name, its doubled quotes included
      const size_t close = sql.find(c, i + 1);
      if (close == std::string::npos) break;
      i = close;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      i = std::min(sql.find('\n', i), sql.size());
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const size_t close = sql.find("*/", i + 2);
      i = close == std::string::npos ? sql.size() : close + 1;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 0 && word_at(i, "ORDER")) {
      size_t j = i + 5;
      while (j < sql.size() && std::isspace(static_cast<unsigned char>(sql[j]))) ++j;
      if (word_at(j, "BY")) end = i;
    }
  }
  std::string out = sql.substr(0, end);
  while (!out.empty() &&
         (std::isspace(static_cast<unsigned char>(out.back())) || out.back() == ';'))
    out.pop_back();
  return out + "\nORDER BY " + std::to_string(position) + (descending ? " DESC" : "");
}

void TQuery::release() {
  sort_field_ = -1;
  sort_descending_ = false;
  result_.reset();
  columns_.clear();
  rows_.clear();
}

// --- TDataSource ---

void TDataSource::setDataSet(TDataSet* dataset) {
  if (dataset_ == dataset) return;
  for (const auto& link : links_) QObject::disconnect(link);
  links_.clear();
  dataset_ = dataset;
  if (dataset_) {
    links_ = {
        connect(dataset_, &TDataSet::stateChanged, this, &TDataSource::dataChanged),
        connect(dataset_, &TDataSet::editingChanged, this, &TDataSource::editingChanged),
        connect(dataset_, &TDataSet::recordsChanged, this, &TDataSource::recordsChanged),
        connect(dataset_, &TDataSet::rowChanged, this, &TDataSource::rowChanged),
        connect(dataset_, &TDataSet::recordMoved, this, &TDataSource::recordMoved),
    };
  }
  emit dataChanged();
}

}  // namespace tessaly::data
