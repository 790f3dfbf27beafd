// Secondary indexes of a Paradox table. Each is a pair of files: the data file (.Xnn, or .XGn
// for named and composite indexes) holding one record per table record, sorted, and its tree
// (.Ynn/.YGn), the primary index of the data file. Both are rebuilt from the records after a
// write, so they never disagree with the data.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "paradox/index/data_file.h"
#include "paradox/index/indexes.h"
#include "paradox/index/key_order.h"
#include "paradox/index/tree_index.h"
#include "tessaly/error.h"

namespace tessaly::paradox {
namespace {

using idx::Header;

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// ".X02", ".x0a", ".XG0": the names Paradox gives secondary index data files.
bool is_data_file_extension(const std::string& ext) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (ext.size() != 4 || (ext[1] != 'X' && ext[1] != 'x')) return false;
  if (ext[2] == 'G' || ext[2] == 'g') return hex(ext[3]);
  return hex(ext[2]) && hex(ext[3]);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

idx::FieldDesc desc_of(const FieldLayout& f) {
  return {f.type, static_cast<uint8_t>(f.type == 0x17 ? f.decimals : f.size), f.name};
}

bool same_shape(const idx::FieldDesc& a, const idx::FieldDesc& b) {
  return a.type == b.type && a.size == b.size;
}

// One secondary index as found on disk (or just created).
struct Index {
  std::string name;
  bool composite = false;      // .XGn
  bool maintained = false;     // index of a keyed table, kept in step by every write
  std::vector<size_t> fields;  // 0-based table fields
  std::vector<bool> descending;
  std::string x_path, y_path;  // y_path "" when the tree file is missing
  std::unique_ptr<TxFile> x, y;
  uint8_t y_type = idx::kSecondaryTree;
  std::string unsupported;  // why it cannot be written; "" when it can
};

class Secondary : public SecondaryIndexes {
 public:
  Secondary(Env& env, const TableLayout& layout, bool read_only)
      : env_(env), layout_(layout), read_only_(read_only) {}

  void find() {
    std::string dir = path::directory(layout_.path);
    std::string base = path::filename(layout_.path);
    base = base.substr(0, base.size() - path::extension(base).size());
    std::vector<std::string> names = env_.list_dir(dir.empty() ? "." : dir);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      std::string ext = path::extension(n);
      if (!is_data_file_extension(ext) || !iequals(n.substr(0, n.size() - 4), base)) continue;
      std::string x_path = path::join(dir, n);
      std::string y_name = n;
      y_name[y_name.size() - 3] = ext[1] == 'x' ? 'y' : 'Y';
      auto y_path = env_.resolve(path::join(dir, y_name));
      try {
        indexes_.push_back(load(x_path, y_path));
      } catch (const Error& e) {
        // A damaged index keeps the table readable; it only stops writes.
        Index bad;
        bad.name = n;
        bad.x_path = x_path;
        bad.y_path = y_path.value_or("");
        bad.unsupported = std::string("secondary index ") + e.what();
        indexes_.push_back(std::move(bad));
      }
    }
  }

  std::vector<std::string> names() const override {
    std::vector<std::string> out;
    for (const auto& i : indexes_) out.push_back(i.name);
    return out;
  }

  std::vector<TxFile*> files() override {
    std::vector<TxFile*> out;
    for (auto& i : indexes_) {
      if (i.x) out.push_back(i.x.get());
      if (i.y) out.push_back(i.y.get());
    }
    return out;
  }

  std::string unsupported_reason() const override {
    for (const auto& i : indexes_)
      if (!i.unsupported.empty()) return i.unsupported;
    return "";
  }

  void rebuild(const RawRecordSource& records) override {
    if (indexes_.empty()) return;
    std::string reason = unsupported_reason();
    if (!reason.empty()) throw Error(ErrorCode::kUnsupported, reason, idx::at(layout_.path));
    for (auto& i : indexes_) write(i, records);
  }

  void create(const IndexSpec& spec, const RawRecordSource& records) override;
  void drop(const std::string& name) override;

