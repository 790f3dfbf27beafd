// Several programs on one table at once (real tessaly-sql processes, each running a script):
// writers take turns, so no update is lost and no row goes missing, and every statement of
// each succeeds (a writer waits for another's statement to end); a reader sees only whole
// statements.
#include <algorithm>
#include <sstream>

#include "crash/crash_fixture.h"

namespace tessaly::testing {
namespace {

const std::string kTool = TESSALY_BINARY_DIR "/tessaly-sql";

std::string script_file(const TempDir& dir, const std::string& name,
                        const std::vector<std::string>& statements) {
  std::string text;
  for (const std::string& s : statements) text += s + ";\n";
  const std::string path = dir.file(name);
  write_file_bytes(path, text);
  return path;
}

StartedProgram start_tool(const std::string& db, const Driver& d, const std::string& script) {
  return start_program(kTool, {"-d", db, "--driver", d.name, "--format", "csv", script});
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What the program said besides its "N rows affected" reports.
std::string complaints(const std::string& err) {
  std::istringstream lines(err);
  std::string line, out;
  while (std::getline(lines, line))
    if (line.find(" rows affected") == std::string::npos) out += line + "\n";
  return out;
}

// Every statement of the script succeeded: exit status 0 and one report per statement.
void expect_all_done(const ProgramRun& run, size_t statements, const std::string& who) {
  EXPECT_EQ(run.status, 0) << who << ": " << complaints(run.err);
  EXPECT_EQ(count_of(run.err, " rows affected"), statements) << who << ": statements done";
}

std::string one_value(const std::string& dir, const Driver& d, const std::string& sql) {
  Database db(dir, d.name);
  StatementResult r = db.execute(sql);
  EXPECT_TRUE(r.rows->next()) << sql;
  return cell(r.rows->row()[0]);
}

class Concurrent : public ::testing::TestWithParam<Driver> {
 protected:
  TempDir dir_;
  TempDir scripts_;
};

TEST_P(Concurrent, TwoWritersIncrementingOneRowLoseNoUpdate) {
  const Driver& d = GetParam();
  {
    Database db(dir_.path(), d.name);
    db.execute("CREATE TABLE c (ID INTEGER, X INTEGER, PRIMARY KEY (ID))");
    db.execute("INSERT INTO c VALUES (1, 0)");
  }
  const std::string script =
      script_file(scripts_, "inc.sql", std::vector<std::string>(500, "UPDATE c SET X = X + 1"));
  StartedProgram a = start_tool(dir_.path(), d, script);
  StartedProgram b = start_tool(dir_.path(), d, script);
  expect_all_done(finish(a), 500, "first writer");
  expect_all_done(finish(b), 500, "second writer");
  EXPECT_EQ(one_value(dir_.path(), d, "SELECT X FROM c WHERE ID = 1"), "1000");
}

TEST_P(Concurrent, TwoWritersInsertingKeepEveryRow) {
  const Driver& d = GetParam();
  {
    Database db(dir_.path(), d.name);
    for (const char* sql : kCreateT) db.execute(sql);
  }
  std::vector<std::string> first, second;
  for (int i = 1; i <= 500; ++i) {
    first.push_back("INSERT INTO t VALUES " + fixture_row(i));
    second.push_back("INSERT INTO t VALUES " + fixture_row(500 + i));
  }
  StartedProgram a = start_tool(dir_.path(), d, script_file(scripts_, "a.sql", first));
  StartedProgram b = start_tool(dir_.path(), d, script_file(scripts_, "b.sql", second));
  expect_all_done(finish(a), 500, "first writer");
  expect_all_done(finish(b), 500, "second writer");

  Database db(dir_.path(), d.name);
  StatementResult r = db.execute("SELECT ID FROM t ORDER BY ID");
  std::vector<std::string> ids, want;
  while (r.rows->next()) ids.push_back(cell(r.rows->row()[0]));
  for (int i = 1; i <= 1000; ++i) want.push_back(std::to_string(10 * i));
  auto missing = want.begin();
  while (missing != want.end() && std::find(ids.begin(), ids.end(), *missing) != ids.end())
    ++missing;
  EXPECT_EQ(ids.size(), want.size())
      << "rows; the first missing ID: " << (missing == want.end() ? "none" : *missing);
  EXPECT_TRUE(ids == want) << "the IDs are not 10, 20, ... 10000 each once";
  expect_indexes_match(dir_.path(), d, "t", "after both writers");
}

// The writer keeps SUM(X) at 0 and the row count the same modulo 10 with every statement: it
// negates every X (a torn one leaves a nonzero sum: no run of leading rows sums to 0) or adds
// ten rows -5..-1, 1..5 (a part of them sums below 0). The rows are wide so that writing the
// table takes many writes.
TEST_P(Concurrent, AReaderSeesOnlyWholeStatements) {
  const Driver& d = GetParam();
  constexpr int kRows = 8192 + 1;  // X = ID for 1..8192, then one row that brings the sum to 0
  {
    Database db(dir_.path(), d.name);
    db.execute("CREATE TABLE t (ID INTEGER, X INTEGER, PAD CHAR(120), PRIMARY KEY (ID))");
    db.execute("CREATE TABLE s (ID INTEGER, X INTEGER, PRIMARY KEY (ID))");
    for (int i = 1; i <= 10; ++i)
      db.execute("INSERT INTO s VALUES (" + std::to_string(i) + ", " +
                 std::to_string(i <= 5 ? i - 6 : i - 5) + ")");
    db.execute("INSERT INTO t VALUES (1, 1, '" + std::string(120, 'p') + "')");
    for (int have = 1; have < kRows - 1; have *= 2)
      db.execute("INSERT INTO t SELECT ID + " + std::to_string(have) + ", X + " +
                 std::to_string(have) + ", PAD FROM t");
    db.execute("INSERT INTO t VALUES (" + std::to_string(kRows) + ", " +
               std::to_string(-int64_t{kRows} * (kRows - 1) / 2) + ", 'last')");
  }
  std::vector<std::string> writes;
  constexpr int kPairs = 60;
  for (int k = 0; k < kPairs; ++k) {
    writes.push_back("UPDATE t SET X = -X");
    writes.push_back("INSERT INTO t SELECT ID + " + std::to_string(100000 + 10 * k) +
                     ", X, 'new' FROM s");
  }
  const std::vector<std::string> reads(200, "SELECT COUNT(*) AS N, SUM(X) AS S FROM t");
  StartedProgram writer = start_tool(dir_.path(), d, script_file(scripts_, "w.sql", writes));
  StartedProgram reader = start_tool(dir_.path(), d, script_file(scripts_, "r.sql", reads));
  const ProgramRun w = finish(writer);
  const ProgramRun r = finish(reader);
  expect_all_done(w, writes.size(), "writer");
  EXPECT_EQ(r.status, 0) << "reader: " << complaints(r.err);

  std::istringstream lines(r.out);
  std::string line, torn;
  size_t results = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line == "N,S") continue;  // a blank line parts the results
    ++results;
    const size_t comma = line.find(',');
    const long long n = std::atoll(line.substr(0, comma).c_str());
    const std::string sum = comma == std::string::npos ? "" : line.substr(comma + 1);
    if (n < kRows || (n - kRows) % 10 != 0 || sum != "0") torn += " [" + line + "]";
  }
  EXPECT_EQ(results, reads.size());
  EXPECT_EQ(torn, "") << "counts and sums of half-done statements";
  EXPECT_EQ(one_value(dir_.path(), d, "SELECT SUM(X) FROM t"), "0");
  EXPECT_EQ(one_value(dir_.path(), d, "SELECT COUNT(*) FROM t"),
            std::to_string(kRows + 10 * kPairs));
}

// A Paradox program announces itself by lock files in the folder; a write waits while one of
// them is locked by anyone (shared or exclusive: a lock file nobody locks was left by a program
// that ended). The lock file appears after this process has written the table once and kept
// it open, so what the kept table learnt of the folder before must not hide it.
TEST(ForeignLockFiles, AWriteWaitsWhileAParadoxProgramHoldsItsLockFile) {
  struct Case {
    const char* file;
    LockKind kind;
  };
  const Case cases[] = {{"PDOXUSRS.LCK", LockKind::kShared},
                        {"paradox.lck", LockKind::kExclusive},
                        {"T.LCK", LockKind::kShared}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    OpenOptions o;
    o.lock_timeout_ms = 200;
    Database db(dir.path(), "PARADOX", o);
    db.execute("CREATE TABLE t (ID INTEGER, PRIMARY KEY (ID))");
    db.execute("INSERT INTO t VALUES (1)");
    const std::string lock_file = dir.file(c.file);
    {
      std::unique_ptr<File> held = Env::default_env()->open(lock_file, OpenMode::kCreate);
      ASSERT_TRUE(held->try_lock(0, 1, c.kind));
      try {
        db.execute("INSERT INTO t VALUES (2)");
        ADD_FAILURE() << "the write did not wait for the other program";
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::kBusy);
        EXPECT_EQ(std::string(e.what()), "table t.db is in use by another program");
      }
    }
    // The program ended and left its file behind: it no longer means anything.
    db.execute("INSERT INTO t VALUES (3)");
    EXPECT_EQ(one_value(dir.path(), kParadox, "SELECT COUNT(*) FROM t"), "2");
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Concurrent, ::testing::Values(kParadox, kDbase),
                         [](const ::testing::TestParamInfo<Driver>& info) {
                           return std::string(info.param.ext) == ".db" ? "Paradox" : "Dbase";
                         });

}  // namespace
}  // namespace tessaly::testing
