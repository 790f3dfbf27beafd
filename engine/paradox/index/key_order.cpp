#include "paradox/index/key_order.h"

#include <cstring>

namespace tessaly::paradox::idx {
namespace {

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

int compare_field(std::string_view a, std::string_view b, uint8_t type, TextOrder order,
                  bool* uncertain) {
  if (type == 0x01) return compare_text(a, b, order, uncertain);
  int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 ? -1 : c > 0;
}

}  // namespace tessaly::paradox::idx
