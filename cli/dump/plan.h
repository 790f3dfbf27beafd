// What a table becomes in the target database: its name, a column of a type that holds every
// value the field can have, its primary key and those of its indexes that the target can make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dump/names.h"
#include "tessaly/table.h"

namespace tessaly::dump {

enum class Target { kPostgres, kSqlite, kCsv };

// The kinds of column the dump makes; each target spells them in its own types.
enum class ColumnKind {
  kBoolean,
  kSmallInt,
  kInteger,
  kBigInt,
  kNumeric,  // exact decimal of `precision` digits, `scale` of them after the point
  kDouble,
  kDate,
  kTime,
  kTimestamp,
  kVarChar,  // text of at most `length` characters
  kText,
  kBytes,
};

struct Column {
  std::string name;  // unique in its table
  ColumnKind kind = ColumnKind::kText;
  int precision = 0;
  int scale = 0;
  int length = 0;
  // NUMERIC: the significant digits of a value as the field is declared (SQLite keeps 15).
  int digits = 0;
};

// One part of an index key: a column, or its text in upper case.
struct KeyPart {
  int column = 0;
  bool upper = false;
};

struct IndexPlan {
  std::string name;  // unique among all tables and indexes of the dump
  std::vector<KeyPart> parts;
  bool unique = false;
  bool descending = false;
};

struct TablePlan {
  std::string name;
  std::vector<Column> columns;
  std::vector<int> key;  // primary key columns (Paradox), in key order
  std::string key_name;  // the name of the key's constraint or index
  std::vector<IndexPlan> indexes;
  // What of the table's indexes the target does not get, and why: comments in the script.
  std::vector<std::string> notes;
};

// The plan of an open table. `relations` holds the names of the tables and indexes planned so
// far (it gets this table's); `stem` is the table's file name without extension.
TablePlan plan_table(Table& table, const std::string& stem, NameSet& relations);

// The column type as `target` spells it ("NUMERIC(10,2)", "TEXT", ...). SQLite gets its
// affinity names; `lone_key` marks an integer column that alone is the primary key, which
// SQLite would otherwise make the row id (turning a NULL into a number).
std::string type_name(const Column& c, Target target, bool lone_key = false);

}  // namespace tessaly::dump
