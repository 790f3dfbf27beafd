// Statements that make, rebuild or remove table files, stopped dead at every step: a child
// process runs the statement over an Env that ends the process at its n-th change to the file
// system (cutting a write in half; FaultEnv::crash_after), and the table must then open as it was
// before the statement or as after it, with no file left over once the next statement ran.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "core/fault_env.h"
#include "tessaly/error.h"
#include "tessaly/sql.h"
#include "tessaly/table.h"

namespace tessaly::testing {
namespace {

struct Scenario {
  const char* name;
  const char* driver;
  std::vector<std::string> setup;
  std::string statement;  // the one stopped
  std::string table;      // the file of the table it changes
  // Statements that must work whether the statement took effect or not.
  std::vector<std::string> next;
  // Steps between stops, unless every step is asked for (TESSALY_EVERY_STEP, the `long` run).
  int stride = 1;
};

// Everything about the table a reader can see: columns, rows (sorted), index names, or that
// there is no table. Opening it first undoes what a dead writer left.
std::string describe(const std::string& dir, const Scenario& s) {
  const std::string path = dir + "/" + s.table;
  if (!std::filesystem::exists(path)) return "<no table>";
  std::string out;
  auto t = open_table(path);
  for (const Field& f : t->schema().fields()) out += f.name + ",";
  std::vector<std::string> idx;
  for (const IndexSpec& spec : t->indexes()) idx.push_back(spec.name);
  std::sort(idx.begin(), idx.end());
  out += " indexes:";
  for (const auto& i : idx) out += i + ",";
  std::vector<std::string> rows;
  auto c = t->scan();
  while (c->next()) {
    std::string r;
    for (const Value& v : c->row()) r += (v.is_null() ? "NULL" : v.to_string()) + "|";
    rows.push_back(r);
  }
  std::sort(rows.begin(), rows.end());
  for (const auto& r : rows) out += " " + r;
  return out;
}

std::string listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

void run(const std::string& dir, const char* driver, const std::vector<std::string>& sql) {
  Database db(dir, driver);
  for (const auto& s : sql) db.execute(s);
}

// What a reader sees after the statement ran (or not), and then after `next`.
struct Outcome {
  std::string state, then, files;
};

Outcome finish(const std::string& dir, const Scenario& s) {
  Outcome o;
  o.state = describe(dir, s);
  run(dir, s.driver, s.next);
  o.then = describe(dir, s);
  o.files = listing(dir);
  return o;
}

// Runs `s` stopped at every step (or every s.stride-th); returns how many steps it has.
int stop_everywhere(const Scenario& s) {
  const int stride = std::getenv("TESSALY_EVERY_STEP") ? 1 : s.stride;
  Outcome before, after;
  {
    TempDir d;
    run(d.path(), s.driver, s.setup);
    before = finish(d.path(), s);
  }
  {
    TempDir d;
    run(d.path(), s.driver, s.setup);
    run(d.path(), s.driver, {s.statement});
    after = finish(d.path(), s);
  }
  EXPECT_NE(before.state, after.state) << s.name;
  for (int n = 1;; n += stride) {
    TempDir d;
    run(d.path(), s.driver, s.setup);
    const pid_t pid = ::fork();
    if (pid == 0) {
      FaultEnv env;
      env.crash_after(n);
      OpenOptions o;
      o.env = &env;
      try {
        Database db(d.path(), s.driver, o);
        db.execute(s.statement);
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(1);  // finished before step n
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << s.name << " at step " << n;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_NE(code, 2) << s.name << ": the statement failed at step " << n;
    Outcome got;
    try {
      got = finish(d.path(), s);
    } catch (const Error& e) {
      ADD_FAILURE() << s.name << " stopped at step " << n << ": " << e.what();
      return n;
    }
    const bool took = got.state == after.state;
    EXPECT_TRUE(took || got.state == before.state)
        << s.name << " stopped at step " << n << ": " << got.state << "\nbefore: " << before.state
        << "\nafter: " << after.state;
    const Outcome& want = took ? after : before;
    EXPECT_EQ(got.then, want.then) << s.name << " stopped at step " << n;
    EXPECT_EQ(got.files, want.files) << s.name << " stopped at step " << n;
    if (code == 1) {
      EXPECT_TRUE(took) << s.name << ": finished, yet not in effect";
      return n;
    }
    if (::testing::Test::HasFailure()) return n;
  }
}

const char* const kParadoxTable =
    "CREATE TABLE t (id INTEGER, a CHAR(8), b CHAR(8), m BLOB(10, 1), PRIMARY KEY (id))";
const char* const kParadoxRows =
    "INSERT INTO t VALUES (1, 'one', 'x1', 'memo one, long enough for the blob file .......'), "
    "(2, 'two', 'x2', NULL), (3, 'three', 'x3', 'short')";
const char* const kDbaseTable = "CREATE TABLE t (id INTEGER, a CHAR(8), m BLOB(10, 1))";
const char* const kDbaseRows =
    "INSERT INTO t VALUES (1, 'one', 'memo one'), (2, 'two', NULL), (3, 'three', 'memo three')";

std::vector<Scenario> scenarios() {
  return {
      // Field b moves from third to second place: its index files change names (.X03 to
      // .X02), and the blob file goes with the memo.
      {"paradox alter",
       "PARADOX",
       {kParadoxTable, kParadoxRows, "CREATE INDEX b ON t (b)"},
       "ALTER TABLE t DROP a, DROP m",
       "t.db",
       {"INSERT INTO t (id, b) VALUES (9, 'x9')"},
       5},
      {"paradox alter add",
       "PARADOX",
       {kParadoxTable, kParadoxRows, "CREATE INDEX b ON t (b)"},
       "ALTER TABLE t ADD c INTEGER",
       "t.db",
       {"INSERT INTO t (id, b) VALUES (9, 'x9')"},
       5},
      {"dbase alter",
       "DBASE",
       {kDbaseTable, kDbaseRows, "CREATE INDEX a ON t (a)"},
       "ALTER TABLE t DROP m, ADD c INTEGER",
       "t.dbf",
       {"INSERT INTO t (id, a) VALUES (9, 'nine')"},
       5},
      {"paradox create",
       "PARADOX",
       {},
       kParadoxTable,
       "t.db",
       {"DROP TABLE IF EXISTS t", "CREATE TABLE t (id INTEGER, PRIMARY KEY (id))",
        "INSERT INTO t VALUES (1)"}},
      {"dbase create",
       "DBASE",
       {},
       "CREATE TABLE t (id INTEGER PRIMARY KEY, m BLOB(10, 1))",
       "t.dbf",
       {"DROP TABLE IF EXISTS t", "CREATE TABLE t (id INTEGER)", "INSERT INTO t VALUES (1)"}},
      {"paradox drop table",
       "PARADOX",
       {kParadoxTable, kParadoxRows, "CREATE INDEX b ON t (b)"},
       "DROP TABLE t",
       "t.db",
       {"DROP TABLE IF EXISTS t", kParadoxTable, "INSERT INTO t (id, b) VALUES (9, 'x9')"}},
      {"dbase drop table",
       "DBASE",
       {kDbaseTable, kDbaseRows, "CREATE INDEX a ON t (a)"},
       "DROP TABLE t",
       "t.dbf",
       {"DROP TABLE IF EXISTS t", kDbaseTable, "INSERT INTO t (id, a) VALUES (9, 'nine')"}},
      {"paradox create index",
       "PARADOX",
       {kParadoxTable, kParadoxRows},
       "CREATE INDEX b ON t (b)",
       "t.db",
       {"INSERT INTO t (id, b) VALUES (9, 'x9')"}},
      {"paradox drop index",
       "PARADOX",
       {kParadoxTable, kParadoxRows, "CREATE INDEX b ON t (b)"},
       "DROP INDEX t.b",
       "t.db",
       {"INSERT INTO t (id, b) VALUES (9, 'x9')"}},
      // Copied rows: their fields' bytes as stored, the memos through the memo file, and the
      // index kept in step.
      {"dbase insert select",
       "DBASE",
       {"CREATE TABLE s (id INTEGER, a CHAR(8), m BLOB(10, 1))",
        "INSERT INTO s VALUES (4, 'four', 'memo four'), (5, 'five', NULL), (6, 'six', 'm6')",
        kDbaseTable, kDbaseRows, "CREATE INDEX a ON t (a)"},
       "INSERT INTO t SELECT * FROM s WHERE id > 4",
       "t.dbf",
       {"INSERT INTO t (id, a) VALUES (9, 'nine')"}},
      {"paradox insert select",
       "PARADOX",
       {"CREATE TABLE s (id INTEGER, a CHAR(8), b CHAR(8), PRIMARY KEY (id))",
        "INSERT INTO s VALUES (4, 'four', 'x4'), (5, 'five', 'x5'), (0, 'zero', 'x0')",
        "CREATE TABLE t (id INTEGER, a CHAR(8), b CHAR(8), PRIMARY KEY (id))",
        "INSERT INTO t VALUES (1, 'one', 'x1'), (2, 'two', 'x2'), (3, 'three', 'x3')",
        "CREATE INDEX b ON t (b)"},
       "INSERT INTO t SELECT * FROM s WHERE id <> 5",
       "t.db",
       {"INSERT INTO t (id, b) VALUES (9, 'x9')"}},
      {"dbase first index",
       "DBASE",
       {kDbaseTable, kDbaseRows},
       "CREATE INDEX a ON t (a)",
       "t.dbf",
       {"INSERT INTO t (id, a) VALUES (9, 'nine')"}},
  };
}

class SqlCrash : public ::testing::TestWithParam<Scenario> {};

TEST_P(SqlCrash, StoppedAnywhereTheTableIsAsBeforeOrAsAfter) {
  const int steps = stop_everywhere(GetParam());
  RecordProperty("steps", steps);
  EXPECT_GT(steps, 3) << "the statement changes the files in a few steps only";
}

INSTANTIATE_TEST_SUITE_P(Statements, SqlCrash, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& i) {
                           std::string n = i.param.name;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
}  // namespace tessaly::testing
