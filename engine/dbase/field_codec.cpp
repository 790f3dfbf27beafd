#include "dbase/field_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/byte_order.h"
#include "core/byte_words.h"
#include "dbase/header.h"
#include "dbase/number_text.h"
#include "tessaly/codepage.h"
#include "tessaly/error.h"

namespace tessaly::dbase {
namespace {

constexpr int32_t kJulianOfDayZero = 1721425;  // Julian day number of our day 0 (0000-12-31)
constexpr uint32_t kSign32 = 0x80000000u;
constexpr uint64_t kSign64 = 0x8000000000000000ull;

std::string_view field_bytes(const FieldLayout& f, const char* rec) {
  return std::string_view(rec + f.offset, f.length);
}

// Text between double quotes, for messages. Built by appending: GCC 12 warns (-Wrestrict,
// wrongly) about `"\"" + std::string(...)` when it inlines the insert at the front.
std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_right(s);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
  return s;
}

bool all_of(std::string_view s, char c) {
  for (char x : s)
    if (x != c) return false;
  return true;
}

double bits_to_double(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
uint64_t double_to_bits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// dBASE 7 keeps numbers so that their bytes sort like the values: big-endian, sign bit
// flipped for positives, every bit flipped for negatives.
double level7_double(const char* p) {
  uint64_t bits = get_be64(p);
  bits = (bits & kSign64) ? bits ^ kSign64 : ~bits;
  return bits_to_double(bits);
}
void put_level7_double(char* p, double d) {
  uint64_t bits = double_to_bits(d);
  bits = (bits & kSign64) ? ~bits : bits | kSign64;
  put_be64(p, bits);
}

int integer_digits(const Decimal& d) {
  unsigned __int128 m = d.mantissa < 0 ? -static_cast<unsigned __int128>(d.mantissa)
                                       : static_cast<unsigned __int128>(d.mantissa);
  int digits = 0;
  for (; m > UINT64_MAX; m /= 10) ++digits;
  for (uint64_t w = static_cast<uint64_t>(m); w != 0; w /= 10) ++digits;  // cheaper division
  return digits - d.scale;
}

// Numeric field text as nearly every table stores it, read in one pass over the field's
// bytes: blanks or NULs, an optional sign, at most 18 digits with at most one point, blanks or
// NULs. kBlank is no number at all (nothing, a lone point or minus: NULL); kOther is anything
// else (more digits, a plus without digits, overflow marks, damage), left to Decimal::parse.
struct ShortNumber {
  int64_t mantissa;
  int scale;
};
enum class NumberText { kBlank, kShort, kOther };
NumberText read_number(std::string_view raw, ShortNumber* out) {
  const char* p = raw.data();
  const char* end = p + raw.size();
  while (p < end && (*p == ' ' || *p == '\0')) ++p;
  if (p == end) return NumberText::kBlank;
  const char sign = *p;
  if (sign == '-' || sign == '+') ++p;
  uint64_t m = 0;
  int digits = 0;
  const char* point = nullptr;
  for (; p < end; ++p) {
    const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (d < 10) {
      if (++digits > 18) return NumberText::kOther;
      m = m * 10 + d;
    } else if (*p == '.' && !point) {
      point = p;
    } else {
      break;
    }
  }
  const int scale = point ? static_cast<int>(p - point - 1) : 0;
  for (; p < end; ++p)
    if (*p != ' ' && *p != '\0') return NumberText::kOther;
  if (digits == 0)
    return sign == '+' || (sign == '-' && point) ? NumberText::kOther : NumberText::kBlank;
  const auto v = static_cast<int64_t>(m);
  *out = ShortNumber{sign == '-' ? -v : v, scale};
  return NumberText::kShort;
}

// The direct decoding paths. Each returns false when the bytes need the general decoder
// (which then also tells what is wrong with them).

using words::kEveryByte;
using words::kHighBits;
using words::zero_bytes;

// 0x80 in each byte of `v` that is a blank or a NUL.
// (Only 0x00 and 0x20 have no bit but 0x20 set.)
uint64_t blank_bytes(uint64_t v) {
  return zero_bytes(v & ~(kEveryByte * ' '));
}

// Whether the n bytes at p are plain ASCII, and their length without trailing blanks and NULs
// (as trim_right). On a little-endian machine fields of 8 bytes or more take one pass of words
// (the last one ending at the field's end), as many for every record, so that no branch
// depends on the text.
[[gnu::always_inline]] inline bool ascii_length(const char* p, size_t n, size_t* length) {
#if defined(__SSE2__)
  if (n >= 16) {
    // Sixteen bytes at a time: one compare finds the blanks and NULs (the bytes whose only set
    // bit may be 0x20), the sign bits tell whether all is ASCII.
    const __m128i blank = _mm_set1_epi8(' ');
    unsigned high = 0;
    size_t end = 0;
    for (size_t i = 0;; i += 16) {
      const size_t at = std::min(i, n - 16);
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      high |= static_cast<unsigned>(_mm_movemask_epi8(v));
      const auto filled =
          ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v, blank), blank))) &
          0xFFFFu;
      const size_t last = at + static_cast<size_t>(32 - std::countl_zero(filled | 1u));
      const size_t take = size_t{0} - static_cast<size_t>(filled != 0);  // a select, not a branch
      end = (last & take) | (end & ~take);
      if (at == n - 16) break;
    }
    if (high != 0) return false;
    *length = end;
    return true;
  }
