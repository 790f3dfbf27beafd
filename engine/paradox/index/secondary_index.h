// The set of secondary indexes of one open table, shared by the files that find, rebuild,
// create and drop them. Internal to engine/paradox/index.
#pragma once

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "paradox/index/data_file.h"
#include "paradox/index/index_file.h"
#include "paradox/index/indexes.h"
#include "paradox/index/key_order.h"
#include "tessaly/error.h"

namespace tessaly::paradox::idx {

inline bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// ".X02", ".x0a", ".XG0": the names Paradox gives secondary index data files.
inline bool is_data_file_extension(const std::string& ext) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (ext.size() != 4 || (ext[1] != 'X' && ext[1] != 'x')) return false;
  if (ext[2] == 'G' || ext[2] == 'g') return hex(ext[3]);
  return hex(ext[2]) && hex(ext[3]);
}

inline std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

inline FieldDesc desc_of(const FieldLayout& f) {
  return {f.type, static_cast<uint8_t>(f.type == 0x17 ? f.decimals : f.size), f.name};
}

inline bool same_shape(const FieldDesc& a, const FieldDesc& b) {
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
  uint8_t y_type = kSecondaryTree;
  std::string unsupported;  // why it cannot be written; "" when it can
  // Whether look-ups may read it (see SecondaryIndexes::searchable), once compared with the
  // records; `entries` then holds its data file's records back to back, in order.
  enum class Search { kUnchecked, kUsable, kUnusable } search = Search::kUnchecked;
  std::string entries;
  size_t entry_size = 0;
  uint64_t entry_count = 0;  // as the data file's header says, or as last written
};

// The secondary indexes of one open table, as the table code sees them.
class Secondary : public SecondaryIndexes {
 public:
  Secondary(Env& env, const TableLayout& layout, bool read_only)
      : env_(env), layout_(layout), read_only_(read_only) {}

  // Finds the index files beside the table.
  void find();

  std::vector<std::string> names() const override {
    std::vector<std::string> out;
    for (const auto& i : indexes_) out.push_back(i.name);
    return out;
  }

  std::vector<IndexSpec> specs() const override {
    std::vector<IndexSpec> out;
    for (const auto& i : indexes_) {
      IndexSpec s;
      s.name = i.name;
      for (size_t f : i.fields) s.fields.push_back(layout_.fields[f].name);
      s.descending = !i.descending.empty() && i.descending[0];
      s.field_descending = i.descending;
      out.push_back(std::move(s));
    }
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
    if (!reason.empty()) throw Error(ErrorCode::kUnsupported, reason, at(layout_.path));
    for (auto& i : indexes_) write(i, records);
  }

  void rebuild(const std::string& name, const RawRecordSource& records) override {
    Index& i = named(name);
    if (!i.unsupported.empty()) throw Error(ErrorCode::kUnsupported, i.unsupported, at(i.x_path));
    write(i, records);
  }

  std::vector<StaleIndex> verify(const RawRecordSource& records) override;
  void create(const IndexSpec& spec, const RawRecordSource& records,
              const LevelRaise* raise) override;
  void drop(const std::string& name) override;
  std::vector<SearchableIndex> searchable(uint64_t rows) override;
  std::optional<std::vector<IndexHit>> find(const std::string& name, const StoredBounds& bounds,
                                            const RawRecordSource& records) override;

 private:
  // Whether look-ups may read `i` at all: its kind and the order of its leading field.
  bool may_search(const Index& i) const;
  // Whether `i` holds what the records call for, in its order, its tree listing its blocks;
  // keeps its entries when so.
  bool holds_records(Index& i, const RawRecordSource& records);
  // What the tree of `i` gets wrong about the data file's blocks ("" when nothing).
  std::string tree_difference(Index& i, const Header& h,
                              const std::vector<ReadBlock>& blocks) const;
  // The entry of index `i` for the raw record `raw` of data block `block`.
  std::string entry_of(const Index& i, uint16_t block, std::string_view raw) const;
  // The order of two entries of `i` (negative, 0, positive). *doubtful, when unset, is set to
  // the column whose order under the table's language sort order is beyond this engine.
  int compare_entries(const Index& i, std::string_view a, std::string_view b,
                      std::optional<size_t>* doubtful) const;
  Index load(const std::string& x_path, const std::optional<std::string>& y_path);
  Index& named(const std::string& name);
  // The records index `i` holds for the table's records, in its order. When the order of
  // some text is beyond this engine, *doubtful is the position of its field in the record.
  std::vector<std::string> expected(const Index& i, const RawRecordSource& records,
                                    std::optional<size_t>* doubtful) const;
  void write(Index& i, const RawRecordSource& records);
  // Throws kConstraint when two records hold the same values in the fields of `i` (records
  // with a blank among them never clash, as NULLs do not).
  void check_distinct(const Index& i, const RawRecordSource& records) const;
  // Gives the data file of `i` a new header at the table's (raised) level; write() refills it.
  void reheader(Index& i);
  // What differs between index `i` as stored and the records it should hold ("" when nothing).
  std::string difference(Index& i, const RawRecordSource& records, std::string* file) const;
  TextOrder text_order() const {
    return layout_.sort_order == 0 ? TextOrder::kBytes : TextOrder::kFoldCase;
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

}  // namespace tessaly::paradox::idx
