// The on-disk pieces every Paradox index-family file shares: the fixed header at the start of
// .px, .Xnn and .Ynn files, the six-byte block header, and the "Paradox short" encoding the
// pointer fields of index entries use. Internal to engine/paradox/index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_order.h"
#include "paradox/header.h"
#include "paradox/layout.h"
#include "tessaly/env.h"
#include "tessaly/error.h"

namespace tessaly::paradox::idx {

// File type byte of the header.
enum FileType : uint8_t {
  kKeyedTable = 0,
  kPrimaryIndex = 1,
  kUnkeyedTable = 2,
  kSecondaryData = 3,      // .Xnn of an unkeyed table (not maintained)
  kSecondaryTree = 4,      // .Ynn
  kSecondaryDataInc = 5,   // .Xnn of a keyed table (maintained)
  kSecondaryDataG = 6,     // .XGn of an unkeyed table
  kSecondaryTreeG = 7,     // .YGn
  kSecondaryDataIncG = 8,  // .XGn of a keyed table
};

// Header offsets (little-endian fields).
namespace hdr {
constexpr size_t kRecordSize = 0x00, kHeaderSize = 0x02, kFileType = 0x04, kBlockKb = 0x05,
                 kNumRecords = 0x06, kNextBlock = 0x0a, kFileBlocks = 0x0c, kFirstBlock = 0x0e,
                 kLastBlock = 0x10, kIndexField = 0x15, kIndexRoot = 0x1e, kLevels = 0x20,
                 kNumFields = 0x21, kKeyFields = 0x23, kEncryption = 0x25, kSortOrder = 0x29,
                 kVersionId = 0x39, kMaxBlocks = 0x3a, kAutoInc = 0x49, kRealHeaderSize = 0x51;
constexpr size_t kFixed = 0x58;     // end of the common header
constexpr size_t kDataHead = 0x78;  // end of the extra header of 4.0+ tables and .Xnn files
}  // namespace hdr

// Where an index error happened: the file.
inline ErrorPlace at(const std::string& file) {
  ErrorPlace p;
  p.file = file;
  return p;
}

// The big-endian, sign-flipped 16-bit integer of a Paradox Short field (0 bytes = blank).
std::string encode_short(int16_t v);
// Decodes a Paradox Short; nullopt-like false when the field is blank.
bool decode_short(const char* p, int16_t* v);
// The block numbers and counts of index entries are unsigned 16-bit words kept in Short fields:
// the word with its top bit flipped, so 0x0000 is 32768 there, not blank.
inline uint16_t decode_word(const char* p) {
  return static_cast<uint16_t>(get_be16(p) ^ 0x8000);
}

// One field descriptor of an index-family header.
struct FieldDesc {
  uint8_t type = 0;
  uint8_t size = 0;  // BCD: decimals
  std::string name;  // empty in .px/.Ynn files (they carry no names)
};

// The parts of a header the index code reads and rewrites.
struct Header {
  uint16_t record_size = 0;
  uint16_t header_size = 0;
  uint8_t file_type = 0;
  uint32_t block_size = 0;  // bytes
  uint32_t num_records = 0;
  uint16_t file_blocks = 0;
  uint16_t first_block = 0;
  uint16_t last_block = 0;
  uint16_t index_root = 0;
  uint8_t levels = 0;
  uint8_t index_field = 0;
  uint16_t key_fields = 0;
  uint8_t sort_order = 0;
  int version = 0;
  std::vector<FieldDesc> fields;
  size_t names_end = 0;  // files with field names: the offset just past the last name
  std::string raw;       // the whole header block as read
};

bool has_field_names(uint8_t file_type);
// Width of a field in the record.
uint16_t field_width(const FieldDesc& f);

// Reads and checks the header; throws kCorrupt naming the file and what is wrong.
Header read_header(File& f);

// Writes the counters of `h` into the header bytes `raw` (everything else kept as it was).
void update_counts(std::string& raw, const Header& h);

// Six-byte header of a data or index block.
struct BlockHead {
  uint16_t next = 0;
  uint16_t prev = 0;
  int16_t add_data_size = 0;  // (records - 1) * record size; negative when empty
};

BlockHead read_block_head(File& f, const Header& h, uint16_t block);
// Offset of a 1-based block in the file.
uint64_t block_offset(const Header& h, uint16_t block);

}  // namespace tessaly::paradox::idx
