// Statements that make, rebuild or remove table files, stopped dead at every step: a child
// process runs the statement over an Env that ends the process at its n-th change to the file
// system (cutting a write in half on odd steps), and the table must then open as it was before
// the statement or as after it, with no file left over once the next statement ran.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "tessaly/error.h"
#include "tessaly/sql.h"
#include "tessaly/table.h"

namespace tessaly::testing {
namespace {

// Ends the process with status 0 at the n-th change (counted from 1). The change is not made,
// or, when n is odd and it is a write of more than one byte, its first half is.
class CrashEnv : public Env {
 public:
  explicit CrashEnv(int n) : base_(Env::default_env()), left_(n), tear_(n % 2 == 1) {}

  // Before a change: false when it is the one to die at (a write may then do half of it).
  bool step() { return --left_ > 0; }
  [[noreturn]] static void die() { ::_exit(0); }

  std::unique_ptr<File> open(const std::string& path, OpenMode mode) override {
    if (mode != OpenMode::kRead && mode != OpenMode::kReadWrite && !step()) die();
    return std::make_unique<CrashFile>(this, base_->open(path, mode));
  }
  bool exists(const std::string& path) override { return base_->exists(path); }
  bool is_directory(const std::string& path) override { return base_->is_directory(path); }
  void remove(const std::string& path) override {
    if (!step()) die();
    base_->remove(path);
  }
  void rename(const std::string& from, const std::string& to) override {
    if (!step()) die();
    base_->rename(from, to);
  }
  std::vector<std::string> list_dir(const std::string& dir) override {
    return base_->list_dir(dir);
  }
  void make_dir(const std::string& path) override {
    if (!step()) die();
    base_->make_dir(path);
  }
  void remove_dir(const std::string& path) override {
    if (!step()) die();
    base_->remove_dir(path);
  }
  void sync_dir(const std::string& dir) override { base_->sync_dir(dir); }
  std::optional<Stamp> stamp(const std::string& path) override { return base_->stamp(path); }

 private:
  class CrashFile : public File {
   public:
    CrashFile(CrashEnv* env, std::unique_ptr<File> base) : env_(env), base_(std::move(base)) {}
    const std::string& path() const override { return base_->path(); }
    size_t read_at(uint64_t offset, void* buf, size_t n) override {
      return base_->read_at(offset, buf, n);
    }
    void write_at(uint64_t offset, const void* buf, size_t n) override {
      if (!env_->step()) {
        if (env_->tear_ && n > 1) base_->write_at(offset, buf, n / 2);
        die();
      }
      base_->write_at(offset, buf, n);
    }
    uint64_t size() override { return base_->size(); }
    void truncate(uint64_t size) override {
      if (!env_->step()) die();
      base_->truncate(size);
    }
    void sync() override { base_->sync(); }
    bool try_lock(uint64_t offset, uint64_t length, LockKind kind) override {
      return base_->try_lock(offset, length, kind);
    }
    void unlock(uint64_t offset, uint64_t length) override { base_->unlock(offset, length); }
    bool lock_conflicts(uint64_t offset, uint64_t length, LockKind kind) override {
      return base_->lock_conflicts(offset, length, kind);
    }

   private:
    CrashEnv* env_;
    std::unique_ptr<File> base_;
  };

  Env* base_;
  int left_;
  bool tear_;
};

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
      CrashEnv env(n);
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
