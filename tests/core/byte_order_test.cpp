// The byte-order helpers every format reads its headers and keys through: known byte patterns
// (with high bits set, where a signed char would leak into the upper bytes), and round trips at
// every width with the bytes around the field left alone.
#include "core/byte_order.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaly {
namespace {

// Bytes chosen so that each has a different value and several have the top bit set.
const std::string kByteOrderSample("\xFF\x80\x7F\x00\xFE\x01\x81\xC3", 8);

TEST(ByteOrder, ReadsKnownPatterns) {
  const char* p = kByteOrderSample.data();
  EXPECT_EQ(get_le16(p), 0x80FFu);
  EXPECT_EQ(get_be16(p), 0xFF80u);
  EXPECT_EQ(get_le32(p), 0x007F80FFu);
  EXPECT_EQ(get_be32(p), 0xFF807F00u);
  EXPECT_EQ(get_le64(p), 0xC38101FE007F80FFull);
  EXPECT_EQ(get_be64(p), 0xFF807F00FE0181C3ull);
  EXPECT_EQ(get_le(p + 1, 3), 0x00007F80ull);
  EXPECT_EQ(get_be(p + 5, 3), 0x0181C3ull);
}

// Each writer, given the value its reader takes from the sample, puts back the sample's bytes.
TEST(ByteOrder, WritesKnownPatterns) {
  struct Case {
    void (*put)(char*, uint64_t);
    uint64_t value;
    size_t width;
  };
  const Case cases[] = {
      {[](char* p, uint64_t v) { put_le16(p, static_cast<uint16_t>(v)); }, 0x80FF, 2},
      {[](char* p, uint64_t v) { put_be16(p, static_cast<uint16_t>(v)); }, 0xFF80, 2},
      {[](char* p, uint64_t v) { put_le32(p, static_cast<uint32_t>(v)); }, 0x007F80FF, 4},
      {[](char* p, uint64_t v) { put_be32(p, static_cast<uint32_t>(v)); }, 0xFF807F00, 4},
      {[](char* p, uint64_t v) { put_le64(p, v); }, 0xC38101FE007F80FFull, 8},
      {[](char* p, uint64_t v) { put_be64(p, v); }, 0xFF807F00FE0181C3ull, 8},
  };
  for (const Case& c : cases) {
    std::string out(c.width, '\x55');
    c.put(out.data(), c.value);
    EXPECT_EQ(out, kByteOrderSample.substr(0, c.width)) << std::hex << c.value;
  }
}

TEST(ByteOrder, RoundTripsEveryWidthWithinItsBytes) {
  const uint64_t values[] = {0,
                             1,
                             0x80,
                             0xFF,
                             0x8000,
                             0xFFFF,
                             0x80000000u,
                             0xFFFFFFFFu,
                             0x8000000000000000ull,
                             ~uint64_t{0},
                             0x0123456789ABCDEFull};
  for (int n = 1; n <= 8; ++n) {
    const uint64_t mask = n == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
    for (uint64_t v : values) {
      SCOPED_TRACE("width " + std::to_string(n) + ", value " + std::to_string(v));
      std::string le(10, '\x55'), be(10, '\x55');
      put_le(le.data() + 1, n, v);
      put_be(be.data() + 1, n, v);
      EXPECT_EQ(get_le(le.data() + 1, n), v & mask);
      EXPECT_EQ(get_be(be.data() + 1, n), v & mask);
      // One order is the other reversed, and neither touches a byte outside its n.
      EXPECT_EQ(std::string(le.rbegin() + 9 - n, le.rend() - 1), be.substr(1, n));
      EXPECT_EQ(le.substr(n + 1), std::string(9 - n, '\x55'));
      EXPECT_EQ(be.substr(n + 1), std::string(9 - n, '\x55'));
      EXPECT_EQ(le[0], '\x55');
      EXPECT_EQ(be[0], '\x55');
    }
  }
}

}  // namespace
}  // namespace tessaly