#endif
  if (std::endian::native != std::endian::little || n < 8) {
    if (!words::is_ascii(p, n)) return false;
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
    *length = n;
    return true;
  }
  uint64_t seen = 0;
  size_t end = 0;
  for (size_t i = 0;; i += 8) {
    const size_t at = std::min(i, n - 8);
    const uint64_t w = words::load(p + at);
    seen |= w;
    // The last word with a filled byte holds the last filled byte of the field.
    const uint64_t filled = ~blank_bytes(w) & kHighBits;
    const size_t last = at + static_cast<size_t>((63 - std::countl_zero(filled | 1)) / 8) + 1;
    const size_t take = size_t{0} - static_cast<size_t>(filled != 0);  // a select, not a branch
    end = (last & take) | (end & ~take);
    if (at == n - 8) break;
  }
  if (seen & kHighBits) return false;
  *length = end;
  return true;
}

// Character field text that is plain ASCII, which reads the same in every code page and
// refills the value's own string.
[[gnu::always_inline]] inline bool ascii_text(const char* p, size_t n, Value* out) {
  size_t length;
  if (!ascii_length(p, n, &length)) return false;
  out->assign_text(std::string_view(p, length));
  return true;
}

constexpr uint64_t kTopDigitsLimit = 100000000;  // 10^8: what eight digits fall short of

// The top k bytes (1..8) of a word: the last k bytes in memory on a little-endian machine.
uint64_t top_bytes(int k) {
  return ~uint64_t{0} << (8 * (8 - k));
}

// 0x80 in each byte of `v` that is not an ASCII digit. A digit right after a byte of 0xCA or
// above may be marked too (the carry of the addition), which only sends a number the slow way.
uint64_t non_digits(uint64_t v) {
  constexpr uint64_t kHighNibbles = kEveryByte * 0xF0;
  const uint64_t x = v ^ (kEveryByte * '0');
  return ~zero_bytes((x & kHighNibbles) | ((x + kEveryByte * 6) & kHighNibbles)) & kHighBits;
}

// The value of eight ASCII digits, the first in the lowest byte; zero bytes count as '0'.
uint64_t eight_digits(uint64_t v) {
  v &= kEveryByte * 0x0F;
  v = v * 10 + (v >> 8);  // two digits in the low byte of every 16 bits
  return ((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32)) +
          ((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32))) >>
         32;
}

// The top k bytes (1..8) of an integer part's word: blanks or NULs, an optional minus, then
// digits to the end. Sets `digits` to the word with only those digits kept (the others zero),
// their count, and whether a minus came first; false when the bytes are laid out otherwise.
[[gnu::always_inline]] inline bool integer_word(uint64_t w, int k, uint64_t* digits, int* count,
                                                bool* negative) {
  const uint64_t part = top_bytes(k);
  const uint64_t others = non_digits(w) & part;
  *negative = false;
  if (others == 0) {
    *digits = w & part;
    *count = k;
    return true;
  }
  const int last = (63 - std::countl_zero(others)) / 8;  // the last byte that is not a digit
  *digits = w & ((~uint64_t{0} << (8 * last)) << 8);
  *count = 7 - last;
  const uint64_t before = part & kHighBits & ((uint64_t{1} << (8 * last)) - 1);
  if ((blank_bytes(w) & before) != before) return false;
  const char c = static_cast<char>(w >> (8 * last));
  *negative = c == '-';
  return c == '-' || c == ' ' || c == '\0';
}

