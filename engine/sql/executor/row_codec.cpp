#include "sql/executor/row_codec.h"

#include <cmath>
#include <cstring>

namespace tessaly::sql::codec {
namespace {

enum Tag : uint8_t {
  kNull,
  kFalse,
  kTrue,
  kInt,
  kDouble,
  kDecimal,
  kText,
  kDate,
  kTime,
  kTimestamp,
  kBytes,
  kCollated,  // a collation key: orders like text, by its bytes
};

void put_varint(std::string& out, unsigned __int128 x) {
  while (x >= 0x80) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(x) | 0x80));
    x >>= 7;
  }
  out.push_back(static_cast<char>(x));
}

const char* get_varint(const char* p, unsigned __int128* x) {
  unsigned __int128 v = 0;
  int shift = 0;
  uint8_t b;
  do {
    b = static_cast<uint8_t>(*p++);
    v |= static_cast<unsigned __int128>(b & 0x7F) << shift;
    shift += 7;
  } while (b & 0x80);
  *x = v;
  return p;
}

// Small magnitudes of either sign take few bytes.
unsigned __int128 zigzag(__int128 v) {
  return v < 0 ? ((~static_cast<unsigned __int128>(v)) << 1) | 1
               : static_cast<unsigned __int128>(v) << 1;
}
__int128 unzigzag(unsigned __int128 u) {
  return (u & 1) ? static_cast<__int128>(~(u >> 1)) : static_cast<__int128>(u >> 1);
}

void put_int(std::string& out, uint8_t tag, int64_t v) {
  out.push_back(static_cast<char>(tag));
  put_varint(out, zigzag(v));
}

void put_string(std::string& out, uint8_t tag, std::string_view s) {
  out.push_back(static_cast<char>(tag));
  put_varint(out, s.size());
  out.append(s);
}

int rank(uint8_t tag) {
  switch (tag) {
    case kNull:
      return 0;
    case kFalse:
    case kTrue:
      return 1;
    case kInt:
    case kDouble:
    case kDecimal:
      return 2;
    case kDate:
    case kTimestamp:
      return 3;
    case kTime:
      return 4;
    case kText:
    case kCollated:
      return 5;
    default:
      return 6;
  }
}

template <typename T>
int cmp3(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

int compare_bytes(const char* a, size_t na, const char* b, size_t nb) {
  int c = std::memcmp(a, b, std::min(na, nb));
  if (c != 0) return c < 0 ? -1 : 1;
  return cmp3(na, nb);
}

size_t trimmed(const char* s, size_t n) {
  while (n > 0 && s[n - 1] == ' ') --n;
  return n;
}

Value to_value(const View& v) {
  Value out;
  assign(out, v);
  return out;
}

uint64_t order_bits(int64_t x) {
  return static_cast<uint64_t>(x) ^ (uint64_t{1} << 63);
}

uint64_t order_bits(double d) {
  if (std::isnan(d)) return ~uint64_t{0};  // NaN sorts after every number
  if (d == 0) d = 0;                       // -0 equals 0
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
}

uint64_t leading_bytes(const char* s, size_t n) {
  uint64_t out = 0;
  for (size_t i = 0; i < 8; ++i) out = (out << 8) | (i < n ? static_cast<uint8_t>(s[i]) : 0);
  return out;
}

}  // namespace

void put(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out.push_back(static_cast<char>(kNull));
      return;
    case Value::Kind::kBool:
      out.push_back(static_cast<char>(v.as_bool() ? kTrue : kFalse));
      return;
    case Value::Kind::kInt:
      put_int(out, kInt, v.as_int());
      return;
    case Value::Kind::kDouble: {
      out.push_back(static_cast<char>(kDouble));
      double d = v.as_double();
      char b[8];
      std::memcpy(b, &d, 8);
      out.append(b, 8);
      return;
    }
    case Value::Kind::kDecimal: {
      Decimal d = v.as_decimal();
      out.push_back(static_cast<char>(kDecimal));
      out.push_back(static_cast<char>(d.scale));
      put_varint(out, zigzag(d.mantissa));
      return;
    }
    case Value::Kind::kText:
      put_string(out, kText, v.as_text());
      return;
    case Value::Kind::kDate:
      put_int(out, kDate, v.as_date());
      return;
    case Value::Kind::kTime:
      put_int(out, kTime, v.as_time());
      return;
    case Value::Kind::kTimestamp:
      put_int(out, kTimestamp, v.as_timestamp());
      return;
    case Value::Kind::kBytes:
      put_string(out, kBytes, v.as_bytes());
      return;
  }
}

void put_collated(std::string& out, std::string_view key) {
  put_string(out, kCollated, key);
}

const char* read(const char* p, View& v) {
  v.tag = static_cast<uint8_t>(*p++);
  unsigned __int128 u;
  switch (v.tag) {
    case kInt:
    case kDate:
    case kTime:
    case kTimestamp:
      p = get_varint(p, &u);
      v.i = static_cast<int64_t>(unzigzag(u));
      break;
    case kDouble:
      std::memcpy(&v.d, p, 8);
      p += 8;
      break;
    case kDecimal:
      v.scale = static_cast<uint8_t>(*p++);
      p = get_varint(p, &u);
      v.m = unzigzag(u);
      break;
    case kText:
    case kBytes:
    case kCollated:
      p = get_varint(p, &u);
      v.n = static_cast<size_t>(u);
      v.s = p;
      p += v.n;
      break;
    default:  // NULL and the logicals are the tag alone
      break;
  }
  return p;
}

const char* skip(const char* p) {
  View v;
  return read(p, v);
}

