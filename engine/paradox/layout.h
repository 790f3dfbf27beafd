// The physical layout of a Paradox .db table as read from its header: what the block reader,
// the writer and the index maintenance all work from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaly {
class CodePage;
}

namespace tessaly::paradox {

struct FieldLayout {
  std::string name;       // UTF-8
  uint8_t type = 0x01;    // Paradox type byte (0x01 Alpha, 0x02 Date, ... 0x17 BCD, 0x18 Bytes)
  uint16_t size = 0;      // bytes in the record (BCD: always 17; `decimals` holds the digits)
  uint16_t decimals = 0;  // BCD only
  uint32_t offset = 0;    // from the start of the record
};

struct TableLayout {
  std::string path;  // the .db as found on disk
  int version = 70;  // 30, 35, 40, 50, 70
  uint16_t record_size = 0;
  uint16_t header_size = 0;
  uint32_t block_size = 2048;             // data block size in bytes
  int key_fields = 0;                     // leading primary key fields (0 = unkeyed)
  int sort_order = 0;                     // header sort order byte
  std::string sort_order_name = "ascii";  // written into a new table's header
  int codepage = 0;                       // header code page (0 = none given)
  std::vector<FieldLayout> fields;
  const CodePage* text_codepage = nullptr;  // never null when open
};

}  // namespace tessaly::paradox
