#include "paradox/codec.h"

#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/byte_order.h"
#include "core/byte_words.h"
#include "tessaly/codepage.h"
#include "tessaly/error.h"

namespace tessaly::paradox {
namespace {

bool all_zero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Integers: big-endian two's complement with the top bit flipped.
int64_t get_flipped_int(const char* p, int n) {
  uint64_t raw = get_be(p, n) ^ (uint64_t{1} << (8 * n - 1));
  if (n == 2) return static_cast<int16_t>(raw);
  return static_cast<int32_t>(raw);
}

void put_flipped_int(char* p, int n, int64_t v) {
  uint64_t mask = n == 2 ? 0xFFFF : 0xFFFFFFFF;
  put_be(p, n, (static_cast<uint64_t>(v) & mask) ^ (uint64_t{1} << (8 * n - 1)));
}

// Doubles: positive numbers get the sign bit set, negative ones are complemented whole.
double get_flipped_double(const char* p) {
  uint64_t raw = get_be(p, 8);
  raw = (raw & (uint64_t{1} << 63)) ? raw ^ (uint64_t{1} << 63) : ~raw;
  double d;
  std::memcpy(&d, &raw, 8);
  return d;
}

void put_flipped_double(char* p, double d) {
  uint64_t raw;
  std::memcpy(&raw, &d, 8);
  raw = (raw & (uint64_t{1} << 63)) ? ~raw : raw | (uint64_t{1} << 63);
  put_be(p, 8, raw);
}

// BCD: byte 0 holds the sign (0x80 = positive), 0x40 and the number of decimals; then 32
// digits as nibbles, complemented for negative numbers.
Value get_bcd(const char* p, bool* bad) {
  auto b0 = static_cast<unsigned char>(p[0]);
  bool negative = !(b0 & 0x80);
  int decimals = b0 & 0x3F;
  if (decimals > 32) {
    *bad = true;
    return Value();
  }
  __int128 mantissa = 0;
  for (int i = 0; i < 32; ++i) {
    auto byte = static_cast<unsigned char>(p[1 + i / 2]);
    int nibble = (i % 2 == 0) ? byte >> 4 : byte & 0x0F;
    if (negative) nibble = 15 - nibble;
    if (nibble > 9) {
      *bad = true;
      return Value();
    }
    mantissa = mantissa * 10 + nibble;
  }
  return Value::decimal(Decimal{negative ? -mantissa : mantissa, decimals});
}

[[noreturn]] void does_not_fit(const FieldLayout& f, const Value& v, const std::string& where,
                               const std::string& why) {
  throw Error(ErrorCode::kInvalid, "value \"" + excerpt(v.to_string()) + "\" does not fit: " + why,
              ErrorPlace{where, -1, f.name});
}

int64_t to_integer(const FieldLayout& f, const Value& v, const std::string& where) {
  switch (v.kind()) {
    case Value::Kind::kInt:
    case Value::Kind::kBool:
      return v.as_int();
    case Value::Kind::kDouble: {
      double d = v.as_double();
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
        return static_cast<int64_t>(d);
      break;
    }
    case Value::Kind::kDecimal: {
      Decimal dec = v.as_decimal();
      Decimal whole = dec.rescaled(0);
      if (whole.compare(dec) == 0 && whole.mantissa < (__int128{1} << 62) &&
          whole.mantissa > -(__int128{1} << 62))
        return static_cast<int64_t>(whole.mantissa);
      break;
    }
    case Value::Kind::kText: {
      auto dec = Decimal::parse(v.as_text());
      if (dec && dec->scale == 0 && dec->mantissa < (__int128{1} << 62) &&
          dec->mantissa > -(__int128{1} << 62))
        return static_cast<int64_t>(dec->mantissa);
      break;
    }
    default:
      break;
  }
  does_not_fit(f, v, where, "a whole number is needed");
}

double to_double(const FieldLayout& f, const Value& v, const std::string& where) {
  if (v.is_numeric()) return v.as_double();
  if (v.kind() == Value::Kind::kText) {
    auto dec = Decimal::parse(v.as_text());
    if (dec) return dec->to_double();
  }
  does_not_fit(f, v, where, "a number is needed");
}

int32_t to_date(const FieldLayout& f, const Value& v, const std::string& where) {
  if (v.kind() == Value::Kind::kDate) return v.as_date();
  if (v.kind() == Value::Kind::kTimestamp)
    return static_cast<int32_t>(v.as_timestamp() / cal::kMsPerDay);
  if (v.kind() == Value::Kind::kText)
    if (auto d = cal::parse_date(v.as_text())) return *d;
  does_not_fit(f, v, where, "a date is needed");
}

int32_t to_time(const FieldLayout& f, const Value& v, const std::string& where) {
  if (v.kind() == Value::Kind::kTime) return v.as_time();
  if (v.kind() == Value::Kind::kTimestamp)
    return static_cast<int32_t>(v.as_timestamp() % cal::kMsPerDay);
  if (v.kind() == Value::Kind::kText)
    if (auto t = cal::parse_time(v.as_text())) return *t;
  does_not_fit(f, v, where, "a time of day is needed");
}

int64_t to_timestamp(const FieldLayout& f, const Value& v, const std::string& where) {
  if (v.kind() == Value::Kind::kTimestamp) return v.as_timestamp();
  if (v.kind() == Value::Kind::kDate) return int64_t{v.as_date()} * cal::kMsPerDay;
  if (v.kind() == Value::Kind::kText)
    if (auto t = cal::parse_timestamp(v.as_text())) return *t;
  does_not_fit(f, v, where, "a timestamp is needed");
}

void put_bcd(const FieldLayout& f, const Value& v, char* p, const std::string& where) {
  Decimal dec;
  if (v.kind() == Value::Kind::kDecimal || v.kind() == Value::Kind::kInt) {
    dec = v.as_decimal();
  } else if (v.kind() == Value::Kind::kText) {
    auto parsed = Decimal::parse(v.as_text());
    if (!parsed) does_not_fit(f, v, where, "a number is needed");
    dec = *parsed;
  } else if (v.kind() == Value::Kind::kDouble) {
    dec = v.as_decimal();
  } else {
    does_not_fit(f, v, where, "a number is needed");
  }
  int decimals = std::min<int>(f.decimals, 32);
  dec = dec.rescaled(decimals);
  bool negative = dec.mantissa < 0;
  __int128 m = negative ? -dec.mantissa : dec.mantissa;
  unsigned char digits[32];
  for (int i = 31; i >= 0; --i) {
    digits[i] = static_cast<unsigned char>(m % 10);
    m /= 10;
  }
  if (m != 0)
    does_not_fit(f, v, where,
                 "at most " + std::to_string(32 - decimals) + " digits before the decimal point");
  p[0] = static_cast<char>((negative ? 0x00 : 0x80) | 0x40 | decimals);
  for (int i = 0; i < 16; ++i) {
    int hi = digits[2 * i], lo = digits[2 * i + 1];
    if (negative) {
      hi = 15 - hi;
      lo = 15 - lo;
    }
    p[1 + i] = static_cast<char>((hi << 4) | lo);
  }
}

}  // namespace

bool known_type(uint8_t type) {
  switch (type) {
    case kAlpha:
    case kDateType:
    case kShortType:
    case kLongType:
    case kCurrencyType:
    case kNumberType:
    case kLogicalType:
    case kMemoType:
    case kBlobType:
    case kFmtMemoType:
    case kOleType:
    case kGraphicType:
    case kTimeType:
    case kTimestampType:
    case kAutoIncType:
    case kBcdType:
    case kBytesType:
      return true;
    default:
      return false;
  }
}

FieldType logical_type(uint8_t type) {
  switch (type) {
    case kDateType:
      return FieldType::kDate;
    case kShortType:
      return FieldType::kShort;
    case kLongType:
      return FieldType::kLong;
    case kCurrencyType:
      return FieldType::kCurrency;
    case kNumberType:
      return FieldType::kDouble;
    case kLogicalType:
      return FieldType::kLogical;
    case kMemoType:
      return FieldType::kMemo;
    case kBlobType:
      return FieldType::kBlob;
    case kFmtMemoType:
      return FieldType::kFmtMemo;
    case kOleType:
      return FieldType::kOle;
    case kGraphicType:
      return FieldType::kGraphic;
    case kTimeType:
      return FieldType::kTime;
    case kTimestampType:
      return FieldType::kTimestamp;
    case kAutoIncType:
      return FieldType::kAutoInc;
    case kBcdType:
      return FieldType::kBcd;
    case kBytesType:
      return FieldType::kBytes;
    default:
      return FieldType::kChar;
  }
}

uint8_t native_type(FieldType type) {
  switch (type) {
    case FieldType::kChar:
    case FieldType::kVarChar:
      return kAlpha;
    case FieldType::kDate:
      return kDateType;
    case FieldType::kShort:
      return kShortType;
    case FieldType::kLong:
      return kLongType;
    case FieldType::kCurrency:
      return kCurrencyType;
    case FieldType::kDouble:
    case FieldType::kNumeric:
      return kNumberType;
    case FieldType::kLogical:
      return kLogicalType;
    case FieldType::kMemo:
      return kMemoType;
    case FieldType::kBlob:
      return kBlobType;
    case FieldType::kFmtMemo:
      return kFmtMemoType;
    case FieldType::kOle:
      return kOleType;
    case FieldType::kGraphic:
      return kGraphicType;
    case FieldType::kTime:
      return kTimeType;
    case FieldType::kTimestamp:
      return kTimestampType;
    case FieldType::kAutoInc:
      return kAutoIncType;
    case FieldType::kBcd:
      return kBcdType;
    case FieldType::kBytes:
      return kBytesType;
    case FieldType::kVarBinary:
      return 0;
  }
  return 0;
}

int min_version(uint8_t type) {
  switch (type) {
    case kAlpha:
    case kDateType:
    case kShortType:
    case kCurrencyType:
    case kNumberType:
      return 30;
    case kMemoType:
    case kBlobType:
    case kFmtMemoType:
    case kOleType:
    case kGraphicType:
      return 40;
    default:
      return 50;
  }
}

FieldStep field_step(const FieldLayout& f, size_t index) {
  ReadPath path = ReadPath::kOther;
  switch (f.type) {
    case kAlpha:
      path = ReadPath::kAlpha;
      break;
    case kNumberType:
    case kCurrencyType:
      if (f.size == 8) path = ReadPath::kDouble;
      break;
    case kLongType:
    case kAutoIncType:
      if (f.size == 4) path = ReadPath::kInt32;
      break;
    case kDateType:
      if (f.size == 4) path = ReadPath::kDate;
      break;
    case kShortType:
      if (f.size == 2) path = ReadPath::kShort;
      break;
    case kLogicalType:
      if (f.size == 1) path = ReadPath::kLogical;
      break;
    default:
      break;
  }
  return FieldStep{&f, index, path};
}

namespace {

// Alpha text up to its first NUL, a word at a time; all bytes NUL is NULL. False when the text
// is not plain ASCII (it then goes through the code page).
bool ascii_alpha(const char* p, size_t n, Value* out) {
#if defined(__SSE2__)
  if (n >= 16) {
    // Sixteen bytes at a time, as many steps for every record: the first NUL of each step
    // (the last step may overlap the one before), and the sign bits of all bytes. A high bit
    // anywhere, even after the NUL, sends the field to the general decoder, which looks only
    // at the text.
    const __m128i zero = _mm_setzero_si128();
    unsigned high = 0;
    size_t length = n;
    for (size_t i = 0;; i += 16) {
      const size_t at = std::min(i, n - 16);
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      high |= static_cast<unsigned>(_mm_movemask_epi8(v));
      const auto nul = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
      const size_t first = nul != 0 ? at + static_cast<size_t>(std::countr_zero(nul)) : n;
      length = std::min(length, first);
      if (at == n - 16) break;
    }
    if (high != 0) return false;
    if (length == 0 && all_zero(p, n))
      out->set_null();
    else
      out->assign_text(std::string_view(p, length));
    return true;
  }
#endif
  size_t length = n;
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t w = words::load(p + i);
    const uint64_t nul = words::zero_bytes(w);
    if (nul != 0) {
      const int first = std::countr_zero(nul) / 8;  // little-endian: the first byte in memory
      seen |= w & ((uint64_t{1} << (8 * first)) - 1);
      length = i + static_cast<size_t>(first);
      break;
    }
    seen |= w;
  }
  if (length == n) {
    for (; i < n && p[i] != 0; ++i) seen |= static_cast<unsigned char>(p[i]);
    length = i;
  }
  if (seen & words::kHighBits) return false;
  if (length == 0 && all_zero(p, n))
    out->set_null();
  else
    out->assign_text(std::string_view(p, length));
  return true;
}

}  // namespace

