#include "slt/md5.h"

#include <gtest/gtest.h>

namespace tessaly::slt {
namespace {

// RFC 1321's test suite plus lengths around the padding boundary (55, 56, 64 bytes).
TEST(Md5, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
      {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
      {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
      {std::string(1000, 'x'), "398533d48111e9f664b1f64cb10c4b63"},
  };
  for (const Case& c : cases) EXPECT_EQ(md5_hex(c.input), c.digest) << c.input.size() << " bytes";
}

// Feeding in pieces that straddle block boundaries gives the digest of the whole.
TEST(Md5, IncrementalEqualsWhole) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += std::to_string(i * 7919) + "\n";
  for (size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
    Md5 md5;
    for (size_t at = 0; at < text.size(); at += piece) md5.update(text.substr(at, piece));
    EXPECT_EQ(md5.hex_digest(), md5_hex(text)) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace tessaly::slt
