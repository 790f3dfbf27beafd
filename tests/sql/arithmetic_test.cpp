// Arithmetic is exact or fails: integers that leave 64 bits go on as decimals, decimals keep up
// to 38 digits (fewer decimals when a result needs more), and a whole part beyond 38 digits is a
// "numeric overflow" error naming the operation and its place, never a wrapped value.
#include <gtest/gtest.h>

#include "sql_fixture.h"

namespace tessaly::testing {
namespace {

using Rows = std::vector<std::string>;

class SqlArithmetic : public SqlTest {
 protected:
  void SetUp() override {
    exec("CREATE TABLE n (a INTEGER)");
    exec("INSERT INTO n VALUES (1), (2), (3)");
  }
};

// 38 nines: the largest mantissa a decimal holds.
const std::string kNines(38, '9');

TEST_F(SqlArithmetic, ResultsAreExactOrNumericOverflow) {
  struct Case {
    std::string expr;
    std::string value;  // empty: the expression fails
    std::string error;  // what the message says (after "numeric overflow at line 1, column ")
  };
  const Case cases[] = {
      // Integers beyond 64 bits carry on exactly.
      {"9223372036854775807 + 1", "9223372036854775808", ""},
      {"-9223372036854775807 - 2", "-9223372036854775809", ""},
      {"9223372036854775807 * 2", "18446744073709551614", ""},
      {"(-9223372036854775807 - 1) / -1", "9223372036854775808", ""},
      {"-(-9223372036854775807 - 1)", "9223372036854775808", ""},
      {"ABS(-9223372036854775807 - 1)", "9223372036854775808", ""},
      {"9223372036854775807 * 9223372036854775807", "85070591730234615847396907784232501249", ""},
      {"9223372036854775807 * 9223372036854775807 * 2", "",
       "50: 85070591730234615847396907784232501249 * 2 needs more than 38 digits"},
      // Decimals: 38 digits, then overflow.
      {kNines + " - 1", std::string(37, '9') + "8", ""},
      {kNines + " + 1", "", "47: " + kNines + " + 1 needs more than 38 digits"},
      {"-" + kNines + " - 1", "", "48: -" + kNines + " - 1 needs more than 38 digits"},
      {"10000000000000000000.0 * 10000000000000000000", "", "31: "},
      {"10000000000000000000000000000000000000 / 0.01", "", "47: "},
      {"0.5 % 0.3", "0.2", ""},
      // A result with more digits than fit keeps fewer decimals, rounded.
      {"1.0 / 0.000000000000000000001", "1000000000000000000000.0000000000000000", ""},
      {"1 / 0.000000000000000000000000000000000001", "1000000000000000000000000000000000000.0", ""},
      {"2.0 / 3", "0.66667", ""},
      {"-2.0 / 3", "-0.66667", ""},
      {"9999999999999999999.5 * 10000000000000000000", "99999999999999999995000000000000000000",
       ""},
      {"12345678901234567890.123456789012345678 + 0.0000000000000000006",
       "12345678901234567890.123456789012345679", ""},
      {"0.00000000000000000001 * 0.00000000000000000001", "0.00000000000000000000", ""},
      {std::string(37, '9') + "8 + 0.5", kNines, ""},
      {std::string(37, '9') + "8 + 0.4", std::string(37, '9') + "8", ""},
      {kNines + " + 0.5", "", "47: "},  // rounds up past 38 digits
      // Comparisons near 38 digits are exact too (no common scale holds both here).
      {"99999999999999999999.999999999999999999 < 100000000000000000000.00000000000000000", "true",
       ""},
      {"-99999999999999999999.999999999999999999 < -100000000000000000000.00000000000000000",
       "false", ""},
      {"99999999999999999999.999999999999999999 = 100000000000000000000.00000000000000000", "false",
       ""},
      // Dates stay within the calendar.
      {"DATE '2024-03-01' - 9223372036854775807", "", ""},
      {"DATE '9999-12-31' + 1", "", ""},
      {"1 + DATE '0001-01-01' - 1", "0001-01-01", ""},
  };
  for (const Case& c : cases) {
    const std::string sql = "SELECT " + c.expr;
    if (!c.value.empty()) {
      EXPECT_EQ(one(sql), c.value) << c.expr;
      continue;
    }
    const std::string m = error_of(sql);
    const char* kind = c.expr.find("DATE") != std::string::npos ? "date out of range at line 1"
                                                                : "numeric overflow at line 1";
    EXPECT_NE(m.find(kind), std::string::npos) << c.expr << ": " << m;
    EXPECT_NE(m.find("column " + c.error), std::string::npos) << c.expr << ": " << m;
  }
}

TEST_F(SqlArithmetic, SumAndAvgAreExactOrNumericOverflow) {
  // Integer totals beyond 64 bits are exact decimals.
  EXPECT_EQ(one("SELECT SUM(a + 9223372036854775800) FROM n"), "27670116110564327406");
  EXPECT_EQ(one("SELECT SUM(a * 10000000000000000000000000000000000000) FROM n"),
            "60000000000000000000000000000000000000");
  // Every row fits; their total does not.
  for (const char* fn : {"SUM", "AVG"}) {
    const std::string m =
        error_of(std::string("SELECT COUNT(*), ") + fn +
                 "(a * 30000000000000000000000000000000000000) FROM n GROUP BY a / 10");
    EXPECT_NE(m.find(std::string("numeric overflow in ") + fn + " at line 1, column 18"),
              std::string::npos)
        << m;
    EXPECT_NE(m.find("needs more than 38 digits"), std::string::npos) << m;
  }
  // AVG is a floating point number, of the exact total.
  EXPECT_DOUBLE_EQ(std::stod(one("SELECT AVG(a * 10000000000000000000000000000000000000) FROM n")),
                   2e37);
}

TEST_F(SqlArithmetic, OverflowOnALateRowChangesNothing) {
  const std::string m =
      error_of("UPDATE n SET a = CASE WHEN a = 3 THEN " + kNines + " + a ELSE a + 10 END");
  EXPECT_NE(m.find("numeric overflow at line 1"), std::string::npos) << m;
  EXPECT_EQ(rows("SELECT a FROM n ORDER BY a"), (Rows{"1", "2", "3"}));
}

}  // namespace
}  // namespace tessaly::testing