// A number in an N or F field laid out as dBASE programs write it: right-aligned, blanks before
// an optional minus and at least one integer digit, then (with decimals) the point and exactly
// `decimals` digits. Reads the field a word at a time; false when it is laid out otherwise.
// The plan (aligned_fits) guarantees at most 18 digits and that the words read lie within the
// record (from `p - offset` on).
[[gnu::always_inline]] inline bool aligned_number(const char* p, size_t n, int decimals,
                                                  int64_t* mantissa) {
  const char* end = p + n - (decimals ? decimals + 1 : 0);  // of the integer part
  const int k = static_cast<int>(end - p);
  uint64_t digits;
  int count = 0;
  bool negative = false;
  if (!integer_word(words::load(end - 8), std::min(k, 8), &digits, &count, &negative)) return false;
  uint64_t value = eight_digits(digits);
  if (k > 8) {
    const uint64_t w = words::load(end - 16);
    if (count == 8) {
      int more = 0;
      if (!integer_word(w, k - 8, &digits, &more, &negative)) return false;
      value += eight_digits(digits) * kTopDigitsLimit;
      count += more;
    } else {
      const uint64_t part = top_bytes(k - 8) & kHighBits;
      if ((blank_bytes(w) & part) != part) return false;
    }
  }
  if (count == 0) return false;
  if (decimals) {
    if (*end != '.' || (non_digits(words::load(p + n - 8)) & top_bytes(decimals))) return false;
    for (const char* d = end + 1; d < p + n; ++d)
      value = value * 10 + static_cast<uint64_t>(*d - '0');
  }
  *mantissa = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  return true;
}

// Whether aligned_number may read field `f`: a little-endian machine, at most 18 digits, and
// the words it reads inside the record.
bool aligned_fits(const FieldLayout& f) {
  if constexpr (std::endian::native != std::endian::little) return false;
  const int decimals = f.decimals;
  const int k = f.length - (decimals ? decimals + 1 : 0);
  if (decimals > 8 || k < 1 || k > 16 || k + decimals > 18) return false;
  return static_cast<int>(f.offset) + k >= (k > 8 ? 16 : 8);
}

// An N or F field holding a number read_number takes, or no number at all.
// Out of line: the aligned path reads nearly every number, this one only the rest.
[[gnu::noinline]] bool short_number(std::string_view raw, int decimals, Value* out) {
  ShortNumber n;
  switch (read_number(raw, &n)) {
    case NumberText::kBlank:
      out->set_null();
      return true;
    case NumberText::kShort:
      if (decimals == 0 && n.scale == 0)
        out->set_int(n.mantissa);
      else if (n.scale < decimals && decimals <= 20)
        out->set_decimal(Decimal{n.mantissa, n.scale}.rescaled(decimals));
      else
        out->set_decimal(Decimal{n.mantissa, n.scale});
      return true;
    case NumberText::kOther:
      break;
  }
  return false;
}

// A D field of eight digits making a valid date.
[[gnu::always_inline]] inline bool digit_date(const char* p, Value* out) {
  // Every byte 0x30..0x39: high nibble 3, and adding 6 does not carry into it.
  const uint64_t v = words::load(p);
  constexpr uint64_t kHighNibbles = kEveryByte * 0xF0;
  if (((v & kHighNibbles) | (((v + kEveryByte * 6) & kHighNibbles) >> 4)) != kEveryByte * 0x33)
    return false;
  auto digit = [p](int i) { return p[i] - '0'; };
  const int y = digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3);
  const int m = digit(4) * 10 + digit(5);
  const int d = digit(6) * 10 + digit(7);
  if (!cal::valid_date(y, m, d)) return false;
  out->set_date(cal::days_from_civil(y, m, d));
  return true;
}

// What each byte means in an L field: 0 false, 1 true, 2 NULL, 3 nothing (damage). A table
// rather than a switch: stored logicals are as good as random, a branch on them mostly wrong.
constexpr std::array<uint8_t, 256> kLogicalBytes = [] {
  std::array<uint8_t, 256> t{};
  t.fill(3);
  for (unsigned char c : std::string_view("FfNn")) t[c] = 0;
  for (unsigned char c : std::string_view("TtYy")) t[c] = 1;
  for (unsigned char c : std::string_view("? ")) t[c] = 2;
  t[0] = 2;
  return t;
}();

// An L field's letter; false for a letter that means nothing.
[[gnu::always_inline]] inline bool logical(char c, Value* out) {
  const uint8_t meaning = kLogicalBytes[static_cast<unsigned char>(c)];
  if (meaning == 3) return false;
  if (meaning == 2)
    out->set_null();
  else
    out->set_bool(meaning == 1);
  return true;
}

std::optional<int64_t> whole_number(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.as_int();
    case Value::Kind::kDecimal: {
      Decimal d = v.as_decimal();
      if (integer_digits(d) > 18) return std::nullopt;
      __int128 unit = 1;
      for (int i = 0; i < d.scale; ++i) unit *= 10;
      if (d.mantissa % unit != 0) return std::nullopt;
      return static_cast<int64_t>(d.mantissa / unit);
    }
    case Value::Kind::kDouble: {
      double x = v.as_double();
      if (!std::isfinite(x) || x != std::floor(x) || std::fabs(x) > 9.2e18) return std::nullopt;
      return static_cast<int64_t>(x);
    }
    case Value::Kind::kText: {
      auto d = Decimal::parse(v.as_text());
      if (!d) return std::nullopt;
      return whole_number(Value::decimal(*d));
    }
    default:
      return std::nullopt;
  }
}

