#include "tessaly/value.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <utility>

#include "tessaly/error.h"

namespace tessaly {
namespace {

TEST(Decimal, ParseAndPrintKeepScale) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"12.50", "12.50"}, {"-0.05", "-0.05"},
      {" 7 ", "7"},       {"+3.", "3"},
      {".5", "0.5"},      {"-.5", "-0.5"},
      {"0.000", "0.000"}, {"12345678901234567890123456789012", "12345678901234567890123456789012"}};
  for (const Case& c : cases) {
    auto d = Decimal::parse(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(d->to_string(), c.out) << c.in;
  }
  for (const char* bad : {"", " ", ".", "-", "1.2.3", "1e3", "12a", "1,200.00"})
    EXPECT_FALSE(Decimal::parse(bad)) << bad;
}

TEST(Decimal, RescaleRoundsHalfAwayFromZero) {
  EXPECT_EQ(Decimal::parse("2.345")->rescaled(2).to_string(), "2.35");
  EXPECT_EQ(Decimal::parse("-2.345")->rescaled(2).to_string(), "-2.35");
  EXPECT_EQ(Decimal::parse("2.344")->rescaled(2).to_string(), "2.34");
  EXPECT_EQ(Decimal::parse("2.5")->rescaled(3).to_string(), "2.500");
  EXPECT_EQ(Decimal::parse("1.10")->compare(*Decimal::parse("1.1")), 0);
  EXPECT_EQ(Decimal::parse("-1")->compare(*Decimal::parse("0.5")), -1);
}

TEST(Calendar, DayNumbersAndText) {
  EXPECT_EQ(cal::days_from_civil(1, 1, 1), 1);
  EXPECT_EQ(cal::format_date(cal::days_from_civil(2024, 2, 29)), "2024-02-29");
  EXPECT_EQ(cal::format_date(cal::days_from_civil(9999, 12, 31)), "9999-12-31");
  EXPECT_EQ(cal::format_date(cal::days_from_civil(1899, 12, 30)), "1899-12-30");
  // Zero-padded years at the low end, more digits past 9999.
  EXPECT_EQ(cal::format_date(1), "0001-01-01");
  EXPECT_EQ(cal::format_date(cal::days_from_civil(987, 6, 5)), "0987-06-05");
  EXPECT_EQ(cal::format_date(cal::days_from_civil(10000, 1, 1)), "10000-01-01");
  // Round trip across a long range, including leap centuries.
  for (int32_t d = 1; d < 3700000; d += 997) {
    int y, m, dd;
    cal::civil_from_days(d, &y, &m, &dd);
    ASSERT_EQ(cal::days_from_civil(y, m, dd), d);
  }
  EXPECT_EQ(*cal::parse_date("3/1/2024"), cal::days_from_civil(2024, 3, 1));
  EXPECT_EQ(*cal::parse_date("2024-03-01"), cal::days_from_civil(2024, 3, 1));
  for (const char* bad : {"2023-02-29", "2024-13-01", "13/1/2024", "1/1/24", "", "2024-3-1"})
    EXPECT_FALSE(cal::parse_date(bad)) << bad;
  EXPECT_EQ(*cal::parse_time("14:30"), (14 * 60 + 30) * 60000);
  EXPECT_EQ(*cal::parse_time("00:00:01.5"), 1500);
  EXPECT_FALSE(cal::parse_time("24:00:00"));
  auto ts = cal::parse_timestamp("2024-03-01 14:30:00.001");
  ASSERT_TRUE(ts);
  EXPECT_EQ(cal::format_timestamp(*ts, false), "2024-03-01 14:30:00.001");
  EXPECT_EQ(cal::format_timestamp(*cal::parse_timestamp("2024-03-01"), false),
            "2024-03-01 00:00:00");
}

TEST(Value, CompareAcrossKindsAndTrailingBlanks) {
  EXPECT_LT(Value::compare(Value::null(), Value::integer(-5)), 0);
  EXPECT_EQ(Value::compare(Value::integer(2), Value::real(2.0)), 0);
  EXPECT_EQ(Value::compare(Value::integer(2), Value::decimal(*Decimal::parse("2.00"))), 0);
  EXPECT_GT(Value::compare(Value::decimal(*Decimal::parse("2.01")), Value::integer(2)), 0);
  EXPECT_EQ(Value::compare(Value::text("abc  "), Value::text("abc")), 0);
  EXPECT_LT(Value::compare(Value::text("ab"), Value::text("abc")), 0);
  EXPECT_EQ(Value::compare(Value::date(10), Value::timestamp(10 * cal::kMsPerDay)), 0);
}

// Doubles print as the shortest text that reads back, laid out as printf's %g with at least
// 15 digits: the boundaries of plain versus exponent notation are where a faster formatter
// would drift.
TEST(Value, DoubleTextLayout) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {-3.75, "-3.75"},
      {1e-4, "0.0001"},
      {1.5e-5, "1.5e-05"},
      {1e14, "100000000000000"},
      {1e15, "1e+15"},
      {1234567890123456.0, "1234567890123456"},
      {12345678901234568.0, "12345678901234568"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1.0 / 3, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "4.94065645841247e-324"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(Value::real(d).to_string(), text) << text;
}

// Exact mantissas take a quick path; every path must land on the double the text reads as.
TEST(Decimal, ToDoubleIsTheNearestDouble) {
  for (const char* text :
       {"0.1", "-123456.78", "9007199254740991.5", "9007199254740993", "0.0000000000000000000001",
        "1.00000000000000000000001", "123456789012345678901234567.89", "-0.30000000000000004"})
    EXPECT_EQ(Decimal::parse(text)->to_double(), std::strtod(text, nullptr)) << text;
}

TEST(Value, AssignTextReplacesAnyKind) {
  Value v = Value::decimal(*Decimal::parse("12.50"));
  v.assign_text("a longer text than fits inline");
  EXPECT_EQ(v, Value::text("a longer text than fits inline"));
  v.assign_text("");
  EXPECT_EQ(v.kind(), Value::Kind::kText);
  EXPECT_EQ(v.as_text(), "");
}

TEST(Value, DisplayText) {
  EXPECT_EQ(Value::real(0.1).to_string(), "0.1");
  EXPECT_EQ(Value::real(1.7976931348623157e308).to_string(), "1.7976931348623157e+308");
  EXPECT_EQ(Value::bytes(std::string("\x00\xff", 2)).to_string(), "00ff");
  EXPECT_EQ(Value::boolean(false).to_string(), "false");
  EXPECT_EQ(Value::time(3723004).to_string(), "01:02:03.004");
  Value copy = Value::text("copied");
  Value other = copy;
  EXPECT_EQ(other.as_text(), "copied");
}

}  // namespace
}  // namespace tessaly

namespace tessaly {
namespace {

TEST(Decimal, OutOfRangeScalesAreErrorsNotOverflow) {
  Decimal big = *Decimal::parse("99999999999999999999999999999999999");
  EXPECT_THROW(big.rescaled(10), Error);
  EXPECT_THROW(Decimal::from_int(1).rescaled(200), Error);
  EXPECT_EQ(Decimal::from_int(5).rescaled(37).rescaled(0).to_string(), "5");
  Decimal tiny{1, 38};
  EXPECT_EQ(tiny.compare(big), -1);
  EXPECT_EQ(big.compare(tiny), 1);
}

}  // namespace
}  // namespace tessaly
