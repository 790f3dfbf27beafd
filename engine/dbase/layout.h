// The physical layout of a .dbf table as read from its header: what the record reader, the
// writer and the index maintenance all work from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaly {
class CodePage;
}

namespace tessaly::dbase {

// One field descriptor of the header.
struct FieldLayout {
  std::string name;     // UTF-8
  char type = 'C';      // the dBASE type letter (C N F D L M I B Y T @ + O G P V Q W 0)
  uint32_t offset = 0;  // from the start of the record (the deletion flag is byte 0)
  uint16_t length = 0;  // bytes in the record (C fields of FoxPro may exceed 255)
  uint8_t decimals = 0;
  uint8_t flags = 0;    // VFP field flags (0x01 system, 0x02 nullable, 0x04 binary, 0x0C autoinc)
  int null_bit = -1;    // VFP: bit in _NullFlags telling NULL; -1 when none
  int varlen_bit = -1;  // VFP V/Q: bit in _NullFlags telling "shorter than the width"
  bool hidden = false;  // VFP _NullFlags system field: not shown as a column
};

struct TableLayout {
  std::string path;        // the .dbf as found on disk
  uint8_t version = 0x03;  // header byte 0
  uint16_t header_length = 0;
  uint16_t record_length = 0;
  uint8_t language_driver = 0;         // header byte 29
  bool production_index = false;       // header byte 28 flag (.mdx / structural .cdx)
  std::vector<FieldLayout> fields;     // in header order, hidden ones included
  const CodePage* codepage = nullptr;  // text conversion for this table (never null when open)
};

}  // namespace tessaly::dbase