std::optional<Decimal> decimal_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
    case Value::Kind::kDecimal:
      return v.as_decimal();
    case Value::Kind::kDouble:
      if (!std::isfinite(v.as_double())) return std::nullopt;
      return v.as_decimal();
    case Value::Kind::kText:
      return Decimal::parse(v.as_text());
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> timestamp_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kTimestamp:
      return v.as_timestamp();
    case Value::Kind::kDate:
      return static_cast<int64_t>(v.as_date()) * cal::kMsPerDay;
    case Value::Kind::kText:
      if (auto ts = cal::parse_timestamp(v.as_text())) return ts;
      if (auto d = cal::parse_date(v.as_text())) return static_cast<int64_t>(*d) * cal::kMsPerDay;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string describe(const Value& v) {
  std::string s = excerpt(v.to_string());
  return v.kind() == Value::Kind::kText ? quoted(s) : s;
}

}  // namespace

Field schema_field(const FieldLayout& f, uint8_t version) {
  Field out;
  out.name = f.name;
  out.size = f.length;
  out.decimals = f.decimals;
  out.native = static_cast<uint8_t>(f.type);
  out.nullable = f.null_bit >= 0;
  out.binary = (f.flags & 0x04) != 0 && (f.type == 'C' || f.type == 'M' || f.type == 'V');
  switch (f.type) {
    case 'C':
      out.type = FieldType::kChar;
      break;
    case 'V':
      out.type = FieldType::kVarChar;
      break;
    case 'Q':
      out.type = FieldType::kVarBinary;
      break;
    case 'N':
    case 'F':
      out.type = FieldType::kNumeric;
      break;
    case 'D':
      out.type = FieldType::kDate;
      break;
    case 'L':
      out.type = FieldType::kLogical;
      break;
    case 'M':
      out.type = FieldType::kMemo;
      break;
    case 'G':
      out.type = FieldType::kOle;
      break;
    case 'P':
      out.type = FieldType::kGraphic;
      break;
    case 'W':
      out.type = FieldType::kBlob;
      break;
    case 'B':
      out.type = is_vfp(version) ? FieldType::kDouble : FieldType::kBlob;
      break;
    case 'I':
      out.type = (f.flags & 0x0C) == 0x0C ? FieldType::kAutoInc : FieldType::kLong;
      break;
    case '+':
      out.type = FieldType::kAutoInc;
      break;
    case 'O':
      out.type = FieldType::kDouble;
      break;
    case 'Y':
      out.type = FieldType::kCurrency;
      out.decimals = 4;
      break;
    case 'T':
    case '@':
      out.type = FieldType::kTimestamp;
      break;
    default:
      out.type = FieldType::kBytes;
      break;
  }
  return out;
}

FieldCodec::FieldCodec(const TableLayout& layout)
    : layout_(layout), vfp_(is_vfp(layout.version)), level7_(is_level7(layout.version)) {
  for (const FieldLayout& f : layout.fields)
    if (f.type == '0' && f.hidden && flags_offset_ < 0) {
      flags_offset_ = static_cast<int>(f.offset);
      flags_length_ = f.length;
    }
  blank_ = make_blank();
}

bool FieldCodec::is_memo(const FieldLayout& f) const {
  return is_memo_type(layout_.version, f.type);
}

bool FieldCodec::null_bit(const char* rec, int bit) const {
  if (bit < 0 || flags_offset_ < 0 || bit >= flags_length_ * 8) return false;
  return (static_cast<unsigned char>(rec[flags_offset_ + bit / 8]) >> (bit % 8)) & 1;
}

void FieldCodec::set_bit(char* rec, int bit, bool on) const {
  if (bit < 0 || flags_offset_ < 0 || bit >= flags_length_ * 8) return;
  auto& b = reinterpret_cast<unsigned char&>(rec[flags_offset_ + bit / 8]);
  if (on)
    b = static_cast<unsigned char>(b | (1u << (bit % 8)));
  else
    b = static_cast<unsigned char>(b & ~(1u << (bit % 8)));
}

void FieldCodec::fail(const FieldLayout& f, int64_t recno, const std::string& what) const {
  throw Error(ErrorCode::kInvalid, what, ErrorPlace{layout_.path, recno, f.name});
}

std::string FieldCodec::make_blank() const {
  // Records are as long as the header says, or as the fields need when the header is short.
  size_t length = layout_.record_length;
  for (const FieldLayout& f : layout_.fields)
    length = std::max<size_t>(length, f.offset + f.length);
  std::string rec(length, ' ');
  for (const FieldLayout& f : layout_.fields) {
    if (f.offset + f.length > rec.size()) continue;
    char* p = rec.data() + f.offset;
    switch (f.type) {
      case 'I':
      case '+':
      case 'O':
      case '@':
      case 'Y':
      case 'T':
      case '0':
        std::memset(p, 0, f.length);
        break;
      case 'B':
        if (vfp_) std::memset(p, 0, f.length);
        break;
      case 'M':
      case 'G':
      case 'P':
      case 'W':
        if (f.length == 4) std::memset(p, 0, 4);
        break;
      case 'V':
      case 'Q':
        std::memset(p, 0, f.length);
        set_bit(rec.data(), f.varlen_bit, true);
        break;
      default:
        break;
    }
  }
  return rec;
}

