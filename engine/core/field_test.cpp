/*
 * Tests a field's value against a constant under one comparison operator. The value's kind picks
 * the comparison, whose sign holds() turns into the answer: 1 for true, 0 for false or unknown,
 * and -1 when the two kinds are not compared here, which callers must not take for true.
 */
#include "tessaly/field_test.h"

#include <cmath>
#include <string_view>

namespace tessaly {
namespace {

template <typename T>
int three_way(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::string_view trim_blanks(std::string_view t) {
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return t;
}

}  // namespace

// c is the sign of value against constant: 3 against 5 gives a negative c, so kLt, kLe and kNe
// hold.
bool FieldTest::holds(int c) const {
  switch (op) {
    case Op::kEq:
      return c == 0;
    case Op::kNe:
      return c != 0;
    case Op::kLt:
      return c < 0;
    case Op::kLe:
      return c <= 0;
    case Op::kGt:
      return c > 0;
    case Op::kGe:
      return c >= 0;
  }
  return false;
}

// True only if each byte of a text constant is from 1 to 127; an empty text passes.
bool FieldTest::ascii_text() const {
  if (constant.kind() != Value::Kind::kText) return false;
  for (unsigned char c : constant.as_text())
    if (c >= 0x80 || c == 0) return false;
  return true;
}

bool FieldTest::test_text(std::string_view s) const {
  // Trailing blanks are dropped from both sides, so "AB  " equals "AB"; tabs and leading blanks
  // still count.
  return holds(three_way(trim_blanks(s).compare(trim_blanks(constant.as_text())), 0));
}

TextMatcher::TextMatcher(const FieldTest& t)
    : test_(t), op_(t.op), text_(trim_blanks(t.constant.as_text())) {}

int FieldTest::test(const Value& v) const {
  using K = Value::Kind;
  const K q = constant.kind();
  switch (v.kind()) {
    case K::kNull:
      // A null fails every operator, kNe included.
      return 0;  // unknown
    case K::kInt:
    case K::kDouble:
    case K::kDecimal: {
      // Numbers of any kind meet as SQL compares them; the same kinds take a shortcut.
      if (!constant.is_numeric()) return -1;
      if (v.kind() == K::kInt && q == K::kInt)
        return holds(three_way(v.as_int(), constant.as_int()));
      if (v.kind() == K::kDouble && q == K::kDouble) {
        const double x = v.as_double(), y = constant.as_double();
        // A NaN has no place in three_way, which would call it equal to anything, so it goes on to
        // Value::compare.
        if (!std::isnan(x) && !std::isnan(y)) return holds(three_way(x, y));
      }
      if (v.kind() == K::kDecimal && q == K::kDecimal) {
        const Decimal d = v.as_decimal(), c = constant.as_decimal();
        // At equal scales the mantissas order as the numbers do: 1.50 and 2.25 compare as 150 and
        // 225.
        if (d.scale == c.scale) return holds(three_way(d.mantissa, c.mantissa));
      }
      return holds(Value::compare(v, constant));
    }
    case K::kDate:
    case K::kTimestamp:
      if (q != K::kDate && q != K::kTimestamp) return -1;
      return holds(Value::compare(v, constant));
    case K::kTime:
      if (q != K::kTime) return -1;
      return holds(three_way(v.as_int(), constant.as_int()));
    case K::kText:
      if (q != K::kText) return -1;
      return test_text(v.as_text());
    default:
      return -1;
  }
}

}  // namespace tessaly
