// Tests on eight bytes at once, held in one 64-bit word: the scans' fast paths for text and
// numbers in fixed-width fields use them to avoid a branch per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessaly::words {

// The 8 bytes at p as one word (memory order = little-endian significance on x86).
inline uint64_t load(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

constexpr uint64_t kEveryByte = 0x0101010101010101ull;  // times a byte value: it in every byte
constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr uint64_t kLowBits = 0x7F7F7F7F7F7F7F7Full;

// 0x80 in each byte of `v` that is zero, 0 in the others (exact: no borrow between bytes).
inline uint64_t zero_bytes(uint64_t v) {
  return ~(((v & kLowBits) + kLowBits) | v | kLowBits);
}

// Whether the n bytes at p are all below 0x80 (plain ASCII).
inline bool is_ascii(const char* p, size_t n) {
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) seen |= load(p + i);
  if (i < n) {
    if (n >= 8) {
      seen |= load(p + n - 8);
    } else {
      for (; i < n; ++i) seen |= static_cast<unsigned char>(p[i]);
    }
  }
  return (seen & kHighBits) == 0;
}

}  // namespace tessaly::words
