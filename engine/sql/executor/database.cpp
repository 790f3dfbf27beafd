// tessaly::Database: parses a statement, binds it against the database directory and runs it.
#include <algorithm>
#include <cctype>
#include <new>
#include <optional>
#include <stdexcept>

#include "sql/binder/binder.h"
#include "sql/executor/statements.h"
#include "sql/parser/parser.h"
#include "tessaly/error.h"
#include "tessaly/interrupt.h"
#include "tessaly/sql.h"

namespace tessaly {

// The warnings of one statement's tables: read from the tables while a result set keeps them
// open, kept here once they close.
struct StatementWarnings {
  std::vector<std::weak_ptr<Table>> open;
  std::vector<std::string> kept;

  static void add(const Table& t, std::vector<std::string>* out) {
    for (const std::string& w : t.warnings())
      out->push_back(w.compare(0, t.path().size(), t.path()) == 0 ? w : t.path() + ": " + w);
  }
  void keep(const std::vector<std::shared_ptr<Table>>& tables) {
    for (const auto& t : tables) add(*t, &kept);
    open.clear();
  }
};

namespace {

// Called in a catch block: passes a tessaly::Error on and turns the standard library's
// exceptions from deep inside (memory running out, a container's limit) into one that says
// what happened. Writes roll back on any exception before it gets here, so the tables are as
// they were.
[[noreturn]] void rethrow_as_engine_error() {
  try {
    throw;
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw Error(ErrorCode::kUnsupported,
                "the statement needs more memory than the system gives it; nothing was changed");
  } catch (const std::length_error& e) {
    throw Error(ErrorCode::kUnsupported, std::string("the statement builds a value or list "
                                                     "larger than the engine can hold (") +
                                             e.what() + "); nothing was changed");
  } catch (const std::exception& e) {
    throw Error(ErrorCode::kInvalid, std::string("the statement failed inside the engine (") +
                                         e.what() + "); nothing was changed");
  } catch (...) {
    throw Error(ErrorCode::kInvalid,
                "the statement failed inside the engine for an unknown reason; nothing was "
                "changed");
  }
}

// Rows of a selection; keeps the statement's tables open, and locked, while it is read, then
// hands them to the database's kept tables for the statements after it.
class QueryResult : public ResultSet {
 public:
  QueryResult(const sql::Catalog& cat, sql::BoundQuery q,
              std::shared_ptr<StatementWarnings> warnings, std::weak_ptr<sql::KeptTables> kept)
      : q_(std::move(q)), warnings_(std::move(warnings)), kept_(std::move(kept)) {
    for (const auto& [path, t] : cat.open_tables()) {
      paths_.push_back(path);
      tables_.push_back(t);
      warnings_->open.push_back(t);
    }
    q_.stream->open(nullptr);
  }
  ~QueryResult() override {
    warnings_->keep(tables_);
    q_.stream.reset();  // lets go of the tables' rows before they change hands
    if (std::shared_ptr<sql::KeptTables> kept = kept_.lock())
      for (size_t i = 0; i < tables_.size(); ++i) kept->keep(paths_[i], std::move(tables_[i]));
  }
  const std::vector<ResultColumn>& columns() const override { return q_.columns; }
  bool encrypted() const override {
    for (const auto& t : tables_)
      if (t->encrypted()) return true;
    return false;
  }
  bool next() override {
    try {
      check_interrupt();
      return q_.stream->next();
    } catch (...) {
      rethrow_as_engine_error();
    }
  }
  const Row& row() const override { return q_.stream->row(); }

 private:
  std::vector<std::shared_ptr<Table>> tables_;
  std::vector<std::string> paths_;  // of tables_
  sql::BoundQuery q_;
  std::shared_ptr<StatementWarnings> warnings_;
  std::weak_ptr<sql::KeptTables> kept_;
};

// The lines of a plan as a result set of one column.
class PlanResult : public ResultSet {
 public:
  explicit PlanResult(std::vector<std::string> lines) : lines_(std::move(lines)) {
    ResultColumn c;
    c.name = "PLAN";
    c.type = FieldType::kChar;
    for (const auto& l : lines_) c.size = std::max(c.size, static_cast<int>(l.size()));
    columns_.push_back(c);
  }
  const std::vector<ResultColumn>& columns() const override { return columns_; }
  bool next() override {
    if (at_ >= lines_.size()) return false;
    row_ = Row{Value::text(lines_[at_++])};
    return true;
  }
  const Row& row() const override { return row_; }

