// MD5 (RFC 1321), which sqllogictest uses to condense long expected results into one line.
// Only for comparing test output: it is not a security primitive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaly::slt {

// Incremental MD5: feed text with update(), read the lower-case hex digest with hex_digest().
class Md5 {
 public:
  Md5();
  void update(std::string_view data);
  // Finishes the digest; the object must not be updated afterwards.
  std::string hex_digest();

 private:
  void block(const unsigned char* p);
  uint32_t state_[4];
  uint64_t length_ = 0;  // bytes fed so far
  unsigned char buffer_[64];
  size_t buffered_ = 0;
};

// The hex digest of one piece of text.
std::string md5_hex(std::string_view data);

}  // namespace tessaly::slt
