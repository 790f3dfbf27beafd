// A compact byte encoding of values for rows that are held in bulk (the sort's buffers and its
// temporary files): a tag byte, then a variable-length integer, 8 bytes of a double, or a
// length and the bytes of a text. Encoded values compare without being decoded, in exactly the
// order Value::compare gives.
#pragma once

#include <cstdint>
#include <string>

#include "tessaly/value.h"

namespace tessaly::sql::codec {

// Appends the encoding of `v`.
void put(std::string& out, const Value& v);
// Appends a text that orders by a collation, as its collation key (see collation_key()): it
// compares as that text would, but cannot be turned back into the text.
void put_collated(std::string& out, std::string_view key);

// One encoded value as read in place: the members its kind uses, text pointing into the buffer.
struct View {
  uint8_t tag = 0;
  int64_t i = 0;            // integers, dates, times, timestamps
  double d = 0;             // doubles
  __int128 m = 0;           // decimal mantissa
  int scale = 0;            // decimal scale
  const char* s = nullptr;  // text and bytes
  size_t n = 0;
  Value::Kind kind() const;
};

// Reads the value at `p` and returns the position after it.
const char* read(const char* p, View& v);
const char* skip(const char* p);
// Makes `out` the value (text reuses out's storage).
void assign(Value& out, const View& v);

// Value::compare of two encoded values.
int compare(const View& a, const View& b);

// An unsigned number whose order agrees with compare(): a smaller value never gets a larger
// prefix, and equal prefixes mean equal values when exact() says so. How the prefix is made
// depends on all the values being ordered, so a PrefixPlan is first shown each through note().
class PrefixPlan {
 public:
  void note(const View& v);
  uint64_t prefix(const View& v) const;
  bool exact() const;

 private:
  enum class Class : uint8_t {
    kNone,
    kInt,
    kDouble,
    kDecimal,
    kDate,
    kTime,
    kBool,
    kText,
    kBytes,
    kCollated,
    kMixed
  };
  Class cls_ = Class::kNone;
  int scale_ = 0;       // kDecimal: the one scale of all decimals
  bool lossy_ = false;  // some value shares its prefix with a different one
};

}  // namespace tessaly::sql::codec
