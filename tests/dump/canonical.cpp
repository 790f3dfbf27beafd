/*
 * Turns table values into strings that can be compared for equality, whether they start as engine
 * values or as text from a dump's target. On the engine side each field is given a family, which
 * decides how its values are spelled. On the target side the same family decides how the text is
 * parsed and spelled again, after a matching SELECT expression in the case of PostgreSQL. Dates,
 * times and timestamps become D, T or S and a count of days or milliseconds. The two sides must
 * change together, or equal values will compare as different.
 */
#include "canonical.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tessaly/codepage.h"

namespace tessaly::testing {
namespace {

// Milliseconds between the engine's timestamp origin and the Unix epoch.
int64_t unix_epoch_ms() {
  // Widened before multiplying. With 0001-01-01 as day 1, as pg_select() counts, 1970-01-01 is day
  // 719163, which is about 6.2e13 milliseconds and too large for 32 bits.
  return int64_t{cal::days_from_civil(1970, 1, 1)} * cal::kMsPerDay;
}

Family family_of(const Field& f, Format format) {
  switch (f.type) {
    case FieldType::kDouble:
      return Family::kFloat;
    case FieldType::kCurrency:
      // Paradox currency is compared as a double, other currency as decimal text.
      return format == Format::kParadox ? Family::kFloat : Family::kNumber;
    case FieldType::kNumeric:
    case FieldType::kShort:
    case FieldType::kLong:
    case FieldType::kAutoInc:
    case FieldType::kBcd:
      return Family::kNumber;
    case FieldType::kDate:
      return Family::kDate;
    case FieldType::kTime:
      return Family::kTime;
    case FieldType::kTimestamp:
      return Family::kTimestamp;
    case FieldType::kLogical:
      return Family::kBool;
    case FieldType::kChar:
    case FieldType::kVarChar:
    case FieldType::kMemo:
    case FieldType::kFmtMemo:
      return Family::kText;
    default:
      return Family::kBinary;
  }
}

std::string engine_value(const Value& v, Family family, const CodePage& cp, dump::Target target) {
  // Nulls are settled before any accessor is called on the value.
  if (v.is_null()) return kNullValue;
  switch (family) {
    case Family::kNumber:
      // A whole double agrees with the decimal spelling: 20.0 gives 20 either way.
      if (v.kind() == Value::Kind::kDouble) return canonical_float(v.as_double());
      return canonical_number(v.to_string());
    case Family::kFloat:
      return canonical_float(v.as_double());
    case Family::kDate:
      return "D" + std::to_string(v.as_date());
    case Family::kTime:
      return "T" + std::to_string(v.as_time());
    case Family::kTimestamp:
      // A timestamp field may hold a plain date, which counts as midnight of that day.
      return "S" + std::to_string(v.kind() == Value::Kind::kDate
                                      ? int64_t{v.as_date()} * cal::kMsPerDay
                                      : v.as_timestamp());
    case Family::kBool:
      return v.as_bool() ? "t" : "f";
    case Family::kText: {
      // Raw bytes are decoded with the table's code page, so both sides are compared as UTF-8.
      std::string s = v.kind() == Value::Kind::kBytes ? cp.to_utf8(v.as_bytes()) : v.to_string();
      if (target != dump::Target::kPostgres) return s;
      std::string out;
      // PostgreSQL text cannot hold a NUL byte, so the expected value has to show the replacement
      // character.
      for (char c : s) {
        if (c == '\0')
          out += "\xEF\xBF\xBD";
        else
          out += c;
      }
      return out;
    }
    case Family::kBinary:
      return hex_of(v.kind() == Value::Kind::kBytes || v.kind() == Value::Kind::kText
                        ? v.as_bytes()
                        : v.to_string());
  }
  return "?";
}

}  // namespace

// The control bytes around the word keep a null apart from a text field that contains NULL.
const std::string kNullValue = "\x01NULL\x01";

std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // With a signed char, bytes from 0x80 up would give a negative index into the digits. 0xAF
  // becomes af, in lower case as PostgreSQL's encode() writes it.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string canonical_number(std::string text) {
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  // Zeros are cut only after a decimal point: +12.50 becomes 12.5 and 3.00 becomes 3, while 100
  // stays as it is.
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  // Tested after the trimming, so that -0.00, by now -0, also becomes 0.
  if (text == "-0") text = "0";
  return text;
}

