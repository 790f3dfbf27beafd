// What a dump became in each target, read back for comparison with the engine: the rows in
// canonical spelling, the column names, the primary key and the indexes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "canonical.h"
#include "pg_server.h"

struct sqlite3;

namespace tessaly::testing {

struct TargetIndex {
  bool primary = false;
  bool unique = false;
  std::vector<std::string> columns;  // empty entries for expressions
  std::string definition;            // the statement that makes it, lower case
};

struct TargetTable {
  std::vector<std::string> columns;
  Rows rows;  // sorted
  std::vector<TargetIndex> indexes;
};

// Table name per source file, from the "-- Table NAME from FILE" lines of a script.
std::map<std::string, std::string> tables_of_script(const std::string& script);

TargetTable read_pg_table(PgServer& pg, const std::string& db, const std::string& table,
                          const std::vector<Family>& families);
// The same for several tables (name -> families) at once, in two psql runs.
std::map<std::string, TargetTable> read_pg_tables(
    PgServer& pg, const std::string& db, const std::map<std::string, std::vector<Family>>& tables);
TargetTable read_sqlite_table(sqlite3* db, const std::string& table,
                              const std::vector<Family>& families);
// A CSV file: the header's names as columns; an unquoted empty field is NULL.
TargetTable read_csv_table(const std::string& path, const std::vector<Family>& families);

// Checks (gtest) that `target` has the engine's rows and, with `keys`, its primary key and
// those indexes whose key is a list of fields (or UPPER of one).
void expect_same_table(const EngineTable& engine, const TargetTable& target,
                       const std::string& what, bool keys = true);

}  // namespace tessaly::testing
