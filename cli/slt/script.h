// Reading sqllogictest scripts: records separated by blank lines, each a statement, a query,
// or a control line (hash-threshold, halt), optionally preceded by skipif/onlyif conditions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaly::slt {

enum class SortMode { kNoSort, kRowSort, kValueSort };

// "skipif ENGINE" (only_if false) or "onlyif ENGINE" (only_if true).
struct Condition {
  bool only_if = false;
  std::string engine;
};

// One record of a script. Which members matter depends on the kind.
struct Record {
  enum class Kind { kStatement, kQuery, kHashThreshold, kHalt, kInvalid };
  Kind kind = Kind::kInvalid;
  int line = 0;  // line of the command, for messages
  std::vector<Condition> conditions;

  std::string sql;            // statement and query
  bool expect_error = false;  // statement error
  std::string types;          // query: one letter per column (I, R, T)
  SortMode sort = SortMode::kNoSort;
  std::string label;                  // query: results must equal earlier ones of this label
  bool has_expected = false;          // query: a "----" block was present
  std::vector<std::string> expected;  // query: the lines after "----"
  int threshold = 0;                  // hash-threshold
  std::string problem;                // invalid: what is wrong with the record
};

// Splits a whole script into records. Never throws: a malformed record comes back as kInvalid
// with its problem, so a runner can count it as a failure and go on. Lines may end in CR LF.
std::vector<Record> parse_script(std::string_view text);

// Whether an engine of this name runs a record with these conditions.
bool applies_to(const std::vector<Condition>& conditions, std::string_view engine);

}  // namespace tessaly::slt
