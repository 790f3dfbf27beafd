#include <algorithm>
#include <cmath>
#include <cstdint>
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

using U128 = unsigned __int128;

// The largest mantissa a Decimal holds: kMaxDigits nines.
constexpr __int128 kMaxMantissa = [] {
  __int128 r = 1;
  for (int i = 0; i < Decimal::kMaxDigits; ++i) r *= 10;
  return r - 1;
}();

U128 magnitude(__int128 m) {
  return m < 0 ? -static_cast<U128>(m) : static_cast<U128>(m);
}

// An unsigned 256-bit number (four 64-bit limbs, least significant first): room for the exact
// product of two mantissas, or a sum at a common scale, before it is rounded to fit.
struct Wide {
  uint64_t limb[4] = {0, 0, 0, 0};

  static Wide of(U128 v) {
    Wide w;
    w.limb[0] = static_cast<uint64_t>(v);
    w.limb[1] = static_cast<uint64_t>(v >> 64);
    return w;
  }
  static Wide product(U128 a, U128 b) {
    Wide w;
    const uint64_t x[2] = {static_cast<uint64_t>(a), static_cast<uint64_t>(a >> 64)};
    const uint64_t y[2] = {static_cast<uint64_t>(b), static_cast<uint64_t>(b >> 64)};
    for (int i = 0; i < 2; ++i) {
      U128 carry = 0;
      for (int j = 0; j < 2; ++j) {
        U128 t = static_cast<U128>(x[i]) * y[j] + w.limb[i + j] + carry;
        w.limb[i + j] = static_cast<uint64_t>(t);
        carry = t >> 64;
      }
      w.limb[i + 2] = static_cast<uint64_t>(carry);
    }
    return w;
  }
  // *this + o; both stay below 2^255 here, so nothing carries out.
  Wide plus(const Wide& o) const {
    Wide w;
    U128 carry = 0;
    for (int i = 0; i < 4; ++i) {
      U128 t = static_cast<U128>(limb[i]) + o.limb[i] + carry;
      w.limb[i] = static_cast<uint64_t>(t);
      carry = t >> 64;
    }
    return w;
  }
  // *this - o for *this >= o.
  Wide minus(const Wide& o) const {
    Wide w;
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
      uint64_t d = limb[i] - o.limb[i] - borrow;
      borrow = (limb[i] < o.limb[i] || (limb[i] == o.limb[i] && borrow)) ? 1 : 0;
      w.limb[i] = d;
    }
    return w;
  }
  int compare(const Wide& o) const {
    for (int i = 3; i >= 0; --i)
      if (limb[i] != o.limb[i]) return limb[i] < o.limb[i] ? -1 : 1;
    return 0;
  }
  // Divides by 10 in place and returns the remainder.
  int div10() {
    U128 rem = 0;
    for (int i = 3; i >= 0; --i) {
      U128 cur = (rem << 64) | limb[i];
      limb[i] = static_cast<uint64_t>(cur / 10);
      rem = cur % 10;
    }
    return static_cast<int>(rem);
  }
  // The value when it is at most kMaxMantissa.
  std::optional<U128> small() const {
    if (limb[2] || limb[3]) return std::nullopt;
    U128 v = (static_cast<U128>(limb[1]) << 64) | limb[0];
    if (v > static_cast<U128>(kMaxMantissa)) return std::nullopt;
    return v;
  }
};

// mag * 10^-scale with sign `negative`, as a Decimal of at most `max_scale` decimals and
// kMaxDigits digits: decimals are dropped (rounding half away from zero) until it fits.
std::optional<Decimal> fitted(const Wide& mag, int scale, int max_scale, bool negative) {
  for (int drop = std::max(0, scale - max_scale); drop <= scale; ++drop) {
    Wide m = mag;
    int first_dropped = 0;  // the most significant digit dropped decides the rounding
    for (int i = 0; i < drop; ++i) first_dropped = m.div10();
    auto v = m.small();
    if (!v) continue;
    if (first_dropped >= 5) {
      ++*v;
      if (*v > static_cast<U128>(kMaxMantissa)) continue;
    }
    __int128 r = static_cast<__int128>(*v);
    return Decimal{negative ? -r : r, scale - drop};
  }
  return std::nullopt;
}

// a + b, or a - b when `subtract`, at the larger scale.
std::optional<Decimal> add_or_sub(Decimal a, Decimal b, bool subtract) {
  if (subtract) b.mantissa = -b.mantissa;  // |mantissa| <= kMaxMantissa: never overflows
  const int s = std::max(a.scale, b.scale);
  if (s > Decimal::kMaxDigits) return std::nullopt;
  __int128 p, q, r;
  if (scale_up(a.mantissa, s - a.scale, &p) && scale_up(b.mantissa, s - b.scale, &q) &&
      !__builtin_add_overflow(p, q, &r) && r <= kMaxMantissa && r >= -kMaxMantissa)
    return Decimal{r, s};
  Wide x = Wide::product(magnitude(a.mantissa), static_cast<U128>(pow10(s - a.scale)));
  Wide y = Wide::product(magnitude(b.mantissa), static_cast<U128>(pow10(s - b.scale)));
  const bool xneg = a.mantissa < 0, yneg = b.mantissa < 0;
  if (xneg == yneg) return fitted(x.plus(y), s, s, xneg);
  if (x.compare(y) >= 0) return fitted(x.minus(y), s, s, xneg);
  return fitted(y.minus(x), s, s, yneg);
}

}  // namespace

