// Running sqllogictest records against an SQL executor and judging the results the way the
// sqllogictest format defines: values rendered by column type letter, sorted as the record
// asks, and compared value by value or as an MD5 hash.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "slt/script.h"
#include "tessaly/sql.h"
#include "tessaly/value.h"

namespace tessaly::slt {

// The engine name the runner answers skipif/onlyif conditions for: our semantics are standard
// SQL, so we take the records written for PostgreSQL.
inline constexpr std::string_view kEngineName = "postgresql";

// Runs one statement; throws tessaly::Error (or any std::exception) when it fails.
using Executor = std::function<StatementResult(const std::string& sql)>;

// Counts of records: run and judged right, run and judged wrong, left out by a condition.
// `known` counts the failed records that a known-failures list expected to fail (they are
// part of `failed` too).
struct Tally {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  int known = 0;
  Tally& operator+=(const Tally& o) {
    passed += o.passed;
    failed += o.failed;
    skipped += o.skipped;
    known += o.known;
    return *this;
  }
};

// One value as sqllogictest prints it for a column of type letter I, R or T: NULL as "NULL",
// I as an integer, R with three decimals, T as text ("(empty)" when empty, unprintable bytes
// as '@').
std::string render_value(const Value& v, char type);

// Sorts (per `mode`) and flattens rendered rows into the value list the format compares.
std::vector<std::string> arrange(std::vector<std::vector<std::string>> rows, SortMode mode);

// "N values hashing to HASH": the MD5 of every value followed by a newline.
std::string hash_line(const std::vector<std::string>& values);

// Runs the records of one script in order. `name` prefixes failure messages; with `verbose`
// each failure is written to `log` with its SQL, expected and actual results.
class ScriptRun {
 public:
  ScriptRun(std::string name, Executor exec, std::ostream& log, bool verbose);
  // Lines of records expected to fail (see known_failures.h). Such a record that passes is
  // counted as failed, so the list cannot go stale unnoticed.
  void expect_failures(std::set<int> lines) { known_ = std::move(lines); }
  Tally run(const std::vector<Record>& records);

 private:
  bool run_statement(const Record& r, std::string* why);
  bool run_query(const Record& r, std::string* why, std::vector<std::string>* got);
  void report(const Record& r, const std::string& why, const std::vector<std::string>& got);

  std::string name_;
  Executor exec_;
  std::ostream& log_;
  bool verbose_;
  int threshold_ = 0;
  std::map<std::string, std::string> labels_;  // label -> hash line of its first results
  std::set<int> known_;
};

// Runs a script file in a fresh temporary database directory with the given default driver.
Tally run_script_file(const std::string& path, const std::string& driver, std::ostream& log,
                      bool verbose, const std::set<int>& known_failures = {});

}  // namespace tessaly::slt
