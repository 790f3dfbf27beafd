// The data file of a secondary index (.Xnn/.XGn): a small keyed table of its own whose records
// are the indexed fields, then the table's primary key (or record pointers), sorted.
// Internal to engine/paradox/index.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "paradox/index/index_file.h"

namespace tessaly::paradox::idx {

// What the header of a .Xnn says beyond the common part.
struct DataFileInfo {
  std::vector<uint16_t> field_numbers;  // one per field; high bit = descending
  std::string sort_order_name;          // "ascii", "ANSII850", ...
  std::string index_name;               // .XGn only
};

DataFileInfo read_data_file_info(File& f, const Header& h);

// Everything a new .Xnn header is made from.
struct NewDataFile {
  uint8_t file_type = kSecondaryDataInc;
  int version = 70;
  uint32_t block_size = 2048;
  uint8_t sort_order = 0;
  int codepage = 0;
  uint16_t key_fields = 0;  // leading fields the records are sorted by
  std::vector<FieldDesc> fields;
  DataFileInfo info;
};

std::string new_data_header(const NewDataFile& spec, const std::string& table_name);

// Replaces the records of the data file with `count` records (each record_size bytes, in
// order), taken one at a time from `next` and filling blocks one after another, so that only
// a few blocks are held at once. Returns, per block, its number, count and first record.
struct WrittenBlock {
  uint16_t number = 0;
  uint16_t count = 0;
  std::string first;
};
std::vector<WrittenBlock> write_data_records(File& f, Header h, uint64_t count,
                                             const std::function<std::string_view()>& next);

// The records of a data file, block by block along the chain from its first block (blocks
// without records left out). Throws kCorrupt when the chain or a block cannot be trusted.
struct ReadBlock {
  uint16_t number = 0;
  std::vector<std::string> records;
};
std::vector<ReadBlock> read_data_blocks(File& f, const Header& h);

// The sort order name stored in a table's (.db) header; "" when it cannot be read.
std::string read_sort_order_name(File& db);

}  // namespace tessaly::paradox::idx
