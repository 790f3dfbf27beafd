// What .mdx and .cdx indexes have in common: a set of tags, each a key expression with an
// optional FOR condition and unique/descending flags over its own B+tree. TagIndex keeps the
// tags in step with record changes; a format subclass reads and writes its own file layout.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbase/index/btree.h"
#include "dbase/index/expr.h"
#include "dbase/index/index_set.h"
#include "tessaly/error.h"

namespace tessaly {
class ExternalSort;
}

namespace tessaly::dbase::index {

// One tag as described by its header.
struct TagDef {
  std::string name;        // as stored (upper case)
  std::string expression;  // key expression, in the table's code page
  std::string filter;      // FOR expression, empty when none
  bool unique = false;     // one entry per key value: the lowest record with it
  bool candidate = false;  // unique and enforced: a second record with the key is refused
  bool descending = false;
  char key_type = 'C';  // C, N, D, L (and 'I' for a FoxPro integer field key)
  uint16_t key_length = 0;
  uint32_t header = 0;       // where the format keeps the tag's header (0: not yet written)
  uint16_t item_length = 0;  // .mdx: bytes per key item
  uint16_t per_block = 0;    // .mdx: key items per node
  std::string problem;       // why the header cannot be used as it stands, if it cannot
};

class TagIndex : public IndexSet {
 public:
  TagIndex(Env& env, const TableLayout& layout, std::unique_ptr<TxFile> file, bool read_only);

  std::string unsupported_reason() const override;
  std::vector<TxFile*> files() override { return {file_.get()}; }
  void insert(uint32_t recno, std::string_view record) override;
  bool update(uint32_t recno, std::string_view old_record, std::string_view new_record) override;
  void rebuild(const RecordSource& records) override;
  std::vector<StaleIndex> verify(const RecordSource& records) override;
  std::vector<std::string> tag_names() const override;
  std::vector<IndexSpec> specs() const override;
  std::vector<uint32_t> walk(const std::string& tag) override;
  std::vector<uint32_t> range(const std::string& tag, const std::string* low, bool low_inclusive,
                              const std::string* high, bool high_inclusive) override;
  void add_tag(const IndexSpec& spec, const RecordSource& records) override;
  void drop_tag(const std::string& name) override;

  // The tags as their headers describe them.
  std::vector<TagDef> tags() const {
    refresh();
    return tags_;
  }
  // A tag's entries in tag order with their keys as stored (for checks and diagnostics).
  std::vector<Entry> entries(const std::string& tag);
  // The key a record gets in a tag, encoded as stored; nullopt when the FOR condition excludes it.
  std::optional<std::string> key_for(const std::string& tag, std::string_view record);

  // Raw access to the index file for the format's node stores.
  TxFile& file() { return *file_; }
  std::string bytes(uint64_t at, size_t n) {
    std::string b(n, '\0');
    file_->read_exact(at, b.data(), n);
    return b;
  }
  void put(uint64_t at, const std::string& b) {
    settled_ = false;
    file_->write_at(at, b.data(), b.size());
  }
  // The file's size, asked of the file only after this index wrote it (or in a transaction).
  uint64_t file_size() const;

 protected:
  // Reads the tag descriptions afresh from the file (a rolled-back write may have changed it).
  virtual std::vector<TagDef> read_tags() = 0;
  virtual std::unique_ptr<NodeStore> open_store(const TagDef& tag) = 0;
  // Rewrites the whole file with these tags and entries (rebuild, add and drop of tags), each
  // tag's entries read once, in tag order, from its source.
  virtual void write_all(std::vector<TagDef>& tags,
                         const std::vector<Tree::EntrySource>& entries) = 0;
  virtual std::string encode(const TagDef& tag, const XValue& v) const = 0;
  virtual int compare(const TagDef& tag, std::string_view a, std::string_view b) const = 0;
  // Fills key_type and key_length of a new tag; throws kUnsupported for keys the format lacks.
  virtual void define(TagDef& tag, const Expr& key) const = 0;
  // Non-empty when the compiled key does not produce what the header says.
  virtual std::string mismatch(const TagDef& tag, const Expr& key) const = 0;
  virtual size_t max_tags() const = 0;
  // Whether the format's tag header can say that a tag refuses repeated keys.
  virtual bool can_refuse_duplicates() const = 0;
  virtual size_t max_name() const = 0;

  Env& env_;
  const TableLayout& layout_;
  std::unique_ptr<TxFile> file_;
  bool read_only_;

 private:
  struct Compiled {
    std::unique_ptr<Expr> key;
    std::unique_ptr<Expr> filter;
  };
  void refresh() const;
  void refresh_reason() const;  // reason_ for the tags in tags_
  void prepare_write();
  const TagDef& find_tag(const std::string& name) const;
  std::vector<Entry> collect(const TagDef& tag);
  // Adds the entries of `tag` as its tree holds them to `to`.
  void spool(const TagDef& tag, ExternalSort& to);
  const Compiled& compiled(const TagDef& tag) const;
  std::optional<std::string> key_of(const TagDef& tag, std::string_view record) const;
  void add_entry(const TagDef& tag, const std::string& key, uint32_t recno,
                 std::string_view record);
  void remove_entry(const TagDef& tag, const std::string& key, uint32_t recno);
  std::optional<uint32_t> first_record_with(const TagDef& tag, const std::string& key,
                                            uint32_t except);
  // An entry as the sorts hold it: the record number (big-endian), then the key.
  static std::string sortable(std::string_view key, uint32_t recno);
  // A sort of entries of `tag` within its share of the memory budget (one of `sharing`): in
  // tag order, record numbers breaking ties, or with `as_added` in the order added.
  std::unique_ptr<ExternalSort> entry_sort(const TagDef& tag, bool as_added, size_t sharing) const;
  // The entries of `sorted` for the new tree of `tag`: with `distinct`, one per key for a
  // unique tag and a repeated key refused for a candidate tag.
  Tree::EntrySource sorted_entries(const TagDef& tag, ExternalSort& sorted, bool distinct) const;
  // What differs between a tag's entries and those it should hold ("" when nothing).
  std::string difference(const TagDef& tag, std::vector<Entry> actual,
                         const std::vector<Entry>& expected) const;
  std::string new_expression(const IndexSpec& spec) const;
  Error duplicate(const TagDef& tag, uint32_t recno, std::string_view record) const;

  // Whether tags_ and size_ still hold: nothing was written through this index since they were
  // read. Other programs write only while no lock is held, and a table whose lock finds its
  // files changed, or whose write was undone, opens its index again.
  mutable bool settled_ = false;
  mutable uint64_t size_ = 0;
  mutable std::vector<TagDef> tags_;
  mutable std::string reason_;
  mutable std::map<std::string, Compiled> cache_;
};

}  // namespace tessaly::dbase::index
