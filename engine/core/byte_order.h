// Integers in file bytes, in the order the format fixes rather than the host's. Both orders
// occur: dBASE headers, Paradox bookkeeping and index pages are little-endian, while sortable
// keys and FoxPro memo headers are big-endian. Byte-wise, so any alignment will do.
#pragma once

#include <cstdint>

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

constexpr uint16_t get_le16(const char* p) {
  return static_cast<uint16_t>(get_le(p, 2));
}
constexpr uint32_t get_le32(const char* p) {
  return static_cast<uint32_t>(get_le(p, 4));
}
constexpr uint64_t get_le64(const char* p) {
  return get_le(p, 8);
}
constexpr uint16_t get_be16(const char* p) {
  return static_cast<uint16_t>(get_be(p, 2));
}
constexpr uint32_t get_be32(const char* p) {
  return static_cast<uint32_t>(get_be(p, 4));
}
constexpr uint64_t get_be64(const char* p) {
  return get_be(p, 8);
}

constexpr void put_le16(char* p, uint16_t v) {
  put_le(p, 2, v);
}
constexpr void put_le32(char* p, uint32_t v) {
  put_le(p, 4, v);
}
constexpr void put_le64(char* p, uint64_t v) {
  put_le(p, 8, v);
}
constexpr void put_be16(char* p, uint16_t v) {
  put_be(p, 2, v);
}
constexpr void put_be32(char* p, uint32_t v) {
  put_be(p, 4, v);
}
constexpr void put_be64(char* p, uint64_t v) {
  put_be(p, 8, v);
}

}  // namespace tessaly
