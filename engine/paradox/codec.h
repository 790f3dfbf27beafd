// Field values in a Paradox record: the type codes, and the encodings of every fixed-width
// type (big-endian with the sign bit flipped so that bytes sort like values; all-zero bytes
// mean NULL). Blob-type fields (memo, BLOB, ...) are handled by blob.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// How a scan reads one field, chosen once per field so that records do not re-decide on type
// bytes and sizes: the common fixed-width types and ASCII Alpha text have a direct path.
enum class ReadPath : uint8_t { kAlpha, kDouble, kInt32, kDate, kShort, kLogical, kOther };

// One field of a decoding plan: the field, its position (in the layout and the row), and how.
struct FieldStep {
  const FieldLayout* field;
  size_t index;
  ReadPath path;
};
FieldStep field_step(const FieldLayout& f, size_t index);

// Decodes the planned fields of a raw record into (*row)[step.index], as decode_field_into
// would. The steps the direct paths do not read (blobs, other types, Alpha text that is not
// plain ASCII, damage) are left alone and appended to *left for the general decoders.
void decode_fields(const std::vector<FieldStep>& plan, const char* rec, Row* row,
                   std::vector<const FieldStep*>* left);

// Encodes `v` into the field's bytes. Throws Error(kInvalid) naming the column and the value
// when it does not fit (Alpha too long, Short out of range, ...). `where` names the file.
void encode_field(const FieldLayout& f, const Value& v, char* p, const CodePage& cp,
                  const std::string& where);

}  // namespace tessaly::paradox
