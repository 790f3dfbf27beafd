// What each format can hold, through SQL: dBASE FLOAT columns keep what a double holds, empty
// dBASE memos read as dBASE shows them, timestamps index, and Paradox tables reach the sizes
// Paradox 7 writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "sql_fixture.h"
#include "tessaly/table.h"

namespace tessaly::testing {
namespace {

using Rows = std::vector<std::string>;

class DbaseLimits : public SqlTest {
 protected:
  DbaseLimits() : SqlTest("DBASE") {}
};

TEST_F(DbaseLimits, FloatColumnsKeepWhatADoubleHolds) {
  exec("CREATE TABLE f (id INTEGER, x FLOAT)");
  struct Case {
    const char* sql;
    double want;
    double error;  // the largest relative error the 20 characters allow (0: none)
  };
  const Case cases[] = {
      {"1.5", 1.5, 0},
      {"1.23456789E-5", 1.23456789e-5, 0},
      {"1E25", 1e25, 0},
      {"-2.5E-300", -2.5e-300, 0},
      {"CAST(0.1 AS FLOAT) + CAST(0.2 AS FLOAT)", 0.1 + 0.2, 0},
      {"123456789012345678", 123456789012345678.0, 0},
      {"0.000001", 0.000001, 0},
      {"0", 0, 0},
      {"-1.7976931348623157E308", -1.7976931348623157e308, 1e-12},
      {"1.2345678901234567E-100", 1.2345678901234567e-100, 1e-12},
  };
  int id = 0;
  for (const Case& c : cases)
    exec("INSERT INTO f VALUES (" + std::to_string(++id) + ", " + c.sql + ")");
  id = 0;
  for (const Case& c : cases) {
    StatementResult r = db_.execute("SELECT x FROM f WHERE id = " + std::to_string(++id));
    ASSERT_TRUE(r.rows && r.rows->next()) << c.sql;
    const double got = r.rows->row()[0].as_double();
    if (c.error == 0)
      EXPECT_EQ(got, c.want) << c.sql;
    else
      EXPECT_LE(std::fabs(got - c.want), std::fabs(c.want) * c.error) << c.sql;
  }
  // The field's decimals when they hold the value: what dBASE shows.
  EXPECT_EQ(one("SELECT x FROM f WHERE id = 1"), "1.500000");
  // Comparisons and order see the numbers, however each is written in the field.
  EXPECT_EQ(rows("SELECT id FROM f WHERE x > 1 ORDER BY x"), (Rows{"1", "6", "3"}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM f WHERE x < 0"), "2");
}

TEST_F(DbaseLimits, FloatValuesTheWidthCannotHoldAreRefused) {
  exec("CREATE TABLE n (x FLOAT(5, 2))");
  exec("INSERT INTO n VALUES (12.345)");
  EXPECT_EQ(one("SELECT x FROM n"), "12.35");  // five characters: rounded to them
  const std::string e = error_of("INSERT INTO n VALUES (1E300)");
  EXPECT_NE(e.find("does not fit F(5,2)"), std::string::npos) << e;
}

TEST_F(DbaseLimits, AnIndexOnAFloatColumnOrdersEveryNotation) {
  exec("CREATE TABLE g (x FLOAT)");
  exec("CREATE INDEX gx ON g (x)");
  exec("INSERT INTO g VALUES (1E25), (1.5), (-1E25), (1E-30), (-3.25), (2E20), (0)");
  EXPECT_EQ(rows("SELECT x FROM g WHERE x > 1 ORDER BY x"), (Rows{"1.500000", "2e+20", "1e+25"}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM g WHERE x = 1E25"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM g WHERE x > 0 AND x < 1E-20"), "1");
}

TEST_F(DbaseLimits, AnEmptyMemoIsTheBlankOneDbaseWrites) {
  // dBASE has no NULL memo apart from the empty one, a blank pointer, which is what '' gets;
  // it reads back as a memo dBASE left empty does: NULL.
  exec("CREATE TABLE m (id INTEGER, note BLOB(10, 1)) LEVEL 4");
  exec("INSERT INTO m VALUES (1, ''), (2, NULL), (3, 'text')");
  EXPECT_EQ(rows("SELECT id, CHAR_LENGTH(note) FROM m ORDER BY id"),
            (Rows{"1|NULL", "2|NULL", "3|4"}));
  exec("UPDATE m SET note = '' WHERE id = 3");
  EXPECT_EQ(one("SELECT COUNT(*) FROM m WHERE note IS NULL"), "3");
}

TEST_F(DbaseLimits, TimestampColumnsIndex) {
  exec("CREATE TABLE t (id INTEGER, at TIMESTAMP)");
  exec(
      "INSERT INTO t VALUES (1, TIMESTAMP '2024-03-01 12:00:00'), "
      "(2, TIMESTAMP '2024-03-01 11:59:59.999'), (3, NULL), (4, TIMESTAMP '1999-12-31 23:00:00')");
  exec("CREATE INDEX tat ON t (at)");
  EXPECT_EQ(rows("SELECT id FROM t WHERE at >= TIMESTAMP '2000-01-01 00:00:00' ORDER BY at"),
            (Rows{"2", "1"}));
  exec("INSERT INTO t VALUES (5, TIMESTAMP '2024-03-01 11:59:59.998')");
  EXPECT_EQ(rows("SELECT id FROM t WHERE at > TIMESTAMP '2024-01-01 00:00:00' ORDER BY at"),
            (Rows{"5", "2", "1"}));
  EXPECT_EQ(one("SELECT id FROM t WHERE at = TIMESTAMP '2024-03-01 11:59:59.999'"), "2");
}

class ParadoxLimits : public SqlTest {};

TEST_F(ParadoxLimits, MemosKeepUpTo240BytesInTheRecord) {
  exec("CREATE TABLE b (id INTEGER, m BLOB(250, 1), g BLOB(250, 2))");
  EXPECT_EQ(open_table(dir_.file("b.db"))->schema()[1].size, 250);
  const std::string lengths[] = {"0", "1", "240", "241", "5000"};
  int id = 0;
  for (const std::string& n : lengths) {
    ++id;
    exec("INSERT INTO b (id) VALUES (" + std::to_string(id) + ")");
    const std::string text = "'" + std::string(std::stoul(n), 'x') + "'";
    exec("UPDATE b SET m = " + text + " WHERE id = " + std::to_string(id));
  }
  // An empty Paradox memo is no memo: NULL.
  EXPECT_EQ(rows("SELECT CHAR_LENGTH(m) FROM b ORDER BY id"),
            (Rows{"NULL", "1", "240", "241", "5000"}));
  const std::string e = error_of("CREATE TABLE c (m BLOB(251, 1))");
  EXPECT_NE(e.find("BLOB(251,1)"), std::string::npos) << e;
}

TEST_F(ParadoxLimits, RecordsWiderThan4KBMakeALevel7Table) {
  std::string columns;
  for (int i = 0; i < 40; ++i) columns += (i ? ", c" : "c") + std::to_string(i) + " CHAR(255)";
  exec("CREATE TABLE w (" + columns + ")");  // 10,200 bytes a record
  auto t = open_table(dir_.file("w.db"));
  EXPECT_EQ(t->create_options().version, 70);
  exec("INSERT INTO w (c0, c39) VALUES ('first', 'last')");
  EXPECT_EQ(one("SELECT c0, c39 FROM w"), "first|last");
  // Past what a 32 KB block holds: refused, saying so.
  columns.clear();
  for (int i = 0; i < 130; ++i) columns += (i ? ", c" : "c") + std::to_string(i) + " CHAR(255)";
  std::string e = error_of("CREATE TABLE x (" + columns + ")");
  EXPECT_NE(e.find("do not fit a block of 32768 bytes"), std::string::npos) << e;
  e = error_of(
      "CREATE TABLE y (a CHAR(255), b CHAR(255), c CHAR(255), d CHAR(255), "
      "e CHAR(255), f CHAR(255), g CHAR(255), h CHAR(255), i CHAR(255), "
      "j CHAR(255), k CHAR(255), l CHAR(255), m CHAR(255), n CHAR(255), "
      "o CHAR(255), p CHAR(255), q CHAR(255)) LEVEL 5");
  EXPECT_NE(e.find("version 70"), std::string::npos) << e;
}

}  // namespace
}  // namespace tessaly::testing
