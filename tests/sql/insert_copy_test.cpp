// INSERT...SELECT of plain columns between dBASE tables copies stored bytes where it can: the
// files must come out byte for byte as the row-by-row insert writes them (here: the same
// selection with an empty UNION ALL member, which always goes row by row), whatever the source
// holds, including bytes other programs write that this writer would write differently.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sql_fixture.h"
#include "tessaly/append_rows.h"
#include "tessaly/check.h"

namespace tessaly::testing {
namespace {

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Overwrites field `name` of record `recno` (1-based) of a .dbf with `bytes` (its full width).
void patch_dbf_field(const std::string& path, uint32_t recno, const std::string& name,
                     const std::string& bytes) {
  std::string d = read_whole_file(path);
  auto le16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(d[at])) |
           static_cast<size_t>(static_cast<unsigned char>(d[at + 1])) << 8;
  };
  const size_t header = le16(8), stride = le16(10);
  size_t offset = 1;
  for (size_t at = 32; d[at] != '\x0D'; at += 32) {
    const size_t length = static_cast<unsigned char>(d[at + 16]);
    if (std::string(d.c_str() + at) == name) {
      ASSERT_EQ(bytes.size(), length) << name;
      d.replace(header + (recno - 1) * stride + offset, length, bytes);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << d;
      return;
    }
    offset += length;
  }
  FAIL() << "no field " << name;
}

// A target table and the selection copied into it.
struct InsertCopyCase {
  const char* columns;  // the target's, in CREATE TABLE
  const char* into;     // INSERT's column list
  const char* select;   // the selection's
  const char* where;
  const char* error;  // part of the message both ways give, or "" when both succeed
};

// Runs the copy into table `fast` and, row by row, into `slow` (the same selection with an
// empty UNION ALL member, which always goes row by row): the same outcome and the same rows.
class SqlInsertCopyBase : public SqlTest {
 protected:
  using SqlTest::SqlTest;

  void run_both_ways(const InsertCopyCase& c, const std::string& fast, const std::string& slow) {
    exec("CREATE TABLE " + fast + " (" + c.columns + ")");
    exec("CREATE TABLE " + slow + " (" + c.columns + ")");
    const std::string selection = std::string("SELECT ") + c.select + " FROM src " + c.where;
    const std::string e1 = error_of("INSERT INTO " + fast + " " + c.into + " " + selection);
    const std::string e2 = error_of("INSERT INTO " + slow + " " + c.into + " " + selection +
                                    " UNION ALL SELECT " + c.select + " FROM src WHERE 1 = 0");
    EXPECT_EQ(e1.empty(), e2.empty()) << e1 << " / " << e2;
    EXPECT_NE(e1.find(c.error), std::string::npos) << e1;
    EXPECT_NE(e2.find(c.error), std::string::npos) << e2;
    EXPECT_EQ(rows("SELECT * FROM " + fast), rows("SELECT * FROM " + slow));
  }
};

class SqlInsertCopy : public SqlInsertCopyBase {
 protected:
  SqlInsertCopy() : SqlInsertCopyBase("DBASE") {}

