// Statements written to do harm: names that would lead elsewhere on disk, values that would
// flood a message, nesting that would exhaust the stack, set chains that would take forever.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "tessaly/env.h"
#include "tessaly/error.h"
#include "tessaly/sql.h"

namespace tessaly::testing {
namespace {

namespace fs = std::filesystem;

// Every statement that names a table, each with a name that holds a control character. The
// NUL ones point at a file outside the database folder that the system's calls would reach.
TEST(SqlHostile, TableNamesWithControlCharactersTouchNoFile) {
  TempDir dir;
  fs::create_directories(dir.file("db"));
  fs::create_directories(dir.file("outside"));
  const std::string victim = dir.file("outside/victim.txt");
  write_file_bytes(victim, "not a table");
  Database db(dir.file("db"), "PARADOX");
  db.execute("CREATE TABLE t (a INTEGER)");

  const std::string nul = std::string("\"../outside/victim.txt") + '\0' + "\"";
  struct Case {
    std::string sql;
    std::string where;  // the position the message names
  };
  const Case cases[] = {
      {"DROP TABLE " + nul, "line 1, column 12"},
      {"DROP TABLE IF EXISTS " + nul, "line 1, column 22"},
      {"SELECT * FROM " + nul, "line 1, column 15"},
      {"SELECT * FROM t, " + nul + " x", "line 1, column 18"},
      {"INSERT INTO " + nul + " VALUES (1)", "line 1, column 13"},
      {"UPDATE " + nul + " SET a = 1", "line 1, column 8"},
      {"DELETE FROM " + nul, "line 1, column 13"},
      {"CREATE TABLE " + nul + " (a INTEGER)", "line 1, column 14"},
      {"ALTER TABLE " + nul + " ADD b INTEGER", "line 1, column 13"},
      {"CREATE INDEX i ON " + nul + " (a)", "line 1, column 19"},
      {"DROP INDEX " + nul + ".i", "line 1, column 12"},
      {"DROP INDEX " + nul, "line 1, column 12"},
      {"SELECT * FROM\n  'new\nline'", "line 2, column 3"},
      {"CREATE TABLE \"tab\there\" (a INTEGER)", "line 1, column 14"},
      {"CREATE TABLE \"esc\x1b[2J\" (a INTEGER)", "line 1, column 14"},
      {"CREATE TABLE \"del\x7f\" (a INTEGER)", "line 1, column 14"},
      {"CREATE TABLE \"\x1f.db\" (a INTEGER)", "line 1, column 14"},
  };
  for (const Case& c : cases) {
    try {
      db.execute(c.sql);
      ADD_FAILURE() << "no error for " << c.sql;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kInvalid) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("control character"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file_bytes(victim), "not a table") << c.sql;
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir.file("db"))) {
      EXPECT_EQ(entry.path().filename(), "t.db") << c.sql;
      ++files;
    }
    EXPECT_EQ(files, 1u) << c.sql;
  }
  // Printable names of other kinds, a path among them, keep working.
  db.execute("CREATE TABLE \"../outside/ok table\" (a INTEGER)");
  EXPECT_TRUE(fs::exists(dir.file("outside/ok table.db")));
}

