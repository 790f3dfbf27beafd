#include "dump/encode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "tessaly/error.h"

namespace tessaly::dump {
namespace {

// Length of the well-formed UTF-8 sequence at p (at most `left` bytes), or 0.
size_t utf8_sequence(const unsigned char* p, size_t left) {
  const unsigned c = p[0];
  auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0)) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

// True when the `n` bytes at `p` are all ASCII, eight at a time.
bool all_ascii(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}

// `in` when it is well-formed UTF-8, else a copy in `scratch` with U+FFFD for each byte that
// begins no character.
std::string_view well_formed(std::string_view in, std::string& scratch, bool* repaired) {
  if (all_ascii(in.data(), in.size())) return in;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  while (i < in.size() && p[i] < 0x80) ++i;
  size_t good = i;
  while (i < in.size()) {
    const size_t n = utf8_sequence(p + i, in.size() - i);
    if (n == 0) break;
    i += n;
    good = i;
  }
  if (i == in.size()) return in;
  *repaired = true;
  scratch.assign(in.substr(0, good));
  while (i < in.size()) {
    const size_t n = utf8_sequence(p + i, in.size() - i);
    if (n == 0) {
      scratch += kReplacement;
      ++i;
    } else {
      scratch.append(in.substr(i, n));
      i += n;
    }
  }
  return scratch;
}

// Room for any number, date or time with its quotes.
constexpr size_t kScalarRoom = 64;

constexpr char kDigitPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546"
    "4748495051525354555657585960616263646566676869707172737475767778798081828384858687888990919293"
    "949596979899";

int digits10(uint64_t v) {
  for (int n = 1;; n += 4, v /= 10000) {
    if (v < 10) return n;
    if (v < 100) return n + 1;
    if (v < 1000) return n + 2;
    if (v < 10000) return n + 3;
  }
}

// The `n` digits of `v` (n >= digits10(v); leading zeros fill the rest) at p.
char* put_digits(char* p, uint64_t v, int n) {
  char* q = p + n;
  while (q - p >= 2) {
    q -= 2;
    std::memcpy(q, kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (q > p) *--q = static_cast<char>('0' + v % 10);
  return p + n;
}

char* put_uint(char* p, uint64_t v) {
  return put_digits(p, v, digits10(v));
}

char* put_int(char* p, int64_t v) {
  if (v < 0) *p++ = '-';
  return put_uint(p, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
}

char* put_2(char* p, int v) {
  std::memcpy(p, kDigitPairs + 2 * v, 2);
  return p + 2;
}

// A year of at least four digits; `bc` writes PostgreSQL's "1 BC" for year 0 and so on
// (the caller appends the " BC"), else the ISO sign.
char* put_year(char* p, int y, bool bc) {
  if (y <= 0 && bc) y = 1 - y;
  if (y < 0) {
    *p++ = '-';
    y = -y;
  }
  const auto u = static_cast<uint64_t>(y);
  return put_digits(p, u, std::max(digits10(u), 4));
}

uint64_t magnitude(__int128 m) {
  return static_cast<uint64_t>(m < 0 ? -static_cast<unsigned __int128>(m)
                                     : static_cast<unsigned __int128>(m));
}

bool fits_u64(__int128 m) {
  const auto u = m < 0 ? -static_cast<unsigned __int128>(m) : static_cast<unsigned __int128>(m);
  return u <= UINT64_MAX;
}

// The digits of a mantissa's magnitude, without sign or point, at p.
char* put_mantissa(char* p, __int128 m) {
  if (fits_u64(m)) return put_uint(p, magnitude(m));
  auto u = m < 0 ? -static_cast<unsigned __int128>(m) : static_cast<unsigned __int128>(m);
  constexpr uint64_t kTen19 = 10000000000000000000ull;
  const auto low = static_cast<uint64_t>(u % kTen19);
  u /= kTen19;
  if (u > UINT64_MAX) {
    p = put_uint(p, static_cast<uint64_t>(u / kTen19));
    p = put_digits(p, static_cast<uint64_t>(u % kTen19), 19);
  } else {
    p = put_uint(p, static_cast<uint64_t>(u));
  }
  return put_digits(p, low, 19);
}

int digit_count(__int128 m) {
  if (fits_u64(m)) return digits10(magnitude(m));
  char buf[48];
  return static_cast<int>(put_mantissa(buf, m) - buf);
}

constexpr auto kPowersOf10 = [] {
  std::array<uint64_t, 20> t{};
  t[0] = 1;
  for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
  return t;
}();

// Whether the mantissa's magnitude fits 64 bits and the scale a power of ten there: then the
// parts before and after the point come by one division.
bool splits_in_u64(const Decimal& d) {
  return d.scale >= 0 && d.scale < static_cast<int>(kPowersOf10.size()) && fits_u64(d.mantissa);
}

// The digits before the point (0 for none).
int integer_digits(const Decimal& d) {
  if (splits_in_u64(d)) {
    const uint64_t whole = magnitude(d.mantissa) / kPowersOf10[d.scale];
    return whole ? digits10(whole) : 0;
  }
  return std::max(digit_count(d.mantissa) - d.scale, 0);
}

char* put_decimal(char* p, const Decimal& d) {
  if (d.mantissa < 0) *p++ = '-';
  if (d.scale <= 0) return put_mantissa(p, d.mantissa);
  if (splits_in_u64(d)) {
    const uint64_t u = magnitude(d.mantissa);
    p = put_uint(p, u / kPowersOf10[d.scale]);
    *p++ = '.';
    return put_digits(p, u % kPowersOf10[d.scale], d.scale);
  }
  // The digits, then the point moved in before the last `scale` of them, with at least one
  // digit before it.
  char digits[48];
  const int n = static_cast<int>(put_mantissa(digits, d.mantissa) - digits);
  if (n <= d.scale) {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<size_t>(d.scale - n));
    p += d.scale - n;
    std::memcpy(p, digits, static_cast<size_t>(n));
    return p + n;
  }
  const int whole = n - d.scale;
  std::memcpy(p, digits, static_cast<size_t>(whole));
  p += whole;
  *p++ = '.';
  std::memcpy(p, digits + whole, static_cast<size_t>(d.scale));
  return p + d.scale;
}

char* put_double(char* p, double v) {
  return std::to_chars(p, p + 32, v).ptr;
}

char* put_hex(char* p, std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  for (unsigned char c : bytes) {
    *p++ = digits[c >> 4];
    *p++ = digits[c & 15];
  }
  return p;
}

bool in_range(int64_t v, int64_t low, int64_t high) {
  return v >= low && v <= high;
}

// The bytes COPY's text format escapes, and NUL, which PostgreSQL text cannot hold.
constexpr auto kCopySpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\\\t\n\r", 4)) t[c] = true;
  t[0] = true;
  return t;
}();

}  // namespace

ValueEncoder::ValueEncoder(Target target, const TablePlan& plan, int codepage)
    : target_(target),
      plan_(plan),
      codepage_(CodePage::for_windows(codepage)),
      issues_(plan.columns.size()),
      ints_(plan.columns.size()) {
  if (!codepage_) codepage_ = CodePage::for_windows(1252);
  for (size_t i = 0; i < plan.columns.size(); ++i) {
    const Column& c = plan.columns[i];
    IntRange& r = ints_[i];
    r.low = INT64_MIN;
    r.high = INT64_MAX;
    switch (c.kind) {
      case ColumnKind::kSmallInt:
      case ColumnKind::kInteger:
      case ColumnKind::kBigInt:
      case ColumnKind::kDouble:
        r.int_column = true;
        break;
      case ColumnKind::kNumeric: {
        // Integers of up to precision - scale digits (all when that passes 18).
        r.int_column = true;
        const int digits = c.precision - c.scale;
        if (target != Target::kPostgres || digits > 18) break;
        int64_t limit = 1;
        for (int d = 0; d < digits; ++d) limit *= 10;
        r.low = 1 - limit;
        r.high = limit - 1;
        break;
      }
      default:
        break;
    }
    if (target == Target::kPostgres && c.kind == ColumnKind::kSmallInt) {
      r.low = INT16_MIN;
      r.high = INT16_MAX;
    }
    if (target == Target::kPostgres && c.kind == ColumnKind::kInteger) {
      r.low = INT32_MIN;
      r.high = INT32_MAX;
    }
  }
}

char* ValueEncoder::put_null(char* p) const {
  if (target_ == Target::kPostgres) {
    std::memcpy(p, "\\N", 2);
    return p + 2;
  }
  if (target_ == Target::kSqlite) {
    std::memcpy(p, "NULL", 4);
    return p + 4;
  }
  return p;
}

char* ValueEncoder::unfit(OutBuffer& out, const Value& v, ColumnIssues& issues, uint64_t row) {
  if (issues.unfit++ == 0)
    issues.first_unfit = "row " + std::to_string(row) + ": " + excerpt(v.to_string());
  return put_null(out.room(kScalarRoom));
}

char* ValueEncoder::put_text(OutBuffer& out, std::string_view text, ColumnIssues& issues) {
  bool repaired = false;
  std::string_view s = well_formed(text, scratch_, &repaired);
  if (repaired) ++issues.invalid_utf8;
  // Each byte becomes at most three (a NUL's U+FFFD, a blob's two hex digits), plus quotes.
  char* p = out.room(3 * s.size() + 16);
  switch (target_) {
    case Target::kPostgres: {
      // COPY's text format: backslash escapes for the separators; PostgreSQL text has no NUL.
      bool had_nul = false;
      for (const char c : s) {
        if (!kCopySpecial[static_cast<unsigned char>(c)]) {
          *p++ = c;
          continue;
        }
        switch (c) {
          case '\\':
            *p++ = '\\';
            *p++ = '\\';
            break;
          case '\t':
            *p++ = '\\';
            *p++ = 't';
            break;
          case '\n':
            *p++ = '\\';
            *p++ = 'n';
            break;
          case '\r':
            *p++ = '\\';
            *p++ = 'r';
            break;
          default:
            std::memcpy(p, kReplacement.data(), kReplacement.size());
            p += kReplacement.size();
            had_nul = true;
        }
      }
      if (had_nul) ++issues.nul;
      return p;
    }
    case Target::kSqlite:
      // A NUL ends a string literal in the shell, which also drops a CR before a line end; a
      // blob cast to text keeps both.
      if (s.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) {
        std::memcpy(p, "CAST(X'", 7);
        p = put_hex(p + 7, s);
        std::memcpy(p, "' AS TEXT)", 10);
        return p + 10;
      }
      *p++ = '\'';
      for (const char c : s) {
        if (c == '\'') *p++ = '\'';
        *p++ = c;
      }
      *p++ = '\'';
      return p;
    case Target::kCsv:
      // Empty text is quoted so that it reads back apart from NULL.
      if (!s.empty() && s.find_first_of(",\"\r\n") == std::string_view::npos) {
        std::memcpy(p, s.data(), s.size());
        return p + s.size();
      }
      *p++ = '"';
      for (const char c : s) {
        if (c == '"') *p++ = '"';
        *p++ = c;
      }
      *p++ = '"';
      return p;
  }
  return p;
}

char* ValueEncoder::put_bytes(OutBuffer& out, std::string_view bytes) {
  char* p = out.room(2 * bytes.size() + 16);
  // An empty CSV field is NULL; empty bytes are quoted, as empty text is.
  if (target_ == Target::kCsv && bytes.empty()) {
    *p++ = '"';
    *p++ = '"';
    return p;
  }
  if (target_ == Target::kPostgres) {
    std::memcpy(p, "\\\\x", 3);
    p += 3;
  }
  if (target_ == Target::kSqlite) {
    *p++ = 'X';
    *p++ = '\'';
  }
  p = put_hex(p, bytes);
  if (target_ == Target::kSqlite) *p++ = '\'';
  return p;
}

char* ValueEncoder::put_number(OutBuffer& out, const Column& c, const Value& v,
                               ColumnIssues& issues, uint64_t row) {
  if (!v.is_numeric()) return unfit(out, v, issues, row);
  char* p = out.room(kScalarRoom);
  if (v.kind() == Value::Kind::kInt) {
    const int64_t x = v.as_int();
    bool fits = true;
    if (target_ == Target::kPostgres) {
      if (c.kind == ColumnKind::kSmallInt) fits = in_range(x, INT16_MIN, INT16_MAX);
      if (c.kind == ColumnKind::kInteger) fits = in_range(x, INT32_MIN, INT32_MAX);
      if (c.kind == ColumnKind::kNumeric) fits = digit_count(x) <= c.precision - c.scale;
    }
    if (!fits) return unfit(out, v, issues, row);
    return put_int(p, x);
  }
  if (v.kind() == Value::Kind::kDouble) {
    const double d = v.as_double();
    if (std::isnan(d)) {
      // SQLite has no NaN: it would store NULL without a word.
      if (target_ == Target::kSqlite) return unfit(out, v, issues, row);
      std::memcpy(p, "NaN", 3);
      return p + 3;
    }
    if (std::isinf(d)) {
      const std::string_view text = target_ == Target::kSqlite ? (d < 0 ? "-9e999" : "9e999")
                                                               : (d < 0 ? "-Infinity" : "Infinity");
      std::memcpy(p, text.data(), text.size());
      return p + text.size();
    }
    if (c.kind != ColumnKind::kDouble && target_ == Target::kPostgres) {
      // A binary number in an exact column: its shortest text, when the column holds it.
      char text[32];
      auto exact = Decimal::parse(std::string_view(text, put_double(text, d) - text));
      if (!exact) return unfit(out, v, issues, row);
      return put_number(out, c, Value::decimal(*exact), issues, row);
    }
    return put_double(p, d);
  }
  Decimal d = v.as_decimal();
  if (target_ == Target::kPostgres) {
    // Trailing zeros past what the column keeps go; any other digit there would be rounded.
    const int keep = c.kind == ColumnKind::kNumeric ? c.scale : 0;
    while (d.scale > keep && d.mantissa % 10 == 0) {
      d.mantissa /= 10;
      --d.scale;
    }
    bool fits = d.scale <= keep;
    switch (c.kind) {
      case ColumnKind::kSmallInt:
        fits = fits && in_range(static_cast<int64_t>(d.mantissa), INT16_MIN, INT16_MAX);
        break;
      case ColumnKind::kInteger:
        fits = fits && in_range(static_cast<int64_t>(d.mantissa), INT32_MIN, INT32_MAX);
        break;
      case ColumnKind::kBigInt:
        fits = fits && d.mantissa >= INT64_MIN && d.mantissa <= INT64_MAX;
        break;
      case ColumnKind::kNumeric:
        fits = fits && integer_digits(d) <= c.precision - c.scale;
        break;
      default:
        break;
    }
    if (!fits) return unfit(out, v, issues, row);
    return put_decimal(p, d);
  }
  // SQLite: decimals as text, which a NUMERIC column keeps exactly unless a REAL holds it.
  if (target_ == Target::kSqlite) *p++ = '\'';
  p = put_decimal(p, d);
  if (target_ == Target::kSqlite) *p++ = '\'';
  return p;
}

char* ValueEncoder::put_calendar(OutBuffer& out, const Column& c, const Value& v,
                                 ColumnIssues& issues, uint64_t row) {
  const bool pg = target_ == Target::kPostgres;
  if (v.kind() == Value::Kind::kDate && c.kind == ColumnKind::kDate) {
    // The everyday date, of a four-digit year after Christ, the same in every target.
    int y = 0, m = 0, d = 0;
    cal::civil_from_days(v.as_date(), &y, &m, &d);
    if (y >= 1 && y <= 9999) {
      char* p = out.room(kScalarRoom);
      if (target_ == Target::kSqlite) *p++ = '\'';
      p = put_digits(p, static_cast<uint64_t>(y), 4);
      *p++ = '-';
      p = put_2(p, m);
      *p++ = '-';
      p = put_2(p, d);
      if (target_ == Target::kSqlite) *p++ = '\'';
      return p;
    }
  }
  int64_t days = 0;
  int32_t ms = -1;  // the time of day; -1: none
  if (c.kind == ColumnKind::kTime) {
    if (v.kind() != Value::Kind::kTime || !in_range(v.as_time(), 0, cal::kMsPerDay))
      return unfit(out, v, issues, row);
    ms = v.as_time();
  } else if (v.kind() == Value::Kind::kDate) {
    days = v.as_date();
    if (c.kind == ColumnKind::kTimestamp) ms = 0;
  } else if (v.kind() == Value::Kind::kTimestamp && c.kind == ColumnKind::kTimestamp) {
    days = v.as_timestamp() / cal::kMsPerDay;
    int64_t rest = v.as_timestamp() % cal::kMsPerDay;
    if (rest < 0) {
      rest += cal::kMsPerDay;
      --days;
    }
    ms = static_cast<int32_t>(rest);
  } else {
    return unfit(out, v, issues, row);
  }
  int y = 0, m = 0, d = 0;
  if (c.kind != ColumnKind::kTime) {
    if (!in_range(days, INT32_MIN, INT32_MAX)) return unfit(out, v, issues, row);
    cal::civil_from_days(static_cast<int32_t>(days), &y, &m, &d);
    // PostgreSQL's dates begin in 4713 BC and its timestamps end in 294276.
    if (pg && (y < -4712 || y > (c.kind == ColumnKind::kDate ? 5874896 : 294275)))
      return unfit(out, v, issues, row);
  }
  char* p = out.room(kScalarRoom);
  if (target_ == Target::kSqlite) *p++ = '\'';
  if (c.kind != ColumnKind::kTime) {
    p = put_year(p, y, pg);
    *p++ = '-';
    p = put_2(p, m);
    *p++ = '-';
    p = put_2(p, d);
    if (ms >= 0) *p++ = ' ';
  }
  if (ms >= 0) {
    // 24:00:00, the end of a day, is a time PostgreSQL takes.
    p = put_2(p, ms / 3600000);
    *p++ = ':';
    p = put_2(p, ms / 60000 % 60);
    *p++ = ':';
    p = put_2(p, ms / 1000 % 60);
    if (ms % 1000) {
      *p++ = '.';
      *p++ = static_cast<char>('0' + ms % 1000 / 100);
      p = put_2(p, ms % 100);
    }
  }
  if (pg && y <= 0 && c.kind != ColumnKind::kTime) {
    std::memcpy(p, " BC", 3);
    p += 3;
  }
  if (target_ == Target::kSqlite) *p++ = '\'';
  return p;
}

char* ValueEncoder::put_value(OutBuffer& out, size_t column, const Value& v, uint64_t row) {
  const Column& c = plan_.columns[column];
  ColumnIssues& issues = issues_[column];
  if (v.is_null()) return put_null(out.room(kScalarRoom));
  switch (c.kind) {
    case ColumnKind::kVarChar:
    case ColumnKind::kText:
      if (v.kind() == Value::Kind::kText) return put_text(out, v.as_text(), issues);
      // Text memos holding NUL bytes come as binary: still text in the table's code page.
      if (v.kind() == Value::Kind::kBytes)
        return put_text(out, codepage_->to_utf8(v.as_bytes()), issues);
      return put_text(out, v.to_string(), issues);
    case ColumnKind::kBytes:
      if (v.kind() == Value::Kind::kBytes || v.kind() == Value::Kind::kText)
        return put_bytes(out, v.as_bytes());
      return put_bytes(out, v.to_string());
    case ColumnKind::kBoolean: {
      if (v.kind() != Value::Kind::kBool) return unfit(out, v, issues, row);
      char* p = out.room(kScalarRoom);
      if (target_ == Target::kPostgres) {
        *p++ = v.as_bool() ? 't' : 'f';
        return p;
      }
      if (target_ == Target::kSqlite) {
        *p++ = v.as_bool() ? '1' : '0';
        return p;
      }
      const std::string_view text = v.as_bool() ? "true" : "false";
      std::memcpy(p, text.data(), text.size());
      return p + text.size();
    }
    case ColumnKind::kDate:
    case ColumnKind::kTime:
    case ColumnKind::kTimestamp:
      return put_calendar(out, c, v, issues, row);
    default:
      return put_number(out, c, v, issues, row);
  }
}

void ValueEncoder::append_row(OutBuffer& out, const Row& values, char separator,
                              std::string_view end, uint64_t row) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += separator;
    const Value& v = values[i];
    const IntRange& ints = ints_[i];
    if (v.kind() == Value::Kind::kInt && ints.int_column && v.as_int() >= ints.low &&
        v.as_int() <= ints.high) {
      out.done(put_int(out.room(kScalarRoom), v.as_int()));
      continue;
    }
    out.done(put_value(out, i, v, row));
  }
  out += end;
}

}  // namespace tessaly::dump
