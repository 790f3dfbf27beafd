// The production index of a dBASE table (.mdx) or the structural compound index of a FoxPro
// table (.cdx): every tag kept in step with the table's records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/stale_index.h"
#include "dbase/layout.h"
#include "tessaly/env.h"
#include "tessaly/table.h"
#include "tessaly/txfile.h"

namespace tessaly::dbase {

// Gives every record of the table, in record-number order, to `fn(recno, raw_record)`
// (recno 1-based; raw_record includes the deletion flag byte).
using RecordSource = std::function<void(const std::function<void(uint32_t, std::string_view)>& fn)>;

class IndexSet {
 public:
  virtual ~IndexSet() = default;

  // Opens the production index (.mdx) or structural index (.cdx) that belongs to the table
  // described by `layout`, if there is one (flag in the header or a file of the table's name).
  // Returns nullptr when the table has none.
  static std::unique_ptr<IndexSet> open(Env& env, const TableLayout& layout, bool read_only);

  // Non-empty when the index holds something this engine cannot keep up to date (a key
  // expression beyond what it evaluates, an unknown layout). The table then opens read-only
  // and this text says why.
  virtual std::string unsupported_reason() const = 0;

  // The files written by maintenance, for the table's Transaction.
  virtual std::vector<TxFile*> files() = 0;

  // Keep every tag in step with one record change. Records are given raw (as stored). update
  // returns whether any tag's entry changed.
  virtual void insert(uint32_t recno, std::string_view record) = 0;
  virtual bool update(uint32_t recno, std::string_view old_record, std::string_view new_record) = 0;
  // After pack or any wholesale change: rebuild every tag from the records.
  virtual void rebuild(const RecordSource& records) = 0;

  // The tags whose entries are not what rebuild() would give them. Tags whose keys this
  // engine cannot compute are left out: unsupported_reason() speaks for them.
  virtual std::vector<StaleIndex> verify(const RecordSource& records) = 0;

  virtual std::vector<std::string> tag_names() const = 0;
  // The tags as specs that add_tag makes again: a tag keyed by one field names it in
  // `fields`, any other key goes in `expression`.
  virtual std::vector<IndexSpec> specs() const = 0;
  // Record numbers in the order of the tag (for checks and for ordered reads).
  virtual std::vector<uint32_t> walk(const std::string& tag) = 0;
  // Record numbers, in tag order, of the entries whose keys lie between the keys the raw
  // records `low` and `high` get in the tag (null: that end open).
  virtual std::vector<uint32_t> range(const std::string& tag, const std::string* low,
                                      bool low_inclusive, const std::string* high,
                                      bool high_inclusive) = 0;

  // CREATE INDEX / DROP INDEX on the production index.
  virtual void add_tag(const IndexSpec& spec, const RecordSource& records) = 0;
  virtual void drop_tag(const std::string& name) = 0;
};

// Creates an empty production index (.mdx for dBASE, .cdx for FoxPro tables) for a table that
// has none, so that add_tag can follow; sets nothing in the .dbf header (the caller does).
std::unique_ptr<IndexSet> create_index_set(Env& env, const TableLayout& layout);
// The file create_index_set makes.
std::string index_set_path(const TableLayout& layout);

}  // namespace tessaly::dbase
