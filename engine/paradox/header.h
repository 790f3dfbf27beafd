// The .db file header: the layout it describes, the counters every write keeps current, and
// the header of a new table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "paradox/layout.h"
#include "tessaly/env.h"

namespace tessaly::paradox {

// Byte offsets of the header fields this engine reads or keeps up to date.
namespace hdr {
constexpr size_t kRecordSize = 0x00, kHeaderSize = 0x02, kFileType = 0x04, kMaxTableSize = 0x05,
                 kNumRecords = 0x06, kNextBlock = 0x0A, kFileBlocks = 0x0C, kFirstBlock = 0x0E,
                 kLastBlock = 0x10, kNumFields = 0x21, kKeyFields = 0x23, kEncryption1 = 0x25,
                 kSortOrder = 0x29, kChangeCount1 = 0x2D, kWriteProtected = 0x38, kVersionId = 0x39,
                 kMaxBlocks = 0x3A, kAutoInc = 0x49, kEncryption2 = 0x5C, kCodePage = 0x6A,
                 kChangeCount4 = 0x70;
}

// Paradox file types (header byte 4).
enum FileType : uint8_t { kKeyedTable = 0, kPrimaryIndex = 1, kUnkeyedTable = 2 };

struct Header {
  TableLayout layout;
  uint8_t file_type = kUnkeyedTable;
  uint32_t num_records = 0;
  uint16_t file_blocks = 0;  // data blocks in the file (used and free)
  uint16_t first_block = 0;  // head of the chain, 0 when empty
  uint16_t last_block = 0;
  uint32_t autoinc = 0;  // the last autoincrement value handed out
  uint32_t key = 0;      // encryption key, 0 when the table is not encrypted
  bool write_protected = false;
  std::string table_name;                    // as stored in the header, UTF-8
  std::string raw;                           // the header's bytes, kept for rewriting
  std::shared_ptr<const CodePage> codepage;  // owns layout.text_codepage
};

// Reads and checks the header. Throws kCorrupt naming the file and what is wrong; adds
// lesser findings (an unknown code page, ...) to `warnings`. `unmarked_codepage` is the page
// of a header that names none (3.x tables; 0: DOS 437).
Header read_header(File& file, std::vector<std::string>* warnings, int unmarked_codepage = 0);

// Copies the counters into `h.raw`, bumps the change count, and writes the header out.
void write_header(File& file, Header& h);

// The header bytes of a new empty table. `layout.fields` must be complete (offsets, sizes).
// `key`: the encryption key (0: not encrypted).
std::string build_header(const TableLayout& layout, const std::string& table_name,
                         uint32_t key = 0);

// The header of the same table at a higher level (`version`): its fields, sort order, counters
// and name in that level's layout. Its size may differ from the old header's. Throws
// kUnsupported for an encrypted table, whose header may carry password data it would lose.
std::string raised_header(const Header& h, int version);

// The version byte for a table version (30 -> 3, ..., 70 -> 12) and back (0 when unknown).
uint8_t version_id(int version);
int version_of_id(uint8_t id);

// Bytes the header reserves for the table name (every file of the Paradox family).
int table_name_length(int version);

}  // namespace tessaly::paradox
