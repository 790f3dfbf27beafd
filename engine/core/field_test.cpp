#include "tessaly/field_test.h"

#include <cmath>
#include <string_view>

namespace tessaly {
namespace {

constexpr int64_t kExact = int64_t{1} << 53;  // integers a double holds exactly

template <typename T>
int three_way(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::string_view trim_blanks(std::string_view t) {
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return t;
}

}  // namespace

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

bool FieldTest::ascii_text() const {
  if (constant.kind() != Value::Kind::kText) return false;
  for (unsigned char c : constant.as_text())
    if (c >= 0x80 || c == 0) return false;
  return true;
}

bool FieldTest::test_text(std::string_view s) const {
  return holds(three_way(trim_blanks(s).compare(trim_blanks(constant.as_text())), 0));
}

TextMatcher::TextMatcher(const FieldTest& t)
    : test_(t), op_(t.op), text_(trim_blanks(t.constant.as_text())) {}

int FieldTest::test(const Value& v) const {
  using K = Value::Kind;
  const K q = constant.kind();
  switch (v.kind()) {
    case K::kNull:
      return 0;  // unknown
    case K::kInt: {
      const int64_t x = v.as_int();
      if (q == K::kInt) return holds(three_way(x, constant.as_int()));
      if (q == K::kDouble && x >= -kExact && x <= kExact && !std::isnan(constant.as_double()))
        return holds(three_way(static_cast<double>(x), constant.as_double()));
      return -1;
    }
    case K::kDouble: {
      const double x = v.as_double();
      if (std::isnan(x)) return -1;
      if (q == K::kDouble && !std::isnan(constant.as_double()))
        return holds(three_way(x, constant.as_double()));
      if (q == K::kInt && constant.as_int() >= -kExact && constant.as_int() <= kExact)
        return holds(three_way(x, static_cast<double>(constant.as_int())));
      return -1;
    }
    case K::kDecimal: {
      // Compared exactly only at the same scale; the SQL binder gives a number compared with a
      // decimal column the column's scale.
      if (q != K::kDecimal) return -1;
      const Decimal d = v.as_decimal(), c = constant.as_decimal();
      if (d.scale != c.scale) return -1;
      return holds(three_way(d.mantissa, c.mantissa));
    }
    case K::kText:
      if (q != K::kText) return -1;
      return test_text(v.as_text());
    default:
      return -1;
  }
}

}  // namespace tessaly
