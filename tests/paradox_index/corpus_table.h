// Test helpers: the layout and raw data blocks of a corpus .db, read straight from its bytes
// with the index code's header reader, so the index tests stand on their own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "paradox/index/index_file.h"
#include "paradox/index/indexes.h"
#include "tessaly/codepage.h"
#include "tessaly/env.h"
#include "tessaly/schema.h"

namespace tessaly::testing {

inline std::string corpus(const std::string& rel) {
  return std::string(TESSALY_CORPUS_DIR) + "/paradox/" + rel;
}

inline paradox::TableLayout layout_of(const std::string& db_path) {
  auto f = Env::default_env()->open(db_path, OpenMode::kRead);
  paradox::idx::Header h = paradox::idx::read_header(*f);
  paradox::TableLayout l;
  l.path = db_path;
  l.version = h.version;
  l.record_size = h.record_size;
  l.header_size = h.header_size;
  l.block_size = h.block_size;
  // Any file type other than a keyed table reports 0 key fields, and expect_paradox_indexes_match
  // then skips the primary index comparison.
  l.key_fields = h.file_type == paradox::idx::kKeyedTable ? h.key_fields : 0;
  l.sort_order = h.sort_order;
  l.codepage = h.version >= 40 ? get_le16(h.raw.data() + 0x6a) : 0;
  uint32_t off = 0;
  for (const auto& d : h.fields) {
    paradox::FieldLayout fl;
    fl.name = d.name;
    fl.type = d.type;
    fl.size = paradox::idx::field_width(d);
    // For type 0x17 the header's size byte carries the decimals, so the stored width has to come
    // from field_width instead.
    fl.decimals = d.type == 0x17 ? d.size : 0;
    // Offsets are running sums of the widths: fields of 4, 12 and 4 bytes start at 0, 4 and 16.
    fl.offset = off;
    off += fl.size;
    l.fields.push_back(fl);
  }
  // The static map owns the code pages, so the raw pointer put in the layout stays valid after
  // this function returns.
  static std::map<int, std::unique_ptr<CodePage>> pages;
  int cp = l.codepage ? l.codepage : 437;
  if (!pages.count(cp)) pages[cp] = CodePage::for_windows(cp);
  // A null result for the requested page is replaced by 1252, stored under the requested number.
  if (!pages[cp]) pages[cp] = CodePage::for_windows(1252);
  l.text_codepage = pages[cp].get();
  return l;
}

inline Schema schema_of(const paradox::TableLayout& l) {
  std::vector<Field> fields;
  for (const auto& f : l.fields) {
    Field x;
    x.name = f.name;
    x.native = f.type;
    x.size = f.size;
    fields.push_back(x);
  }
  Schema s(fields);
  s.key_fields = l.key_fields;
  return s;
}

// One data block of a table: its number and its records, in the order of the block chain.
struct RawBlock {
  uint16_t number = 0;
  std::vector<std::string> records;
};

inline std::vector<RawBlock> data_blocks(const paradox::TableLayout& l) {
  auto f = Env::default_env()->open(l.path, OpenMode::kRead);
  paradox::idx::Header h = paradox::idx::read_header(*f);
  std::vector<RawBlock> out;
  uint16_t b = h.first_block;
  // Block number 0 ends the chain. The guard caps the walk at the file's block count, so a chain
  // that loops back still terminates.
  for (size_t guard = 0; b != 0 && guard < h.file_blocks; ++guard) {
    paradox::idx::BlockHead bh = paradox::idx::read_block_head(*f, h, b);
    RawBlock rb{b, {}};
    // add_data_size is the offset of the last record, not a byte count: with 20-byte records, 40
    // means 3 records and 0 means 1. A negative value marks an empty block.
    int n = bh.add_data_size < 0 ? 0 : bh.add_data_size / h.record_size + 1;
    for (int i = 0; i < n; ++i) {
      std::string r(h.record_size, '\0');
      f->read_exact(paradox::idx::block_offset(h, b) + 6 + uint64_t(i) * h.record_size, r.data(),
                    r.size());
      rb.records.push_back(r);
    }
    out.push_back(rb);
    b = bh.next;
  }
  return out;
}

// Empty blocks are kept with count 0 and an empty first record; callers comparing with a primary
// index filter them out.
inline std::vector<paradox::DataBlockRef> block_refs(const std::vector<RawBlock>& blocks) {
  std::vector<paradox::DataBlockRef> out;
  for (const auto& b : blocks)
    out.push_back({b.number, static_cast<uint16_t>(b.records.size()),
                   b.records.empty() ? std::string() : b.records.front()});
  return out;
}

inline paradox::RawRecordSource source_of(const std::vector<RawBlock>& blocks) {
  // Capturing by value gives the source its own copy of the records, so it can outlive the vector
  // passed in.
  return [blocks](const std::function<void(uint16_t, uint16_t, std::string_view)>& fn) {
    for (const auto& b : blocks)
      for (size_t i = 0; i < b.records.size(); ++i)
        fn(b.number, static_cast<uint16_t>(i), b.records[i]);
  };
}

inline std::string slurp(const std::string& path) {
  auto f = Env::default_env()->open(path, OpenMode::kRead);
  std::string s(f->size(), '\0');
  f->read_exact(0, s.data(), s.size());
  return s;
}

}  // namespace tessaly::testing