bool FieldCodec::rewrites_unchanged(const FieldLayout& f, const char* rec) const {
  if (f.null_bit >= 0 || f.varlen_bit >= 0) return false;
  const char* p = rec + f.offset;
  const size_t n = f.length;
  if (f.offset + n > blank_.size()) return false;
  // What reads as NULL (or as empty text) is written back as the blank field: asked last, as
  // most fields hold a value.
  auto blank = [&] { return std::memcmp(p, blank_.data() + f.offset, n) == 0; };
  switch (f.type) {
    case 'C':
      // Printable ASCII reads and writes the same in every code page; trailing blanks are
      // trimmed and padded back.
      for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) < 0x20 || static_cast<unsigned char>(p[i]) > 0x7E)
          return blank();
      return true;
    case 'N': {
      // Right-aligned, no leading zeros, exactly the field's decimals, no negative zero: the
      // text encode() makes of the number read.
      if (f.decimals && f.decimals + 1u >= n) return blank();
      size_t i = 0;
      while (i < n && p[i] == ' ') ++i;
      const bool negative = i < n && p[i] == '-';
      if (negative) ++i;
      const size_t whole_end = n - (f.decimals ? f.decimals + 1u : 0u);
      if (i >= whole_end || whole_end - i > 18) return blank();
      if (p[i] == '0' && whole_end - i > 1) return false;
      bool nonzero = false;
      for (size_t k = i; k < n; ++k) {
        if (k == whole_end) {
          if (p[k] != '.') return false;
          continue;
        }
        if (p[k] < '0' || p[k] > '9') return false;
        nonzero = nonzero || p[k] != '0';
      }
      return !negative || nonzero;
    }
    case 'D': {
      Value date;
      if (n == 8 && digit_date(p, &date)) return std::memcmp(p, "0000", 4) != 0;
      return blank();
    }
    case 'L':
      return n == 1 && (p[0] == 'T' || p[0] == 'F' || p[0] == '?');
    default:
      return false;
  }
}

uint32_t FieldCodec::memo_block(const FieldLayout& f, const char* rec) const {
  const char* p = rec + f.offset;
  if (f.length == 4) return get_le32(p);
  std::string_view s = trim(field_bytes(f, rec));
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 0xFFFFFFFFu) return 0;
  }
  return static_cast<uint32_t>(n);
}

void FieldCodec::set_memo_block(const FieldLayout& f, uint32_t block, char* rec) const {
  char* p = rec + f.offset;
  if (f.length == 4) {
    put_le32(p, block);
    return;
  }
  std::memset(p, ' ', f.length);
  if (block == 0) return;
  std::string digits = std::to_string(block);
  std::memcpy(p + f.length - digits.size(), digits.data(), digits.size());
}

Value FieldCodec::decode(const FieldLayout& f, const char* rec, MemoFile* memo,
                         std::string* problem) const {
  Value v;
  decode_into(f, rec, memo, &v, problem);
  return v;
}

void FieldCodec::decode_into(const FieldLayout& f, const char* rec, MemoFile* memo, Value* out,
                             std::string* problem) const {
  decode_step(step(f, 0), rec, memo, out, problem);
}

DecodeStep FieldCodec::step(const FieldLayout& f, size_t column) const {
  DecodePath path = DecodePath::kGeneral;
  if (f.null_bit < 0) {
    switch (f.type) {
      case 'C':
        path = DecodePath::kText;
        break;
      case 'N':
      case 'F':
        path = aligned_fits(f) ? DecodePath::kAlignedNumber : DecodePath::kNumber;
        break;
      case 'D':
        if (f.length == 8) path = DecodePath::kDate;
        break;
      case 'L':
        if (f.length >= 1) path = DecodePath::kLogical;
        break;
      default:
        break;
    }
  }
  return DecodeStep{&f, column, f.offset, f.length, f.decimals, path};
}

namespace {

// The direct path of a planned field; false when the general decoder must read it.
inline bool decode_direct(const DecodeStep& f, const char* rec, Value* out) {
  const char* p = rec + f.offset;
  switch (f.path) {
    case DecodePath::kText:
      return ascii_text(p, f.length, out);
    case DecodePath::kAlignedNumber: {
      int64_t m;
      if (aligned_number(p, f.length, f.decimals, &m)) {
        if (f.decimals == 0)
          out->set_int(m);
        else
          out->set_decimal(Decimal{m, f.decimals});
        return true;
      }
      return short_number(std::string_view(p, f.length), f.decimals, out);
    }
    case DecodePath::kNumber:
      return short_number(std::string_view(p, f.length), f.decimals, out);
    case DecodePath::kDate:
      return digit_date(p, out);
    case DecodePath::kLogical:
      return logical(p[0], out);
    case DecodePath::kGeneral:
      break;
  }
  return false;
}

}  // namespace

