// Integers in file bytes, in the order the format fixes rather than the host's. Both orders
// occur: dBASE headers, Paradox bookkeeping and index pages are little-endian, while sortable
// keys and FoxPro memo headers are big-endian. Byte-wise, so any alignment will do.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tessaly {

// The n bytes at p (n at most 8), least significant first.
constexpr uint64_t get_le(const char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The n bytes at p (n at most 8), most significant first.
constexpr uint64_t get_be(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The low n bytes of v at p, least significant first.
constexpr void put_le(char* p, int n, uint64_t v) {
  for (int i = 0; i < n; ++i) {
    p[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

// The low n bytes of v at p, most significant first.
constexpr void put_be(char* p, int n, uint64_t v) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

inline uint16_t byte_swap(uint16_t v) {
  return __builtin_bswap16(v);
}
inline uint32_t byte_swap(uint32_t v) {
  return __builtin_bswap32(v);
}
inline uint64_t byte_swap(uint64_t v) {
  return __builtin_bswap64(v);
}

// The fixed widths are the hot ones (every field decoded, every index entry compared): one
// load or store and at most a byte swap, which the loops above do not compile to.
template <typename T>
inline T load_le(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = byte_swap(v);
  return v;
}
template <typename T>
inline T load_be(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = byte_swap(v);
  return v;
}
template <typename T>
inline void store_le(char* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = byte_swap(v);
  std::memcpy(p, &v, sizeof v);
}
template <typename T>
inline void store_be(char* p, T v) {
  if constexpr (std::endian::native == std::endian::little) v = byte_swap(v);
  std::memcpy(p, &v, sizeof v);
}

inline uint16_t get_le16(const char* p) {
  return load_le<uint16_t>(p);
}
inline uint32_t get_le32(const char* p) {
  return load_le<uint32_t>(p);
}
inline uint64_t get_le64(const char* p) {
  return load_le<uint64_t>(p);
}
inline uint16_t get_be16(const char* p) {
  return load_be<uint16_t>(p);
}
inline uint32_t get_be32(const char* p) {
  return load_be<uint32_t>(p);
}
inline uint64_t get_be64(const char* p) {
  return load_be<uint64_t>(p);
}

inline void put_le16(char* p, uint16_t v) {
  store_le(p, v);
}
inline void put_le32(char* p, uint32_t v) {
  store_le(p, v);
}
inline void put_le64(char* p, uint64_t v) {
  store_le(p, v);
}
inline void put_be16(char* p, uint16_t v) {
  store_be(p, v);
}
inline void put_be32(char* p, uint32_t v) {
  store_be(p, v);
}
inline void put_be64(char* p, uint64_t v) {
  store_be(p, v);
}

}  // namespace tessaly