TEST(SqlHostile, ExcerptCutsLongTextAtACharacter) {
  EXPECT_EQ(excerpt("short"), "short");
  EXPECT_EQ(excerpt(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(excerpt(std::string(65, 'a')), std::string(64, 'a') + "... (65 characters)");
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";  // é, two bytes each
  EXPECT_EQ(excerpt(accents), accents.substr(0, 128) + "... (100 characters)");
}

// An error about a huge value shows its start and its length, not all of it.
TEST(SqlHostile, MessagesCutHugeValues) {
  const std::string huge(2'000'000, 'x');
  const std::string literal = "'" + huge + "'";
  for (const char* driver : {"PARADOX", "DBASE"}) {
    TempDir dir;
    Database db(dir.path(), driver);
    db.execute("CREATE TABLE t (c CHAR(10), n INTEGER)");
    const std::string statements[] = {
        "INSERT INTO t (c) VALUES (" + literal + ")",
        "INSERT INTO t (n) VALUES (" + literal + ")",
        "SELECT CAST(" + literal + " AS INTEGER) FROM t",
        "SELECT " + literal + " " + literal,
    };
    db.execute("INSERT INTO t VALUES ('a', 1)");
    for (const std::string& sql : statements) {
      try {
        auto r = db.execute(sql);
        if (r.rows)
          while (r.rows->next()) {
          }
        ADD_FAILURE() << driver << ": no error for " << sql.substr(0, 40);
      } catch (const Error& e) {
        std::string m = e.what();
        EXPECT_LT(m.size(), 400u) << driver << ": " << m.substr(0, 400);
        EXPECT_NE(m.find("xxxx... (2000000 characters)"), std::string::npos)
            << driver << ": " << m.substr(0, 400);
      }
    }
  }
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The first column of every row, as text.
std::vector<std::string> column(Database& db, const std::string& sql) {
  std::vector<std::string> out;
  auto r = db.execute(sql);
  while (r.rows->next()) out.push_back(r.rows->row()[0].to_string());
  return out;
}

// Deep nesting of every kind: a little under its limit it runs and gives the right answer
// (every stage walks the tree recursively), a little over it and far over it is a clear error.
// Chains of operators may build a tree 1000 levels high; parentheses, subqueries and the like
// cost the parser more stack and may nest 250 deep.
TEST(SqlHostile, NestingIsLimited) {
  TempDir dir;
  Database db(dir.path(), "PARADOX");
  db.execute("CREATE TABLE t (a INTEGER)");
  db.execute("INSERT INTO t VALUES (7)");
  struct Form {
    const char* what;
    std::string (*sql)(int n);
    int under, over;    // levels that still run, and that are refused
    std::string gives;  // the first value `under` levels give
    int limit;          // the limit the error names
  };
  const Form forms[] = {
      {"parentheses",
       [](int n) { return "SELECT " + repeat("(", n) + "a" + repeat(")", n) + " FROM t"; }, 240,
       260, "7", 250},
      {"NOT", [](int n) { return "SELECT a FROM t WHERE " + repeat("NOT ", n) + "a = 7"; }, 240,
       260, "7", 250},
      {"signs", [](int n) { return "SELECT " + repeat("- ", n) + "a FROM t"; }, 240, 260, "7", 250},
      {"operators", [](int n) { return "SELECT a" + repeat(" + 1", n) + " FROM t"; }, 990, 1010,
       "997", 1000},
      {"scalar subqueries",
       [](int n) {
         return "SELECT " + repeat("(SELECT ", n) + "a FROM t" + repeat(")", n) + " FROM t";
       },
       120, 130, "7", 250},
      {"IN subqueries",
       [](int n) {
         return "SELECT a FROM t WHERE a IN " + repeat("(SELECT a FROM t WHERE a IN ", n) + "(7)" +
                repeat(")", n);
       },
       120, 130, "7", 250},
      {"parenthesised queries",
       [](int n) { return repeat("(", n) + "SELECT a FROM t" + repeat(")", n); }, 240, 260, "7",
       250},
      {"parenthesised set operations",
       [](int n) {
         return repeat("SELECT a FROM t UNION (", n) + "SELECT a FROM t" + repeat(")", n);
       },
       240, 260, "7", 250},
      {"parenthesised joins",
       [](int n) { return "SELECT a FROM " + repeat("(", n) + "t" + repeat(")", n); }, 240, 260,
       "7", 250},
      {"CASE",
       [](int n) {
         return "SELECT " + repeat("CASE WHEN a = 7 THEN ", n) + "a" + repeat(" END", n) +
                " FROM t";
       },
       240, 260, "7", 250},
  };
  for (const Form& f : forms) {
    // An even number of levels: NOT and minus cancel out.
    EXPECT_EQ(column(db, f.sql(f.under)), std::vector<std::string>{f.gives}) << f.what;
    for (int n : {f.over, 100000}) {
      try {
        column(db, f.sql(n));
        ADD_FAILURE() << f.what << " " << n << ": no error";
      } catch (const Error& e) {
        const std::string m = e.what();
        EXPECT_EQ(e.code(), ErrorCode::kUnsupported) << f.what << " " << n << ": " << m;
        EXPECT_NE(m.find("nests deeper than "), std::string::npos)
            << f.what << " " << n << ": " << m;
        if (n == f.over) {
          EXPECT_NE(m.find("than " + std::to_string(f.limit) + " levels at line 1"),
                    std::string::npos)
              << f.what << ": " << m;
        }
      }
    }
  }
  // A chain of joins builds its levels too (the join of a table with itself, one row).
  EXPECT_THROW(column(db, "SELECT t.a FROM t" + repeat(" JOIN t AS x ON 1 = 1", 1100)), Error);
}

// An Env over the real one whose next file write throws a standard library exception once,
// as memory running out or a container's limit would deep inside a statement.
class ThrowingWriteEnv : public Env {
 public:
  std::function<void()> next_write;  // thrown from by the next write, then cleared

  std::unique_ptr<File> open(const std::string& p, OpenMode mode) override {
    return std::make_unique<ThrowingFile>(base_->open(p, mode), this);
  }
  bool exists(const std::string& p) override { return base_->exists(p); }
  bool is_directory(const std::string& p) override { return base_->is_directory(p); }
  void remove(const std::string& p) override { base_->remove(p); }
  void rename(const std::string& from, const std::string& to) override { base_->rename(from, to); }
  std::vector<std::string> list_dir(const std::string& d) override { return base_->list_dir(d); }
  void make_dir(const std::string& p) override { base_->make_dir(p); }
  void remove_dir(const std::string& p) override { base_->remove_dir(p); }
  void sync_dir(const std::string& d) override { base_->sync_dir(d); }
  std::optional<Stamp> stamp(const std::string& p) override { return base_->stamp(p); }

 private:
  class ThrowingFile : public File {
   public:
    ThrowingFile(std::unique_ptr<File> f, ThrowingWriteEnv* env) : f_(std::move(f)), env_(env) {}
    const std::string& path() const override { return f_->path(); }
    size_t read_at(uint64_t o, void* b, size_t n) override { return f_->read_at(o, b, n); }
    void write_at(uint64_t o, const void* b, size_t n) override {
      if (auto fail = std::exchange(env_->next_write, nullptr)) fail();
      f_->write_at(o, b, n);
    }
    uint64_t size() override { return f_->size(); }
    void truncate(uint64_t n) override { f_->truncate(n); }
    void sync() override { f_->sync(); }
    bool try_lock(uint64_t o, uint64_t n, LockKind k) override { return f_->try_lock(o, n, k); }
    void unlock(uint64_t o, uint64_t n) override { f_->unlock(o, n); }
    bool lock_conflicts(uint64_t o, uint64_t n, LockKind k) override {
      return f_->lock_conflicts(o, n, k);
    }

   private:
    std::unique_ptr<File> f_;
    ThrowingWriteEnv* env_;
  };
  Env* base_ = Env::default_env();
};

// Whatever fails inside a statement, only a tessaly::Error reaches the caller, and the write
// it interrupted is undone.
TEST(SqlHostile, OnlyEngineErrorsLeaveAStatement) {
  TempDir dir;
  ThrowingWriteEnv env;
  OpenOptions o;
  o.env = &env;
  struct Case {
    std::function<void()> fail;
    std::string says;
  } cases[] = {
      {[] { throw std::bad_alloc(); }, "needs more memory than the system gives it"},
      {[] { throw std::length_error("vector::reserve"); }, "larger than the engine can hold"},
      {[] { throw std::out_of_range("vector::at"); }, "failed inside the engine (vector::at)"},
  };
  for (const char* driver : {"PARADOX", "DBASE"}) {
    Database db(dir.path(), driver, o);
    db.execute("DROP TABLE IF EXISTS t");
    db.execute("CREATE TABLE t (a INTEGER)");
    db.execute("INSERT INTO t VALUES (1), (2)");
    for (const Case& c : cases) {
      env.next_write = c.fail;
      try {
        db.execute("UPDATE t SET a = a + 10");
        ADD_FAILURE() << driver << ": no error";
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
            << driver << ": " << e.what();
      } catch (...) {
        ADD_FAILURE() << driver << ": not a tessaly::Error";
      }
      EXPECT_EQ(column(db, "SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"1", "2"}))
          << driver << ": " << c.says;
    }
  }
}

// AND and OR chains are as long as a generated query makes them, not nesting: thousands of
// terms run (and give the left-to-right answer, NULLs included) in every stage.
TEST(SqlHostile, LongAndOrChainsAreNotNesting) {
  TempDir dir;
  Database db(dir.path(), "PARADOX");
  db.execute("CREATE TABLE t (a INTEGER, b INTEGER)");
  db.execute("INSERT INTO t VALUES (7, NULL), (8, 1)");
  const int n = 5000;
  struct Case {
    std::string where;
    std::vector<std::string> gives;
  } cases[] = {
      {"a = 0" + repeat(" OR a = 0", n) + " OR a = 7", {"7"}},
      {"a > 0" + repeat(" AND a > 0", n) + " AND a < 8", {"7"}},
      // Unknown (b = 1 is NULL for a = 7) stays unknown through the chain: NOT of it is too.
      {"NOT (a = 0" + repeat(" OR a = 0", n) + " OR b = 1)", {}},
      {"a = 8" + repeat(" AND b = 1", n) + " AND (a = 0" + repeat(" OR a = 0", n) + " OR a = 8)",
       {"8"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(column(db, "SELECT a FROM t WHERE " + c.where), c.gives) << c.where.substr(0, 60);
    // The same chains as a value, in a grouped query (compiled and compared for GROUP BY).
    EXPECT_NO_THROW(column(db, "SELECT " + c.where + " FROM t GROUP BY " + c.where))
        << c.where.substr(0, 60);
  }
  EXPECT_EQ(db.execute("UPDATE t SET b = 2 WHERE a = 0" + repeat(" OR a = 0", n) + " OR a = 7")
                .rows_affected,
            1);
  EXPECT_EQ(column(db, "SELECT b FROM t WHERE a = 7"), std::vector<std::string>{"2"});
}

// Long chains of UNION, UNION ALL, EXCEPT and INTERSECT give what applying them one after the
// other gives (in order: first occurrences first), with thousands of members.
TEST(SqlHostile, LongSetChainsGiveTheRightRows) {
  TempDir dir;
  Database db(dir.path(), "PARADOX");
  const char* names[] = {"UNION ALL", "UNION", "EXCEPT", "INTERSECT"};
  std::mt19937 rng(7);
  struct Chain {
    const char* what;
    std::vector<int> weights;  // of the four operators
  } chains[] = {
      {"UNION ALL", {1, 0, 0, 0}},
      {"UNION", {0, 1, 0, 0}},
      {"mixed", {6, 6, 1, 1}},
      {"mostly EXCEPT", {1, 2, 4, 0}},
  };
  for (const Chain& c : chains) {
    std::discrete_distribution<int> pick(c.weights.begin(), c.weights.end());
    const int n = 3000;
    std::string sql = "SELECT 0";
    std::vector<int> model{0};
    for (int i = 1; i < n; ++i) {
      int op = pick(rng);
      const int v = static_cast<int>(rng() % 60);
      const std::vector<int> member{v};
      const std::string text = "SELECT " + std::to_string(v);
      sql += std::string(" ") + names[op] + " " + text;
      auto distinct = [](std::vector<int> rows) {
        std::vector<int> out;
        for (int r : rows)
          if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
        return out;
      };
      auto in_member = [&](int r) {
        return std::find(member.begin(), member.end(), r) != member.end();
      };
      if (op == 0) {
        model.insert(model.end(), member.begin(), member.end());
      } else if (op == 1) {
        model.insert(model.end(), member.begin(), member.end());
        model = distinct(model);
      } else {
        model = distinct(model);
        model.erase(std::remove_if(model.begin(), model.end(),
                                   [&](int r) { return in_member(r) == (op == 2); }),
                    model.end());
      }
    }
    std::vector<std::string> expected;
    for (int v : model) expected.push_back(std::to_string(v));
    EXPECT_EQ(column(db, sql), expected) << c.what;
  }
}

}  // namespace
}  // namespace tessaly::testing
