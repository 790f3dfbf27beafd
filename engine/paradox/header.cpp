#include "paradox/header.h"

#include <cstring>

#include "core/byte_order.h"
#include "paradox/codec.h"
#include "tessaly/codepage.h"
#include "tessaly/error.h"

namespace tessaly::paradox {
namespace {

constexpr size_t kBaseHeader = 0x58;  // the common part; 4.0 and later add 0x20 bytes
constexpr uint32_t kNoEncryption1 = 0xFF00FF00;

size_t field_info_offset(int version) {
  return version >= 40 ? 0x78 : kBaseHeader;
}

}  // namespace

int version_of_id(uint8_t id) {
  if (id == 3) return 30;
  if (id == 4) return 35;
  if (id >= 5 && id <= 9) return 40;
  if (id == 10 || id == 11) return 50;
  if (id == 12) return 70;
  return 0;
}

int table_name_length(int version) {
  return version >= 70 ? 261 : 79;
}

uint8_t version_id(int version) {
  switch (version) {
    case 30:
      return 3;
    case 35:
      return 4;
    case 40:
      return 9;
    case 50:
      return 11;
    default:
      return 12;
  }
}

Header read_header(File& file, std::vector<std::string>* warnings, int unmarked_codepage) {
  const std::string& path = file.path();
  char base[0x78] = {};
  size_t got = file.read_at(0, base, sizeof base);
  if (got < kBaseHeader) throw Error::corrupt(path, "the file is too short to be a Paradox table");

  Header h;
  TableLayout& l = h.layout;
  l.path = path;
  l.record_size = get_le16(base + hdr::kRecordSize);
  l.header_size = get_le16(base + hdr::kHeaderSize);
  h.file_type = static_cast<uint8_t>(base[hdr::kFileType]);
  uint8_t max_table_size = static_cast<uint8_t>(base[hdr::kMaxTableSize]);
  l.version = version_of_id(static_cast<uint8_t>(base[hdr::kVersionId]));
  if (l.version == 0)
    throw Error::corrupt(path, "unknown Paradox version byte " +
                                   std::to_string(static_cast<uint8_t>(base[hdr::kVersionId])));
  if (h.file_type == kPrimaryIndex || h.file_type > 8)
    throw Error::corrupt(path,
                         "not a Paradox table (file type " + std::to_string(h.file_type) + ")");
  if (h.file_type != kKeyedTable && h.file_type != kUnkeyedTable)
    throw Error::corrupt(path, "an index file, not a Paradox table");
  if (max_table_size < 1 || max_table_size > 32)
    throw Error::corrupt(path, "invalid block size code " + std::to_string(max_table_size));
  l.block_size = max_table_size * 1024u;
  if (l.record_size == 0 || l.record_size + 6u > l.block_size)
    throw Error::corrupt(path, "invalid record size " + std::to_string(l.record_size));
  if (l.header_size < kBaseHeader)
    throw Error::corrupt(path, "invalid header size " + std::to_string(l.header_size));

  h.raw.assign(l.header_size, '\0');
  file.read_exact(0, h.raw.data(), l.header_size);
  const char* r = h.raw.data();

  h.num_records = get_le32(r + hdr::kNumRecords);
  h.file_blocks = get_le16(r + hdr::kFileBlocks);
  h.first_block = get_le16(r + hdr::kFirstBlock);
  h.last_block = get_le16(r + hdr::kLastBlock);
  h.autoinc = get_le32(r + hdr::kAutoInc);
  h.write_protected = r[hdr::kWriteProtected] != 0;
  l.sort_order = static_cast<uint8_t>(r[hdr::kSortOrder]);
  uint16_t num_fields = get_le16(r + hdr::kNumFields);
  int key_fields = static_cast<int16_t>(get_le16(r + hdr::kKeyFields));
  h.key = get_le32(r + hdr::kEncryption1);
  if (l.version >= 40) {
    if (h.key == kNoEncryption1) h.key = get_le32(r + hdr::kEncryption2);
    l.codepage = get_le16(r + hdr::kCodePage);
  }

  if (num_fields == 0 || num_fields > 1024)
    throw Error::corrupt(path, "invalid number of fields " + std::to_string(num_fields));
  if (h.file_type == kKeyedTable) {
    if (key_fields < 1 || key_fields > num_fields)
      throw Error::corrupt(path, "invalid number of key fields " + std::to_string(key_fields));
    l.key_fields = key_fields;
  }

  // Field types and sizes, then pointers, the table name and the field names.
  size_t pos = field_info_offset(l.version);
  auto need = [&](size_t n) {
    if (pos + n > h.raw.size())
      throw Error::corrupt(path, "the field list runs past the end of the header");
  };
  need(2u * num_fields);
  uint32_t offset = 0;
  for (int i = 0; i < num_fields; ++i) {
    FieldLayout f;
    f.type = static_cast<uint8_t>(r[pos + 2 * i]);
    uint8_t size = static_cast<uint8_t>(r[pos + 2 * i + 1]);
    if (!known_type(f.type))
      throw Error::corrupt(
          path, "field " + std::to_string(i + 1) + " has unknown type 0x" + std::to_string(f.type));
    if (f.type == kBcdType) {
      f.size = 17;
      f.decimals = size;
    } else {
      f.size = size;
    }
    bool size_ok = f.size > 0;
    if (is_blob(f.type)) size_ok = f.size >= 10;
    if (!size_ok)
      throw Error::corrupt(
          path, "field " + std::to_string(i + 1) + " has invalid size " + std::to_string(size));
    f.offset = offset;
    offset += f.size;
    l.fields.push_back(f);
  }
  if (offset != l.record_size)
    throw Error::corrupt(path, "the fields add up to " + std::to_string(offset) +
                                   " bytes but records have " + std::to_string(l.record_size));
  pos += 2u * num_fields + 4 + 4u * num_fields;
  size_t name_len = static_cast<size_t>(table_name_length(l.version));
  need(name_len);

  // Text in the header and records uses the header's code page (3.x: none; the page the user
  // chose for such tables, else DOS 437).
  const int fallback = unmarked_codepage != 0 ? unmarked_codepage : 437;
  std::shared_ptr<CodePage> cp;
  if (l.codepage != 0) {
    cp = CodePage::for_windows(l.codepage);
    if (!cp)
      warnings->push_back(path + ": unknown code page " + std::to_string(l.codepage) +
                          ", text read as code page " + std::to_string(fallback));
  }
  if (!cp) cp = CodePage::for_windows(fallback);
  if (!cp) {
    warnings->push_back(path + ": code page " + std::to_string(fallback) +
                        " is not available, text read as code page 437");
    cp = CodePage::for_windows(437);
  }
  h.codepage = cp;
  l.text_codepage = cp.get();

  h.table_name = cp->to_utf8(std::string_view(r + pos, strnlen(r + pos, name_len)));
  pos += name_len;
  for (auto& f : l.fields) {
    size_t end = pos;
    while (end < h.raw.size() && r[end] != 0) ++end;
    if (end >= h.raw.size()) throw Error::corrupt(path, "a field name runs past the header");
    f.name = cp->to_utf8(std::string_view(r + pos, end - pos));
    pos = end + 1;
  }
  return h;
}

// The counts a write changes (records, blocks, the chain's ends, the next AUTOINC value) into
// the header bytes at r.
static void put_header_counts(char* r, const Header& h) {
  put_le32(r + hdr::kNumRecords, h.num_records);
  put_le16(r + hdr::kNextBlock, h.file_blocks);
  put_le16(r + hdr::kFileBlocks, h.file_blocks);
  put_le16(r + hdr::kFirstBlock, h.first_block);
  put_le16(r + hdr::kLastBlock, h.last_block);
  put_le16(r + hdr::kMaxBlocks, h.file_blocks);
  put_le32(r + hdr::kAutoInc, h.autoinc);
}

void write_header(File& file, Header& h) {
  char* r = h.raw.data();
  put_header_counts(r, h);
  r[hdr::kChangeCount1] = static_cast<char>(r[hdr::kChangeCount1] + 1);
  if (h.layout.version >= 40)
    put_le16(r + hdr::kChangeCount4, static_cast<uint16_t>(get_le16(r + hdr::kChangeCount4) + 1));
  file.write_at(0, h.raw.data(), h.raw.size());
}

std::string raised_header(const Header& h, int version) {
  const std::string& path = h.layout.path;
  if (h.key != 0)
    throw Error(ErrorCode::kUnsupported,
                "the level of an encrypted table is not raised here: its header may hold "
                "password data this engine does not rewrite",
                ErrorPlace{path, -1, ""});
  TableLayout l = h.layout;
  l.version = version;
  // 3.x headers have no code page; their text is read as code page 437, which is what the
  // new header says.
  if (l.codepage == 0) l.codepage = 437;
  // The sort order name follows the field names and a field number per field.
  size_t pos = field_info_offset(h.layout.version) + 6u * l.fields.size() + 4 +
               static_cast<size_t>(table_name_length(h.layout.version));
  for (size_t i = 0; i < l.fields.size() && pos < h.raw.size(); ++i) {
    size_t end = h.raw.find('\0', pos);
    pos = end == std::string::npos ? h.raw.size() : end + 1;
  }
  pos += 2 * l.fields.size();
  if (pos < h.raw.size()) {
    size_t end = h.raw.find('\0', pos);
    if (end != std::string::npos && end > pos) l.sort_order_name = h.raw.substr(pos, end - pos);
  }
  std::string raw = build_header(l, h.table_name, 0);
  char* r = raw.data();
  const char* old = h.raw.data();
  put_header_counts(r, h);
  r[hdr::kWriteProtected] = old[hdr::kWriteProtected];
  r[hdr::kChangeCount1] = static_cast<char>(old[hdr::kChangeCount1] + 1);
  return raw;
}

std::string build_header(const TableLayout& l, const std::string& table_name, uint32_t key) {
  const size_t n = l.fields.size();
  const size_t name_len = static_cast<size_t>(table_name_length(l.version));
  const CodePage& cp = *l.text_codepage;
  std::vector<std::string> names;
  size_t names_bytes = 0;
  for (const auto& f : l.fields) {
    names.push_back(cp.from_utf8(f.name));
    names_bytes += names.back().size() + 1;
  }
  std::string stored_name = cp.from_utf8(table_name).substr(0, name_len - 1);
  const size_t info = field_info_offset(l.version);
  const std::string& sort_name = l.sort_order_name;
  size_t used = info + 2 * n + 4 + 4 * n + name_len + names_bytes + 2 * n + sort_name.size() + 1;
  size_t size = (used + 0x7FF) / 0x800 * 0x800;

  std::string raw(size, '\0');
  char* r = raw.data();
  put_le16(r + hdr::kRecordSize, l.record_size);
  put_le16(r + hdr::kHeaderSize, static_cast<uint16_t>(size));
  r[hdr::kFileType] = static_cast<char>(l.key_fields > 0 ? kKeyedTable : kUnkeyedTable);
  r[hdr::kMaxTableSize] = static_cast<char>(l.block_size / 1024);
  put_le16(r + 0x12, l.key_fields > 0 ? 12 : 0);
  put_le16(r + hdr::kNumFields, static_cast<uint16_t>(n));
  put_le16(r + hdr::kKeyFields, static_cast<uint16_t>(l.key_fields));
  // From version 4 on the first field only says "see the second one".
  if (l.version >= 40) {
    put_le32(r + hdr::kEncryption1, kNoEncryption1);
    put_le32(r + hdr::kEncryption2, key);
  } else {
    put_le32(r + hdr::kEncryption1, key);
  }
  r[hdr::kSortOrder] = static_cast<char>(l.sort_order);
  r[hdr::kChangeCount1] = 1;
  r[0x2E] = 1;
  put_le32(r + 0x30, static_cast<uint32_t>(info + 2 * n));  // where the name pointers start
  put_le32(r + 0x34, static_cast<uint32_t>(info));          // where the field list starts
  r[hdr::kVersionId] = static_cast<char>(version_id(l.version));
  r[0x3E] = 0x1F;
  r[0x3F] = 0x0F;
  put_le16(r + 0x51, static_cast<uint16_t>(used));
  r[0x56] = 0x20;
  if (l.version >= 40) {
    uint16_t ver = static_cast<uint16_t>(0x0100 | version_id(l.version));
    put_le16(r + 0x58, ver);
    put_le16(r + 0x5A, ver);
    put_le16(r + 0x64, static_cast<uint16_t>(n + 1));
    put_le16(r + hdr::kCodePage, static_cast<uint16_t>(l.codepage));
    r[0x6C] = 1;
    r[0x6D] = 1;
  }
  size_t pos = info;
  for (const auto& f : l.fields) {
    r[pos++] = static_cast<char>(f.type);
    r[pos++] = static_cast<char>(f.type == kBcdType ? f.decimals : f.size);
  }
  pos += 4 + 4 * n;  // run-time pointers, unused on disk
  std::memcpy(r + pos, stored_name.data(), stored_name.size());
  pos += name_len;
  for (const auto& name : names) {
    std::memcpy(r + pos, name.data(), name.size());
    pos += name.size() + 1;
  }
  for (size_t i = 0; i < n; ++i, pos += 2) put_le16(r + pos, static_cast<uint16_t>(i + 1));
  std::memcpy(r + pos, sort_name.data(), sort_name.size());  // the NUL after it is there
  return raw;
}

}  // namespace tessaly::paradox
