// Value semantics SQL adds on top of the value type: truth, comparison across kinds, hashing
// and conversion (CAST and storing into fields).
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>

#include "sql/plan/node.h"
#include "tessaly/error.h"

namespace tessaly::sql {
namespace {

// Gives a value its meaning as a condition, compares two values that may differ in kind, hashes a
// value and converts one kind to another. The functions keep no state between calls, so they can
// run in any order. Comparison and hashing belong together: where comparison brings two kinds to a
// common scale, the hash does so too, and a change to one has to be matched in the other.
// cast_value takes its target as a TypeInfo, which type_of_kind can build from a bare kind, as
// to_field does. Failures are thrown as kInvalid errors that quote the value.
std::string_view rtrim(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool is_temporal(Value::Kind k) {
  return k == Value::Kind::kDate || k == Value::Kind::kTime || k == Value::Kind::kTimestamp;
}

const char* kind_name(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull:
      return "NULL";
    case Value::Kind::kBool:
      return "BOOLEAN";
    case Value::Kind::kInt:
      return "INTEGER";
    case Value::Kind::kDouble:
      return "FLOAT";
    case Value::Kind::kDecimal:
      return "NUMERIC";
    case Value::Kind::kText:
      return "CHAR";
    case Value::Kind::kDate:
      return "DATE";
    case Value::Kind::kTime:
      return "TIME";
    case Value::Kind::kTimestamp:
      return "TIMESTAMP";
    case Value::Kind::kBytes:
      return "BYTES";
  }
  return "?";
}

std::string quoted(const Value& v) {
  if (v.kind() == Value::Kind::kText) return "'" + excerpt(v.as_text()) + "'";
  return excerpt(v.to_string());
}

// Text in a date, time or timestamp context becomes that kind, or the conversion fails.
std::optional<Value> temporal_from_text(const std::string& text, Value::Kind k) {
  // The kind asked for is tried first. Text in a date context that holds a full timestamp stays a
  // timestamp and is not cut to its day, so the result's kind can differ from k and a comparison
  // still sees the time part. A time context accepts a time alone.
  switch (k) {
    case Value::Kind::kDate:
      if (auto d = cal::parse_date(text)) return Value::date(*d);
      if (auto t = cal::parse_timestamp(text)) return Value::timestamp(*t);
      break;
    case Value::Kind::kTime:
      if (auto t = cal::parse_time(text)) return Value::time(*t);
      break;
    case Value::Kind::kTimestamp:
      if (auto t = cal::parse_timestamp(text)) return Value::timestamp(*t);
      if (auto d = cal::parse_date(text)) return Value::date(*d);
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::string kind_text(Value::Kind k) {
  return kind_name(k);
}

// Three-valued result: -1 for NULL, 0 for false, 1 for true. Callers have to test for 1 when they
// want true, since -1 would also pass as nonzero. Text, temporal values and bytes throw rather
// than count as false.
int truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return -1;
    case Value::Kind::kBool:
    case Value::Kind::kInt:
      return v.as_int() != 0;
    case Value::Kind::kDouble:
      return v.as_double() != 0;
    case Value::Kind::kDecimal:
      // The scale cannot make a nonzero mantissa zero, so the mantissa alone decides.
      return v.as_decimal().mantissa != 0;
    default:
      throw Error(ErrorCode::kInvalid, "the value " + quoted(v) +
                                           " is not a condition (TRUE, "
                                           "FALSE or NULL)");
  }
}

// An empty result means that a NULL took part and the answer is unknown; it does not mean unequal.
// Pairs of kinds with no common ground, such as text with a number, throw.
std::optional<int> sql_compare(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return std::nullopt;
  Value::Kind ka = a.kind(), kb = b.kind();
  if (ka == kb) return fast_compare(a, b);
  // A time shares no scale with a date or timestamp, so it is kept out here. Two times never get
  // this far, because equal kinds returned above.
  if ((a.is_numeric() && b.is_numeric()) ||
      (is_temporal(ka) && is_temporal(kb) && ka != Value::Kind::kTime && kb != Value::Kind::kTime))
    return Value::compare(a, b);
  if (ka == Value::Kind::kText && is_temporal(kb)) {
    // Text that does not parse leaves this chain without returning and reaches the throw at the
    // end.
    if (auto c = temporal_from_text(a.as_text(), kb)) return Value::compare(*c, b);
  } else if (kb == Value::Kind::kText && is_temporal(ka)) {
    if (auto c = temporal_from_text(b.as_text(), ka)) return Value::compare(a, *c);
  } else if ((ka == Value::Kind::kBool && b.is_numeric()) ||
             (kb == Value::Kind::kBool && a.is_numeric())) {
    return Value::compare(Value::integer(a.as_int()), Value::integer(b.as_int()));
  }
  throw Error(ErrorCode::kInvalid, std::string("cannot compare ") + kind_name(ka) + " " +
                                       quoted(a) + " with " + kind_name(kb) + " " + quoted(b));
}

// Values of different kinds that stand for the same amount have to meet in one hash, so whole
// numbers go through the int64_t hash whatever their kind.
size_t hash_value(const Value& v) {
  std::hash<int64_t> hi;
  switch (v.kind()) {
    case Value::Kind::kNull:
      return 0;
    case Value::Kind::kBool:
    case Value::Kind::kInt:
    case Value::Kind::kTime:
      return hi(v.as_int());
    case Value::Kind::kDate:
      // Scaled to milliseconds so that a date hashes like the timestamp at its midnight, with
      // which it can be compared.
      return hi(v.as_int() * cal::kMsPerDay);
    case Value::Kind::kTimestamp:
      return hi(v.as_int());
    case Value::Kind::kDouble:
    case Value::Kind::kDecimal: {
      if (v.kind() == Value::Kind::kDecimal) {
        Decimal d = v.as_decimal();
        if (d.scale == 0 && d.mantissa >= INT64_MIN && d.mantissa <= INT64_MAX)
          return hi(static_cast<int64_t>(d.mantissa));
        __int128 p = pow10_128(d.scale);
        // A decimal with only zeros after the point hashes as its whole part: 5.00 has mantissa
        // 500 and scale 2, 500 % 100 is 0, and the quotient 5 gives the hash of integer 5. Other
        // decimals go on to the double path, where 0.5 meets the double 0.5.
        if (d.mantissa % p == 0) {
          __int128 q = d.mantissa / p;
          if (q >= INT64_MIN && q <= INT64_MAX) return hi(static_cast<int64_t>(q));
        }
      }
      double x = v.as_double();
      // The bound keeps the cast within int64_t. Negative zero passes here and becomes integer 0,
      // so both zeros share a hash although their bits differ.
      if (x == std::floor(x) && std::fabs(x) < 9.2e18) return hi(static_cast<int64_t>(x));
      uint64_t bits;
      std::memcpy(&bits, &x, sizeof bits);
      return hi(static_cast<int64_t>(bits));
    }
    case Value::Kind::kText:
      return std::hash<std::string_view>()(rtrim(v.as_text()));
    case Value::Kind::kBytes:
      return std::hash<std::string_view>()(v.as_bytes());
  }
  return 0;
}

TypeInfo type_of_kind(Value::Kind k) {
  TypeInfo t;
  t.kind = k;
  switch (k) {
    case Value::Kind::kBool:
      t.field = FieldType::kLogical;
      break;
    case Value::Kind::kInt:
      t.field = FieldType::kLong;
      break;
    case Value::Kind::kDouble:
      t.field = FieldType::kDouble;
      break;
    case Value::Kind::kDecimal:
      t.field = FieldType::kBcd;
      // A negative count makes cast_value skip rescaling, so the decimal keeps the scale it came
      // with.
      t.decimals = -1;  // any scale
      break;
    case Value::Kind::kDate:
      t.field = FieldType::kDate;
      break;
    case Value::Kind::kTime:
      t.field = FieldType::kTime;
      break;
    case Value::Kind::kTimestamp:
      t.field = FieldType::kTimestamp;
      break;
    case Value::Kind::kBytes:
      t.field = FieldType::kBlob;
      break;
    default:
      t.field = FieldType::kChar;
      break;
  }
  return t;
}

// NULL converts to every target as NULL. `what` is added to the end of the error message, so a
// caller can say where the conversion took place.
Value cast_value(const Value& v, const TypeInfo& to, const std::string& what) {
  if (v.is_null()) return v;
  // Only builds the error; each place that uses it has to throw it.
  auto bad = [&]() -> Error {
    return Error(ErrorCode::kInvalid, "cannot convert " + std::string(kind_name(v.kind())) + " " +
                                          quoted(v) + " to " + kind_name(to.kind) + what);
  };
  switch (to.kind) {
    case Value::Kind::kNull:
      return v;
    case Value::Kind::kInt: {
      if (v.kind() == Value::Kind::kInt) return v;
      if (v.kind() == Value::Kind::kBool) return Value::integer(v.as_int());
      if (v.kind() == Value::Kind::kDouble) {
        double d = std::trunc(v.as_double());
        // Written as a negated test so that NaN, for which every comparison is false, is refused
        // too. The fraction was dropped toward zero: 2.9 gives 2 and -2.9 gives -2.
        if (!(std::fabs(d) < 9.2e18)) throw bad();
        return Value::integer(static_cast<int64_t>(d));
      }
      if (v.kind() == Value::Kind::kDecimal) {
        Decimal d = v.as_decimal();
        __int128 q = d.mantissa / pow10_128(d.scale);
        if (q < INT64_MIN || q > INT64_MAX) throw bad();
        return Value::integer(static_cast<int64_t>(q));
      }
      if (v.kind() == Value::Kind::kText) {
        std::string t(rtrim(v.as_text()));
        size_t b = t.find_first_not_of(' ');
        // Without this check, substr would get npos for blank text and throw a standard library
        // exception instead of the conversion error.
        if (b == std::string::npos) throw bad();
        t = t.substr(b);
        char* end = nullptr;
        // strtoll sets errno on overflow but never clears it, so an old value would look like a
        // failure.
        errno = 0;
        long long x = std::strtoll(t.c_str(), &end, 10);
        if (errno == 0 && end && *end == 0) return Value::integer(x);
        // Reached when strtoll stopped early or overflowed. "12.7" stops at the point, parses as
        // mantissa 127 with scale 1, and the decimal branch returns 127 / 10 = 12.
        if (auto d = Decimal::parse(t)) return cast_value(Value::decimal(*d), to, what);
      }
      throw bad();
    }
    case Value::Kind::kDouble: {
      if (v.is_numeric() || v.kind() == Value::Kind::kBool) return Value::real(v.as_double());
      if (v.kind() == Value::Kind::kText) {
        std::string t(rtrim(v.as_text()));
        char* end = nullptr;
        double d = std::strtod(t.c_str(), &end);
        // For empty text strtod converts nothing and leaves `end` on the terminator, so the end
        // test alone would accept it as 0.
        if (!t.empty() && end && *end == 0) return Value::real(d);
      }
      throw bad();
    }
    case Value::Kind::kDecimal: {
      Decimal d;
      if (v.is_numeric() || v.kind() == Value::Kind::kBool) {
        d = v.as_decimal();
      } else if (v.kind() == Value::Kind::kText) {
        auto p = Decimal::parse(std::string(rtrim(v.as_text())));
        if (!p) throw bad();
        d = *p;
      } else {
        throw bad();
      }
      if (to.decimals >= 0 && to.field != FieldType::kDouble) d = d.rescaled(to.decimals);
      return Value::decimal(d);
    }
    case Value::Kind::kText: {
      std::string s = v.kind() == Value::Kind::kText ? v.as_text() : v.to_string();
      // A size of 0 or less sets no limit.
      if (to.size > 0) {
        // Cut after `size` characters (UTF-8 aware), as CAST to CHAR(n) does.
        size_t chars = 0, i = 0;
        // Each pass steps over one character with its continuation bytes, so a cut never splits
        // one. With size 2, "añb" moves i to 1 and then to 3, and the text is resized to 3 bytes,
        // "añ".
        while (i < s.size()) {
          if (chars == static_cast<size_t>(to.size)) {
            s.resize(i);
            break;
          }
          ++chars;
          ++i;
          while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        }
      }
      return Value::text(std::move(s));
    }
    case Value::Kind::kBool:
      if (v.kind() == Value::Kind::kBool) return v;
      if (v.is_numeric()) return Value::boolean(v.as_double() != 0);
      if (v.kind() == Value::Kind::kText) {
        std::string t(rtrim(v.as_text()));
        for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (t == "TRUE" || t == "T" || t == "Y" || t == "YES" || t == "1") return Value::boolean(1);
        if (t == "FALSE" || t == "F" || t == "N" || t == "NO" || t == "0") return Value::boolean(0);
      }
      throw bad();
    case Value::Kind::kDate:
      if (v.kind() == Value::Kind::kDate) return v;
      if (v.kind() == Value::Kind::kTimestamp) {
        int64_t ms = v.as_timestamp();
        // Division rounds toward zero, so negative times are rounded up in size first to land on
        // the day they fall in: -1 ms gives -((1 + day - 1) / day) = -1, the day before day zero.
        int64_t days =
            ms >= 0 ? ms / cal::kMsPerDay : -((-ms + cal::kMsPerDay - 1) / cal::kMsPerDay);
        return Value::date(static_cast<int32_t>(days));
      }
      if (v.kind() == Value::Kind::kText) {
        if (auto d = cal::parse_date(std::string(rtrim(v.as_text())))) return Value::date(*d);
        // Unlike in a comparison, timestamp text is cut to its day here, by converting it a second
        // time as a timestamp.
        if (auto t = cal::parse_timestamp(std::string(rtrim(v.as_text()))))
          return cast_value(Value::timestamp(*t), to, what);
      }
      throw bad();
    case Value::Kind::kTime:
      if (v.kind() == Value::Kind::kTime) return v;
      if (v.kind() == Value::Kind::kTimestamp) {
        int64_t ms = v.as_timestamp() % cal::kMsPerDay;
        // The remainder takes the sign of the timestamp. Adding a day turns -1 ms into the last
        // millisecond of the day before.
        if (ms < 0) ms += cal::kMsPerDay;
        return Value::time(static_cast<int32_t>(ms));
      }
      if (v.kind() == Value::Kind::kText) {
        std::string t(rtrim(v.as_text()));
        if (auto x = cal::parse_time(t)) return Value::time(*x);
        if (auto x = cal::parse_timestamp(t)) return cast_value(Value::timestamp(*x), to, what);
      }
      throw bad();
    case Value::Kind::kTimestamp:
      if (v.kind() == Value::Kind::kTimestamp) return v;
      // A date becomes its midnight. A time has no day to go with it and is refused below.
      if (v.kind() == Value::Kind::kDate) return Value::timestamp(v.as_date() * cal::kMsPerDay);
      if (v.kind() == Value::Kind::kText) {
        std::string t(rtrim(v.as_text()));
        if (auto x = cal::parse_timestamp(t)) return Value::timestamp(*x);
        if (auto x = cal::parse_date(t)) return Value::timestamp(*x * cal::kMsPerDay);
      }
      throw bad();
    case Value::Kind::kBytes:
      if (v.kind() == Value::Kind::kBytes) return v;
      // The text is taken as it stands, trailing blanks included, since they count as data in a
      // binary value.
      if (v.kind() == Value::Kind::kText) return Value::bytes(v.as_text());
      throw bad();
  }
  throw bad();
}

}  // namespace tessaly::sql
