#include "dump/writer.h"

#include "tessaly/env.h"
#include "tessaly/error.h"

namespace tessaly::dump {
namespace {

// Output is gathered and handed on in large pieces.
constexpr size_t kFlushBytes = size_t{1} << 20;

std::string sql_string(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string key_list(const TablePlan& plan, const std::vector<KeyPart>& parts, bool descending) {
  std::string out = "(";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    const std::string name = quote_name(plan.columns[parts[i].column].name);
    out += parts[i].upper ? "upper(" + name + ")" : name;
    if (descending) out += " DESC";
  }
  return out + ")";
}

std::vector<KeyPart> key_parts(const TablePlan& plan) {
  std::vector<KeyPart> parts;
  for (int i : plan.key) parts.push_back({i, false});
  return parts;
}

std::string create_index(const TablePlan& plan, const IndexPlan& index) {
  return std::string(index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
         quote_name(index.name) + " ON " + quote_name(plan.name) + " " +
         key_list(plan, index.parts, index.descending) + ";\n";
}

// The script writers' common part: the text goes to a stream through a buffer.
class ScriptWriter : public DumpWriter {
 public:
  ScriptWriter(Target target, std::ostream& out) : target_(target), out_(out) {}

  const std::vector<ColumnIssues>& issues() const override { return encoder_->issues(); }

 protected:
  void start_encoding(const TablePlan& plan, int codepage) {
    plan_ = &plan;
    encoder_ = std::make_unique<ValueEncoder>(target_, plan, codepage);
  }
  void maybe_flush() {
    if (buf_.size() >= kFlushBytes) flush();
  }
  void flush() {
    out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    buf_.clear();
    if (!out_) throw Error(ErrorCode::kIo, "cannot write the dump to standard output");
  }
  void write_notes(const TablePlan& plan, const std::string& source) {
    buf_ += "\n-- Table " + plan.name + " from " + source + "\n";
    for (const std::string& note : plan.notes) buf_ += "-- " + note + "\n";
  }

  Target target_;
  std::ostream& out_;
  OutBuffer buf_;
  const TablePlan* plan_ = nullptr;
  std::unique_ptr<ValueEncoder> encoder_;
  uint64_t rows_ = 0;
};

class PostgresWriter : public ScriptWriter {
 public:
  explicit PostgresWriter(std::ostream& out) : ScriptWriter(Target::kPostgres, out) {}

  void begin(const std::string& title) override {
    buf_ += "-- " + title +
            "\n-- Load into an empty database: psql -v ON_ERROR_STOP=1 -f THIS_FILE\n"
            "-- One transaction: a failure (a row count below differing, say) loads nothing.\n"
            "\\set ON_ERROR_STOP on\n"
            "SET client_encoding = 'UTF8';\n"
            "SET standard_conforming_strings = on;\n"
            "SET datestyle = 'ISO, YMD';\n"
            "SET client_min_messages = warning;\n"
            "BEGIN;\n";
  }

  void begin_table(const TablePlan& plan, const std::string& source, int codepage) override {
    start_encoding(plan, codepage);
    write_notes(plan, source);
    // A table whose read fails half way goes back to this point.
    buf_ += "SAVEPOINT tessaly_table;\nCREATE TABLE " + quote_name(plan.name) + " (\n";
    for (size_t i = 0; i < plan.columns.size(); ++i) {
      buf_ += "  " + quote_name(plan.columns[i].name) + " " + type_name(plan.columns[i], target_);
      buf_ += i + 1 < plan.columns.size() ? ",\n" : "\n";
    }
    buf_ += ");\nCOPY " + quote_name(plan.name) + " FROM stdin;\n";
    rows_ = 0;
  }

  void row(const Row& row) override {
    encoder_->append_row(buf_, row, '\t', "\n", ++rows_);
    maybe_flush();
  }

  void end_table(bool key_usable) override {
    const TablePlan& plan = *plan_;
    buf_ += "\\.\n";
    if (!plan.key.empty()) {
      if (key_usable)
        buf_ += "ALTER TABLE " + quote_name(plan.name) + " ADD CONSTRAINT " +
                quote_name(plan.key_name) + " PRIMARY KEY " +
                key_list(plan, key_parts(plan), false) + ";\n";
      else
        buf_ +=
            "-- A key field holds NULL, which a primary key refuses: a unique index.\n"
            "CREATE UNIQUE INDEX " +
            quote_name(plan.key_name) + " ON " + quote_name(plan.name) + " " +
            key_list(plan, key_parts(plan), false) + ";\n";
    }
    for (const IndexPlan& index : plan.indexes) buf_ += create_index(plan, index);
    buf_ += "RELEASE SAVEPOINT tessaly_table;\n";
    flush();
  }

  void abandon_table() override {
    buf_ += "\\.\nROLLBACK TO SAVEPOINT tessaly_table;\nRELEASE SAVEPOINT tessaly_table;\n";
    flush();
  }

  void finish(const RowCounts& counts) override {
    if (!counts.empty()) {
      std::string body = "BEGIN\n";
      for (const auto& [name, rows] : counts) {
        const std::string count = "(SELECT count(*) FROM " + quote_name(name) + ")";
        body += "  IF " + count + " <> " + std::to_string(rows) +
                " THEN\n    RAISE EXCEPTION 'table %: % rows loaded, % in the dump', " +
                sql_string(name) + ", " + count + ", " + std::to_string(rows) + ";\n  END IF;\n";
      }
      body += "END\n";
      std::string tag = "$check$";
      for (int n = 1; body.find(tag) != std::string::npos; ++n)
        tag = "$check" + std::to_string(n) + "$";
      buf_ += "\n-- Every table holds the rows of the dump.\nDO " + tag + "\n" + body + tag + ";\n";
    }
    buf_ += "COMMIT;\n";
    flush();
  }
};

class SqliteWriter : public ScriptWriter {
 public:
  explicit SqliteWriter(std::ostream& out) : ScriptWriter(Target::kSqlite, out) {}

  void begin(const std::string& title) override {
    buf_ += "-- " + title +
            "\n-- Load into a new database file: sqlite3 NEW.db < THIS_FILE\n"
            "-- One transaction: a failure (a row count below differing, say) loads nothing.\n"
            ".bail on\n"
            "BEGIN;\n";
  }

  void begin_table(const TablePlan& plan, const std::string& source, int codepage) override {
    start_encoding(plan, codepage);
    write_notes(plan, source);
    const bool lone_key = plan.key.size() == 1;
    buf_ += "SAVEPOINT tessaly_table;\nCREATE TABLE " + quote_name(plan.name) + " (\n";
    for (size_t i = 0; i < plan.columns.size(); ++i) {
      if (i) buf_ += ",\n";
      buf_ += "  " + quote_name(plan.columns[i].name) + " " +
              type_name(plan.columns[i], target_, lone_key && plan.key[0] == static_cast<int>(i));
    }
    if (!plan.key.empty())
      buf_ += ",\n  CONSTRAINT " + quote_name(plan.key_name) + " PRIMARY KEY " +
              key_list(plan, key_parts(plan), false);
    buf_ += "\n);\n";
    insert_head_ = "INSERT INTO " + quote_name(plan.name) + " VALUES\n(";
    rows_ = 0;
    in_insert_ = 0;
  }

  void row(const Row& row) override {
    ++rows_;
    buf_ += in_insert_++ ? ",\n(" : insert_head_;
    encoder_->append_row(buf_, row, ',', ")", rows_);
    // Statements of a few hundred rows: the shell reads each whole before running it.
    if (in_insert_ == kRowsPerInsert) close_insert();
    maybe_flush();
  }

  void end_table(bool) override {
    const TablePlan& plan = *plan_;
    close_insert();
    for (const IndexPlan& index : plan.indexes) buf_ += create_index(plan, index);
    buf_ += "RELEASE tessaly_table;\n";
    flush();
  }

  void abandon_table() override {
    close_insert();
    buf_ += "ROLLBACK TO tessaly_table;\nRELEASE tessaly_table;\n";
    flush();
  }

  void finish(const RowCounts& counts) override {
    if (!counts.empty()) {
      // SQLite has no statement that fails on a condition; a CHECK constraint does, naming it.
      buf_ +=
          "\n-- Every table holds the rows of the dump.\n"
          "CREATE TEMP TABLE tessaly_row_counts (table_name TEXT, loaded INTEGER";
      for (const auto& [name, rows] : counts)
        buf_ += ",\n  CONSTRAINT " +
                quote_name(name + ": " + std::to_string(rows) + " rows in the dump") +
                " CHECK (table_name <> " + sql_string(name) +
                " OR loaded = " + std::to_string(rows) + ")";
      buf_ += ");\n";
      for (const auto& [name, rows] : counts)
        buf_ += "INSERT INTO tessaly_row_counts SELECT " + sql_string(name) + ", count(*) FROM " +
                quote_name(name) + ";\n";
      buf_ += "DROP TABLE tessaly_row_counts;\n";
    }
    buf_ += "COMMIT;\n";
    flush();
  }

 private:
  static constexpr int kRowsPerInsert = 200;

  void close_insert() {
    if (in_insert_) buf_ += ";\n";
    in_insert_ = 0;
  }

  std::string insert_head_;
  int in_insert_ = 0;
};

// One NAME.csv per table: a header line, then a line per row (RFC 4180, CR LF).
class CsvWriter : public DumpWriter {
 public:
  explicit CsvWriter(std::string dir) : dir_(std::move(dir)) {}

  void begin(const std::string&) override {}

  void begin_table(const TablePlan& plan, const std::string&, int codepage) override {
    plan_ = &plan;
    encoder_ = std::make_unique<ValueEncoder>(Target::kCsv, plan, codepage);
    path_ = path::join(dir_, plan.name + ".csv");
    file_ = Env::default_env()->open(path_, OpenMode::kTruncate);
    written_ = 0;
    rows_ = 0;
    for (size_t i = 0; i < plan.columns.size(); ++i) {
      if (i) buf_ += ',';
      encoder_->append_name(buf_, plan.columns[i].name);
    }
    buf_ += "\r\n";
  }

  void row(const Row& row) override {
    encoder_->append_row(buf_, row, ',', "\r\n", ++rows_);
    if (buf_.size() >= kFlushBytes) flush();
  }

  void end_table(bool) override {
    flush();
    file_.reset();
  }

  void abandon_table() override {
    buf_.clear();
    file_.reset();
    Env::default_env()->remove(path_);
  }

  void finish(const RowCounts&) override {}

  const std::vector<ColumnIssues>& issues() const override { return encoder_->issues(); }

 private:
  void flush() {
    file_->write_at(written_, buf_.data(), buf_.size());
    written_ += buf_.size();
    buf_.clear();
  }

  std::string dir_;
  std::string path_;
  const TablePlan* plan_ = nullptr;
  std::unique_ptr<ValueEncoder> encoder_;
  std::unique_ptr<File> file_;
  OutBuffer buf_;
  uint64_t written_ = 0;
  uint64_t rows_ = 0;
};

}  // namespace

std::unique_ptr<DumpWriter> make_writer(Target target, std::ostream& out,
                                        const std::string& out_dir) {
  switch (target) {
    case Target::kPostgres:
      return std::make_unique<PostgresWriter>(out);
    case Target::kSqlite:
      return std::make_unique<SqliteWriter>(out);
    case Target::kCsv:
      break;
  }
  return std::make_unique<CsvWriter>(out_dir);
}

}  // namespace tessaly::dump
