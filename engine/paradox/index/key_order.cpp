#include "paradox/index/key_order.h"

#include <cstring>

namespace tessaly::paradox::idx {
namespace {

uint8_t fold(uint8_t c) {
  return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c;
}

bool alnum(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Whether two differing characters (letters already folded) surely order as their bytes do
// under a language sort order: ends of text, letters and digits among themselves, and the
// punctuation that sorts before them in ASCII too. Other punctuation and all characters
// outside ASCII may be weighted differently by the table's language driver.
bool order_is_known(uint8_t x, uint8_t y) {
  if (x == 0 || y == 0) return true;
  if (x >= 0x80 || y >= 0x80) return false;
  if (alnum(x) && alnum(y)) return true;
  if (!alnum(x) && !alnum(y)) return false;
  uint8_t p = alnum(x) ? y : x, q = alnum(x) ? x : y;
  return p < '0' || (p <= '@' && q >= 'A');
}

int compare_text(std::string_view a, std::string_view b, TextOrder order, bool* uncertain) {
  size_t n = std::min(a.size(), b.size());
  int raw = std::memcmp(a.data(), b.data(), n);
  if (raw == 0) raw = a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  if (order == TextOrder::kBytes || raw == 0) return raw < 0 ? -1 : raw > 0;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    uint8_t x = fold(i < a.size() ? static_cast<uint8_t>(a[i]) : 0);
    uint8_t y = fold(i < b.size() ? static_cast<uint8_t>(b[i]) : 0);
    if (x == y) continue;
    if (!order_is_known(x, y)) *uncertain = true;
    return x < y ? -1 : 1;
  }
  *uncertain = true;  // the same text but for letter case
  return raw < 0 ? -1 : 1;
}

}  // namespace

int compare_field(std::string_view a, std::string_view b, uint8_t type, TextOrder order,
                  bool* uncertain) {
  if (type == 0x01) return compare_text(a, b, order, uncertain);
  int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 ? -1 : c > 0;
}

}  // namespace tessaly::paradox::idx
