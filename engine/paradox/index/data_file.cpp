#include "paradox/index/data_file.h"

#include <cstring>

#include "paradox/header.h"
#include "tessaly/error.h"

namespace tessaly::paradox::idx {
namespace {

bool is_g(uint8_t type) {
  return type == kSecondaryDataG || type == kSecondaryDataIncG;
}

std::string c_string_at(const std::string& raw, size_t* pos, const std::string& path,
                        const char* what) {
  size_t end = raw.find('\0', *pos);
  if (*pos > raw.size() || end == std::string::npos)
    throw Error::corrupt(path, std::string(what) + " runs past the header");
  std::string s = raw.substr(*pos, end - *pos);
  *pos = end + 1;
  return s;
}

}  // namespace

DataFileInfo read_data_file_info(File& f, const Header& h) {
  DataFileInfo info;
  size_t pos = h.names_end;
  if (pos + h.fields.size() * 2 > h.raw.size())
    throw Error::corrupt(f.path(), "field numbers run past the header");
  for (size_t i = 0; i < h.fields.size(); ++i, pos += 2)
    info.field_numbers.push_back(get_le16(h.raw.data() + pos));
  info.sort_order_name = c_string_at(h.raw, &pos, f.path(), "the sort order name");
  if (is_g(h.file_type) && pos < h.raw.size())
    info.index_name = c_string_at(h.raw, &pos, f.path(), "the index name");
  return info;
}

std::vector<ReadBlock> read_data_blocks(File& f, const Header& h) {
  std::vector<ReadBlock> out;
  if (h.record_size == 0 || h.block_size <= 6)
    throw Error::corrupt(f.path(), "the header gives no room for records");
  const size_t per_block = (h.block_size - 6) / h.record_size;
  std::vector<bool> seen(size_t{h.file_blocks} + 1);
  for (uint16_t n = h.file_blocks ? h.first_block : 0; n != 0;) {
    BlockHead bh = read_block_head(f, h, n);  // checks that n lies in the file
    if (seen[n])
      throw Error::corrupt(f.path(), "the block chain loops back to block " + std::to_string(n));
    seen[n] = true;
    if (bh.add_data_size >= 0) {
      if (bh.add_data_size % h.record_size != 0 ||
          size_t(bh.add_data_size / h.record_size) + 1 > per_block)
        throw Error::corrupt(f.path(), "block " + std::to_string(n) + " has an invalid size");
      const size_t count = bh.add_data_size / h.record_size + 1;
      std::string bytes(count * h.record_size, '\0');
      f.read_exact(block_offset(h, n) + 6, bytes.data(), bytes.size());
      ReadBlock b{n, {}};
      for (size_t i = 0; i < count; ++i)
        b.records.push_back(bytes.substr(i * h.record_size, h.record_size));
      out.push_back(std::move(b));
    }
    n = bh.next;
  }
  return out;
}

std::string read_sort_order_name(File& db) {
  try {
    Header h = read_header(db);
    if (!has_field_names(h.file_type)) return "";
    size_t pos = h.names_end + h.fields.size() * 2;
    return c_string_at(h.raw, &pos, db.path(), "the sort order name");
  } catch (const Error&) {
    return "";
  }
}

std::string new_data_header(const NewDataFile& s, const std::string& table_name) {
  size_t nf = s.fields.size();
  int tnl = table_name_length(s.version);
  size_t start = s.version >= 40 ? hdr::kDataHead : hdr::kFixed;
  std::string tail;  // field descriptors up to the end of the used header
  for (const auto& f : s.fields) {
    tail += static_cast<char>(f.type);
    tail += static_cast<char>(f.size);
  }
  tail.append(4 + nf * 4, '\0');  // run-time pointers of Paradox, unused on disk
  std::string name = table_name.substr(0, tnl - 1);
  tail += name;
  tail.append(tnl - name.size(), '\0');
  for (const auto& f : s.fields) tail += f.name + '\0';
  for (uint16_t n : s.info.field_numbers) {
    char b[2];
    put_le16(b, n);
    tail.append(b, 2);
  }
  tail += s.info.sort_order_name + '\0';
  if (is_g(s.file_type)) tail += s.info.index_name + '\0';
  size_t used = start + tail.size();
  size_t header_size = (used / 0x800 + 1) * 0x800;
  std::string raw(header_size, '\0');
  char* p = raw.data();
  uint32_t width = 0;
  for (const auto& f : s.fields) width += field_width(f);
  put_le16(p + hdr::kRecordSize, static_cast<uint16_t>(width));
  put_le16(p + hdr::kHeaderSize, static_cast<uint16_t>(header_size));
  p[hdr::kFileType] = static_cast<char>(s.file_type);
  p[hdr::kBlockKb] = static_cast<char>(s.block_size / 1024);
  p[hdr::kIndexField] =
      static_cast<char>(s.info.field_numbers.empty() ? 0 : s.info.field_numbers[0] & 0x7fff);
  put_le16(p + hdr::kNumFields, static_cast<uint16_t>(nf));
  put_le16(p + hdr::kKeyFields, s.key_fields);
  put_le32(p + hdr::kEncryption, 0xff00ff00u);  // the "no password" marker of data files
  p[hdr::kSortOrder] = static_cast<char>(s.sort_order);
  p[hdr::kVersionId] = static_cast<char>(paradox::version_id(s.version));
  p[0x3e] = 0x1f;  // constant in every data file header seen
  p[0x3f] = 0x0f;
  put_le16(p + hdr::kRealHeaderSize, static_cast<uint16_t>(used));
  // Level 7 data files say the index's direction here: 0x11 when a field is descending.
  if (s.version >= 70) {
    bool desc = false;
    for (uint16_t n : s.info.field_numbers) desc = desc || (n & 0x8000) != 0;
    p[0x55] = static_cast<char>(desc ? 0x11 : 0x01);
  }
  p[0x56] = 0x20;
  if (start == hdr::kDataHead) {
    uint16_t vid = static_cast<uint16_t>(0x0100 | paradox::version_id(s.version));
    put_le16(p + 0x58, vid);
    put_le16(p + 0x5a, vid);
    put_le16(p + 0x64, static_cast<uint16_t>(nf + 1));
    put_le16(p + 0x6a, static_cast<uint16_t>(s.codepage));
    p[0x6c] = 1;
    p[0x6d] = 1;
  }
  std::memcpy(p + start, tail.data(), tail.size());
  return raw;
}

std::vector<WrittenBlock> write_data_records(File& f, Header h, uint64_t count,
                                             const std::function<std::string_view()>& next) {
  size_t per_block = (h.block_size - 6) / h.record_size;
  uint64_t nblocks = (count + per_block - 1) / per_block;
  if (nblocks > 65535)
    throw Error(ErrorCode::kUnsupported, "the index would need more than 65535 blocks",
                at(f.path()));
  h.num_records = static_cast<uint32_t>(count);
  h.file_blocks = static_cast<uint16_t>(nblocks);
  h.first_block = nblocks ? 1 : 0;
  h.last_block = static_cast<uint16_t>(nblocks);
  update_counts(h.raw, h);
  f.write_at(0, h.raw.data(), h.raw.size());
  // Blocks go out a batch at a time: few writes, and memory that does not grow with the table.
  const size_t batch_blocks = std::max<size_t>(1, (size_t{1} << 20) / h.block_size);
  std::string body;
  uint64_t body_at = h.header_size;
  std::vector<WrittenBlock> out;
  for (size_t b = 0; b < nblocks; ++b) {
    if (body.size() == batch_blocks * h.block_size) {
      f.write_at(body_at, body.data(), body.size());
      body_at += body.size();
      body.clear();
    }
    body.resize(body.size() + h.block_size, '\0');
    char* blk = body.data() + body.size() - h.block_size;
    uint64_t first = b * per_block;
    size_t n = static_cast<size_t>(std::min<uint64_t>(per_block, count - first));
    put_le16(blk, static_cast<uint16_t>(b + 1 < nblocks ? b + 2 : 0));
    put_le16(blk + 2, static_cast<uint16_t>(b));
    put_le16(blk + 4, static_cast<uint16_t>((n - 1) * h.record_size));
    WrittenBlock w{static_cast<uint16_t>(b + 1), static_cast<uint16_t>(n), {}};
    for (size_t i = 0; i < n; ++i) {
      std::string_view r = next();
      if (r.size() != h.record_size)
        throw Error(ErrorCode::kInvalid, "index record has the wrong size", at(f.path()));
      std::memcpy(blk + 6 + i * h.record_size, r.data(), r.size());
      if (i == 0) w.first = std::string(r);
    }
    out.push_back(std::move(w));
  }
  if (!body.empty()) f.write_at(body_at, body.data(), body.size());
  uint64_t end = h.header_size + nblocks * h.block_size;
  if (f.size() != end) f.truncate(end);
  return out;
}

}  // namespace tessaly::paradox::idx
