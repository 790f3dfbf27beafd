#include "dump/encode.h"

#include <array>
#include <charconv>
#include <cmath>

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

// `in` when it is well-formed UTF-8, else a copy in `scratch` with U+FFFD for each byte that
// begins no character.
std::string_view well_formed(std::string_view in, std::string& scratch, bool* repaired) {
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

void append_2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// A year of at least four digits; `bc` writes PostgreSQL's "1 BC" for year 0 and so on
// (the caller appends the " BC"), else the ISO sign.
void append_year(std::string& out, int y, bool bc) {
  if (y <= 0 && bc) y = 1 - y;
  if (y < 0) {
    out += '-';
    y = -y;
  }
  if (y < 1000) out.append(y < 10 ? 3 : y < 100 ? 2 : 1, '0');
  append_int(out, y);
}

bool in_range(int64_t v, int64_t low, int64_t high) {
  return v >= low && v <= high;
}

int digit_count(unsigned __int128 m) {
  int n = 0;
  if (m <= UINT64_MAX) {
    for (auto s = static_cast<uint64_t>(m); s != 0; s /= 10) ++n;
    return n;
  }
  for (; m != 0; m /= 10) ++n;
  return n;
}

}  // namespace

void append_int(std::string& out, int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void append_decimal(std::string& out, const Decimal& d) {
  unsigned __int128 m = d.mantissa < 0 ? -static_cast<unsigned __int128>(d.mantissa)
                                       : static_cast<unsigned __int128>(d.mantissa);
  // Digits from the right, the point before the scale-th, at least one digit before it.
  char buf[96];
  char* p = buf + sizeof buf;
  int n = 0;
  auto put = [&](int digit) {
    if (n == d.scale && n > 0) *--p = '.';
    *--p = static_cast<char>('0' + digit);
    ++n;
  };
  if (m <= UINT64_MAX) {
    auto s = static_cast<uint64_t>(m);
    do {
      put(static_cast<int>(s % 10));
      s /= 10;
    } while (s != 0 || n <= d.scale);
  } else {
    do {
      put(static_cast<int>(m % 10));
      m /= 10;
    } while (m != 0 || n <= d.scale);
  }
  if (d.mantissa < 0) *--p = '-';
  out.append(p, buf + sizeof buf - p);
}

void append_double(std::string& out, double v) {
  char buf[32];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void append_hex(std::string& out, std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  const size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  char* p = out.data() + at;
  for (unsigned char c : bytes) {
    *p++ = digits[c >> 4];
    *p++ = digits[c & 15];
  }
}

ValueEncoder::ValueEncoder(Target target, const TablePlan& plan, int codepage)
    : target_(target),
      plan_(plan),
      codepage_(CodePage::for_windows(codepage)),
      issues_(plan.columns.size()) {
  if (!codepage_) codepage_ = CodePage::for_windows(1252);
}

void ValueEncoder::append_null(std::string& out) const {
  if (target_ == Target::kPostgres) out += "\\N";
  if (target_ == Target::kSqlite) out += "NULL";
}

void ValueEncoder::unfit(std::string& out, const Value& v, ColumnIssues& issues, uint64_t row) {
  if (issues.unfit++ == 0)
    issues.first_unfit = "row " + std::to_string(row) + ": " + excerpt(v.to_string());
  append_null(out);
}

void ValueEncoder::append_text(std::string& out, std::string_view text, ColumnIssues& issues) {
  bool repaired = false;
  std::string_view s = well_formed(text, scratch_, &repaired);
  if (repaired) ++issues.invalid_utf8;
  switch (target_) {
    case Target::kPostgres: {
      // COPY's text format: backslash escapes for the separators; PostgreSQL text has no NUL.
      static constexpr auto kSpecial = [] {
        std::array<bool, 256> t{};
        for (unsigned char c : std::string_view("\\\t\n\r", 4)) t[c] = true;
        t[0] = true;
        return t;
      }();
      bool had_nul = false;
      size_t start = 0;
      for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (!kSpecial[static_cast<unsigned char>(c)]) continue;
        out.append(s.data() + start, i - start);
        start = i + 1;
        switch (c) {
          case '\\':
            out += "\\\\";
            break;
          case '\t':
            out += "\\t";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          default:
            out += kReplacement;
            had_nul = true;
        }
      }
      out.append(s.data() + start, s.size() - start);
      if (had_nul) ++issues.nul;
      return;
    }
    case Target::kSqlite:
      // A NUL ends a string literal in the shell, which also drops a CR before a line end; a
      // blob cast to text keeps both.
      if (s.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) {
        out += "CAST(X'";
        append_hex(out, s);
        out += "' AS TEXT)";
        return;
      }
      out += '\'';
      for (size_t at = 0;;) {
        const size_t quote = s.find('\'', at);
        if (quote == std::string_view::npos) {
          out.append(s.substr(at));
          break;
        }
        out.append(s.substr(at, quote + 1 - at));
        out += '\'';
        at = quote + 1;
      }
      out += '\'';
      return;
    case Target::kCsv: {
      // Empty text is quoted so that it reads back apart from NULL.
      if (!s.empty() && s.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(s);
        return;
      }
      out += '"';
      for (char c : s) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
      return;
    }
  }
}

void ValueEncoder::append_bytes(std::string& out, std::string_view bytes) {
  // An empty CSV field is NULL; empty bytes are quoted, as empty text is.
  if (target_ == Target::kCsv && bytes.empty()) {
    out += "\"\"";
    return;
  }
  if (target_ == Target::kPostgres) out += "\\\\x";
  if (target_ == Target::kSqlite) out += "X'";
  append_hex(out, bytes);
  if (target_ == Target::kSqlite) out += '\'';
}

void ValueEncoder::append_number(std::string& out, const Column& c, const Value& v,
                                 ColumnIssues& issues, uint64_t row) {
  if (!v.is_numeric()) return unfit(out, v, issues, row);
  if (v.kind() == Value::Kind::kDouble) {
    const double d = v.as_double();
    if (std::isnan(d)) {
      // SQLite has no NaN: it would store NULL without a word.
      if (target_ == Target::kSqlite) return unfit(out, v, issues, row);
      out += "NaN";
      return;
    }
    if (std::isinf(d)) {
      if (target_ == Target::kSqlite)
        out += d < 0 ? "-9e999" : "9e999";
      else
        out += d < 0 ? "-Infinity" : "Infinity";
      return;
    }
    if (c.kind != ColumnKind::kDouble && target_ == Target::kPostgres) {
      // A binary number in an exact column: its shortest text, when the column holds it.
      std::string text;
      append_double(text, d);
      auto exact = Decimal::parse(text);
      if (!exact) return unfit(out, v, issues, row);
      return append_number(out, c, Value::decimal(*exact), issues, row);
    }
    return append_double(out, d);
  }
  if (v.kind() == Value::Kind::kInt) {
    const int64_t x = v.as_int();
    bool fits = true;
    if (target_ == Target::kPostgres) {
      if (c.kind == ColumnKind::kSmallInt) fits = in_range(x, INT16_MIN, INT16_MAX);
      if (c.kind == ColumnKind::kInteger) fits = in_range(x, INT32_MIN, INT32_MAX);
      if (c.kind == ColumnKind::kNumeric)
        fits = digit_count(x < 0 ? -static_cast<unsigned __int128>(x) : x) <= c.precision - c.scale;
    }
    if (!fits) return unfit(out, v, issues, row);
    return append_int(out, x);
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
      case ColumnKind::kNumeric: {
        const auto m = d.mantissa < 0 ? -static_cast<unsigned __int128>(d.mantissa)
                                      : static_cast<unsigned __int128>(d.mantissa);
        fits = fits && digit_count(m) - d.scale <= c.precision - c.scale;
        break;
      }
      default:
        break;
    }
    if (!fits) return unfit(out, v, issues, row);
    return append_decimal(out, d);
  }
  // SQLite: decimals as text, which a NUMERIC column keeps exactly unless a REAL holds it.
  if (target_ == Target::kSqlite) out += '\'';
  append_decimal(out, d);
  if (target_ == Target::kSqlite) out += '\'';
}

