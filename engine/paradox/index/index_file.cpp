#include "paradox/index/index_file.h"

#include <cstring>

#include "tessaly/error.h"

namespace tessaly::paradox::idx {

std::string encode_short(int16_t v) {
  uint16_t u = static_cast<uint16_t>(v) ^ 0x8000;
  std::string b(2, '\0');
  put_be16(b.data(), u);
  return b;
}

bool decode_short(const char* p, int16_t* v) {
  uint16_t u = get_be16(p);
  if (u == 0) return false;
  *v = static_cast<int16_t>(u ^ 0x8000);
  return true;
}

namespace {

bool has_data_head(uint8_t type, int version) {
  return has_field_names(type) && version >= 40;
}

}  // namespace

bool has_field_names(uint8_t t) {
  return t == kKeyedTable || t == kUnkeyedTable || t == kSecondaryData || t == kSecondaryDataInc ||
         t == kSecondaryDataG || t == kSecondaryDataIncG;
}

uint16_t field_width(const FieldDesc& f) {
  return f.type == 0x17 ? 17 : f.size;
}

Header read_header(File& f) {
  const std::string& path = f.path();
  uint64_t size = f.size();
  if (size < hdr::kFixed) throw Error::corrupt(path, "the file is too short for a Paradox header");
  // The usual header whole in one read; a longer one is read again in full below.
  std::string first(std::min<uint64_t>(size, 2048), '\0');
  f.read_exact(0, first.data(), first.size());
  const char* fixed = first.data();
  Header h;
  h.record_size = get_le16(fixed + hdr::kRecordSize);
  h.header_size = get_le16(fixed + hdr::kHeaderSize);
  h.file_type = static_cast<uint8_t>(fixed[hdr::kFileType]);
  uint8_t kb = static_cast<uint8_t>(fixed[hdr::kBlockKb]);
  h.version = version_of_id(static_cast<uint8_t>(fixed[hdr::kVersionId]));
  if (h.file_type > 8)
    throw Error::corrupt(path, "unknown file type " + std::to_string(h.file_type) + " in header");
  if (kb < 1 || kb > 32)
    throw Error::corrupt(path, "block size " + std::to_string(kb) + " KB in header is invalid");
  if (h.version == 0) throw Error::corrupt(path, "unknown file version in header");
  if (h.record_size == 0) throw Error::corrupt(path, "record size 0 in header");
  if (h.header_size < hdr::kFixed || h.header_size > size)
    throw Error::corrupt(path, "header size " + std::to_string(h.header_size) +
                                   " does not fit the file (" + std::to_string(size) + " bytes)");
  h.block_size = kb * 1024u;
  h.num_records = get_le32(fixed + hdr::kNumRecords);
  h.file_blocks = get_le16(fixed + hdr::kFileBlocks);
  h.first_block = get_le16(fixed + hdr::kFirstBlock);
  h.last_block = get_le16(fixed + hdr::kLastBlock);
  h.index_root = get_le16(fixed + hdr::kIndexRoot);
  h.levels = static_cast<uint8_t>(fixed[hdr::kLevels]);
  h.index_field = static_cast<uint8_t>(fixed[hdr::kIndexField]);
  h.key_fields = get_le16(fixed + hdr::kKeyFields);
  h.sort_order = static_cast<uint8_t>(fixed[hdr::kSortOrder]);
  uint16_t nf = get_le16(fixed + hdr::kNumFields);

  if (h.header_size <= first.size()) {
    first.resize(h.header_size);
    h.raw = std::move(first);
  } else {
    h.raw.resize(h.header_size);
    f.read_exact(0, h.raw.data(), h.raw.size());
  }
  size_t pos = has_data_head(h.file_type, h.version) ? hdr::kDataHead : hdr::kFixed;
  if (nf == 0 || pos + nf * 2u > h.raw.size())
    throw Error::corrupt(path, std::to_string(nf) + " fields do not fit the header");
  uint32_t width = 0;
  for (uint16_t i = 0; i < nf; ++i) {
    FieldDesc d;
    d.type = static_cast<uint8_t>(h.raw[pos + i * 2]);
    d.size = static_cast<uint8_t>(h.raw[pos + i * 2 + 1]);
    if (d.type == 0 || d.type > 0x18 || field_width(d) == 0)
      throw Error::corrupt(path, "field " + std::to_string(i + 1) + " has an invalid type or size");
    width += field_width(d);
    h.fields.push_back(d);
  }
  bool tree = !has_field_names(h.file_type);
  if (width + (tree ? 6u : 0u) != h.record_size)
    throw Error::corrupt(path, "record size " + std::to_string(h.record_size) +
                                   " does not match its fields (" + std::to_string(width) + ")");
  if (!tree) {
    size_t names = pos + nf * 2u + 4 + nf * 4u + table_name_length(h.version);
    for (auto& d : h.fields) {
      size_t end = h.raw.find('\0', names);
      if (names >= h.raw.size() || end == std::string::npos)
        throw Error::corrupt(path, "field names run past the header");
      d.name = h.raw.substr(names, end - names);
      names = end + 1;
    }
    h.names_end = names;
  }
  // The last block may end early: Paradox does not always write it out in full.
  uint64_t last_start = h.header_size + uint64_t{h.file_blocks} * h.block_size - h.block_size;
  if (h.file_blocks && last_start >= size)
    throw Error::corrupt(path, "header counts " + std::to_string(h.file_blocks) +
                                   " blocks but the file ends at byte " + std::to_string(size));
  return h;
}

void update_counts(std::string& raw, const Header& h) {
  char* p = raw.data();
  put_le32(p + hdr::kNumRecords, h.num_records);
  put_le16(p + hdr::kNextBlock, h.file_blocks);
  put_le16(p + hdr::kFileBlocks, h.file_blocks);
  put_le16(p + hdr::kFirstBlock, h.first_block);
  put_le16(p + hdr::kLastBlock, h.last_block);
  put_le16(p + hdr::kIndexRoot, h.index_root);
  p[hdr::kLevels] = static_cast<char>(h.levels);
  put_le16(p + hdr::kMaxBlocks, h.file_blocks);
}

uint64_t block_offset(const Header& h, uint16_t block) {
  return h.header_size + uint64_t{block - 1u} * h.block_size;
}

BlockHead read_block_head(File& f, const Header& h, uint16_t block) {
  if (block < 1 || block > h.file_blocks)
    throw Error::corrupt(f.path(), "block " + std::to_string(block) + " is outside the file's " +
                                       std::to_string(h.file_blocks) + " blocks");
  char b[6];
  f.read_exact(block_offset(h, block), b, sizeof b);
  BlockHead bh;
  bh.next = get_le16(b);
  bh.prev = get_le16(b + 2);
  bh.add_data_size = static_cast<int16_t>(get_le16(b + 4));
  return bh;
}

}  // namespace tessaly::paradox::idx
