#include "tessaly/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tessaly {
namespace {

std::string_view rtrim_blanks(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

int kind_rank(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull:
      return 0;
    case Value::Kind::kBool:
      return 1;
    case Value::Kind::kInt:
    case Value::Kind::kDouble:
    case Value::Kind::kDecimal:
      return 2;
    case Value::Kind::kDate:
    case Value::Kind::kTimestamp:
      return 3;
    case Value::Kind::kTime:
      return 4;
    case Value::Kind::kText:
      return 5;
    case Value::Kind::kBytes:
      return 6;
  }
  return 7;
}

template <typename T>
int cmp3(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// The shortest text that reads back as the same double, laid out as printf's %g does with at
// least 15 significant digits: plain notation for exponents -4 up to the digit count (15 at
// least), exponent notation otherwise, no trailing zeros.
std::string shortest_double(double d) {
  if (!std::isfinite(d))
    return std::isnan(d) ? (std::signbit(d) ? "-nan" : "nan") : (d < 0 ? "-inf" : "inf");
  if (d != 0 && std::fabs(d) < std::numeric_limits<double>::min()) {
    // Subnormals carry fewer digits than 15, so the shortest form would print fewer than %g.
    char buf[64];
    for (int prec = 15; prec <= 17; ++prec) {
      std::snprintf(buf, sizeof buf, "%.*g", prec, d);
      if (std::strtod(buf, nullptr) == d) break;
    }
    return buf;
  }
  char sci[64];
  char* end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  std::string_view text(sci, static_cast<size_t>(end - sci));
  size_t e = text.find('e');
  int exp = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), end, exp);
  std::string digits;
  size_t i = 0;
  bool negative = text[0] == '-';
  if (negative) ++i;
  for (; i < e; ++i)
    if (text[i] != '.') digits += text[i];
  int n = static_cast<int>(digits.size());
  if (exp < -4 || exp >= std::max(15, n)) return std::string(text);
  std::string out = negative ? "-" : "";
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (n <= exp + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  }
  return out;
}

}  // namespace

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.i_ = b ? 1 : 0;
  return v;
}
Value Value::integer(int64_t x) {
  Value v;
  v.kind_ = Kind::kInt;
  v.i_ = x;
  return v;
}
Value Value::real(double x) {
  Value v;
  v.kind_ = Kind::kDouble;
  v.d_ = x;
  return v;
}
Value Value::decimal(Decimal d) {
  Value v;
  v.kind_ = Kind::kDecimal;
  v.m_ = d.mantissa;
  v.scale_ = static_cast<int8_t>(d.scale);
  return v;
}
Value Value::text(std::string s) {
  Value v;
  v.kind_ = Kind::kText;
  v.s_ = std::move(s);
  return v;
}

void Value::assign_text(std::string_view s) {
  kind_ = Kind::kText;
  scale_ = 0;
  i_ = 0;
  s_.assign(s.data(), s.size());
}
Value Value::date(int32_t days) {
  Value v;
  v.kind_ = Kind::kDate;
  v.i_ = days;
  return v;
}
Value Value::time(int32_t ms) {
  Value v;
  v.kind_ = Kind::kTime;
  v.i_ = ms;
  return v;
}
Value Value::timestamp(int64_t ms) {
  Value v;
  v.kind_ = Kind::kTimestamp;
  v.i_ = ms;
  return v;
}
Value Value::bytes(std::string b) {
  Value v;
  v.kind_ = Kind::kBytes;
  v.s_ = std::move(b);
  return v;
}

double Value::as_double() const {
  switch (kind_) {
    case Kind::kDouble:
      return d_;
    case Kind::kDecimal:
      return Decimal{m_, scale_}.to_double();
    default:
      return static_cast<double>(i_);
  }
}

Decimal Value::as_decimal() const {
  switch (kind_) {
    case Kind::kDecimal:
      return Decimal{m_, scale_};
    case Kind::kDouble: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.15g", d_);
      if (auto d = Decimal::parse(buf)) return *d;
      // Exponent form (very large or small): fall back to a fixed rendering.
      std::snprintf(buf, sizeof buf, "%.6f", d_);
      if (auto d = Decimal::parse(buf)) return *d;
      return Decimal{};
    }
    default:
      return Decimal{i_, 0};
  }
}

std::string Value::to_string() const {
  switch (kind_) {
    case Kind::kNull:
      return "";
    case Kind::kBool:
      return i_ ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kDouble:
      return shortest_double(d_);
    case Kind::kDecimal:
      return Decimal{m_, scale_}.to_string();
    case Kind::kText:
      return s_;
    case Kind::kDate:
      return cal::format_date(as_date());
    case Kind::kTime:
      return cal::format_time(as_time(), false);
    case Kind::kTimestamp:
      return cal::format_timestamp(i_, false);
    case Kind::kBytes: {
      static const char* hex = "0123456789abcdef";
      std::string out;
      out.reserve(s_.size() * 2);
      for (unsigned char c : s_) {
        out += hex[c >> 4];
        out += hex[c & 15];
      }
      return out;
    }
  }
  return "";
}

int Value::compare(const Value& a, const Value& b) {
  int ra = kind_rank(a.kind_), rb = kind_rank(b.kind_);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (a.kind_) {
    case Kind::kNull:
      return 0;
    case Kind::kBool:
      return cmp3(a.i_, b.i_);
    case Kind::kInt:
    case Kind::kDouble:
    case Kind::kDecimal: {
      if (a.kind_ == Kind::kInt && b.kind_ == Kind::kInt) return cmp3(a.i_, b.i_);
      if (a.kind_ == Kind::kDouble || b.kind_ == Kind::kDouble) {
        double x = a.as_double(), y = b.as_double();
        if (std::isnan(x) || std::isnan(y)) return cmp3(std::isnan(x), std::isnan(y));
        return cmp3(x, y);
      }
      return a.as_decimal().compare(b.as_decimal());
    }
    case Kind::kDate:
    case Kind::kTimestamp: {
      // A date compares as the timestamp of its midnight.
      int64_t x = a.kind_ == Kind::kDate ? a.i_ * cal::kMsPerDay : a.i_;
      int64_t y = b.kind_ == Kind::kDate ? b.i_ * cal::kMsPerDay : b.i_;
      return cmp3(x, y);
    }
    case Kind::kTime:
      return cmp3(a.i_, b.i_);
    case Kind::kText: {
      std::string_view x = rtrim_blanks(a.s_), y = rtrim_blanks(b.s_);
      int c = x.compare(y);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Kind::kBytes: {
      int c = a.s_.compare(b.s_);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
  return 0;
}

}  // namespace tessaly
