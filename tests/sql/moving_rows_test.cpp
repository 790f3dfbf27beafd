// UPDATEs that change a keyed Paradox table's key move their rows through the blocks: each row
// must still be changed once, keep its other fields and memo, and the key rules must hold as
// they do for a row changed on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sql_fixture.h"
#include "tessaly/check.h"

namespace tessaly::testing {
namespace {

using Rows = std::vector<std::string>;

class KeyMovingUpdate : public SqlTest {
 protected:
  static constexpr int kRows = 1200;  // many blocks, so that moves split and merge them
  static std::string name_of(int i) { return "n" + std::to_string(i); }
  static std::string notes_of(int i) {
    return "memo " + std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 40, '.');
  }
  KeyMovingUpdate() {
    exec(
        "CREATE TABLE t (id INTEGER, name CHAR(12), grp INTEGER, notes BLOB(10,1), "
        "PRIMARY KEY (id))");
    exec("CREATE INDEX byname ON t (name)");
    for (int i = 1; i <= kRows;) {
      std::string sql = "INSERT INTO t VALUES ";
      for (int k = 0; k < 100 && i <= kRows; ++k, ++i)
        sql += std::string(k ? ", " : "") + "(" + std::to_string(i) + ", '" + name_of(i) + "', " +
               std::to_string(i % 3) + ", '" + notes_of(i) + "')";
      exec(sql);
    }
  }
  // Every row as "id|name|grp|notes", in key order, for rows whose old id maps to `new_id`.
  template <typename F>
  static Rows expected(F new_id) {
    std::vector<std::pair<int, std::string>> out;
    for (int i = 1; i <= kRows; ++i)
      out.emplace_back(new_id(i), name_of(i) + "|" + std::to_string(i % 3) + "|" + notes_of(i));
    std::sort(out.begin(), out.end());
    Rows rows;
    for (const auto& [id, rest] : out) rows.push_back(std::to_string(id) + "|" + rest);
    return rows;
  }
  Rows all() { return rows("SELECT id, name, grp, notes FROM t ORDER BY id"); }
};

TEST_F(KeyMovingUpdate, EveryMovedRowKeepsItsOtherFields) {
  // Rows go past the last key in reverse order (each before the one moved just before it),
  // then below the first key: blocks split and fill at both ends while the scan goes on.
  EXPECT_EQ(exec("UPDATE t SET id = 5000 - id WHERE grp = 0 AND id > 600"), 200);
  EXPECT_EQ(exec("UPDATE t SET id = -id WHERE grp = 1"), 400);
  EXPECT_EQ(all(), expected([](int i) {
              if (i % 3 == 0 && i > 600) return 5000 - i;
              return i % 3 == 1 ? -i : i;
            }));
  // The secondary index follows the rows.
  EXPECT_EQ(rows("SELECT id FROM t WHERE name = 'n1000'"), (Rows{"-1000"}));
}

TEST_F(KeyMovingUpdate, ARowMayTakeAKeyAnotherRowGaveUpInTheSameStatement) {
  EXPECT_EQ(exec("UPDATE t SET id = CASE WHEN id = 1 THEN 5000 ELSE 1 END WHERE id IN (1, 3)"), 2);
  EXPECT_EQ(all(), expected([](int i) { return i == 1 ? 5000 : i == 3 ? 1 : i; }));
}

TEST_F(KeyMovingUpdate, AKeyStillHeldIsRefusedAndNothingChanges) {
  const Rows before = all();
  EXPECT_NE(error_of("UPDATE t SET id = id + 2 WHERE id > 1100"), "");
  EXPECT_EQ(all(), before);
}

TEST_F(KeyMovingUpdate, RowsChangedInPlaceKeepTheSecondaryIndexInStep) {
  EXPECT_EQ(exec("UPDATE t SET name = 'x' || name WHERE grp = 2"), 400);  // indexed field
  EXPECT_EQ(exec("UPDATE t SET grp = grp + 10"), kRows);                  // unindexed field
  for (const Finding& f : check_table(dir_.file("t.db"), {}, false))
    ADD_FAILURE() << f.file << ": " << f.what;
}

// A dBASE tag whose few values each run over many index nodes: entries of a run are ordered by
// record number, and a change must find its place inside the run (not only at its start).
class LongRunsOfEqualKeys : public SqlTest {
 protected:
  LongRunsOfEqualKeys() : SqlTest("DBASE") {}
};

TEST_F(LongRunsOfEqualKeys, ChangesInsideTheRunsKeepTheTagInStep) {
  exec("CREATE TABLE d (k CHAR(20), n INTEGER)");
  exec("CREATE INDEX kx ON d (k)");
  const char* words[] = {"'alder'", "'birch'", "'cedar'"};
  for (int i = 1; i <= 3000;) {
    std::string sql = "INSERT INTO d VALUES ";
    for (int j = 0; j < 100; ++j, ++i)
      sql += std::string(j ? ", " : "") + "(" + words[i % 3] + ", " + std::to_string(i) + ")";
    exec(sql);
  }
  // Rows from the middle of each run move to another run's middle, and back for some.
  EXPECT_EQ(exec("UPDATE d SET k = 'birch' WHERE k = 'alder' AND n BETWEEN 1000 AND 1600"), 200);
  EXPECT_EQ(exec("UPDATE d SET k = 'alder' WHERE k = 'birch' AND n BETWEEN 1300 AND 2000"), 334);
  EXPECT_EQ(exec("DELETE FROM d WHERE k = 'cedar' AND n BETWEEN 500 AND 900"), 134);
  EXPECT_EQ(exec("INSERT INTO d SELECT 'cedar', n + 5000 FROM d WHERE k = 'birch' AND n < 700"),
            233);
  const std::vector<Finding> findings = check_table(dir_.file("d.dbf"), {}, false);
  for (const Finding& f : findings) ADD_FAILURE() << f.file << ": " << f.what;
  EXPECT_EQ(one("SELECT COUNT(*) FROM d WHERE k = 'alder'"), "1134");
}

}  // namespace
}  // namespace tessaly::testing