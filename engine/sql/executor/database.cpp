// tessaly::Database: parses a statement, binds it against the database directory and runs it.
#include <cctype>

#include "sql/binder/binder.h"
#include "sql/executor/statements.h"
#include "sql/parser/parser.h"
#include "tessaly/error.h"
#include "tessaly/interrupt.h"
#include "tessaly/sql.h"

namespace tessaly {
namespace {

// Rows of a selection; keeps the statement's tables open while it is read.
class QueryResult : public ResultSet {
 public:
  QueryResult(std::vector<std::shared_ptr<Table>> tables, sql::BoundQuery q)
      : tables_(std::move(tables)), q_(std::move(q)) {
    q_.stream->open(nullptr);
  }
  const std::vector<ResultColumn>& columns() const override { return q_.columns; }
  bool next() override {
    check_interrupt();
    return q_.stream->next();
  }
  const Row& row() const override { return q_.stream->row(); }

 private:
  std::vector<std::shared_ptr<Table>> tables_;
  sql::BoundQuery q_;
};

std::string extension_for(const std::string& driver) {
  std::string d;
  for (char c : driver) d += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return d == "DBASE" ? ".dbf" : ".db";
}

}  // namespace

// What the statements of one database share: the extension that bare table names get.
struct Database::Impl {
  std::string extension;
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

StatementResult Database::execute(std::string_view text) {
  sql::Statement st = sql::parse(text);
  sql::Catalog cat(directory_, impl_->extension, options_, query_);
  StatementResult r;
  using K = sql::Statement::Kind;
  switch (st.kind) {
    case K::kSelect: {
      sql::Binder b(cat);
      sql::BoundQuery q = b.select(*st.select);
      r.rows = std::make_unique<QueryResult>(cat.tables(), std::move(q));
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
  return r;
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