std::optional<Decimal> Decimal::add(Decimal a, Decimal b) {
  return add_or_sub(a, b, false);
}

std::optional<Decimal> Decimal::sub(Decimal a, Decimal b) {
  return add_or_sub(a, b, true);
}

std::optional<Decimal> Decimal::mul(Decimal a, Decimal b, int max_scale) {
  const int s = a.scale + b.scale;
  __int128 r;
  if (s <= max_scale && !__builtin_mul_overflow(a.mantissa, b.mantissa, &r) && r <= kMaxMantissa &&
      r >= -kMaxMantissa)
    return Decimal{r, s};
  return fitted(Wide::product(magnitude(a.mantissa), magnitude(b.mantissa)), s,
                std::min(max_scale, s), (a.mantissa < 0) != (b.mantissa < 0));
}

std::optional<Decimal> Decimal::div(Decimal a, Decimal b, int scale) {
  const U128 x = magnitude(a.mantissa), y = magnitude(b.mantissa);
  const bool negative = (a.mantissa < 0) != (b.mantissa < 0);
  // The quotient x / y, digit by digit: its whole part, then `wanted` digits after it give
  // the result at `scale` decimals (a negative count drops digits of the whole part).
  const int wanted = b.scale - a.scale + scale;
  U128 m = x / y, rem = x % y;
  int got = 0;
  bool round_up;
  if (wanted < 0) {
    int first_dropped = 0;  // the most significant digit dropped decides the rounding
    for (int i = 0; i < -wanted; ++i) {
      first_dropped = static_cast<int>(m % 10);
      m /= 10;
    }
    round_up = first_dropped >= 5;
    got = wanted;
  } else {
    int digit = 0;
    for (;;) {
      // The next digit of the quotient: 10 * rem / y, added up step by step so that nothing
      // passes 2^128 (rem and y are below 2^127).
      U128 t = 0;
      digit = 0;
      for (int i = 0; i < 10; ++i) {
        t += rem;
        if (t >= y) {
          t -= y;
          ++digit;
        }
      }
      rem = t;
      if (got == wanted) break;
      if (m > (static_cast<U128>(kMaxMantissa) - static_cast<U128>(digit)) / 10) break;
      m = m * 10 + static_cast<U128>(digit);
      ++got;
    }
    round_up = digit >= 5;
  }
  if (round_up && ++m > static_cast<U128>(kMaxMantissa)) {
    m /= 10;  // 10^38 rounded: one digit fewer is exactly 10^37
    --got;
  }
  const int result_scale = scale - (wanted - got);
  if (result_scale < 0) return std::nullopt;
  __int128 r = static_cast<__int128>(m);
  return Decimal{negative ? -r : r, result_scale};
}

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
  // Digits from the right into a buffer: 39 digits, a point, a sign and the zeros before the
  // point of a small fraction (scale up to 38) fit. Values that fit 64 bits (nearly all) are
  // divided as such, far cheaper than 128-bit division.
  char buf[96];
  char* end = buf + sizeof buf;
  char* p = end;
  int written = 0;
  auto digit = [&](unsigned d) {
    if (scale > 0 && written == scale) *--p = '.';
    *--p = static_cast<char>('0' + d);
    ++written;
  };
  while (v > UINT64_MAX) {
    digit(static_cast<unsigned>(v % 10));
    v /= 10;
  }
  uint64_t w = static_cast<uint64_t>(v);
  do {
    digit(static_cast<unsigned>(w % 10));
    w /= 10;
  } while (w != 0);
  while (written <= scale) digit(0);  // "0.05": zeros up to the point and one before it
  if (mantissa < 0) *--p = '-';
  return std::string(p, static_cast<size_t>(end - p));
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
  // Magnitudes near the limit of 38 digits: compared at the common scale in 256 bits.
  const int sign = mantissa < 0 ? -1 : 1, other_sign = other.mantissa < 0 ? -1 : 1;
  if (sign != other_sign) return sign < other_sign ? -1 : 1;
  if (s > kMaxScale) {  // not a scale a Decimal is made with; doubles decide well enough
    double p = to_double(), q = other.to_double();
    return p < q ? -1 : (p > q ? 1 : 0);
  }
  Wide x = Wide::product(magnitude(mantissa), static_cast<U128>(pow10(s - scale)));
  Wide y = Wide::product(magnitude(other.mantissa), static_cast<U128>(pow10(s - other.scale)));
  return sign * x.compare(y);
}

}  // namespace tessaly
