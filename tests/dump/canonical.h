// Values in one comparable spelling, whichever side they come from: the engine reading a table,
// or PostgreSQL, SQLite and a CSV file giving back what a dump loaded. Rows compare as sorted
// lists, so the targets' row order does not matter.
#pragma once

#include <string>
#include <vector>

#include "dump/plan.h"
#include "tessaly/table.h"

namespace tessaly::testing {

// What a field's values are compared as.
enum class Family { kNumber, kFloat, kDate, kTime, kTimestamp, kBool, kText, kBinary };

using Rows = std::vector<std::vector<std::string>>;

// A table as the engine reads it, each value in its canonical spelling for `target` (PostgreSQL
// gets U+FFFD for NUL in text).
struct EngineTable {
  std::vector<Family> families;
  Rows rows;  // sorted
  int key_fields = 0;
  std::vector<std::string> field_names;
  std::vector<IndexSpec> indexes;
  Schema schema;
  bool lost = false;      // the engine reported records it could not reach
  bool null_key = false;  // a key field holds NULL somewhere
};
EngineTable read_engine_table(const std::string& path, const OpenOptions& options,
                              dump::Target target);

// Canonical spellings from the targets' text.
std::string canonical_number(std::string text);
std::string canonical_float(double v);
// A value as CSV spells it, or (`pg`) a PostgreSQL query of pg_select().
std::string canonical_from_text(Family family, const std::string& text, bool pg);

// The SELECT list expression that gives column `name` in canonical_from_text's terms.
std::string pg_select(Family family, const std::string& quoted_name);

std::string hex_of(const std::string& bytes);
extern const std::string kNullValue;

}  // namespace tessaly::testing