  // The source is made by a database of its own, which lets it go before its bytes change.
  void SetUp() override {
    {
      Database maker(dir_.path(), "DBASE");
      maker.execute(
          "CREATE TABLE src (id SMALLINT, n NUMERIC(6,2), s CHAR(6), d DATE, b BOOLEAN, "
          "f FLOAT, m BLOB(10,1))");
      maker.execute(
          "INSERT INTO src VALUES (1, 12.5, 'abc', '2024-02-29', TRUE, 1.25, 'memo one'), "
          "(-7, -0.5, 'x y', '1999-12-31', FALSE, -3, NULL), (0, 0, '', NULL, NULL, NULL, ''), "
          "(9999, 99999.99, 'abcdef', '2000-01-01', TRUE, 123456.789, 'a longer memo text'), "
          "(NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
      for (int k = 0; k < 4; ++k)
        maker.execute("INSERT INTO src VALUES (" + std::to_string(10 + k) +
                      ", 1, 'p', '2024-01-01', TRUE, 1, 'm')");
    }
    // What other programs write: leading zeros, a negative zero, fewer decimals, a decimal
    // comma, NUL padding, a byte above ASCII, other logical letters, zero and blank dates.
    const std::string file = dir_.file("src.dbf");
    struct Patch {
      uint32_t recno;
      const char* field;
      std::string bytes;
    } patches[] = {
        {6, "n", "00012.50"}, {6, "s", std::string("ab\0\0\0\0", 6)},
        {6, "b", "Y"},        {6, "d", "00000000"},
        {7, "n", "   -0.00"}, {7, "id", "    -0"},
        {7, "b", "n"},        {7, "s", "caf\xE9  "},
        {7, "d", "        "}, {8, "n", "     1.5"},
        {8, "id", "  0007"},  {8, "b", " "},
        {9, "n", "    1,50"}, {9, "id", "      "},
        {9, "b", "?"},        {9, "s", "      "},
    };
    for (const Patch& p : patches) patch_dbf_field(file, p.recno, p.field, p.bytes);
  }

  // Runs the copy into a table fastN and row by row into slowN: the same outcome, the same
  // bytes in the files.
  void copy_both_ways(const InsertCopyCase& c, const std::string& tag) {
    const std::string fast = "fast" + tag, slow = "slow" + tag;
    run_both_ways(c, fast, slow);
    for (const char* ext : {".dbf", ".dbt"}) {
      std::string a = read_whole_file(dir_.file(fast + ext));
      std::string b = read_whole_file(dir_.file(slow + ext));
      // Where the files must differ: the date of the last change (.dbf), the table's name
      // (.dbt).
      const size_t from = std::string(ext) == ".dbf" ? 1 : 8,
                   length = std::string(ext) == ".dbf" ? 3 : 8;
      if (a.size() > from + length && b.size() > from + length) {
        a.replace(from, length, length, '\0');
        b.replace(from, length, length, '\0');
      }
      EXPECT_EQ(a.size(), b.size()) << ext;
      const auto diff = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
      EXPECT_TRUE(diff.first == a.end()) << ext << " differs at byte " << (diff.first - a.begin());
    }
  }
};

TEST_F(SqlInsertCopy, GivesTheFilesOfTheRowByRowInsert) {
  const InsertCopyCase cases[] = {
      {"id SMALLINT, n NUMERIC(6,2), s CHAR(6), d DATE, b BOOLEAN, f FLOAT, m BLOB(10,1)", "", "*",
       "", ""},
      {"id NUMERIC(9,0), n NUMERIC(10,2), s CHAR(9), d DATE, b BOOLEAN, f FLOAT, m BLOB(10,1)", "",
       "id, n, s, d, b, f, m", "WHERE id IS NULL OR id < 100", ""},
      {"id NUMERIC(3,0), n NUMERIC(7,3), s CHAR(6), d DATE, b BOOLEAN, f NUMERIC(12,3), "
       "m BLOB(10,1)",
       "", "*", "WHERE id IS NULL OR id < 100", ""},
      {"s CHAR(6), x NUMERIC(4,0), m BLOB(10,1), id SMALLINT", "(id, s, m)", "id, s, m",
       "WHERE m IS NOT NULL", ""},
      {"id SMALLINT, m CHAR(20), n CHAR(12)", "", "id, m, n", "", ""},
      {"id SMALLINT, s CHAR(2)", "", "id, s", "", "does not fit"},
      {"n NUMERIC(3,1)", "", "n", "", "does not fit"},
  };
  int k = 0;
  for (const InsertCopyCase& c : cases) {
    SCOPED_TRACE(c.columns);
    copy_both_ways(c, std::to_string(k++));
  }
}

TEST_F(SqlInsertCopy, ManyRowsGoInSeveralWrites) {
  for (int k = 0; k < 11; ++k) exec("INSERT INTO src SELECT * FROM src");
  const InsertCopyCase cases[] = {
      {"id SMALLINT, n NUMERIC(6,2), s CHAR(6), d DATE, b BOOLEAN", "", "id, n, s, d, b", "", ""},
      {"id SMALLINT, m BLOB(10,1)", "", "id, m", "WHERE id < 5", ""},
  };
  int k = 0;
  for (const InsertCopyCase& c : cases) {
    SCOPED_TRACE(c.columns);
    copy_both_ways(c, std::to_string(k++));
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM fast0"), "18432");
  // The production index takes every record of every write.
  exec("CREATE TABLE ix (id SMALLINT, s CHAR(6))");
  exec("CREATE INDEX s ON ix (s)");
  EXPECT_EQ(exec("INSERT INTO ix SELECT id, s FROM src"), 18432);
  EXPECT_TRUE(check_table(dir_.file("ix.dbf"), {}, false).empty());
  EXPECT_EQ(one("SELECT COUNT(*) FROM ix WHERE s = 'abc'"), "2048");
}

TEST_F(SqlInsertCopy, OnlyTablesOfTheFormatCopyFromAnother) {
  exec(
      "CREATE TABLE dst (id SMALLINT, n NUMERIC(6,2), s CHAR(6), d DATE, b BOOLEAN, f FLOAT, "
      "m BLOB(10,1))");
  exec("CREATE TABLE \"px.db\" (id SMALLINT)");
  auto src = open_table(dir_.file("src.dbf"));
  auto dst = open_table(dir_.file("dst.dbf"));
  auto px = open_table(dir_.file("px.db"));
  std::vector<int> all = {0, 1, 2, 3, 4, 5, 6};
  std::vector<bool> none(7, false);
  auto keep = [](const Row&) { return true; };
  auto as_is = [](const Value& v, size_t, int64_t) { return v; };
  dst->begin();
  EXPECT_EQ(append_rows(*dst, *src, all, &none, keep, as_is), std::optional<uint64_t>(9));
  EXPECT_EQ(append_rows(*dst, *dst, all, &none, keep, as_is), std::nullopt);
  dst->commit();
  EXPECT_EQ(dst->row_count(), 9u);
  px->begin();
  EXPECT_EQ(append_rows(*px, *src, {0}, &none, keep, as_is), std::nullopt);
  px->rollback();
}

// The same between Paradox tables: records copied as stored where the fields are alike, by key
// into keyed tables, and the blocks of .db and .px as the row-by-row insert leaves them (the
// headers hold the tables' names, so they are left out of the comparison).
class SqlInsertCopyParadox : public SqlInsertCopyBase {
 protected:
  SqlInsertCopyParadox() : SqlInsertCopyBase("PARADOX") {}

  void SetUp() override {
    exec(
        "CREATE TABLE src (id INTEGER, a CHAR(6), s SMALLINT, n FLOAT, m MONEY, d DATE, t TIME, "
        "ts TIMESTAMP, b BOOLEAN, PRIMARY KEY (id))");
    exec(
        "INSERT INTO src VALUES (5, 'abc', -3, 1.25, 12.5, '2024-02-29', '13:45:00', "
        "'2024-02-29 13:45:00', TRUE), (-2, 'caf\xC3\xA9', 0, -0.5, -1, '1899-12-31', '00:00:01', "
        "'1999-12-31 23:59:59', FALSE), (900, '', 32767, 1e300, 0, NULL, NULL, NULL, NULL), "
        "(7, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    for (int k = 0; k < 300; ++k)
      exec("INSERT INTO src VALUES (" + std::to_string((k * 7919) % 1000 + 1000) + ", 'r" +
           std::to_string(k) + "', " + std::to_string(k % 7) + ", " + std::to_string(k) +
           ".5, 1, '2024-01-01', '12:00:00', '2024-01-01 12:00:00', TRUE)");
  }

  // The bytes of a Paradox file past its header (whose size the header's word at 2 gives).
  static std::string px_blocks(const std::string& path) {
    std::string d = read_whole_file(path);
    if (d.size() < 4) return d;
    const size_t header = static_cast<size_t>(static_cast<unsigned char>(d[2])) |
                          static_cast<size_t>(static_cast<unsigned char>(d[3])) << 8;
    return d.substr(std::min(header, d.size()));
  }

  void copy_both_ways(const InsertCopyCase& c, const std::string& tag) {
    const std::string fast = "fast" + tag, slow = "slow" + tag;
    run_both_ways(c, fast, slow);
    for (const char* ext : {".db", ".px", ".mb"}) {
      const bool a_there = std::filesystem::exists(dir_.file(fast + ext));
      EXPECT_EQ(a_there, std::filesystem::exists(dir_.file(slow + ext))) << ext;
      if (!a_there) continue;
      EXPECT_TRUE(px_blocks(dir_.file(fast + ext)) == px_blocks(dir_.file(slow + ext))) << ext;
    }
    EXPECT_TRUE(check_table(dir_.file(fast + ".db"), {}, false).empty());
  }
};

TEST_F(SqlInsertCopyParadox, GivesTheBlocksOfTheRowByRowInsert) {
  const InsertCopyCase cases[] = {
      // Alike: every field copied as stored, by key.
      {"id INTEGER, a CHAR(6), s SMALLINT, n FLOAT, m MONEY, d DATE, t TIME, ts TIMESTAMP, "
       "b BOOLEAN, PRIMARY KEY (id)",
       "", "*", "", ""},
      // Unkeyed, a subset in another order, a wider text and a wider integer (converted).
      {"s INTEGER, a CHAR(9), x SMALLINT, id INTEGER", "(id, a, s)", "id, a, s",
       "WHERE id > 0 OR a IS NULL", ""},
      // Keyed on a column that repeats: refused both ways, nothing written.
      {"s SMALLINT, id INTEGER, PRIMARY KEY (s)", "(s, id)", "s, id", "", "duplicate"},
      // A blob in the target: the rows go one by one.
      {"id INTEGER, a CHAR(6), note BLOB(10,1), PRIMARY KEY (id)", "(id, a, note)", "id, a, a",
       "WHERE id < 1100", ""},
      {"id INTEGER, a CHAR(2)", "", "id, a", "", "does not fit"},
  };
  int k = 0;
  for (const InsertCopyCase& c : cases) {
    SCOPED_TRACE(c.columns);
    copy_both_ways(c, std::to_string(k++));
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM fast0"), "304");
  EXPECT_EQ(one("SELECT COUNT(*) FROM fast2"), "0");
  EXPECT_EQ(one("SELECT a FROM fast0 WHERE id = -2"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace tessaly::testing
