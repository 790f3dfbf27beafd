#include "core/case_map.h"

#include <algorithm>
#include <cstdint>

namespace tessaly {
namespace {

// Code points first..last (every `stride`-th one) map to themselves plus `delta`.
struct CaseRun {
  uint32_t first;
  uint32_t last;
  uint8_t stride;
  int32_t delta;
};

#include "core/case_map_table.inc"

template <size_t N>
uint32_t case_lookup(const CaseRun (&runs)[N], uint32_t cp) {
  const CaseRun* end = runs + N;
  const CaseRun* r =
      std::upper_bound(runs, end, cp, [](uint32_t c, const CaseRun& x) { return c < x.first; });
  if (r == runs) return cp;
  --r;
  if (cp > r->last || (cp - r->first) % r->stride != 0) return cp;
  return static_cast<uint32_t>(static_cast<int32_t>(cp) + r->delta);
}

// The code point at text[i] and its length in bytes; 0 bytes when the sequence is not valid
// UTF-8 (a stray continuation byte, a cut or overlong sequence, a surrogate).
uint32_t case_decode_utf8(std::string_view text, size_t i, size_t* len) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  size_t n = b0 < 0xC2 ? 0 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : b0 < 0xF5 ? 4 : 0;
  *len = 0;
  if (n == 0 || i + n > text.size()) return 0;
  uint32_t cp = b0 & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *len = n;
  return cp;
}

void case_encode_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

template <size_t N>
std::string case_map_text(std::string_view text, const CaseRun (&runs)[N]) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      case_encode_utf8(case_lookup(runs, c), out);
      ++i;
      continue;
    }
    size_t len;
    const uint32_t cp = case_decode_utf8(text, i, &len);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    case_encode_utf8(case_lookup(runs, cp), out);
    i += len;
  }
  return out;
}

}  // namespace

std::string utf8_upper(std::string_view text) {
  return case_map_text(text, kUpperRuns);
}

std::string utf8_lower(std::string_view text) {
  return case_map_text(text, kLowerRuns);
}

}  // namespace tessaly
