// The engine's one value type: a single field value of either file format, or of an SQL
// expression. Kinds are few; the field type (schema.h) carries the format detail (width,
// decimals, memo vs. text, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

// An exact decimal number: mantissa * 10^-scale. Covers dBASE N/F text, VFP currency,
// Paradox BCD (up to 32 digits) and SQL NUMERIC arithmetic.
struct Decimal {
  __int128 mantissa = 0;
  int scale = 0;  // 0..38

  static std::optional<Decimal> parse(std::string_view text);  // "-12.50", "1e3" not accepted
  static Decimal from_int(int64_t v) { return Decimal{v, 0}; }
  std::string to_string() const;  // keeps the scale: 12.50 -> "12.50"
  double to_double() const;
  Decimal rescaled(int new_scale) const;    // rounds half away from zero when shrinking
  int compare(const Decimal& other) const;  // -1, 0, 1

  // Arithmetic on numbers of up to kMaxDigits digits. A result that needs more digits keeps
  // fewer decimals (rounded half away from zero), down to none; nullopt when even its whole
  // part does not fit. add/sub keep the larger scale, mul at most `max_scale` decimals, div
  // (b not zero) at most `scale` decimals.
  static constexpr int kMaxDigits = 38;
  static std::optional<Decimal> add(Decimal a, Decimal b);
  static std::optional<Decimal> sub(Decimal a, Decimal b);
  static std::optional<Decimal> mul(Decimal a, Decimal b, int max_scale);
  static std::optional<Decimal> div(Decimal a, Decimal b, int scale);
};

// Calendar helpers. Dates are days since 0001-01-01 (day 1 = 0001-01-01, proleptic Gregorian),
// which is the Paradox date number; times are milliseconds since midnight; timestamps are
// milliseconds since 0001-01-01 00:00:00 minus one day (so timestamp = date * 86400000 + time).
namespace cal {
int32_t days_from_civil(int y, int m, int d);  // y 1..9999 (also works outside)
void civil_from_days(int32_t days, int* y, int* m, int* d);
bool valid_date(int y, int m, int d);
std::string format_date(int32_t days);                    // "YYYY-MM-DD"
std::string format_time(int32_t ms, bool always_millis);  // "HH:MM:SS" or "HH:MM:SS.mmm"
std::string format_timestamp(int64_t ms, bool always_millis);
// ISO "YYYY-MM-DD" or US "M/D/YYYY"; optional time part for timestamps.
std::optional<int32_t> parse_date(std::string_view text);
std::optional<int32_t> parse_time(std::string_view text);
std::optional<int64_t> parse_timestamp(std::string_view text);
constexpr int64_t kMsPerDay = 86400000;
}  // namespace cal

class Value {
 public:
  enum class Kind : uint8_t {
    kNull,
    kBool,
    kInt,      // 64-bit integer (Short, Long, AutoInc, integral N fields)
    kDouble,   // binary floating point (Paradox Number/Currency, dBASE O/B, F fields)
    kDecimal,  // exact decimal (dBASE N with decimals, VFP Y, Paradox BCD, SQL NUMERIC)
    kText,     // UTF-8 text (Char, VarChar, Memo, formatted memo as text)
    kDate,
    kTime,
    kTimestamp,
    kBytes,  // binary (BLOB, OLE, Graphic, Bytes, VarBinary, binary memos)
  };

  Value() = default;  // NULL
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value integer(int64_t v);
  static Value real(double v);
  static Value decimal(Decimal d);
  static Value text(std::string s);
  static Value date(int32_t days);
  static Value time(int32_t ms);
  static Value timestamp(int64_t ms);
  static Value bytes(std::string b);
  // Makes this value the text `s`, keeping its string's capacity: scans that refill one row
  // per record avoid an allocation per text field.
  void assign_text(std::string_view s);
  // The same for the other kinds: the value is replaced in place (no temporary Value).
  void set_null() { set_scalar(Kind::kNull, 0); }
  void set_bool(bool b) { set_scalar(Kind::kBool, b ? 1 : 0); }
  void set_int(int64_t x) { set_scalar(Kind::kInt, x); }
  void set_date(int32_t days) { set_scalar(Kind::kDate, days); }
  void set_time(int32_t ms) { set_scalar(Kind::kTime, ms); }
  void set_timestamp(int64_t ms) { set_scalar(Kind::kTimestamp, ms); }
  void set_double(double x) {
    set_scalar(Kind::kDouble, 0);
    d_ = x;
  }
  void set_decimal(Decimal d) {
    set_scalar(Kind::kDecimal, 0);
    m_ = d.mantissa;
    scale_ = static_cast<int8_t>(d.scale);
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_numeric() const {
    return kind_ == Kind::kInt || kind_ == Kind::kDouble || kind_ == Kind::kDecimal;
  }

  bool as_bool() const { return i_ != 0; }
  int64_t as_int() const { return i_; }
  double as_double() const;    // any numeric kind
  Decimal as_decimal() const;  // kInt or kDecimal (kDouble converted, 15 digits)
  const std::string& as_text() const { return s_; }   // kText
  const std::string& as_bytes() const { return s_; }  // kBytes
  int32_t as_date() const { return static_cast<int32_t>(i_); }
  int32_t as_time() const { return static_cast<int32_t>(i_); }
  int64_t as_timestamp() const { return i_; }

  // Text for display and for the command-line tool: NULL -> "", dates ISO, logicals
  // "true"/"false", decimals with their scale, bytes as lower-case hex.
  std::string to_string() const;

  // Total order used by sorting and indexes: NULL first, then by kind-aware comparison.
  // Numbers of different kinds compare by value; text by byte (UTF-8 code point) order,
  // ignoring trailing blanks.
  static int compare(const Value& a, const Value& b);
  bool operator==(const Value& o) const { return compare(*this, o) == 0 && kind_ == o.kind_; }

 private:
  void set_scalar(Kind k, int64_t x) {
    kind_ = k;
    scale_ = 0;
    m_ = 0;
    i_ = x;
    s_.clear();
  }

  Kind kind_ = Kind::kNull;
  int8_t scale_ = 0;  // kDecimal
  union {
    int64_t i_ = 0;  // kBool, kInt, kDate, kTime, kTimestamp
    double d_;       // kDouble
    __int128 m_;     // kDecimal mantissa
  };
  std::string s_;  // kText, kBytes
};

using Row = std::vector<Value>;

}  // namespace tessaly
