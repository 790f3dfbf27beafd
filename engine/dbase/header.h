// Reading and checking a .dbf header: the version, the field descriptors and how the records
// lie in the file. Everything odd is collected as a warning; what makes the file unsafe to
// write is collected as damage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbase/layout.h"
#include "tessaly/env.h"

namespace tessaly::dbase {

// Version byte families.
bool is_vfp(uint8_t version);     // Visual FoxPro 0x30-0x32
bool is_foxpro(uint8_t version);  // FoxPro 2.x and Visual FoxPro (memo in .fpt)
bool is_level7(uint8_t version);  // dBASE 7 (48-byte field descriptors)
// dBASE IV memo layout (length-prefixed blocks) rather than dBASE III's 0x1A-terminated text.
bool has_dbase4_memo(uint8_t version);
// Field types whose value lives in the memo file.
bool is_memo_type(uint8_t version, char type);

// What read_header found: the layout, where the records are, and what is odd or damaged.
struct Header {
  TableLayout layout;         // names still in the table's code page; codepage not set
  uint32_t header_count = 0;  // record count written in the header
  uint32_t records = 0;       // records the engine reads (never past the end of the file)
  uint32_t stride = 0;        // bytes from one record to the next
  uint8_t table_flags = 0;    // byte 28
  std::vector<uint32_t> descriptor_offsets;  // where each field's descriptor starts
  std::vector<std::string> warnings;
  std::vector<std::string> damage;  // reasons the file may not be written
};

// Reads the header of `file`. Throws kCorrupt when no table can be read at all (too short,
// impossible lengths) and kUnsupported for versions this engine does not read.
Header read_header(File& file);

// Today's date on this machine, as the header's last-update date wants it.
int32_t local_today();

// The header bytes 1..7 (last update date and record count) for a write on `days`.
void put_update_stamp(char* bytes7, int32_t days, uint32_t count);

}  // namespace tessaly::dbase