void ValueEncoder::append_calendar(std::string& out, const Column& c, const Value& v,
                                   ColumnIssues& issues, uint64_t row) {
  const bool pg = target_ == Target::kPostgres;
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
  if (target_ == Target::kSqlite) out += '\'';
  if (c.kind != ColumnKind::kTime) {
    append_year(out, y, pg);
    out += '-';
    append_2(out, m);
    out += '-';
    append_2(out, d);
    if (ms >= 0) out += ' ';
  }
  if (ms >= 0) {
    append_2(out, ms / 3600000);
    out += ':';
    append_2(out, ms / 60000 % 60);
    out += ':';
    append_2(out, ms / 1000 % 60);
    if (ms % 1000) {
      out += '.';
      out += static_cast<char>('0' + ms % 1000 / 100);
      append_2(out, ms % 100);
    }
  }
  if (pg && y <= 0 && c.kind != ColumnKind::kTime) out += " BC";
  if (target_ == Target::kSqlite) out += '\'';
}

void ValueEncoder::append(std::string& out, size_t column, const Value& v, uint64_t row) {
  const Column& c = plan_.columns[column];
  ColumnIssues& issues = issues_[column];
  if (v.is_null()) return append_null(out);
  switch (c.kind) {
    case ColumnKind::kVarChar:
    case ColumnKind::kText:
      if (v.kind() == Value::Kind::kText) return append_text(out, v.as_text(), issues);
      // Text memos holding NUL bytes come as binary: still text in the table's code page.
      if (v.kind() == Value::Kind::kBytes)
        return append_text(out, codepage_->to_utf8(v.as_bytes()), issues);
      return append_text(out, v.to_string(), issues);
    case ColumnKind::kBytes:
      if (v.kind() == Value::Kind::kBytes || v.kind() == Value::Kind::kText)
        return append_bytes(out, v.as_bytes());
      return append_bytes(out, v.to_string());
    case ColumnKind::kBoolean:
      if (v.kind() != Value::Kind::kBool) return unfit(out, v, issues, row);
      if (target_ == Target::kPostgres)
        out += v.as_bool() ? 't' : 'f';
      else if (target_ == Target::kSqlite)
        out += v.as_bool() ? '1' : '0';
      else
        out += v.as_bool() ? "true" : "false";
      return;
    case ColumnKind::kDate:
    case ColumnKind::kTime:
    case ColumnKind::kTimestamp:
      return append_calendar(out, c, v, issues, row);
    default:
      return append_number(out, c, v, issues, row);
  }
}

}  // namespace tessaly::dump
