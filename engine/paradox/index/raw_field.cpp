#include "paradox/index/raw_field.h"

#include <cstring>

namespace tessaly::paradox::idx {
namespace {

bool all_zero(std::string_view b) {
  for (char c : b)
    if (c != 0) return false;
  return true;
}

// Undoes the order-preserving transform of integers and doubles: positive values carry the
// sign bit set, negative ones are stored (integers) with it clear or (doubles) complemented.
bool unflip(std::string_view in, char* out, bool complement_negative) {
  if (all_zero(in)) return false;
  std::memcpy(out, in.data(), in.size());
  if (out[0] & 0x80) {
    out[0] = static_cast<char>(out[0] & 0x7f);
  } else if (complement_negative) {
    for (size_t i = 0; i < in.size(); ++i) out[i] = static_cast<char>(~out[i]);
  } else {
    out[0] = static_cast<char>(out[0] | 0x80);
  }
  return true;
}

uint64_t big_endian(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

std::optional<double> get_double(std::string_view b) {
  char t[8];
  if (b.size() != 8 || !unflip(b, t, true)) return std::nullopt;
  uint64_t bits = big_endian(t, 8);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

std::optional<int64_t> get_int(std::string_view b) {
  char t[8];
  if (b.size() > 8 || !unflip(b, t, false)) return std::nullopt;
  uint64_t u = big_endian(t, b.size());
  int shift = 64 - static_cast<int>(b.size()) * 8;
  return static_cast<int64_t>(u << shift) >> shift;  // sign-extend
}

Value decode_bcd(std::string_view b, uint16_t decimals) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  if (b.size() != 17 || byte(0) == 0) return Value::null();
  bool negative = !(byte(0) & 0x80);
  __int128 m = 0;
  for (size_t i = 2; i < 34; ++i) {
    uint8_t nib = (i % 2) ? byte(i / 2) & 0x0f : byte(i / 2) >> 4;
    if (negative) nib ^= 0x0f;
    m = m * 10 + (nib > 9 ? 9 : nib);
  }
  return Value::decimal(Decimal{negative ? -m : m, decimals});
}

uint8_t fold(uint8_t c) {
  return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c;
}

int compare_text(std::string_view a, std::string_view b, TextOrder order, bool* uncertain) {
  size_t n = std::min(a.size(), b.size());
  int raw = std::memcmp(a.data(), b.data(), n);
  if (raw == 0) raw = a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  if (order == TextOrder::kBytes || raw == 0) return raw < 0 ? -1 : raw > 0;
  int folded = 0;
  bool foreign = false;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    uint8_t x = i < a.size() ? static_cast<uint8_t>(a[i]) : 0;
    uint8_t y = i < b.size() ? static_cast<uint8_t>(b[i]) : 0;
    if (x >= 0x80 || y >= 0x80) foreign = true;
    if (folded == 0 && fold(x) != fold(y)) folded = fold(x) < fold(y) ? -1 : 1;
  }
  if (foreign || folded == 0) *uncertain = true;
  return folded != 0 ? folded : (raw < 0 ? -1 : 1);
}

}  // namespace

std::optional<Value> decode_field(std::string_view b, uint8_t type, uint16_t decimals,
                                  const CodePage* cp) {
  switch (type) {
    case 0x01: {  // Alpha
      std::string_view s = b.substr(0, std::min(b.size(), b.find('\0')));
      if (s.empty()) return Value::null();
      return Value::text(cp ? cp->to_utf8(s) : std::string(s));
    }
    case 0x02: {  // Date
      auto v = get_int(b);
      return v ? Value::date(static_cast<int32_t>(*v)) : Value::null();
    }
    case 0x03:    // Short
    case 0x04:    // Long
    case 0x16: {  // Autoincrement
      auto v = get_int(b);
      return v ? Value::integer(*v) : Value::null();
    }
    case 0x05:    // Currency
    case 0x06: {  // Number
      auto d = get_double(b);
      return d ? Value::real(*d) : Value::null();
    }
    case 0x09:  // Logical
      if (b.size() != 1 || b[0] == 0) return Value::null();
      return Value::boolean((static_cast<uint8_t>(b[0]) & 0x7f) != 0);
    case 0x14: {  // Time
      auto v = get_int(b);
      return v ? Value::time(static_cast<int32_t>(*v)) : Value::null();
    }
    case 0x15: {  // Timestamp
      auto d = get_double(b);
      return d ? Value::timestamp(static_cast<int64_t>(*d)) : Value::null();
    }
    case 0x17:
      return decode_bcd(b, decimals);
    case 0x18:
      return all_zero(b) ? Value::null() : Value::bytes(std::string(b));
    default:
      return std::nullopt;
  }
}

int compare_field(std::string_view a, std::string_view b, uint8_t type, TextOrder order,
                  bool* uncertain) {
  if (type == 0x01) return compare_text(a, b, order, uncertain);
  int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 ? -1 : c > 0;
}

}  // namespace tessaly::paradox::idx