void decode_fields(const std::vector<FieldStep>& plan, const char* rec, Row* row,
                   std::vector<const FieldStep*>* left) {
  for (const FieldStep& s : plan) {
    const char* p = rec + s.field->offset;
    Value& out = (*row)[s.index];
    switch (s.path) {
      case ReadPath::kAlpha:
        if (std::endian::native == std::endian::little && ascii_alpha(p, s.field->size, &out))
          continue;
        break;
      case ReadPath::kDouble: {
        uint64_t raw = get_be(p, 8);
        if (raw == 0) {
          out.set_null();
        } else {
          raw = (raw & (uint64_t{1} << 63)) ? raw ^ (uint64_t{1} << 63) : ~raw;
          double d;
          std::memcpy(&d, &raw, 8);
          out.set_double(d);
        }
        continue;
      }
      case ReadPath::kInt32:
      case ReadPath::kDate: {
        const auto raw = static_cast<uint32_t>(get_be(p, 4));
        if (raw == 0)
          out.set_null();
        else if (s.path == ReadPath::kDate)
          out.set_date(static_cast<int32_t>(raw ^ 0x80000000u));
        else
          out.set_int(static_cast<int32_t>(raw ^ 0x80000000u));
        continue;
      }
      case ReadPath::kShort: {
        const auto raw = static_cast<uint16_t>(get_be(p, 2));
        if (raw == 0)
          out.set_null();
        else
          out.set_int(static_cast<int16_t>(raw ^ 0x8000u));
        continue;
      }
      case ReadPath::kLogical:
        if (p[0] == 0)
          out.set_null();
        else
          out.set_bool((static_cast<unsigned char>(p[0]) & 0x7F) != 0);
        continue;
      case ReadPath::kOther:
        break;
    }
    left->push_back(&s);
  }
}

