// What the crash tests share: the tables they interrupt writes to, the writes, and the check
// that a table found after a crash is whole: exactly as before the statement or exactly as
// after it, its indexes in step with its records, no leftovers in its folder, and writable.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "common/run_program.h"
#include "common/temp_dir.h"
#include "dbase/index/index_set.h"
#include "dbase_index/index_check.h"
#include "paradox_index/index_check.h"
#include "tessaly/error.h"
#include "tessaly/sql.h"
#include "tessaly/table.h"

namespace tessaly::testing {

struct Driver {
  const char* name;  // as Database takes it
  const char* ext;   // of a bare table name
};

inline void PrintTo(const Driver& d, std::ostream* os) {
  *os << d.name;
}

inline const Driver kParadox{"PARADOX", ".db"};
inline const Driver kDbase{"DBASE", ".dbf"};

// One write to interrupt; `table` is the table it makes or changes, `next` a write that must
// work on that table afterwards (whichever state the crash left).
struct WriteCase {
  const char* name;
  const char* sql;
  const char* table;
  const char* next;
};

inline void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.sql;
}

// Every kind of write, on the fixture table t (ID key, NAME indexed, QTY, NOTES memo).
inline const std::vector<WriteCase>& write_cases() {
  static const char* kNextT = "INSERT INTO t (ID, NAME) VALUES (3, 'next')";
  static const std::vector<WriteCase> cases = {
      {"Update", "UPDATE t SET QTY = QTY + 1, NAME = UPPER(NAME), NOTES = NOTES || ' (revised)'",
       "t", kNextT},
      {"InsertOne", "INSERT INTO t VALUES (1505, 'inserted', 7, 'the memo of an inserted row')",
       "t", kNextT},
      {"InsertSelect", "INSERT INTO t SELECT ID + 5, NAME || '+', QTY, NOTES FROM t WHERE QTY < 50",
       "t", kNextT},
      {"Delete", "DELETE FROM t WHERE QTY < 40", "t", kNextT},
      {"CreateIndex", "CREATE INDEX QTYX ON t (QTY)", "t", kNextT},
      {"DropIndex", "DROP INDEX t.NAMEX", "t", kNextT},
      {"AlterAdd", "ALTER TABLE t ADD EXTRA INTEGER", "t", kNextT},
      {"AlterDrop", "ALTER TABLE t DROP QTY", "t", kNextT},
      {"CreateTable",
       "CREATE TABLE u (ID INTEGER, LABEL CHAR(12), BODY BLOB(10,1), PRIMARY KEY (ID))", "u",
       "INSERT INTO u (ID, LABEL) VALUES (3, 'next')"},
      {"DropTable", "DROP TABLE t", "t", kNextT},
  };
  return cases;
}

inline const char* const kCreateT[] = {
    "CREATE TABLE t (ID INTEGER, NAME CHAR(24), QTY INTEGER, NOTES BLOB(10,1), PRIMARY KEY (ID))",
    "CREATE INDEX NAMEX ON t (NAME)",
};

// Row i of the fixture (1-based): keys 10, 20, ... so that writes can land between them;
// names and quantities scattered so that the NAME index order differs from the key order;
// memo texts of many lengths, a few of them NULL.
inline std::string fixture_row(int i) {
  static const char* words[] = {"walnut", "Birch", "alder", "Maple", "oak",   "Hazel", "elm",
                                "Cedar",  "ash",   "Pine",  "yew",   "Larch", "fir"};
  std::string notes = "NULL";
  if (i % 17 != 0) {
    notes = "'memo of row " + std::to_string(i) + ":";
    for (int k = 0; k < (i * 53) % 29; ++k) notes += " lorem ipsum";
    notes += "'";
  }
  return "(" + std::to_string(10 * i) + ", '" + words[(i * 7) % 13] + " " + std::to_string(i % 50) +
         "', " + std::to_string((i * 37) % 100) + ", " + notes + ")";
}

