// The Paradox entry points: open, create, the companion files of a table, and its indexes.
#include "paradox/format.h"

#include <algorithm>
#include <cctype>

#include "paradox/blob.h"
#include "paradox/codec.h"
#include "paradox/crypt.h"
#include "paradox/header.h"
#include "paradox/index/indexes.h"
#include "paradox/table.h"
#include "tessaly/codepage.h"
#include "tessaly/error.h"

namespace tessaly::paradox {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Companion extensions: blob file, primary index, validity checks, secondary indexes
// (.Xnn/.Ynn numbered, .XGn/.YGn composite; the digits are hexadecimal).
bool is_companion(const std::string& ext) {
  std::string e = lower(ext);
  if (e == ".mb" || e == ".px" || e == ".val") return true;
  if (e.size() != 4 || (e[1] != 'x' && e[1] != 'y')) return false;
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  return (e[2] == 'g' && hex(e[3])) || (hex(e[2]) && hex(e[3]));
}

// Validates one field of a new table and gives its layout.
FieldLayout layout_of(const Field& field, const std::string& path) {
  auto fail = [&](const std::string& what) {
    return Error(ErrorCode::kInvalid, what, ErrorPlace{path, -1, field.name});
  };
  FieldLayout f;
  f.name = field.name;
  f.type = field.native && known_type(field.native) ? field.native : native_type(field.type);
  if (f.type == 0)
    throw fail(std::string("Paradox tables have no ") + field_type_name(field.type) + " fields");
  if (field.name.empty()) throw fail("a field needs a name");
  switch (f.type) {
    case kAlpha:
      if (field.size < 1 || field.size > 255)
        throw fail("an Alpha field holds 1 to 255 characters");
      f.size = static_cast<uint16_t>(field.size);
      break;
    case kBytesType:
      if (field.size < 1 || field.size > 255) throw fail("a Bytes field holds 1 to 255 bytes");
      f.size = static_cast<uint16_t>(field.size);
      break;
    case kMemoType:
    case kFmtMemoType:
    case kBlobType:
    case kOleType:
    case kGraphicType: {
      // The size counts the bytes kept in the record: the value's first bytes and a
      // 10-byte pointer. A size under 10 counts only the first bytes.
      int size = field.size < 10 ? field.size + 10 : field.size;
      if (size > 250)
        throw fail("a memo or blob field is at most 250 bytes in the record (240 of the value)");
      f.size = static_cast<uint16_t>(size);
      break;
    }
    case kBcdType:
      if (field.decimals < 0 || field.decimals > 32) throw fail("a BCD field has 0 to 32 decimals");
      f.size = 17;
      f.decimals = static_cast<uint16_t>(field.decimals);
      break;
    case kDateType:
    case kLongType:
    case kTimeType:
    case kAutoIncType:
      f.size = 4;
      break;
    case kShortType:
      f.size = 2;
      break;
    case kCurrencyType:
    case kNumberType:
    case kTimestampType:
      f.size = 8;
      break;
    case kLogicalType:
      f.size = 1;
      break;
  }
  return f;
}

void create_new(const std::string& path, const Schema& schema, const CreateOptions& opts) {
  Env* env = opts.env ? opts.env : Env::default_env();
  if (schema.size() == 0)
    throw Error(ErrorCode::kInvalid, "a table needs at least one field", ErrorPlace{path, -1, ""});
  if (schema.size() > 255)
    throw Error(ErrorCode::kInvalid, "a Paradox table has at most 255 fields",
                ErrorPlace{path, -1, ""});
  TableLayout l;
  l.path = path;
  l.key_fields = schema.key_fields;
  if (l.key_fields < 0 || size_t(l.key_fields) > schema.size())
    throw Error(ErrorCode::kInvalid, "invalid number of key fields", ErrorPlace{path, -1, ""});
  int needed = 30;
  uint32_t offset = 0;
  bool blobs = false;
  for (size_t i = 0; i < schema.size(); ++i) {
    FieldLayout f = layout_of(schema[i], path);
    for (const auto& other : l.fields)
      if (lower(other.name) == lower(f.name))
        throw Error(ErrorCode::kInvalid, "two fields are named " + f.name,
                    ErrorPlace{path, -1, ""});
    if (int(i) < l.key_fields && is_blob(f.type))
      throw Error(ErrorCode::kInvalid, "a memo or blob field cannot be part of the key",
                  ErrorPlace{path, -1, f.name});
    f.offset = offset;
    offset += f.size;
    blobs = blobs || is_blob(f.type);
    needed = std::max(needed, min_version(f.type));
    l.fields.push_back(f);
  }
  int codepage = opts.codepage ? opts.codepage : 1252;
  std::shared_ptr<CodePage> cp = CodePage::for_windows(codepage);
  if (!cp)
    throw Error(ErrorCode::kUnsupported, "unknown code page " + std::to_string(codepage),
                ErrorPlace{path, -1, ""});
  // 3.x headers have no code page field; such tables are read as code page 437.
  if (codepage != 437) needed = std::max(needed, 40);
  // Indexes made with the table: descending and unique ones need level 7.
  if (l.key_fields > 0)
    for (const IndexSpec& spec : opts.indexes)
      needed = std::max(needed, secondary_index_level(spec));
  if (opts.block_size) {
    l.block_size = static_cast<uint32_t>(opts.block_size);
    if (l.block_size % 1024 != 0 || l.block_size < 1024 || l.block_size > 32768)
      throw Error(ErrorCode::kInvalid, "the block size must be 1 to 32 KB in whole KB",
                  ErrorPlace{path, -1, ""});
    if (l.block_size > 4096) needed = std::max(needed, 70);
  } else if (offset + 6 > 4096) {
    // Records wider than a 4 KB block need the larger blocks of level 7 (up to 32 KB).
    needed = std::max(needed, 70);
  }
  l.version = opts.version ? opts.version : std::max(needed, opts.min_version);
  // A table holds at most 65,535 data blocks, so its block size bounds its rows: unless asked,
  // a new table gets the largest blocks its level holds (4 KB below level 7, 32 KB at 7) rather
  // than being raised to level 7 for bigger ones, which older readers could not open.
  if (!opts.block_size) l.block_size = l.version >= 70 ? 32768 : 4096;
  if (l.version != 30 && l.version != 35 && l.version != 40 && l.version != 50 && l.version != 70)
    throw Error(ErrorCode::kInvalid, "Paradox versions are 30, 35, 40, 50 and 70",
                ErrorPlace{path, -1, ""});
  if (l.version < needed)
    throw Error(ErrorCode::kInvalid,
                "the fields or options need at least version " + std::to_string(needed),
                ErrorPlace{path, -1, ""});
  if (offset + 6 > l.block_size)
    throw Error(ErrorCode::kInvalid,
                "records of " + std::to_string(offset) + " bytes do not fit a block of " +
                    std::to_string(l.block_size) + " bytes (at most " +
                    std::to_string(l.block_size - 6) + ")",
                ErrorPlace{path, -1, ""});
  l.record_size = static_cast<uint16_t>(offset);
  l.codepage = l.version >= 40 ? codepage : 0;
  // A table rebuilt from a 3.x one with a language order has its byte but no name to copy.
  if (!opts.sort_order.empty() || opts.sort_order_id != 0) {
    l.sort_order = opts.sort_order_id & 0xFF;
    l.sort_order_name = !opts.sort_order.empty() ? opts.sort_order : "intl";
  }
  l.text_codepage = cp.get();

  std::string header = build_header(l, path::filename(path), opts.paradox_key);
  std::vector<std::string> made;
  try {
    auto write_new = [&](const std::string& p, const std::string& bytes) {
      auto file = env->open(p, OpenMode::kCreate);
      made.push_back(p);
      file->write_at(0, bytes.data(), bytes.size());
      file->sync();
    };
    write_new(path, header);
    if (blobs) {
      // Encrypted from its first block on, so that the table's blobs are written encrypted too
      // (a clear first block marks a .mb that other programs left in clear).
      std::string mb = BlobFile::empty_file();
      if (opts.paradox_key != 0) encrypt_blob_block(mb.data(), mb.size(), opts.paradox_key);
      write_new(path::replace_extension(path, ".mb"), mb);
    }
    if (l.key_fields > 0) {
      std::string px = path::replace_extension(path, ".px");
      auto file = env->open(px, OpenMode::kCreate);
      made.push_back(px);
      l.header_size = static_cast<uint16_t>(header.size());
      write_primary_index(*file, l, {});
      file->sync();
    }
  } catch (...) {
    for (const auto& p : made) {
      try {
        env->remove(p);
      } catch (...) {
        // Keep reporting the first failure.
      }
    }
    throw;
  }
}

// The Paradox table format as the layer above sees it.
class ParadoxFormat : public TableFormat {
 public:
  std::unique_ptr<Table> open(const std::string& path, const OpenOptions& opts) override {
    return std::make_unique<ParadoxTable>(path, opts);
  }
  void create(const std::string& path, const Schema& schema, const CreateOptions& opts) override {
    create_new(path, schema, opts);
  }
  std::vector<std::string> files_in(const std::string& path,
                                    const std::vector<std::string>& names) override {
    std::vector<std::string> out{path};
    std::string dir = path::directory(path);
    std::string base = lower(path::filename(path));
    base = base.substr(0, base.size() - path::extension(base).size());
    for (const std::string& name : names) {
      std::string ext = path::extension(name);
      std::string stem = lower(name.substr(0, name.size() - ext.size()));
      if (stem == base && is_companion(ext)) out.push_back(path::join(dir, name));
    }
    return out;
  }
  void create_index(const std::string& path, const IndexSpec& spec,
                    const OpenOptions& opts) override {
    ParadoxTable t(path, opts);
    t.create_index(spec);
  }
  void drop_index(const std::string& path, const std::string& name,
                  const OpenOptions& opts) override {
    ParadoxTable t(path, opts);
    t.drop_index(name);
  }
};

}  // namespace

TableFormat& format() {
  static ParadoxFormat instance;
  return instance;
}

std::optional<uint64_t> append_rows(Table& target, Table& source, const std::vector<int>& from,
                                    const std::vector<bool>* needed,
                                    const std::function<bool(const Row&)>& keep,
                                    const ConvertField& convert) {
  auto* to = dynamic_cast<ParadoxTable*>(&target);
  auto* of = dynamic_cast<ParadoxTable*>(&source);
  if (!to || !of || to == of || from.size() != target.schema().size()) return std::nullopt;
  for (int c : from)
    if (c >= static_cast<int>(source.schema().size())) return std::nullopt;
  return to->append_from(*of, from, needed, keep, convert);
}

}  // namespace tessaly::paradox