bool decode_field_into(const FieldLayout& f, const char* p, const CodePage& cp, Value* out) {
  // The common fixed-width types in one load each (all-zero bytes are NULL).
  switch (f.size == 8 ? f.type : 0) {
    case kCurrencyType:
    case kNumberType: {
      uint64_t raw = get_be(p, 8);
      if (raw == 0) {
        out->set_null();
      } else {
        raw = (raw & (uint64_t{1} << 63)) ? raw ^ (uint64_t{1} << 63) : ~raw;
        double d;
        std::memcpy(&d, &raw, 8);
        out->set_double(d);
      }
      return true;
    }
    default:
      break;
  }
  switch (f.size == 4 ? f.type : 0) {
    case kDateType:
    case kLongType:
    case kAutoIncType: {
      const auto raw = static_cast<uint32_t>(get_be(p, 4));
      if (raw == 0)
        out->set_null();
      else if (f.type == kDateType)
        out->set_date(static_cast<int32_t>(raw ^ 0x80000000u));
      else
        out->set_int(static_cast<int32_t>(raw ^ 0x80000000u));
      return true;
    }
    default:
      break;
  }
  if (f.type == kAlpha) {
    // One pass for the length and whether the text is plain ASCII, which reads the same in
    // every code page and refills the value's own string.
    size_t n = 0;
    unsigned char high = 0;
    while (n < f.size && p[n] != 0) high |= static_cast<unsigned char>(p[n++]);
    if (n == 0 && all_zero(p, f.size))
      out->set_null();
    else if (high < 0x80)
      out->assign_text(std::string_view(p, n));
    else
      *out = Value::text(cp.to_utf8(std::string_view(p, n)));
    return true;
  }
  if (all_zero(p, f.size)) {
    out->set_null();
    return true;
  }
  switch (f.type) {
    case kDateType:
      out->set_date(static_cast<int32_t>(get_flipped_int(p, 4)));
      return true;
    case kShortType:
      out->set_int(get_flipped_int(p, 2));
      return true;
    case kLongType:
    case kAutoIncType:
      out->set_int(get_flipped_int(p, 4));
      return true;
    case kCurrencyType:
    case kNumberType:
      out->set_double(get_flipped_double(p));
      return true;
    case kLogicalType:
      out->set_bool((static_cast<unsigned char>(p[0]) & 0x7F) != 0);
      return true;
    case kTimeType:
      out->set_time(static_cast<int32_t>(get_flipped_int(p, 4)));
      return true;
    case kTimestampType: {
      double ms = get_flipped_double(p);
      if (!std::isfinite(ms) || std::fabs(ms) > 9e17) break;
      out->set_timestamp(static_cast<int64_t>(std::llround(ms)));
      return true;
    }
    case kBcdType: {
      bool bad = false;
      *out = get_bcd(p, &bad);
      return !bad;
    }
    case kBytesType:
      *out = Value::bytes(std::string(p, f.size));
      return true;
    default:
      break;
  }
  out->set_null();
  return false;
}

