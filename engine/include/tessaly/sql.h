// The SQL engine's public face: a database directory on which Local SQL statements run.
// The GUI's TQuery, the command-line tool and the sqllogictest runner all go through this.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessaly/schema.h"
#include "tessaly/table.h"
#include "tessaly/value.h"

namespace tessaly {

struct ResultColumn {
  std::string name;
  FieldType type = FieldType::kChar;  // nearest field type of the column's values
  int size = 0;
  int decimals = 0;
};

// A read-only result, produced as it is read (scans stream; sorts and groups hold what they
// must). Rows come one at a time.
class ResultSet {
 public:
  virtual ~ResultSet() = default;
  virtual const std::vector<ResultColumn>& columns() const = 0;
  virtual bool next() = 0;  // false at the end
  virtual const Row& row() const = 0;
  // True when the rows come from a table whose files keep them encrypted: copies of them must
  // not go to disk in the clear.
  virtual bool encrypted() const { return false; }
};

// What one statement gave: rows, or the number of rows it changed (no result set).
struct StatementResult {
  std::unique_ptr<ResultSet> rows;  // null for statements without a result set
  int64_t rows_affected = 0;
  bool has_result_set() const { return rows != nullptr; }
};

// How much a statement may hold in memory: beyond `sort_memory` bytes an ORDER BY writes sorted
// runs to temporary files (through the options' Env) and merges them.
struct QueryOptions {
  size_t sort_memory = size_t{64} << 20;
  std::string temp_dir;  // empty: $TMPDIR, else /tmp
  // Plans the engine may choose; turning one off forces another plan with the same result
  // (for comparing plans, and for finding out whether an index is to blame).
  bool use_indexes = true;
  bool use_hash_joins = true;
  // With use_indexes: join by index look-ups wherever one can be made, not only where the
  // estimates favour it.
  bool force_index_joins = false;

  // The local date and time (a timestamp's milliseconds, as Value::timestamp takes) that
  // CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP give, read once per statement; empty: the
  // system clock.
  std::function<int64_t()> local_time;
};

// What the engine configuration sets for one driver; 0 leaves the choice to the format.
struct DriverSettings {
  int codepage = 0;      // tables that do not say their code page (OpenOptions::codepage)
  int new_codepage = 0;  // new tables' code page (CREATE TABLE without CODEPAGE)
  int new_level = 0;     // new tables' lowest level (CreateOptions::min_version)
};

// The CreateOptions version a table level names: dBASE "3", "4" (or "5"), "7", "FOXPRO",
// "VFP"; Paradox "3", "3.5", "4", "5", "7" (any letter case). 0 when it names none.
int level_version(Format format, std::string_view level);

// `v` as field `f` of `table` stores it, converted as INSERT and UPDATE convert their values
// (text read as a number, a date, a logical...). Throws a kInvalid Error naming the table,
// `record` (1-based), the field and the value when it does not fit.
Value value_for_field(const Value& v, const Field& f, const Table& table, int64_t record);

class Database {
 public:
  // `directory`: where table names are looked up; `default_driver`: "PARADOX" or "DBASE"
  // (any case; anything else counts as PARADOX) gives the extension of bare table names.
  Database(std::string directory, std::string default_driver, OpenOptions options = {},
           QueryOptions query = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& directory() const { return directory_; }
  const std::string& default_driver() const { return default_driver_; }

  // Runs one statement (an optional trailing ";" is accepted). Throws tessaly::Error; a
  // statement that fails changes nothing. `EXPLAIN SELECT ...` gives the plan the selection
  // would run by, one row per operator (column PLAN), indented to show what feeds what.
  StatementResult execute(std::string_view sql);

  // The settings of one driver (the engine configuration's); OpenOptions::codepage, when set,
  // wins over `codepage` for tables of both formats.
  void set_driver_settings(Format format, const DriverSettings& settings);

  // What the tables of the last statement found wrong while they were read (values that could
  // not be read and came back NULL, damaged memos, ...), each naming its table; the count of
  // those left out ends a table's list. Ask once the statement's result set has been read.
  std::vector<std::string> warnings() const;

  // Splits a script into statements at ";" outside strings, quoted names and comments.
  static std::vector<std::string> split_statements(std::string_view script);

 private:
  std::string directory_;
  std::string default_driver_;
  OpenOptions options_;
  QueryOptions query_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly
