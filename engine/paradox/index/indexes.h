// Paradox index files: the primary index (.px) of a keyed table, secondary indexes
// (.Xnn/.Ynn, .XGn/.YGn) and the validity file (.val).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/stale_index.h"
#include "paradox/layout.h"
#include "tessaly/env.h"
#include "tessaly/schema.h"
#include "tessaly/table.h"
#include "tessaly/txfile.h"
#include "tessaly/value.h"

namespace tessaly::paradox {

// One data block of a keyed table as the primary index sees it.
struct DataBlockRef {
  uint16_t block_number = 0;  // 1-based, as in the file
  uint16_t record_count = 0;
  std::string first_record;  // raw bytes (unencrypted) of the block's first record
};

// Writes the .px of a keyed table from its data blocks in key order (replacing the file).
void write_primary_index(File& px, const TableLayout& layout,
                         const std::vector<DataBlockRef>& blocks);
// The .px as this table last wrote it, so that a write that changes only the record counts
// and first keys of data blocks it lists writes just their entries and those above them.
class PrimaryIndexImage {
 public:
  PrimaryIndexImage();
  ~PrimaryIndexImage();
  // write_primary_index(), keeping what it wrote.
  void write(File& px, const TableLayout& layout, const std::vector<DataBlockRef>& blocks);
  void forget();
  // Gives data block `number` its new count and first record in the .px. False, writing
  // nothing, when nothing is kept or the block is not listed: the whole file is written then.
  bool update(File& px, uint16_t number, std::string_view first_record, uint16_t count);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads a .px back as the list of (first key bytes, block number, count) of its leaf level.
std::vector<DataBlockRef> read_primary_index(File& px, const TableLayout& layout);
// The leaf entry of a .px for the data block where the whole key `key` (stored bytes) belongs:
// the last block whose first key is not above it; nullopt when `key` lies before every block.
// Reads one index block per level. Throws kCorrupt when the .px is damaged.
// `cache` keeps the header and blocks read for later calls; forget() it whenever the .px may
// have changed (a write, a reload).
class PrimaryIndexCache {
 public:
  PrimaryIndexCache();
  ~PrimaryIndexCache();
  void forget();

 private:
  friend std::optional<DataBlockRef> find_primary_block(File&, const TableLayout&, std::string_view,
                                                        PrimaryIndexCache*);
  struct State;
  std::unique_ptr<State> state_;
};
std::optional<DataBlockRef> find_primary_block(File& px, const TableLayout& layout,
                                               std::string_view key,
                                               PrimaryIndexCache* cache = nullptr);

// Gives every record, in data-block order, to fn(block_number, slot, raw_record).
using RawRecordSource =
    std::function<void(const std::function<void(uint16_t, uint16_t, std::string_view)>& fn)>;

// The lowest table level that holds a secondary index like `spec`: 4.0, where Paradox keeps
// secondary indexes of keyed tables in step with writes; 7.0 for descending or unique ones.
int secondary_index_level(const IndexSpec& spec);

// Raising the table's level as part of CREATE INDEX: the table's own files the raise writes
// (they join the index's transaction) and the raise itself, run first inside it.
struct LevelRaise {
  int version = 70;
  std::vector<TxFile*> files;
  std::function<void()> apply;
};

// A secondary index look-ups may read (SecondaryIndexes::searchable).
struct SearchableIndex {
  std::string name;
  std::vector<size_t> fields;  // 0-based table fields, in key order
};

// An entry a look-up found: the data block its record lies in, as the index says, and the
// record's primary key as stored.
struct IndexHit {
  uint16_t block = 0;
  std::string key;
};

// Stored bytes of an index's leading field bounding a look-up; unset ends are open.
struct StoredBounds {
  std::optional<std::string> low, high;
  bool low_inclusive = true, high_inclusive = true;
};

// The secondary indexes of one table.
class SecondaryIndexes {
 public:
  virtual ~SecondaryIndexes() = default;
  // Finds the .Xnn/.Ynn (.XGn/.YGn) files of the table; an object with no indexes when none.
  static std::unique_ptr<SecondaryIndexes> open(Env& env, const TableLayout& layout,
                                                bool read_only);
  virtual std::vector<std::string> names() const = 0;
  // The indexes as specs that create() makes again.
  virtual std::vector<IndexSpec> specs() const = 0;
  virtual std::vector<TxFile*> files() = 0;
  // Why the indexes cannot be kept in step with writes ("" when they can). A table with a
  // reason opens read-only and reports it.
  virtual std::string unsupported_reason() const = 0;
  // Rebuilds every secondary index from the records. Throws kUnsupported (leaving the files to
  // the caller's rollback) when the data needs an order this engine cannot reproduce.
  virtual void rebuild(const RawRecordSource& records) = 0;
  // The same for the one index named.
  virtual void rebuild(const std::string& name, const RawRecordSource& records) = 0;
  // The indexes whose .Xnn or .Ynn does not hold what a rebuild would write. Those that
  // cannot be written here are left out: unsupported_reason() speaks for them.
  virtual std::vector<StaleIndex> verify(const RawRecordSource& records) = 0;
  // Makes the index in one journaled write. With `raise`, the same write raises the table
  // to `raise->version` first and rewrites the table's other secondary indexes at that level,
  // so that a failure anywhere leaves the table as it was.
  virtual void create(const IndexSpec& spec, const RawRecordSource& records,
                      const LevelRaise* raise = nullptr) = 0;
  virtual void drop(const std::string& name) = 0;
  // The indexes look-ups may go through, of a table of `rows` records: those of a keyed
  // table that list as many entries and order their leading field by its stored bytes, less
  // those found not to hold what the records call for. Reads nothing.
  virtual std::vector<SearchableIndex> searchable(uint64_t rows) = 0;
  // The entries of searchable index `name` whose leading field lies within `bounds`, in the
  // index's order (descending where its leading field is). At its first use the index is
  // compared with `records` and kept in memory: nullopt when it does not hold what they call
  // for, and it is not offered again. Writes through this object keep what is kept in step,
  // and a table whose files another program changed opens its indexes afresh.
  virtual std::optional<std::vector<IndexHit>> find(const std::string& name,
                                                    const StoredBounds& bounds,
                                                    const RawRecordSource& records) = 0;
};

// The validity checks of a .val file.
class ValidityChecks {
 public:
  virtual ~ValidityChecks() = default;
  // nullptr when the table has no .val file.
  static std::unique_ptr<ValidityChecks> open(Env& env, const TableLayout& layout,
                                              const Schema& schema);
  // Fills NULL fields that have a default.
  virtual void apply_defaults(Row& row) const = 0;
  // Throws Error(kConstraint) naming the field when a required field is empty or a value lies
  // outside its minimum/maximum.
  virtual void check(const Row& row) const = 0;
  // Checks of the file this engine recognises but does not enforce (pictures, lookups,
  // referential integrity), and entries it skipped, for the table's warnings.
  virtual std::vector<std::string> notes() const = 0;
};

}  // namespace tessaly::paradox