void FieldCodec::decode_step(const DecodeStep& s, const char* rec, MemoFile* memo, Value* out,
                             std::string* problem) const {
  if (!decode_direct(s, rec, out)) decode_general(*s.field, rec, memo, out, problem);
}

void FieldCodec::decode_record(const std::vector<DecodeStep>& plan, const char* rec, MemoFile* memo,
                               Row* row, std::vector<Problem>* problems) const {
  Value* values = row->data();
  for (const DecodeStep& s : plan) {
    Value* out = values + s.column;
    if (decode_direct(s, rec, out)) [[likely]]
      continue;
    decode_left(s, rec, memo, out, problems);
  }
}

void FieldCodec::decode_left(const DecodeStep& s, const char* rec, MemoFile* memo, Value* out,
                             std::vector<Problem>* problems) const {
  std::string problem;
  decode_general(*s.field, rec, memo, out, &problem);
  if (!problem.empty()) problems->push_back(Problem{&s, std::move(problem)});
}

void FieldCodec::decode_general(const FieldLayout& f, const char* rec, MemoFile* memo, Value* out,
                                std::string* problem) const {
  if (f.null_bit >= 0 && null_bit(rec, f.null_bit)) return out->set_null();
  std::string_view raw = field_bytes(f, rec);
  const char* p = raw.data();
  const CodePage& cp = *layout_.codepage;
  auto bad = [&](const std::string& what) {
    *problem = what;
    out->set_null();
  };
  auto text = [&](std::string_view bytes) {
    if (!ascii_text(bytes.data(), bytes.size(), out))
      *out = Value::text(cp.to_utf8(trim_right(bytes)));
  };
  switch (f.type) {
    case 'C':
      return text(raw);
    case 'V':
    case 'Q': {
      size_t len = raw.size();
      if (null_bit(rec, f.varlen_bit)) {
        len = static_cast<unsigned char>(raw.back());
        if (len >= raw.size()) return bad("variable length " + std::to_string(len) + " too long");
      }
      if (f.type == 'Q') {
        *out = Value::bytes(std::string(raw.substr(0, len)));
        return;
      }
      return text(raw.substr(0, len));
    }
    case 'N':
    case 'F': {
      if (short_number(raw, f.decimals, out)) return;
      std::string_view s = trim(raw);
      auto d = Decimal::parse(s);
      // Programs set up for a decimal comma write "1,5": one comma and no point is read as
      // the point it stands for.
      if (!d && std::count(s.begin(), s.end(), ',') == 1 && s.find('.') == std::string_view::npos) {
        std::string point(s);
        point[point.find(',')] = '.';
        d = Decimal::parse(point);
      }
      // Exponent notation, which some programs write when the digits do not fit: a double.
      if (!d) {
        if (auto x = exponent_number(s)) return out->set_double(*x);
      }
      if (!d) return bad(quoted(s) + " is not a number");
      if (f.decimals == 0 && d->scale == 0 && integer_digits(*d) <= 18)
        return out->set_int(static_cast<int64_t>(d->mantissa));
      if (d->scale < f.decimals && integer_digits(*d) + f.decimals <= 38)
        *d = d->rescaled(f.decimals);
      return out->set_decimal(*d);
    }
    case 'D': {
      if (raw.size() == 8 && digit_date(p, out)) return;
      if (all_of(raw, ' ') || all_of(raw, '0') || all_of(raw, '\0')) return out->set_null();
      return bad(quoted(raw) + " is not a date");
    }
    case 'L':
      if (logical(raw[0], out)) return;
      return bad(quoted(raw.substr(0, 1)) + " is not a logical value");
    case 'I':
    case '+':
      if (level7_) {
        uint32_t u = get_be32(p);
        if (u == 0) return out->set_null();
        return out->set_int(static_cast<int32_t>(u ^ kSign32));
      }
      return out->set_int(static_cast<int32_t>(get_le32(p)));
    case 'O':
      if (all_of(raw, '\0')) return out->set_null();
      return out->set_double(level7_double(p));
    case '@': {
      if (all_of(raw, '\0')) return out->set_null();
      double ms = bits_to_double(get_be64(p));
      if (!std::isfinite(ms) || ms < 0 || ms > 3.2e14) return bad("timestamp out of range");
      return out->set_timestamp(static_cast<int64_t>(std::llround(ms)));
    }
    case 'Y':
      return out->set_decimal(Decimal{static_cast<int64_t>(get_le64(p)), 4});
    case 'T': {
      if (all_of(raw, '\0') || all_of(raw, ' ')) return out->set_null();
      auto jd = static_cast<int32_t>(get_le32(p));
      auto ms = static_cast<int32_t>(get_le32(p + 4));
      // In 64 bits: a damaged day number may lie anywhere in the 32-bit range.
      int64_t days = static_cast<int64_t>(jd) - kJulianOfDayZero;
      if (jd == 0 && ms == 0) return out->set_null();
      if (days < 1 || days > 3652059 || ms < 0 || ms >= cal::kMsPerDay)
        return bad("date-time out of range (day " + std::to_string(jd) + ")");
      return out->set_timestamp(days * cal::kMsPerDay + ms);
    }
    case 'B':
      if (vfp_) return out->set_double(bits_to_double(get_le64(p)));
      [[fallthrough]];
    case 'M':
    case 'G':
    case 'P':
    case 'W': {
      uint32_t block = memo_block(f, rec);
      if (block == 0) {
        if (f.length == 10 && !trim(raw).empty() && trim(raw) != "0")
          return bad("memo pointer \"" + std::string(trim(raw)) + "\" is not a number");
        return out->set_null();
      }
      if (!memo) return bad("memo file missing");
      MemoFile::Memo m;
      try {
        m = memo->read(block);
      } catch (const Error& e) {
        return bad(e.bare_message());
      }
      // Text memos holding NUL bytes are binary data (images kept in M fields).
      bool binary = f.type != 'M' || !m.text || m.data.find('\0') != std::string::npos;
      if (binary)
        *out = Value::bytes(std::move(m.data));
      else
        *out = Value::text(cp.to_utf8(m.data));
      return;
    }
    default:
      *out = Value::bytes(std::string(raw));
  }
}