 private:
  Index load(const std::string& x_path, const std::optional<std::string>& y_path);
  void write(Index& i, const RawRecordSource& records);
  idx::TextOrder text_order() const {
    return layout_.sort_order == 0 ? idx::TextOrder::kBytes : idx::TextOrder::kFoldCase;
  }
  std::unique_ptr<TxFile> open_file(const std::string& p) {
    return std::make_unique<TxFile>(
        env_.open(p, read_only_ ? OpenMode::kRead : OpenMode::kReadWrite));
  }
  size_t key_width() const {
    size_t w = 0;
    for (int k = 0; k < layout_.key_fields; ++k) w += layout_.fields[k].size;
    return w;
  }

  Env& env_;
  TableLayout layout_;
  bool read_only_;
  std::vector<Index> indexes_;
};

Index Secondary::load(const std::string& x_path, const std::optional<std::string>& y_path) {
  Index i;
  i.x_path = x_path;
  i.y_path = y_path.value_or("");
  i.x = open_file(x_path);
  Header h = idx::read_header(*i.x);
  auto bad = [&](const std::string& what) { return Error::corrupt(x_path, what); };
  i.composite = h.file_type == idx::kSecondaryDataG || h.file_type == idx::kSecondaryDataIncG;
  i.maintained = h.file_type == idx::kSecondaryDataInc || h.file_type == idx::kSecondaryDataIncG;
  if (!i.composite && !i.maintained && h.file_type != idx::kSecondaryData)
    throw bad("not a secondary index (file type " + std::to_string(h.file_type) + ")");
  i.y_type = i.composite ? idx::kSecondaryTreeG : idx::kSecondaryTree;
  idx::DataFileInfo info = idx::read_data_file_info(*i.x, h);
  // Indexed fields, then the table's key (maintained) or three record pointers (not maintained).
  size_t tail = i.maintained ? layout_.key_fields + 1 : 3;
  size_t key_tail = i.maintained ? layout_.key_fields : 2;
  if (h.fields.size() <= tail || h.key_fields != h.fields.size() - tail + key_tail)
    throw bad("its fields do not fit the table's key");
  size_t k = h.fields.size() - tail;
  for (size_t f = 0; f < k; ++f) {
    uint16_t num = info.field_numbers[f] & 0x7fff;
    if (num < 1 || num > layout_.fields.size())
      throw bad("it names field " + std::to_string(num) + ", which the table does not have");
    if (!same_shape(h.fields[f], desc_of(layout_.fields[num - 1])))
      throw bad("its field \"" + h.fields[f].name + "\" differs from the table's field");
    i.fields.push_back(num - 1);
    i.descending.push_back(info.field_numbers[f] & 0x8000);
  }
  if (i.maintained)
    for (int f = 0; f < layout_.key_fields; ++f)
      if (!same_shape(h.fields[k + f], desc_of(layout_.fields[f])))
        throw bad("its copy of key field \"" + layout_.fields[f].name + "\" differs");
  i.name = i.composite ? info.index_name : layout_.fields[i.fields[0]].name;
  if (y_path) {
    i.y = open_file(*y_path);
  } else {
    i.unsupported = "secondary index \"" + i.name + "\" has no tree file beside " + x_path;
  }
  if (!i.maintained)
    i.unsupported = "secondary index \"" + i.name + "\" (" + path::filename(x_path) +
                    ") belongs to an unkeyed table and points at records by position, which this "
                    "engine does not write; writes to the table are refused while it exists";
  return i;
}

void Secondary::write(Index& i, const RawRecordSource& records) {
  Header h = idx::read_header(*i.x);
  size_t kw = key_width();
  std::vector<std::string> recs;
  records([&](uint16_t block, uint16_t, std::string_view raw) {
    std::string r;
    for (size_t f : i.fields) {
      const FieldLayout& fl = layout_.fields[f];
      r.append(raw.substr(fl.offset, fl.size));
    }
    r.append(raw.substr(0, kw));
    r += idx::encode_short(static_cast<int16_t>(block));
    recs.push_back(std::move(r));
  });
  // Sort by the indexed fields, then by the key; text order per the table's sort order.
  std::vector<std::pair<size_t, uint8_t>> cols;  // offset in the index record, type
  std::vector<uint16_t> widths;
  size_t off = 0;
  for (size_t f : i.fields) {
    cols.push_back({off, layout_.fields[f].type});
    widths.push_back(layout_.fields[f].size);
    off += layout_.fields[f].size;
  }
  for (int f = 0; f < layout_.key_fields; ++f) {
    cols.push_back({off, layout_.fields[f].type});
    widths.push_back(layout_.fields[f].size);
    off += layout_.fields[f].size;
  }
  idx::TextOrder order = text_order();
  bool doubtful = false;
  size_t doubtful_col = 0;
  std::stable_sort(recs.begin(), recs.end(), [&](const std::string& a, const std::string& b) {
    for (size_t c = 0; c < cols.size(); ++c) {
      bool uncertain = false;
      std::string_view x(a.data() + cols[c].first, widths[c]);
      std::string_view y(b.data() + cols[c].first, widths[c]);
      int r = idx::compare_field(x, y, cols[c].second, order, &uncertain);
      if (uncertain && !doubtful) {
        doubtful = true;
        doubtful_col = c;
      }
      if (r != 0) return c < i.descending.size() && i.descending[c] ? r > 0 : r < 0;
    }
    return false;
  });
  if (doubtful) {
    size_t f =
        doubtful_col < i.fields.size() ? i.fields[doubtful_col] : doubtful_col - i.fields.size();
    ErrorPlace place = idx::at(i.x->path());
    place.field = layout_.fields[f].name;
    throw Error(ErrorCode::kUnsupported,
                "secondary index \"" + i.name +
                    "\" orders text by the table's language sort "
                    "order, which this engine reproduces only for text that differs in more than "
                    "letter case and holds no characters outside ASCII",
                place);
  }
  std::vector<idx::WrittenBlock> blocks = idx::write_data_records(*i.x, h, recs);
  idx::TreeSpec spec;
  spec.file_type = i.y_type;
  spec.version = h.version;
  spec.sort_order = h.sort_order;
  spec.key_fields.assign(h.fields.begin(), h.fields.begin() + h.key_fields);
  size_t ykw = 0;
  for (const auto& d : spec.key_fields) ykw += idx::field_width(d);
  std::vector<idx::TreeEntry> leaves;
  for (const auto& b : blocks) leaves.push_back({b.first.substr(0, ykw), b.number, b.count});
  idx::write_tree(*i.y, spec, leaves);
}

void Secondary::create(const IndexSpec& spec, const RawRecordSource& records) {
  ErrorPlace place = idx::at(layout_.path);
  if (read_only_) throw Error(ErrorCode::kReadOnly, "the table is open read-only", place);
  if (layout_.key_fields == 0)
    throw Error(ErrorCode::kUnsupported,
                "secondary indexes can be created on keyed Paradox tables only", place);
  if (layout_.version < 40)
    throw Error(ErrorCode::kUnsupported,
                "secondary indexes can be created on Paradox 4.0 and later tables only", place);
  if (spec.descending && layout_.version < 70)
    throw Error(ErrorCode::kUnsupported, "descending secondary indexes need a Paradox 7 table",
                place);
  if (spec.unique)
    throw Error(ErrorCode::kUnsupported,
                "unique secondary indexes cannot be created on Paradox tables", place);
  if (spec.fields.empty()) throw Error(ErrorCode::kInvalid, "the index names no field", place);
  for (const auto& i : indexes_)
    if (iequals(i.name, spec.name))
      throw Error(ErrorCode::kInvalid, "index \"" + spec.name + "\" already exists", place);
  Index i;
  i.maintained = true;
  for (const auto& name : spec.fields) {
    auto it = std::find_if(layout_.fields.begin(), layout_.fields.end(),
                           [&](const FieldLayout& f) { return iequals(f.name, name); });
    if (it == layout_.fields.end()) {
      place.field = name;
      throw Error(ErrorCode::kNotFound, "the table has no field \"" + name + "\"", place);
    }
    uint8_t t = it->type;
    if (t == 0x0c || t == 0x0d || t == 0x0e || t == 0x0f || t == 0x10) {
      place.field = it->name;
      throw Error(ErrorCode::kUnsupported, "memo and blob fields cannot be indexed", place);
    }
    i.fields.push_back(static_cast<size_t>(it - layout_.fields.begin()));
    i.descending.push_back(spec.descending);
  }
  const FieldLayout& first = layout_.fields[i.fields[0]];
  i.composite = i.fields.size() > 1 || spec.descending || !iequals(spec.name, first.name);
  i.name = i.composite ? spec.name : first.name;
  i.y_type = i.composite ? idx::kSecondaryTreeG : idx::kSecondaryTree;

  // File names: .Xnn with the field number in hex, or the first free .XGn.
  std::string ext = path::extension(layout_.path);
  bool lower = ext.size() > 1 && std::islower(static_cast<unsigned char>(ext[1]));
  auto x_of = [&](const std::string& suffix) {
    std::string e = "." + (lower ? suffix : upper(suffix));
    if (lower)
      for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return path::replace_extension(layout_.path, e);
  };
  std::string suffix;
  if (!i.composite) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "X%02X", static_cast<unsigned>(i.fields[0] + 1));
    suffix = buf;
  } else {
    const char* digits = "0123456789ABCDEF";
    for (int n = 0; n < 16 && suffix.empty(); ++n)
      if (!env_.resolve(x_of(std::string("XG") + digits[n])))
        suffix = std::string("XG") + digits[n];
    if (suffix.empty())
      throw Error(ErrorCode::kUnsupported, "the table has 16 named indexes", place);
  }
  std::string x_path = x_of(suffix);
  std::string y_suffix = suffix;
  y_suffix[0] = 'Y';
  std::string y_path = x_of(y_suffix);
  if (env_.resolve(x_path) || env_.resolve(y_path))
    throw Error(ErrorCode::kInvalid, "an index file " + path::filename(x_path) + " already exists",
                place);

  idx::NewDataFile nd;
  nd.file_type = i.composite ? idx::kSecondaryDataIncG : idx::kSecondaryDataInc;
  nd.version = layout_.version;
  nd.block_size = layout_.block_size;
  nd.sort_order = static_cast<uint8_t>(layout_.sort_order);
  nd.codepage = layout_.codepage;
  for (size_t n = 0; n < i.fields.size(); ++n) {
    nd.fields.push_back(desc_of(layout_.fields[i.fields[n]]));
    nd.info.field_numbers.push_back(
        static_cast<uint16_t>((i.fields[n] + 1) | (i.descending[n] ? 0x8000 : 0)));
  }
  for (int f = 0; f < layout_.key_fields; ++f) nd.fields.push_back(desc_of(layout_.fields[f]));
  nd.fields.push_back({0x03, 2, "Blk Num"});
  for (size_t n = i.fields.size(); n < nd.fields.size(); ++n)
    nd.info.field_numbers.push_back(static_cast<uint16_t>(n + 1));
  nd.key_fields = static_cast<uint16_t>(i.fields.size() + layout_.key_fields);
  {
    auto db = env_.open(layout_.path, OpenMode::kRead);
    nd.info.sort_order_name = idx::read_sort_order_name(*db);
  }
  if (nd.info.sort_order_name.empty() && layout_.sort_order == 0) nd.info.sort_order_name = "ascii";
  nd.info.index_name = spec.name;

  bool made_x = false, made_y = false;
  try {
    i.x_path = x_path;
    i.y_path = y_path;
    i.x = std::make_unique<TxFile>(env_.open(x_path, OpenMode::kCreate));
    made_x = true;
    i.y = std::make_unique<TxFile>(env_.open(y_path, OpenMode::kCreate));
    made_y = true;
    std::string raw = idx::new_data_header(nd, path::filename(x_path));
    i.x->write_at(0, raw.data(), raw.size());
    write(i, records);
  } catch (...) {
    i.x.reset();
    i.y.reset();
    if (made_x) env_.remove(x_path);
    if (made_y) env_.remove(y_path);
    throw;
  }
  indexes_.push_back(std::move(i));
}

void Secondary::drop(const std::string& name) {
  auto it = std::find_if(indexes_.begin(), indexes_.end(),
                         [&](const Index& i) { return iequals(i.name, name); });
  if (it == indexes_.end())
    throw Error(ErrorCode::kNotFound, "the table has no index \"" + name + "\"",
                idx::at(layout_.path));
  if (read_only_)
    throw Error(ErrorCode::kReadOnly, "the table is open read-only", idx::at(layout_.path));
  std::string x_path = it->x_path;
  std::string y_path = it->y_path;
  indexes_.erase(it);
  env_.remove(x_path);
  if (!y_path.empty()) env_.remove(y_path);
}

}  // namespace

std::unique_ptr<SecondaryIndexes> SecondaryIndexes::open(Env& env, const TableLayout& layout,
                                                         bool read_only) {
  auto s = std::make_unique<Secondary>(env, layout, read_only);
  s->find();
  return s;
}

}  // namespace tessaly::paradox