Value::Kind View::kind() const {
  switch (tag) {
    case kFalse:
    case kTrue:
      return Value::Kind::kBool;
    case kInt:
      return Value::Kind::kInt;
    case kDouble:
      return Value::Kind::kDouble;
    case kDecimal:
      return Value::Kind::kDecimal;
    case kText:
      return Value::Kind::kText;
    case kDate:
      return Value::Kind::kDate;
    case kTime:
      return Value::Kind::kTime;
    case kTimestamp:
      return Value::Kind::kTimestamp;
    case kBytes:
      return Value::Kind::kBytes;
    default:
      return Value::Kind::kNull;
  }
}

void assign(Value& out, const View& v) {
  switch (v.tag) {
    case kFalse:
    case kTrue:
      out = Value::boolean(v.tag == kTrue);
      return;
    case kInt:
      out = Value::integer(v.i);
      return;
    case kDouble:
      out = Value::real(v.d);
      return;
    case kDecimal:
      out = Value::decimal(Decimal{v.m, v.scale});
      return;
    case kText:
      out.assign_text(std::string_view(v.s, v.n));
      return;
    case kDate:
      out = Value::date(static_cast<int32_t>(v.i));
      return;
    case kTime:
      out = Value::time(static_cast<int32_t>(v.i));
      return;
    case kTimestamp:
      out = Value::timestamp(v.i);
      return;
    case kBytes:
      out = Value::bytes(std::string(v.s, v.n));
      return;
    default:
      out = Value::null();
      return;
  }
}

int compare(const View& a, const View& b) {
  if (a.tag == b.tag) {
    switch (a.tag) {
      case kNull:
      case kFalse:
      case kTrue:
        return 0;
      case kInt:
      case kDate:
      case kTime:
      case kTimestamp:
        return cmp3(a.i, b.i);
      case kDouble:
        if (!std::isnan(a.d) && !std::isnan(b.d)) return cmp3(a.d, b.d);
        break;
      case kDecimal:
        if (a.scale == b.scale) return cmp3(a.m, b.m);
        break;
      case kText:
        return compare_bytes(a.s, trimmed(a.s, a.n), b.s, trimmed(b.s, b.n));
      case kBytes:
      case kCollated:
        return compare_bytes(a.s, a.n, b.s, b.n);
      default:
        break;
    }
  } else if (rank(a.tag) != rank(b.tag)) {
    return rank(a.tag) < rank(b.tag) ? -1 : 1;
  } else if (rank(a.tag) == 1) {
    return cmp3(a.tag, b.tag);  // false before true
  }
  return Value::compare(to_value(a), to_value(b));
}

void PrefixPlan::note(const View& v) {
  Class c;
  switch (v.tag) {
    case kNull:
      return;  // NULL has prefix 0 in every class
    case kFalse:
    case kTrue:
      c = Class::kBool;
      break;
    case kInt:
      c = Class::kInt;
      lossy_ |= v.i == INT64_MIN;  // its prefix is NULL's
      break;
    case kDouble:
      c = Class::kDouble;
      break;
    case kDecimal:
      c = cls_ == Class::kDecimal && scale_ != v.scale ? Class::kMixed : Class::kDecimal;
      scale_ = v.scale;
      lossy_ |= v.m <= INT64_MIN || v.m > INT64_MAX;
      break;
    case kText:
      c = Class::kText;
      break;
    case kCollated:
      c = Class::kCollated;
      break;
    case kDate:
    case kTimestamp:
      c = Class::kDate;
      lossy_ |= v.tag == kTimestamp && v.i == INT64_MIN;
      break;
    case kTime:
      c = Class::kTime;
      lossy_ |= v.i == INT64_MIN;
      break;
    default:
      c = Class::kBytes;
      break;
  }
  if (cls_ == Class::kNone || cls_ == c) {
    cls_ = c;
  } else if ((cls_ == Class::kInt && c == Class::kDouble) ||
             (cls_ == Class::kDouble && c == Class::kInt)) {
    cls_ = Class::kDouble;  // an integer compares with a double as a double
    lossy_ = true;          // large integers round
  } else {
    cls_ = Class::kMixed;
  }
}

bool PrefixPlan::exact() const {
  switch (cls_) {
    case Class::kNone:
    case Class::kBool:
      return true;
    case Class::kInt:
    case Class::kDecimal:
    case Class::kDouble:
      return !lossy_;
    case Class::kDate:
    case Class::kTime:
      return !lossy_;
    default:
      return false;
  }
}

uint64_t PrefixPlan::prefix(const View& v) const {
  if (v.tag == kNull) return 0;
  switch (cls_) {
    case Class::kInt:
    case Class::kTime:
      return order_bits(v.i);
    case Class::kDouble:
      return order_bits(v.tag == kInt ? static_cast<double>(v.i) : v.d);
    case Class::kDecimal: {
      constexpr __int128 lo = INT64_MIN, hi = INT64_MAX;
      return order_bits(static_cast<int64_t>(v.m < lo ? lo : v.m > hi ? hi : v.m));
    }
    case Class::kDate:
      return order_bits(v.tag == kDate ? v.i * cal::kMsPerDay : v.i);
    case Class::kBool:
      return v.tag == kTrue ? 2 : 1;
    case Class::kText:
      return leading_bytes(v.s, trimmed(v.s, v.n));
    case Class::kBytes:
    case Class::kCollated:
      return leading_bytes(v.s, v.n);
    default:
      return static_cast<uint64_t>(rank(v.tag)) << 56;
  }
}

}  // namespace tessaly::sql::codec