std::string canonical_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[40];
  // Seventeen significant digits tell any two different doubles apart, so equal text means equal
  // values.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string canonical_from_text(Family family, const std::string& text, bool pg) {
  // pg_select() already delivers dates as day numbers and times as milliseconds, so only the
  // letter is added. Timestamps are counted from 1970 there and are moved to the engine's origin.
  if (pg && family == Family::kDate) return "D" + text;
  if (pg && family == Family::kTime) return "T" + text;
  if (pg && family == Family::kTimestamp)
    return "S" + std::to_string(std::stoll(text) + unix_epoch_ms());
  switch (family) {
    case Family::kNumber:
      return canonical_number(text);
    case Family::kFloat:
      return canonical_float(std::strtod(text.c_str(), nullptr));
    case Family::kDate: {
      // ISO's signed years before year 1 as well.
      int y = 0, m = 0, d = 0;
      char tail = 0;
      // The extra character catches trailing text: a date followed by anything makes four items,
      // not three. The question mark then keeps the result from matching a date.
      if (std::sscanf(text.c_str(), "%d-%d-%d%c", &y, &m, &d, &tail) == 3)
        return "D" + std::to_string(cal::days_from_civil(y, m, d));
      return "?" + text;
    }
    case Family::kTime:
      if (auto t = cal::parse_time(text)) return "T" + std::to_string(*t);
      return "?" + text;
    case Family::kTimestamp: {
      int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
      // Six items are enough because the fraction is optional. It is read as whole milliseconds:
      // .250 adds 250.
      if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &sec, &ms) >= 6)
        return "S" + std::to_string(int64_t{cal::days_from_civil(y, mo, d)} * cal::kMsPerDay +
                                    ((h * 60 + mi) * 60 + sec) * 1000 + ms);
      return "?" + text;
    }
    case Family::kBool:
      return text == "true" || text == "t" || text == "1" ? "t" : "f";
    default:
      return text;
  }
}

std::string pg_select(Family family, const std::string& c) {
  switch (family) {
    case Family::kNumber:
    case Family::kFloat:
    case Family::kBool:
      return c + "::text";
    case Family::kDate:
      // Subtracting two dates gives days, and the 1 added makes 0001-01-01 day 1.
      return "(" + c + " - DATE '0001-01-01' + 1)::text";
    case Family::kTime:
    case Family::kTimestamp:
      return "(extract(epoch from " + c + ") * 1000)::bigint::text";
    case Family::kText:
      return c;
    case Family::kBinary:
      return "encode(" + c + ", 'hex')";
  }
  return c;
}

EngineTable read_engine_table(const std::string& path, const OpenOptions& options,
                              dump::Target target) {
  auto table = open_table(path, options);
  EngineTable out;
  out.schema = table->schema();
  // A path whose format is not recognized is treated as dBASE, which matters for the currency
  // family.
  const Format format = format_of(path).value_or(Format::kDbase);
  for (const Field& f : out.schema.fields()) {
    out.families.push_back(family_of(f, format));
    out.field_names.push_back(f.name);
  }
  auto cp = CodePage::for_windows(table->create_options().codepage);
  // An unknown code page falls back to Windows 1252, so there is something to decode text with.
  if (!cp) cp = CodePage::for_windows(1252);
  auto cursor = table->scan();
  while (cursor->next()) {
    std::vector<std::string> row;
    for (size_t i = 0; i < out.families.size(); ++i)
      row.push_back(engine_value(cursor->row()[i], out.families[i], *cp, target));
    // The key fields are the leading columns, so the first key_fields() values of a row are its
    // key.
    for (int k = 0; k < table->key_fields(); ++k)
      out.null_key = out.null_key || cursor->row()[k].is_null();
    out.rows.push_back(std::move(row));
  }
  // Sorted by spelling, not by value: the order only has to be the same on both sides.
  std::sort(out.rows.begin(), out.rows.end());
  out.key_fields = table->key_fields();
  out.lost = !table->rows_lost().empty();
  out.indexes = table->indexes();
  return out;
}

}  // namespace tessaly::testing