void FieldCodec::encode(const FieldLayout& f, const Value& v, char* rec, int64_t recno) const {
  char* p = rec + f.offset;
  const size_t n = f.length;
  const CodePage& cp = *layout_.codepage;
  if (v.is_null()) {
    std::memcpy(p, blank_.data() + f.offset, n);
    if (f.type == 'L') p[0] = '?';
    if (f.varlen_bit >= 0) set_bit(rec, f.varlen_bit, true);
    set_bit(rec, f.null_bit, true);
    return;
  }
  set_bit(rec, f.null_bit, false);
  auto text_bytes = [&]() -> std::string {
    if (v.kind() == Value::Kind::kBytes) return v.as_bytes();
    std::string utf8 = v.kind() == Value::Kind::kText ? v.as_text() : v.to_string();
    std::string out;
    if (!cp.try_from_utf8(utf8, &out))
      fail(f, recno,
           "text " + describe(v) + " has characters code page " + cp.name() + " cannot hold");
    return out;
  };
  switch (f.type) {
    case 'C': {
      std::string b = text_bytes();
      if (b.size() > n)
        fail(f, recno,
             "text " + describe(v) + " is " + std::to_string(b.size()) +
                 " bytes long; the field holds " + std::to_string(n));
      std::memset(p, ' ', n);
      std::memcpy(p, b.data(), b.size());
      return;
    }
    case 'V':
    case 'Q': {
      std::string b = f.type == 'Q' && v.kind() == Value::Kind::kText ? v.as_text() : text_bytes();
      if (b.size() > n)
        fail(f, recno,
             "value " + describe(v) + " is " + std::to_string(b.size()) +
                 " bytes long; the field holds " + std::to_string(n));
      std::memset(p, f.type == 'V' ? ' ' : '\0', n);
      std::memcpy(p, b.data(), b.size());
      bool shorter = b.size() < n;
      if (shorter) p[n - 1] = static_cast<char>(b.size());
      set_bit(rec, f.varlen_bit, shorter);
      return;
    }
    case 'F': {
      // dBASE IV's floating type: the number as far as the width holds it (number_text.h),
      // never rounded to the header's decimals when they are too few.
      auto s = float_field_text(v, n, f.decimals);
      if (!s) fail(f, recno, "value " + describe(v) + " is not a number");
      if (s->empty())
        fail(f, recno,
             "number " + describe(v) + " does not fit F(" + std::to_string(n) + "," +
                 std::to_string(f.decimals) + ")");
      std::memset(p, ' ', n);
      std::memcpy(p + n - s->size(), s->data(), s->size());
      return;
    }
    case 'N': {
      auto d = decimal_of(v);
      if (!d) fail(f, recno, "value " + describe(v) + " is not a number");
      if (f.decimals > 30 ||
          integer_digits(*d) + f.decimals + (f.decimals ? 1 : 0) + (d->mantissa < 0) >
              static_cast<int>(n))
        fail(f, recno,
             "number " + describe(v) + " does not fit " + std::string(1, f.type) + "(" +
                 std::to_string(n) + "," + std::to_string(f.decimals) + ")");
      std::string s = d->rescaled(f.decimals).to_string();
      if (s.size() > n)
        fail(f, recno,
             "number " + describe(v) + " does not fit " + std::string(1, f.type) + "(" +
                 std::to_string(n) + "," + std::to_string(f.decimals) + ")");
      std::memset(p, ' ', n);
      std::memcpy(p + n - s.size(), s.data(), s.size());
      return;
    }
    case 'D': {
      auto ts = timestamp_of(v);
      if (!ts) fail(f, recno, "value " + describe(v) + " is not a date");
      int y = 0, m = 0, d = 0;
      cal::civil_from_days(static_cast<int32_t>(floor_div(*ts, cal::kMsPerDay)), &y, &m, &d);
      if (y < 1 || y > 9999) fail(f, recno, "date " + describe(v) + " is outside years 1-9999");
      const int parts[3][2] = {{y, 4}, {m, 2}, {d, 2}};  // YYYYMMDD
      char* out = p + 8;
      for (int k = 2; k >= 0; --k)
        for (int i = 0, x = parts[k][0]; i < parts[k][1]; ++i, x /= 10)
          *--out = static_cast<char>('0' + x % 10);
      return;
    }
    case 'L': {
      bool b = false;
      if (v.kind() == Value::Kind::kBool || v.kind() == Value::Kind::kInt) {
        b = v.as_int() != 0;
      } else if (v.kind() == Value::Kind::kText && !v.as_text().empty() &&
                 std::strchr("TtYyFfNn", v.as_text()[0])) {
        b = std::strchr("TtYy", v.as_text()[0]) != nullptr;
      } else {
        fail(f, recno, "value " + describe(v) + " is not a logical value");
      }
      p[0] = b ? 'T' : 'F';
      return;
    }
    case 'I':
    case '+': {
      auto i = whole_number(v);
      if (!i || *i < INT32_MIN || *i > INT32_MAX || (level7_ && *i == INT32_MIN))
        fail(f, recno, "value " + describe(v) + " is not a 32-bit integer");
      if (level7_)
        put_be32(p, static_cast<uint32_t>(*i) ^ kSign32);
      else
        put_le32(p, static_cast<uint32_t>(*i));
      return;
    }
    case 'O':
    case 'B': {
      if (!v.is_numeric() || !std::isfinite(v.as_double()))
        fail(f, recno, "value " + describe(v) + " is not a finite number");
      if (level7_ || f.type == 'O')
        put_level7_double(p, v.as_double());
      else
        put_le64(p, double_to_bits(v.as_double()));
      return;
    }
    case 'Y': {
      auto d = decimal_of(v);
      if (!d || integer_digits(*d) > 15) fail(f, recno, "value " + describe(v) + " is not money");
      put_le64(p, static_cast<uint64_t>(static_cast<int64_t>(d->rescaled(4).mantissa)));
      return;
    }
    case 'T':
    case '@': {
      auto ts = timestamp_of(v);
      if (!ts || *ts < cal::kMsPerDay || *ts >= 3652060LL * cal::kMsPerDay)
        fail(f, recno, "value " + describe(v) + " is not a date-time in years 1-9999");
      if (f.type == '@') {
        put_be64(p, double_to_bits(static_cast<double>(*ts)));
        return;
      }
      int64_t days = floor_div(*ts, cal::kMsPerDay);
      put_le32(p, static_cast<uint32_t>(days + kJulianOfDayZero));
      put_le32(p + 4, static_cast<uint32_t>(*ts - days * cal::kMsPerDay));
      return;
    }
    default:
      fail(f, recno, std::string("fields of type ") + f.type + " cannot be written");
  }
}

std::string FieldCodec::memo_payload(const FieldLayout& f, const Value& v, char* rec, int64_t recno,
                                     uint32_t* fpt_type) const {
  set_bit(rec, f.null_bit, v.is_null());
  *fpt_type = f.type == 'M' ? kFptText : (f.type == 'G' ? kFptObject : kFptPicture);
  if (v.is_null()) return {};
  if (v.kind() == Value::Kind::kBytes) {
    if (f.type == 'M') *fpt_type = kFptPicture;
    return v.as_bytes();
  }
  if (v.kind() != Value::Kind::kText)
    fail(f, recno, "value " + describe(v) + " cannot go into a memo field");
  if (f.type != 'M') return v.as_text();
  std::string out;
  if (!layout_.codepage->try_from_utf8(v.as_text(), &out))
    fail(f, recno,
         "memo text has characters code page " + layout_.codepage->name() + " cannot hold");
  return out;
}

double level7_double_of(const char* p) {
  return level7_double(p);
}

}  // namespace tessaly::dbase
