// The scalar functions of the dialect (and the few more the test scripts use, such as ABS).
#include <cmath>

#include "core/case_map.h"
#include "sql/plan/node.h"
#include "tessaly/error.h"

namespace tessaly::sql {
namespace {

[[noreturn]] void arg_error(const Node& n, const Value& v) {
  throw Error(ErrorCode::kInvalid, n.name + " cannot take " + kind_text(v.kind()) + " value " +
                                       v.to_string() + " at line " + std::to_string(n.pos.line) +
                                       ", column " + std::to_string(n.pos.column));
}

// Byte offset of character `index` (0-based), or s.size() past the end.
size_t utf8_offset(std::string_view s, int64_t index) {
  size_t i = 0;
  while (index > 0 && i < s.size()) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --index;
  }
  return i;
}

void fn_abs(const Node& n, const Frame& f, Value& out) {
  const Value& v = eval(*n.kids[0], f);
  switch (v.kind()) {
    case Value::Kind::kNull:
      out = v;
      return;
    case Value::Kind::kInt:
      if (v.as_int() == INT64_MIN)
        out = Value::decimal(Decimal{-static_cast<__int128>(v.as_int()), 0});
      else
        out = Value::integer(v.as_int() < 0 ? -v.as_int() : v.as_int());
      return;
    case Value::Kind::kDouble:
      out = Value::real(std::fabs(v.as_double()));
      return;
    case Value::Kind::kDecimal: {
      Decimal d = v.as_decimal();
      if (d.mantissa < 0) d.mantissa = -d.mantissa;
      out = Value::decimal(d);
      return;
    }
    default:
      arg_error(n, v);
  }
}

void change_case(const Node& n, const Frame& f, Value& out, bool up) {
  const Value& v = eval(*n.kids[0], f);
  if (v.is_null()) {
    out = v;
    return;
  }
  if (v.kind() != Value::Kind::kText) arg_error(n, v);
  out = Value::text(up ? utf8_upper(v.as_text()) : utf8_lower(v.as_text()));
}
void fn_upper(const Node& n, const Frame& f, Value& out) {
  change_case(n, f, out, true);
}
void fn_lower(const Node& n, const Frame& f, Value& out) {
  change_case(n, f, out, false);
}

void fn_char_length(const Node& n, const Frame& f, Value& out) {
  const Value& v = eval(*n.kids[0], f);
  if (v.is_null()) {
    out = v;
    return;
  }
  if (v.kind() == Value::Kind::kText)
    out = Value::integer(static_cast<int64_t>(utf8_length(v.as_text())));
  else if (v.kind() == Value::Kind::kBytes)
    out = Value::integer(static_cast<int64_t>(v.as_bytes().size()));
  else
    arg_error(n, v);
}

void fn_coalesce(const Node& n, const Frame& f, Value& out) {
  for (const auto& k : n.kids) {
    const Value& v = eval(*k, f);
    if (!v.is_null()) {
      out = v;
      return;
    }
  }
  out = Value::null();
}

void fn_nullif(const Node& n, const Frame& f, Value& out) {
  const Value& a = eval(*n.kids[0], f);
  auto c = sql_compare(a, eval(*n.kids[1], f));
  if (c && *c == 0)
    out = Value::null();
  else
    out = a;
}

void fn_substring(const Node& n, const Frame& f, Value& out) {
  const Value& v = eval(*n.kids[0], f);
  const Value& start = eval(*n.kids[1], f);
  Value len = n.kids.size() > 2 ? eval(*n.kids[2], f) : Value::integer(INT64_MAX / 4);
  if (v.is_null() || start.is_null() || len.is_null()) {
    out = Value::null();
    return;
  }
  if (v.kind() != Value::Kind::kText) arg_error(n, v);
  if (!start.is_numeric()) arg_error(n, start);
  if (!len.is_numeric()) arg_error(n, len);
  // SQL positions count from 1; a start before 1 eats into the length.
  int64_t s = static_cast<int64_t>(std::floor(start.as_double()));
  int64_t l = static_cast<int64_t>(std::floor(len.as_double()));
  if (l < 0) throw Error(ErrorCode::kInvalid, "SUBSTRING length is negative");
  int64_t end = s + l;
  if (s < 1) s = 1;
  if (end <= s) {
    out = Value::text("");
    return;
  }
  std::string_view t = v.as_text();
  size_t b = utf8_offset(t, s - 1);
  size_t e = utf8_offset(t, end - 1);
  out = Value::text(std::string(t.substr(b, e - b)));
}

void fn_trim(const Node& n, const Frame& f, Value& out) {
  const Value& v = eval(*n.kids[0], f);
  Value ch = n.kids.size() > 1 ? eval(*n.kids[1], f) : Value::text(" ");
  if (v.is_null() || ch.is_null()) {
    out = Value::null();
    return;
  }
  if (v.kind() != Value::Kind::kText) arg_error(n, v);
  if (ch.kind() != Value::Kind::kText || ch.as_text().empty())
    throw Error(ErrorCode::kInvalid, "TRIM needs one character to remove");
  std::string_view t = v.as_text(), c = ch.as_text();
  if (n.name != "TRAILING")
    while (t.substr(0, c.size()) == c && !t.empty()) t.remove_prefix(c.size());
  if (n.name != "LEADING")
    while (t.size() >= c.size() && !t.empty() && t.substr(t.size() - c.size()) == c)
      t.remove_suffix(c.size());
  out = Value::text(std::string(t));
}

void fn_extract(const Node& n, const Frame& f, Value& out) {
  const Value& v = eval(*n.kids[0], f);
  if (v.is_null()) {
    out = v;
    return;
  }
  int64_t days = 0, ms = 0;
  bool has_date = true, has_time = true;
  switch (v.kind()) {
    case Value::Kind::kDate:
      days = v.as_date();
      has_time = false;
      break;
    case Value::Kind::kTime:
      ms = v.as_time();
      has_date = false;
      break;
    case Value::Kind::kTimestamp:
      days = v.as_timestamp() / cal::kMsPerDay;
      ms = v.as_timestamp() % cal::kMsPerDay;
      break;
    default:
      arg_error(n, v);
  }
  const std::string& part = n.name;
  if (part == "YEAR" || part == "MONTH" || part == "DAY") {
    if (!has_date) arg_error(n, v);
    int y, m, d;
    cal::civil_from_days(static_cast<int32_t>(days), &y, &m, &d);
    out = Value::integer(part == "YEAR" ? y : part == "MONTH" ? m : d);
    return;
  }
  if (!has_time) arg_error(n, v);
  if (part == "HOUR")
    out = Value::integer(ms / 3600000);
  else if (part == "MINUTE")
    out = Value::integer(ms / 60000 % 60);
  else if (ms % 1000 == 0)
    out = Value::integer(ms / 1000 % 60);
  else
    out = Value::decimal(Decimal{ms % 60000, 3});
}

const FunctionInfo kFunctions[] = {
    {"ABS", 1, 1, fn_abs},
    {"UPPER", 1, 1, fn_upper},
    {"LOWER", 1, 1, fn_lower},
    {"CHAR_LENGTH", 1, 1, fn_char_length},
    {"CHARACTER_LENGTH", 1, 1, fn_char_length},
    {"COALESCE", 1, 1000, fn_coalesce},
    {"NULLIF", 2, 2, fn_nullif},
    {"SUBSTRING", 2, 3, fn_substring},
    {"TRIM", 1, 2, fn_trim},
    {"EXTRACT", 1, 1, fn_extract},
};

}  // namespace

const FunctionInfo* find_function(const std::string& upper_name) {
  for (const auto& fi : kFunctions)
    if (upper_name == fi.name) return &fi;
  return nullptr;
}

}  // namespace tessaly::sql