// Makes the fixture table t in `dir` with `rows` rows (a power of two times `seed_rows`
// when larger than it: the rest come by doubling with INSERT ... SELECT, which keeps about one
// memo in eight so that a big table stays quick to copy).
inline void make_fixture(const std::string& dir, const Driver& d, int rows, int seed_rows = 0) {
  Database db(dir, d.name);
  for (const char* sql : kCreateT) db.execute(sql);
  const int direct = seed_rows > 0 ? std::min(rows, seed_rows) : rows;
  for (int i = 1; i <= direct; ++i) db.execute("INSERT INTO t VALUES " + fixture_row(i));
  for (int have = direct; have < rows; have *= 2)
    db.execute("INSERT INTO t SELECT ID + " + std::to_string(10 * have) +
               ", NAME, QTY, CASE WHEN QTY < 12 THEN NOTES END FROM t");
}

inline void copy_folder(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from))
    fs::copy(e.path(), fs::path(to) / e.path().filename(), fs::copy_options::recursive);
}

// A table as a later program finds it.
struct TableState {
  bool exists = false;
  std::string problem;  // why it could not be read, "" when it could
  std::vector<std::string> schema;
  std::vector<std::string> indexes;
  std::vector<std::string> rows;   // in table order ("v1|v2|...")
  std::vector<std::string> files;  // every name in the folder
  bool operator==(const TableState&) const = default;
};

inline std::string cell(const Value& v) {
  return v.is_null() ? "NULL" : v.to_string();
}

