#include "dbase/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tessaly::dbase {
namespace {

// A number as its significant digits: 0.digits * 10^point, no leading or trailing zeros in
// `digits` (empty: zero).
struct NumberDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

void strip_zeros(NumberDigits* n) {
  size_t lead = 0;
  while (lead < n->digits.size() && n->digits[lead] == '0') ++lead;
  n->digits.erase(0, lead);
  n->point -= static_cast<int>(lead);
  while (!n->digits.empty() && n->digits.back() == '0') n->digits.pop_back();
  if (n->digits.empty()) *n = NumberDigits{};
}

NumberDigits digits_of(const Decimal& d) {
  NumberDigits n;
  n.negative = d.mantissa < 0;
  unsigned __int128 m = n.negative ? -static_cast<unsigned __int128>(d.mantissa)
                                   : static_cast<unsigned __int128>(d.mantissa);
  do {
    n.digits.insert(n.digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  n.point = static_cast<int>(n.digits.size()) - d.scale;
  strip_zeros(&n);
  return n;
}

// The shortest decimal that reads back as `x` (finite).
NumberDigits digits_of(double x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));  // "-1.2345e-05"
  NumberDigits n;
  if (!s.empty() && s[0] == '-') {
    n.negative = true;
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') n.digits += c;
  int exponent = 0;
  std::string_view ex = s.substr(e + 1);
  if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exponent);
  n.point = exponent + 1;
  strip_zeros(&n);
  return n;
}

// `n` rounded half away from zero to `keep` significant digits (keep may be 0 or less: the
// digit that decides lies at or before the first).
NumberDigits rounded(NumberDigits n, int keep) {
  if (keep >= static_cast<int>(n.digits.size())) return n;
  if (keep < 0) return NumberDigits{};
  const bool up = n.digits[static_cast<size_t>(keep)] >= '5';
  n.digits.resize(static_cast<size_t>(keep));
  if (up) {
    int i = keep - 1;
    while (i >= 0 && n.digits[static_cast<size_t>(i)] == '9')
      n.digits[static_cast<size_t>(i--)] = '0';
    if (i >= 0) {
      ++n.digits[static_cast<size_t>(i)];
    } else {
      n.digits.insert(n.digits.begin(), '1');
      ++n.point;
    }
  }
  strip_zeros(&n);
  return n;
}

// Fixed-point text with `decimals` decimals, rounded there.
std::string fixed_text(const NumberDigits& value, int decimals) {
  const NumberDigits n = rounded(value, value.point + decimals);
  std::string out;
  if (n.negative && !n.digits.empty()) out += '-';
  if (n.point <= 0) {
    out += '0';
  } else {
    for (int i = 0; i < n.point; ++i)
      out += i < static_cast<int>(n.digits.size()) ? n.digits[static_cast<size_t>(i)] : '0';
  }
  if (decimals > 0) {
    out += '.';
    for (int i = n.point; i < n.point + decimals; ++i)
      out +=
          i >= 0 && i < static_cast<int>(n.digits.size()) ? n.digits[static_cast<size_t>(i)] : '0';
  }
  return out;
}

// Exponent notation with at most `keep` significant digits: "1.25E+25", "-3E-07".
std::string exponent_text(const NumberDigits& value, int keep) {
  NumberDigits n = rounded(value, keep);
  if (n.digits.empty()) return "0";
  std::string out;
  if (n.negative) out += '-';
  out += n.digits[0];
  if (n.digits.size() > 1) {
    out += '.';
    out.append(n.digits, 1);
  }
  const int exponent = n.point - 1;
  out += exponent < 0 ? "E-" : "E+";
  const std::string digits = std::to_string(std::abs(exponent));
  if (digits.size() < 2) out += '0';
  return out + digits;
}

}  // namespace

std::optional<std::string> float_field_text(const Value& v, size_t width, int decimals) {
  NumberDigits n;
  switch (v.kind()) {
    case Value::Kind::kInt:
    case Value::Kind::kDecimal:
      n = digits_of(v.as_decimal());
      break;
    case Value::Kind::kDouble:
      if (!std::isfinite(v.as_double())) return std::nullopt;
      n = digits_of(v.as_double());
      break;
    case Value::Kind::kText:
      if (auto d = Decimal::parse(v.as_text())) {
        n = digits_of(*d);
      } else if (auto x = exponent_number(v.as_text())) {
        n = digits_of(*x);
      } else {
        return std::nullopt;
      }
      break;
    default:
      return std::nullopt;
  }
  const int w = static_cast<int>(width);
  const int sign = n.negative ? 1 : 0;
  const int integer_part = sign + std::max(n.point, 1);
  // Exact: the field's decimals, or the most of them the width leaves, as long as the value
  // needs no more.
  const int needed = std::max(0, static_cast<int>(n.digits.size()) - n.point);
  const int room = integer_part >= w ? 0 : w - integer_part - 1;
  if (needed <= room) {
    std::string s = fixed_text(n, std::min(std::max(decimals, needed), room));
    if (static_cast<int>(s.size()) <= w) return s;
  }
  // Rounded: fixed-point to the width, or exponent notation, whichever keeps more digits.
  std::string best;
  int best_kept = 0;
  if (integer_part <= w) {
    std::string s = fixed_text(n, room);
    if (static_cast<int>(s.size()) <= w) {
      best = s;
      best_kept = n.point + room;
    }
  }
  for (int keep = static_cast<int>(n.digits.size()); keep > best_kept; --keep) {
    std::string s = exponent_text(n, keep);
    // Rounding up may pass the largest double, which no reader reads back.
    if (static_cast<int>(s.size()) <= w && exponent_number(s)) {
      best = s;
      break;
    }
  }
  return best;
}

std::optional<double> exponent_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\0')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
  if (text.find_first_of("eE") == std::string_view::npos) return std::nullopt;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double x = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), x);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(x))
    return std::nullopt;
  return x;
}

}  // namespace tessaly::dbase
