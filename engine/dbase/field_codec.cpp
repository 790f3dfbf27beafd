#include "dbase/field_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dbase/header.h"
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

uint64_t get_be64(const char* p) {
  return (static_cast<uint64_t>(get_be32(p)) << 32) | get_be32(p + 4);
}
void put_be64(char* p, uint64_t v) {
  put_be32(p, static_cast<uint32_t>(v >> 32));
  put_be32(p + 4, static_cast<uint32_t>(v));
}
uint64_t get_le64(const char* p) {
  return static_cast<uint64_t>(get_le32(p)) | (static_cast<uint64_t>(get_le32(p + 4)) << 32);
}
void put_le64(char* p, uint64_t v) {
  put_le32(p, static_cast<uint32_t>(v));
  put_le32(p + 4, static_cast<uint32_t>(v >> 32));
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
  while (m != 0) {
    m /= 10;
    ++digits;
  }
  return digits - d.scale;
}

// The common case of numeric field text: at most 18 digits, an optional sign and point.
// Parsed without 128-bit arithmetic; anything else goes to Decimal::parse.
struct ShortNumber {
  int64_t mantissa;
  int scale;
};
std::optional<ShortNumber> short_number(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    ++i;
  }
  int64_t m = 0;
  int digits = 0, scale = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9' || ++digits > 18) return std::nullopt;
    m = m * 10 + (c - '0');
    scale += point;
  }
  if (digits == 0) return std::nullopt;
  return ShortNumber{negative ? -m : m, scale};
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
  std::string s = v.to_string();
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return v.kind() == Value::Kind::kText ? "\"" + s + "\"" : s;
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
  if (f.null_bit >= 0 && null_bit(rec, f.null_bit)) return out->set_null();
  std::string_view raw = field_bytes(f, rec);
  const char* p = raw.data();
  const CodePage& cp = *layout_.codepage;
  auto bad = [&](const std::string& what) {
    *problem = what;
    out->set_null();
  };
  auto text = [&](std::string_view bytes) {
    unsigned char high = 0;
    for (char c : bytes) high |= static_cast<unsigned char>(c);
    // Plain ASCII reads the same in every code page and refills the value's own string.
    if (high < 0x80)
      out->assign_text(bytes);
    else
      *out = Value::text(cp.to_utf8(bytes));
  };
  switch (f.type) {
    case 'C':
      return text(trim_right(raw));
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
      return text(trim_right(raw.substr(0, len)));
    }
    case 'N':
    case 'F': {
      std::string_view s = trim(raw);
      if (s.empty() || s == "." || s == "-") return out->set_null();
      if (auto quick = short_number(s)) {
        if (f.decimals == 0 && quick->scale == 0) return out->set_int(quick->mantissa);
        Decimal d{quick->mantissa, quick->scale};
        if (d.scale < f.decimals && f.decimals <= 20) d = d.rescaled(f.decimals);
        return out->set_decimal(d);
      }
      auto d = Decimal::parse(s);
      if (!d) return bad("\"" + std::string(s) + "\" is not a number");
      if (f.decimals == 0 && d->scale == 0 && integer_digits(*d) <= 18)
        return out->set_int(static_cast<int64_t>(d->mantissa));
      if (d->scale < f.decimals && integer_digits(*d) + f.decimals <= 38)
        *d = d->rescaled(f.decimals);
      return out->set_decimal(*d);
    }
    case 'D': {
      int y = 0, m = 0, d = 0;
      bool digits = raw.size() == 8;
      int parts[8] = {};
      for (size_t i = 0; digits && i < 8; ++i) {
        digits = raw[i] >= '0' && raw[i] <= '9';
        parts[i] = raw[i] - '0';
      }
      if (digits) {
        y = parts[0] * 1000 + parts[1] * 100 + parts[2] * 10 + parts[3];
        m = parts[4] * 10 + parts[5];
        d = parts[6] * 10 + parts[7];
        if (cal::valid_date(y, m, d)) return out->set_date(cal::days_from_civil(y, m, d));
      }
      if (all_of(raw, ' ') || all_of(raw, '0') || all_of(raw, '\0')) return out->set_null();
      return bad("\"" + std::string(raw) + "\" is not a date");
    }
    case 'L':
      switch (raw[0]) {
        case 'T':
        case 't':
        case 'Y':
        case 'y':
          return out->set_bool(true);
        case 'F':
        case 'f':
        case 'N':
        case 'n':
          return out->set_bool(false);
        case '?':
        case ' ':
        case '\0':
          return out->set_null();
        default:
          return bad("\"" + std::string(raw.substr(0, 1)) + "\" is not a logical value");
      }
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
    case 'N':
    case 'F': {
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
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
      std::memcpy(p, buf, 8);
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

}  // namespace tessaly::dbase