// Opens the table the way the next program would (through a Database, then directly), so that
// whatever the engine does on opening a table left by a crash has happened before the folder
// is listed.
inline TableState read_state(const std::string& dir, const Driver& d, const std::string& table) {
  TableState s;
  try {
    Database db(dir, d.name);
    StatementResult r = db.execute("SELECT COUNT(*) FROM " + table);
    while (r.rows->next()) {
    }
    s.exists = true;
  } catch (const Error& e) {
    if (e.code() != ErrorCode::kNotFound) s.problem = e.what();
  }
  const auto path = Env::default_env()->resolve(path::join(dir, table + d.ext));
  if (path) s.exists = true;
  if (path && s.problem.empty()) {
    try {
      auto t = open_table(*path);
      for (const Field& f : t->schema().fields())
        s.schema.push_back(f.name + " " + std::to_string(static_cast<int>(f.type)) + " " +
                           std::to_string(f.size) + " " + std::to_string(f.decimals));
      s.schema.push_back("key fields " + std::to_string(t->schema().key_fields));
      for (const IndexSpec& ix : t->indexes()) {
        std::string desc = ix.name + "(";
        for (const std::string& f : ix.fields) desc += f + ",";
        desc += ix.expression + ")" + (ix.unique ? " unique" : "") +
                (ix.descending ? " descending" : "");
        s.indexes.push_back(desc);
      }
      std::sort(s.indexes.begin(), s.indexes.end());
      auto c = t->scan();
      while (c->next()) {
        std::string line;
        for (const Value& v : c->row()) line += cell(v) + "|";
        s.rows.push_back(line);
      }
      if (!t->warnings().empty()) s.problem = "warning: " + t->warnings().front();
    } catch (const Error& e) {
      s.problem = e.what();
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(dir))
    s.files.push_back(e.path().filename().string());
  std::sort(s.files.begin(), s.files.end());
  return s;
}

inline std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// How `s` differs from `want`, briefly ("" when it does not).
inline std::string difference(const TableState& s, const TableState& want) {
  std::string out;
  if (!s.problem.empty()) out += "unreadable: " + s.problem + "; ";
  if (s.exists != want.exists)
    return out + (s.exists ? "the table exists" : "the table is missing");
  if (!s.problem.empty() && s.files != want.files) out += "files [" + joined(s.files) + "]";
  if (!s.problem.empty()) return out;
  if (s.schema != want.schema) out += "schema [" + joined(s.schema) + "]; ";
  if (s.indexes != want.indexes) out += "indexes [" + joined(s.indexes) + "]; ";
  if (s.rows != want.rows) {
    size_t i = 0;
    while (i < s.rows.size() && i < want.rows.size() && s.rows[i] == want.rows[i]) ++i;
    out += std::to_string(s.rows.size()) + " rows for " + std::to_string(want.rows.size()) +
           ", first difference at row " + std::to_string(i + 1) + " (" +
           (i < s.rows.size() ? s.rows[i].substr(0, 60) : "none") + "); ";
  }
  if (s.files != want.files) out += "files [" + joined(s.files) + "]; ";
  return out;
}

inline void expect_indexes_match(const std::string& dir, const Driver& d, const std::string& table,
                                 const std::string& what) {
  auto path = Env::default_env()->resolve(path::join(dir, table + d.ext));
  if (!path) return;
  if (std::string(d.ext) == ".db") {
    expect_paradox_indexes_match(*path, what);
    return;
  }
  DbfFixture t = DbfFixture::load(*path);
  auto ix = dbase::IndexSet::open(*Env::default_env(), t.layout, true);
  if (ix) expect_consistent(dynamic_cast<dbase::index::TagIndex&>(*ix), true, t.records, what);
}

inline std::string lower_name(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The whole check after an interrupted write (`what` names the run, for the failure message).
inline void expect_whole(const std::string& dir, const Driver& d, const WriteCase& c,
                         const TableState& before, const TableState& after,
                         const std::string& what) {
  SCOPED_TRACE(what);
  TableState s = read_state(dir, d, c.table);
  for (const std::string& f : s.files) {
    EXPECT_EQ(f.find("-journal"), std::string::npos) << "left behind: " << f;
    EXPECT_NE(f.rfind(".tessaly-alter-", 0), 0u) << "left behind: " << f;
  }
  // A table that is gone may leave what a killed DROP had not yet removed, or a killed CREATE's
  // work folder: files no open finds, which the next CREATE of the name clears (checked below).
  bool leftovers = false;
  if (!s.exists) {
    const std::string stem = lower_name(c.table);
    std::vector<std::string> kept;
    for (const std::string& f : s.files) {
      const std::string l = lower_name(f);
      const bool companion = l.rfind(stem + ".", 0) == 0;
      const bool work = l.rfind("." + stem + ".", 0) == 0 && l.find(".tessaly-create-") != l.npos;
      if (companion || work)
        leftovers = true;
      else
        kept.push_back(f);
    }
    s.files = kept;
  }
  if (s != before && s != after) {
    ADD_FAILURE() << "the table is neither as before the statement nor as after it.\n  against "
                  << "before: " << difference(s, before)
                  << "\n  against after: " << difference(s, after);
    return;
  }
  expect_indexes_match(dir, d, c.table, "indexes");
  if (::testing::Test::HasFailure()) return;

  // The next write works, on the table or, when the crash left none, on a new one.
  Database db(dir, d.name);
  size_t rows = s.rows.size();
  try {
    if (!s.exists) {
      if (std::string(c.table) == "t") {
        for (const char* sql : kCreateT) db.execute(sql);
      } else {
        db.execute(c.sql);
      }
      rows = 0;
    }
    db.execute(c.next);
    StatementResult r = db.execute(std::string("SELECT COUNT(*) FROM ") + c.table);
    ASSERT_TRUE(r.rows->next());
    EXPECT_EQ(r.rows->row()[0].to_string(), std::to_string(rows + 1))
        << "rows after the next write";
    if (leftovers) {
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(e.path().filename().string().find(".tessaly-create-"), std::string::npos)
            << "not cleared by the next CREATE: " << e.path().filename();
      }
    }
  } catch (const Error& e) {
    ADD_FAILURE() << "the next write fails: " << e.what();
  }
}

}  // namespace tessaly::testing
