// WHERE conditions a table scan tests on the column value directly (`column op constant`) must
// pick the same rows as the general evaluator, which a CASE around the condition forces.
#include <gtest/gtest.h>

#include "sql_fixture.h"

namespace tessaly::testing {
namespace {

class SqlScanFilter : public SqlTest {
 protected:
  void SetUp() override {
    for (const char* t : {"p", "\"x.dbf\""}) {
      exec(std::string("CREATE TABLE ") + t +
           " (id INTEGER, i INTEGER, d FLOAT, n NUMERIC(8,2), t CHAR(8))");
      exec(std::string("INSERT INTO ") + t +
           " VALUES (1, 3, 2.5, 12.5, 'abc'), (2, -2, 0, -1, 'b'), (3, NULL, NULL, NULL, NULL),"
           " (4, 0, -7.25, 5, ''), (5, 7, 1, 3.14, 'abc  x'), (6, 3, 100, 0.01, 'B'), (7, 1, 1, 1, "
           "'b  ')");
    }
  }
};

TEST_F(SqlScanFilter, QuickConditionsPickTheSameRowsAsTheEvaluator) {
  const char* const conditions[] = {
      "i = 3",     "i <> 3",        "i < 3",
      "i >= -2",   "i > 2.5",       "3 < i",
      "-2 >= i",   "d > 1",         "d <= 2.5",
      "d = 0",     "1 > d",         "d <> 100",
      "n > 5",     "n = 12.5",      "n < 3.14",
      "n >= -1",   "n < 3.145",     "0.01 = n",
      "t = 'abc'", "t = 'abc   '",  "t < 'b'",
      "t <> 'B'",  "t > ''",        "'b' > t",
      "i = NULL",  "t = 'abc  x '", "i > 2 AND t >= 'a'",
  };
  for (const char* table : {"p", "\"x.dbf\""}) {
    for (const char* c : conditions) {
      SCOPED_TRACE(std::string(table) + " WHERE " + c);
      std::string from = std::string(" FROM ") + table + " WHERE ";
      EXPECT_EQ(rows("SELECT id" + from + c + " ORDER BY id"),
                rows("SELECT id" + from + "CASE WHEN " + c + " THEN 1 ELSE 0 END = 1 ORDER BY id"));
    }
  }
  EXPECT_EQ(rows("SELECT id FROM p WHERE i >= 3 ORDER BY id"),
            (std::vector<std::string>{"1", "5", "6"}));
}

TEST_F(SqlScanFilter, KindsThatDoNotCompareStillFail) {
  // Row 3 (all NULL) passes quietly; the others meet a text against a number.
  for (const char* table : {"p", "\"x.dbf\""})
    EXPECT_NE(error_of(std::string("SELECT id FROM ") + table + " WHERE t > 5"), "") << table;
}

}  // namespace
}  // namespace tessaly::testing
