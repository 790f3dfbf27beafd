#include <cmath>
#include <cstdio>

#include "tessaly/error.h"
#include "tessaly/value.h"

namespace tessaly {
namespace {

constexpr int kMaxScale = 38;

// 10^n for 0 <= n <= 38 (the largest power an __int128 holds).
__int128 pow10(int n) {
  __int128 r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

// mantissa * 10^n, or false when that does not fit.
bool scale_up(__int128 mantissa, int n, __int128* out) {
  if (n > kMaxScale) return mantissa == 0 ? (*out = 0, true) : false;
  return !__builtin_mul_overflow(mantissa, pow10(n), out);
}

}  // namespace

std::optional<Decimal> Decimal::parse(std::string_view text) {
  size_t i = 0, n = text.size();
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  while (n > i && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
  if (i == n) return std::nullopt;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  Decimal d;
  int digits = 0;
  bool point = false;
  for (; i < n; ++i) {
    char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    if (digits >= 38) return std::nullopt;
    if (digits > 0 || c != '0') ++digits;
    d.mantissa = d.mantissa * 10 + (c - '0');
    if (point) ++d.scale;
  }
  if (d.scale > 38) return std::nullopt;
  // A lone "." or "-" is not a number.
  bool any_digit = false;
  for (char c : text) any_digit |= (c >= '0' && c <= '9');
  if (!any_digit) return std::nullopt;
  if (negative) d.mantissa = -d.mantissa;
  return d;
}

std::string Decimal::to_string() const {
  unsigned __int128 v = mantissa < 0 ? -static_cast<unsigned __int128>(mantissa)
                                     : static_cast<unsigned __int128>(mantissa);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  if (scale > 0) {
    if (static_cast<int>(digits.size()) <= scale)
      digits.insert(0, static_cast<size_t>(scale + 1 - digits.size()), '0');
    digits.insert(digits.size() - scale, 1, '.');
  }
  if (mantissa < 0) digits.insert(0, 1, '-');
  return digits;
}

double Decimal::to_double() const {
  // A mantissa below 2^53 and a power of ten up to 1e22 are both exact doubles, so one
  // correctly rounded division gives the nearest double, as reading the text would.
  static constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr __int128 kExactLimit = static_cast<__int128>(1) << 53;
  if (scale >= 0 && scale <= 22 && mantissa < kExactLimit && mantissa > -kExactLimit)
    return static_cast<double>(static_cast<int64_t>(mantissa)) / kExactPow10[scale];
  // Otherwise through text keeps the nearest double for up to 17 significant digits.
  return std::strtod(to_string().c_str(), nullptr);
}

Decimal Decimal::rescaled(int new_scale) const {
  if (new_scale == scale) return *this;
  if (new_scale < 0 || new_scale > kMaxScale)
    throw Error(ErrorCode::kInvalid,
                "a decimal scale of " + std::to_string(new_scale) + " is out of range (0 to 38)");
  if (new_scale > scale) {
    __int128 m;
    if (!scale_up(mantissa, new_scale - scale, &m))
      throw Error(ErrorCode::kInvalid, "the number " + to_string() + " is too large");
    return Decimal{m, new_scale};
  }
  if (scale - new_scale > kMaxScale) return Decimal{0, new_scale};
  __int128 div = pow10(scale - new_scale);
  __int128 q = mantissa / div;
  __int128 r = mantissa % div;
  if (r < 0) r = -r;
  if (r * 2 >= div) q += mantissa < 0 ? -1 : 1;
  return Decimal{q, new_scale};
}

int Decimal::compare(const Decimal& other) const {
  int s = scale > other.scale ? scale : other.scale;
  __int128 a, b;
  if (scale_up(mantissa, s - scale, &a) && scale_up(other.mantissa, s - other.scale, &b))
    return a < b ? -1 : (a > b ? 1 : 0);
  // Magnitudes near the limit of 38 digits: doubles decide well enough.
  double x = to_double(), y = other.to_double();
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace tessaly