Value decode_field(const FieldLayout& f, const char* p, const CodePage& cp, bool* bad) {
  Value v;
  *bad = !decode_field_into(f, p, cp, &v);
  return v;
}

void encode_field(const FieldLayout& f, const Value& v, char* p, const CodePage& cp,
                  const std::string& where) {
  std::memset(p, 0, f.size);
  if (v.is_null()) return;
  switch (f.type) {
    case kAlpha: {
      std::string text = v.kind() == Value::Kind::kText ? v.as_text() : v.to_string();
      std::string bytes;
      if (!cp.try_from_utf8(text, &bytes))
        does_not_fit(f, v, where, "the table's code page " + cp.name() + " cannot hold it");
      if (bytes.size() > f.size)
        does_not_fit(f, v, where,
                     "longer than the field's " + std::to_string(f.size) + " characters");
      std::memcpy(p, bytes.data(), bytes.size());
      return;
    }
    case kDateType:
      put_flipped_int(p, 4, to_date(f, v, where));
      return;
    case kShortType: {
      int64_t n = to_integer(f, v, where);
      if (n < -32767 || n > 32767) does_not_fit(f, v, where, "SMALLINT holds -32767..32767");
      put_flipped_int(p, 2, n);
      return;
    }
    case kLongType:
    case kAutoIncType: {
      int64_t n = to_integer(f, v, where);
      if (n < -2147483647 || n > 2147483647)
        does_not_fit(f, v, where, "INTEGER holds -2147483647..2147483647");
      put_flipped_int(p, 4, n);
      return;
    }
    case kCurrencyType:
    case kNumberType: {
      double d = to_double(f, v, where);
      if (!std::isfinite(d)) does_not_fit(f, v, where, "not a finite number");
      put_flipped_double(p, d);
      return;
    }
    case kLogicalType:
      if (v.kind() != Value::Kind::kBool && v.kind() != Value::Kind::kInt)
        does_not_fit(f, v, where, "true or false is needed");
      p[0] = static_cast<char>(v.as_int() ? 0x81 : 0x80);
      return;
    case kTimeType: {
      int32_t ms = to_time(f, v, where);
      if (ms < 0 || ms >= cal::kMsPerDay) does_not_fit(f, v, where, "not a time of day");
      put_flipped_int(p, 4, ms);
      return;
    }
    case kTimestampType:
      put_flipped_double(p, static_cast<double>(to_timestamp(f, v, where)));
      return;
    case kBcdType:
      put_bcd(f, v, p, where);
      return;
    case kBytesType: {
      if (v.kind() != Value::Kind::kBytes && v.kind() != Value::Kind::kText)
        does_not_fit(f, v, where, "bytes are needed");
      const std::string& b = v.kind() == Value::Kind::kBytes ? v.as_bytes() : v.as_text();
      if (b.size() > f.size)
        does_not_fit(f, v, where, "longer than the field's " + std::to_string(f.size) + " bytes");
      std::memcpy(p, b.data(), b.size());
      return;
    }
    default:
      does_not_fit(f, v, where, "not a fixed-width field");
  }
}

}  // namespace tessaly::paradox
