// Field values in a Paradox record: the type codes, and the encodings of every fixed-width
// type (big-endian with the sign bit flipped so that bytes sort like values; all-zero bytes
// mean NULL). Blob-type fields (memo, BLOB, ...) are handled by blob.h.
#pragma once

#include <cstdint>
#include <string>

#include "paradox/layout.h"
#include "tessaly/schema.h"
#include "tessaly/value.h"

namespace tessaly {
class CodePage;
}

namespace tessaly::paradox {

// Paradox type bytes.
enum : uint8_t {
  kAlpha = 0x01,
  kDateType = 0x02,
  kShortType = 0x03,
  kLongType = 0x04,
  kCurrencyType = 0x05,
  kNumberType = 0x06,
  kLogicalType = 0x09,
  kMemoType = 0x0C,
  kBlobType = 0x0D,
  kFmtMemoType = 0x0E,
  kOleType = 0x0F,
  kGraphicType = 0x10,
  kTimeType = 0x14,
  kTimestampType = 0x15,
  kAutoIncType = 0x16,
  kBcdType = 0x17,
  kBytesType = 0x18,
};

// The logical type of a Paradox type byte; nullopt-like false when the byte is unknown.
bool known_type(uint8_t type);
FieldType logical_type(uint8_t type);
uint8_t native_type(FieldType type);  // 0 when Paradox has no such type
// Memo, BLOB, formatted memo, OLE, graphic.
inline bool is_blob(uint8_t type) {
  return type == kMemoType || type == kBlobType || type == kFmtMemoType || type == kOleType ||
         type == kGraphicType;
}
// The lowest table version that holds the type (30, 40, 50, 70).
int min_version(uint8_t type);

// Decodes a fixed-width field. Sets *bad when the bytes are not a valid value (the result is
// then NULL).
Value decode_field(const FieldLayout& f, const char* p, const CodePage& cp, bool* bad);
// The same into an existing value (scans refill one row per record without allocating);
// false when the bytes are not a valid value (*out is then NULL).
bool decode_field_into(const FieldLayout& f, const char* p, const CodePage& cp, Value* out);

// Encodes `v` into the field's bytes. Throws Error(kInvalid) naming the column and the value
// when it does not fit (Alpha too long, Short out of range, ...). `where` names the file.
void encode_field(const FieldLayout& f, const Value& v, char* p, const CodePage& cp,
                  const std::string& where);

}  // namespace tessaly::paradox
