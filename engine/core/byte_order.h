// Integers in file bytes, in the byte order the file fixes rather than the machine's: the one
// place that reads and writes them, for every format's headers, blocks, indexes and the journal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaly {

// Little-endian, `n` bytes (1 to 8).
inline uint64_t get_le(const char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
inline void put_le(char* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Big-endian, `n` bytes (1 to 8).
inline uint64_t get_be(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
inline void put_be(char* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<char>((v >> (8 * (n - 1 - i))) & 0xFF);
}

inline uint16_t get_le16(const char* p) { return static_cast<uint16_t>(get_le(p, 2)); }
inline uint32_t get_le32(const char* p) { return static_cast<uint32_t>(get_le(p, 4)); }
inline uint64_t get_le64(const char* p) { return get_le(p, 8); }
inline uint16_t get_be16(const char* p) { return static_cast<uint16_t>(get_be(p, 2)); }
inline uint32_t get_be32(const char* p) { return static_cast<uint32_t>(get_be(p, 4)); }
inline uint64_t get_be64(const char* p) { return get_be(p, 8); }
inline void put_le16(char* p, uint16_t v) { put_le(p, v, 2); }
inline void put_le32(char* p, uint32_t v) { put_le(p, v, 4); }
inline void put_le64(char* p, uint64_t v) { put_le(p, v, 8); }
inline void put_be16(char* p, uint16_t v) { put_be(p, v, 2); }
inline void put_be32(char* p, uint32_t v) { put_be(p, v, 4); }
inline void put_be64(char* p, uint64_t v) { put_be(p, v, 8); }

}  // namespace tessaly