 private:
  std::vector<std::string> lines_;
  std::vector<ResultColumn> columns_;
  size_t at_ = 0;
  Row row_;
};

// The statement after a leading EXPLAIN keyword, blanked out so that positions in messages
// stay those of the text as written; nullopt when the text does not start with it.
std::optional<std::string> after_explain(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  static constexpr std::string_view kWord = "EXPLAIN";
  if (text.size() - i <= kWord.size()) return std::nullopt;
  for (size_t k = 0; k < kWord.size(); ++k)
    if (std::toupper(static_cast<unsigned char>(text[i + k])) != kWord[k]) return std::nullopt;
  if (!std::isspace(static_cast<unsigned char>(text[i + kWord.size()]))) return std::nullopt;
  std::string rest(text);
  for (size_t k = 0; k < kWord.size(); ++k) rest[i + k] = ' ';
  return rest;
}

std::string extension_for(const std::string& driver) {
  std::string d;
  for (char c : driver) d += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return d == "DBASE" ? ".dbf" : ".db";
}

}  // namespace

// What the statements of one database share: the extension that bare table names get.
struct Database::Impl {
  std::string extension;
  DriverSettings drivers[2];  // by Format
  std::shared_ptr<StatementWarnings> warnings = std::make_shared<StatementWarnings>();
  // The tables of earlier statements, unlocked; shared with result sets that hand theirs back.
  std::shared_ptr<sql::KeptTables> kept = std::make_shared<sql::KeptTables>();
};

Database::Database(std::string directory, std::string default_driver, OpenOptions options,
                   QueryOptions query)
    : directory_(std::move(directory)),
      default_driver_(std::move(default_driver)),
      options_(std::move(options)),
      query_(std::move(query)),
      impl_(std::make_unique<Impl>()) {
  impl_->extension = extension_for(default_driver_);
}

Database::~Database() = default;

void Database::set_driver_settings(Format format, const DriverSettings& settings) {
  impl_->drivers[static_cast<int>(format)] = settings;
}

std::vector<std::string> Database::warnings() const {
  std::vector<std::string> out = impl_->warnings->kept;
  for (const auto& weak : impl_->warnings->open)
    if (auto t = weak.lock()) StatementWarnings::add(*t, &out);
  return out;
}

StatementResult Database::execute(std::string_view text) try {
  impl_->warnings = std::make_shared<StatementWarnings>();
  StatementResult r;
  if (std::optional<std::string> rest = after_explain(text)) {
    sql::Statement st = sql::parse(*rest);
    if (st.kind != sql::Statement::Kind::kSelect)
      throw Error(ErrorCode::kUnsupported, "EXPLAIN shows the plans of SELECT statements only");
    sql::Catalog cat(directory_, impl_->extension, options_, query_);
    for (Format f : {Format::kParadox, Format::kDbase})
      cat.set_driver_settings(f, impl_->drivers[static_cast<int>(f)]);
    sql::Binder b(cat);
    sql::BoundQuery q = b.select(*st.select);
    std::vector<std::string> lines;
    q.stream->explain(lines, 0);
    r.rows = std::make_unique<PlanResult>(std::move(lines));
    return r;
  }
  sql::Statement st = sql::parse(text);
  sql::Catalog cat(directory_, impl_->extension, options_, query_);
  for (Format f : {Format::kParadox, Format::kDbase})
    cat.set_driver_settings(f, impl_->drivers[static_cast<int>(f)]);
  // A statement without a result set is done when execute returns: its tables' warnings are
  // kept then, whether it succeeded or not.
  struct KeepWarnings {
    sql::Catalog& cat;
    StatementWarnings& warnings;
    bool select;
    ~KeepWarnings() {
      if (!select) warnings.keep(cat.tables());
    }
  } keep{cat, *impl_->warnings, st.kind == sql::Statement::Kind::kSelect};
  using K = sql::Statement::Kind;
  // Statements that make, remove or rebuild tables and indexes find every file afresh.
  const bool keeps = st.kind == K::kSelect || st.kind == K::kInsert || st.kind == K::kUpdate ||
                     st.kind == K::kDelete;
  if (keeps)
    cat.use_kept(impl_->kept.get());
  else
    impl_->kept->clear();
  switch (st.kind) {
    case K::kSelect: {
      sql::Binder b(cat);
      sql::BoundQuery q = b.select(*st.select);
      r.rows = std::make_unique<QueryResult>(cat, std::move(q), impl_->warnings, impl_->kept);
      break;
    }
    case K::kInsert:
      r.rows_affected = sql::run_insert(st, cat);
      break;
    case K::kUpdate:
      r.rows_affected = sql::run_update(st, cat);
      break;
    case K::kDelete:
      r.rows_affected = sql::run_delete(st, cat);
      break;
    case K::kCreateTable:
      sql::run_create_table(st, cat);
      break;
    case K::kDropTable:
      sql::run_drop_table(st, cat);
      break;
    case K::kAlterTable:
      sql::run_alter_table(st, cat);
      break;
    case K::kCreateIndex:
      sql::run_create_index(st, cat);
      break;
    case K::kDropIndex:
      sql::run_drop_index(st, cat);
      break;
  }
  cat.keep_open();
  return r;
} catch (...) {
  rethrow_as_engine_error();
}

std::vector<std::string> Database::split_statements(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    size_t b = cur.find_first_not_of(" \t\r\n");
    if (b != std::string::npos) {
      size_t e = cur.find_last_not_of(" \t\r\n");
      out.push_back(cur.substr(b, e - b + 1));
    }
    cur.clear();
  };
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (j < s.size()) {
        if (s[j] == c) {
          if (j + 1 < s.size() && s[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      j = std::min(j + 1, s.size());
      cur.append(s.substr(i, j - i));
      i = j;
    } else if (s.substr(i, 2) == "--") {
      size_t j = s.find('\n', i);
      j = j == std::string_view::npos ? s.size() : j;
      cur.append(s.substr(i, j - i));
      i = j;
    } else if (s.substr(i, 2) == "/*") {
      size_t j = s.find("*/", i + 2);
      j = j == std::string_view::npos ? s.size() : j + 2;
      cur.append(s.substr(i, j - i));
      i = j;
    } else if (c == ';') {
      flush();
      ++i;
    } else {
      cur += c;
      ++i;
    }
  }
  flush();
  return out;
}

}  // namespace tessaly
