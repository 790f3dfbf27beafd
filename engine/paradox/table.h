// An open Paradox table: the header, the chain of data blocks and the companion files, with
// reading (by row number, by key, by scan) and all-or-nothing writes. Internal to the engine;
// everything else reaches it through tessaly::Table.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/table_lock.h"
#include "paradox/blob.h"
#include "paradox/codec.h"
#include "paradox/header.h"
#include "paradox/index/indexes.h"
#include "tessaly/append_rows.h"
#include "tessaly/table.h"
#include "tessaly/txfile.h"

namespace tessaly::paradox {

struct EncodedRecord;  // a record ready to be stored (write.cpp)

// Bytes at the start of every data block before its records (next block, previous block, offset
// of the last record); npos marks a place not in the block chain. Shared by reading and writing.
constexpr size_t kBlockHead = 6;
constexpr size_t npos = static_cast<size_t>(-1);

class ParadoxTable : public Table {
 public:
  ParadoxTable(const std::string& path, const OpenOptions& opts);
  ~ParadoxTable() override;

  const std::string& path() const override { return h_.layout.path; }
  const Schema& schema() const override { return schema_; }
  bool read_only() const override { return read_only_; }
  std::string read_only_reason() const override { return read_only_reason_; }
  std::vector<std::string> warnings() const override;
  std::string rows_lost() const override { return rows_lost_; }
  bool encrypted() const override { return h_.key != 0; }

  // The header's count until the chain has been walked, the blocks' own count after.
  uint64_t row_count() override { return total_; }
  RowId row_id(uint64_t index) override;
  Row read(RowId id) override;
  std::unique_ptr<Cursor> scan(const std::vector<bool>* needed) override;
  std::unique_ptr<Cursor> scan_where(const std::vector<bool>* needed,
                                     const std::vector<FieldTest>& tests) override;

  int key_fields() const override { return h_.layout.key_fields; }
  std::optional<RowId> find_key(const Row& key) override;
  std::vector<IndexAccess> access_indexes() override;
  std::unique_ptr<Cursor> index_scan(size_t index, const KeyRange& range,
                                     const std::vector<bool>* needed) override;

  RowId insert(const Row& row) override;
  // Appends the records of `source` that `keep` accepts (see append_rows.h), fields stored
  // alike copied as they are; nullopt, having done nothing, where the rows must go one by one
  // (blobs, autoincrement or validity checks in this table).
  std::optional<uint64_t> append_from(ParadoxTable& source, const std::vector<int>& from,
                                      const std::vector<bool>* needed,
                                      const std::function<bool(const Row&)>& keep,
                                      const ConvertField& convert);
  RowId update(RowId id, const Row& row) override;
  RowId update_fields(RowId id, const std::vector<int>& fields, const Row& values) override;
  void remove(RowId id) override;
  void remove_rows(const std::vector<RowId>& ids) override;
  void lock(LockMode mode) override;
  bool lock_if_unchanged(LockMode mode) override;
  LockMode lock_mode() const override { return lock_->mode(); }
  void begin() override;
  void commit() override;
  void rollback() override;
  void forget_row_ids() override {
    // Only the blocks moved from: clearing all would cost a pass over every block each time.
    for (const Move& m : moves_) moves_by_block_[m.block].clear();
    moves_.clear();
  }
  void pack() override;
  std::vector<IndexSpec> indexes() override { return secondary_->specs(); }
  CreateOptions create_options() const override;

  void create_index(const IndexSpec& spec);
  void drop_index(const std::string& name);
  // The indexes that disagree with the records (a missing .px of a keyed table among them),
  // and the rebuild of those named in one write: "" the primary index, else a secondary one.
  std::vector<StaleIndex> verify_indexes();
  void rebuild_indexes(const std::vector<std::string>& names);

  const TableLayout& layout() const { return h_.layout; }

 private:
  friend class ParadoxCursor;
  friend class ParadoxKeyCursor;
  friend class ParadoxListCursor;
  friend class ChainWalker;
  struct BlockRef {
    uint16_t number;
    uint16_t count;
  };
  // How rows moved during a batch, so that ids handed out earlier still find their row.
  struct Move {
    enum Kind { kShift, kRemoved, kSplit, kMerge } kind;
    uint16_t block, slot, to_block;
    int delta;
  };

  // Reading.
  void load_chain();
  // The block list is built at the first use that needs row numbers or a write, not at open.
  void ensure_chain() {
    if (!chain_loaded_) load_chain();
  }
  void adopt_chain(std::vector<BlockRef> chain, uint16_t blocks);
  // Data blocks the header counts, cut to those the file holds (with a warning when fewer).
  uint16_t blocks_in_file();
  // Records block `number` (its bytes `b`) holds by its own header, checked against the block
  // size and the end of the file; nullopt when they cannot be trusted without the chain.
  std::optional<uint16_t> checked_count(uint16_t number, const std::string& b);
  // The first block with records from `number` on by the blocks' links, 0 when none; nullopt
  // when a link or count cannot be trusted.
  std::optional<uint16_t> first_filled_from(uint16_t number);
  uint64_t unnumbered_record();  // record number of the row read() decodes without the chain
  std::string read_block(uint16_t number);
  // Reads `count` consecutive blocks from `first` into *out (decrypted); returns how many the
  // file holds at least in part (1 or more).
  size_t read_blocks(uint16_t first, size_t count, std::string* out);
  const std::string& cached_block(uint16_t number);
  Row decode(const char* rec, uint64_t record_number);
  // The decoding plan of the wanted fields (all when null), made once per scan.
  std::vector<FieldStep> plan(const std::vector<bool>* needed) const;
  // Decodes the planned fields of a raw record into `row` (sized to the table's fields).
  void decode_into(const char* rec, uint64_t record_number, const std::vector<FieldStep>& plan,
                   Row* row);
  // One field the plan's direct paths left: blobs, other types, code page text, damage.
  void decode_general(const char* rec, uint64_t record_number, const FieldLayout& f, Value* out);
  // A FieldTest made ready for raw records: an Alpha field compared with plain ASCII text is
  // tested on its stored bytes (FieldTest::ascii_text); other fields decode just themselves.
  struct RawTest {
    FieldTest test;
    const FieldLayout* field = nullptr;
    std::optional<TextMatcher> stored;  // set: compare the stored bytes with it
  };
  // False when the raw record certainly fails one of the tests. `scratch` holds decoded values.
  bool passes(const char* rec, const std::vector<RawTest>& tests, Value* scratch) const;
  void warn(const std::string& message);
  // A warning about damage that keeps records from being read.
  void lose_rows(const std::string& message);
  uint16_t capacity() const;
  size_t key_length() const;
  RowId make_id(uint16_t block, uint16_t slot) const;
  size_t chain_index(uint16_t block) const;  // position in chain_, or npos
  void locate(RowId id, size_t* pos, uint16_t* slot);
  void add_move(const Move& m) {
    if (moves_by_block_.size() <= m.block) moves_by_block_.resize(size_t{m.block} + 1);
    moves_by_block_[m.block].push_back(static_cast<uint32_t>(moves_.size()));
    moves_.push_back(m);
  }
  void clear_moves() {
    moves_.clear();
    moves_by_block_.clear();
  }
  uint64_t record_number(size_t pos, uint16_t slot);
  void rebuild_starts();
  void ensure_starts() {
    if (starts_dirty_) rebuild_starts();
  }
  // The last block holding records whose first key is not above `key`; npos when none.
  size_t block_for_key(const char* key, size_t klen);
  // Where a record with a key above every stored one goes (the end of the last block with
  // records), or nullopt when the key is not above them all: rows added in key order find
  // their place without a search.
  std::optional<std::pair<size_t, uint16_t>> place_past_last_key(const char* key, size_t klen);
  // The same found through the primary index's list of first keys, without reading every
  // block's first record; nullopt when the .px is missing or disagrees with the data.
  // Without the chain, the block is checked by its own header and links instead.
  std::optional<BlockRef> indexed_block_for_key(const char* key, size_t klen);
  size_t next_filled(size_t pos) const;  // the first chain position from `pos` with records
  // The record whose key has the stored bytes `key` (key_length() of them), by the .px or the
  // chain.
  std::optional<RowId> find_stored_key(const std::string& key);
  // The stored bytes of `v` as field `field` holds it; nullopt for a NULL or a value the field
  // cannot hold.
  std::optional<std::string> stored_bound(int field, const std::optional<Value>& v);
  // Appends the secondary indexes look-ups may read to `out` (secondary_scan.cpp).
  void add_secondary_access(std::vector<IndexAccess>* out);
  std::unique_ptr<Cursor> secondary_scan(const std::string& name, const KeyRange& range,
                                         const std::vector<bool>* needed);
  void renumber_from(size_t pos);
  RawRecordSource records();
  // Valid until the block's records change (the next write to it).
  const std::string& first_record(size_t pos);

  // Writing.
  void check_writable() const;
  template <typename Fn>
  auto write_op(Fn&& fn) -> decltype(fn());
  void finish_write();
  void update_indexes();
  // The .px after a write: only the entries of the blocks whose count or first key changed
  // when no block joined or left the chain since the .px was last written, else all of it.
  void update_primary_index();
  void note_block_changed(uint16_t number) {
    if (!px_reshaped_ && (px_changed_.empty() || px_changed_.back() != number))
      px_changed_.push_back(number);
  }
  std::vector<DataBlockRef> primary_entries();  // what the .px lists, from the chain
  void reload();
  // Finds the secondary indexes beside the table; one this engine cannot keep in step stops
  // writes, with its reason.
  void open_indexes();
  // Runs `fn` under the table's exclusive lock, taken for it when not held.
  void with_write_lock(const std::function<void()>& fn);
  std::vector<TxFile*> tx_files();
  std::string encode_row(const Row& row, const std::string* old);
  void release_blobs(std::string_view rec, const std::string* keep);
  // Whether a record changed in place from `old` to `rec` changes what a secondary index holds:
  // other changes leave the indexes as they are (a rebuild reads and sorts every record).
  bool changes_indexed_fields(const std::string& old, const std::string& rec);
  void write_block(uint16_t number, std::string block);
  void write_record_in_place(uint16_t number, uint16_t slot, const std::string& rec);
  void set_count(std::string& block, uint16_t count) const;
  // Parts of a block of a table without encryption (which works on whole blocks): bytes
  // [at, at + n) written, the cached copy kept in step; `n` records read from `slot` on; the
  // block's record count written.
  void write_block_bytes(uint16_t number, size_t at, const char* bytes, size_t n);
  std::string read_records(uint16_t number, uint16_t slot, uint16_t n);
  void write_count(uint16_t number, uint16_t count);
  uint16_t new_block_after(size_t pos);  // links a fresh block after chain_[pos] (npos: at head)
  // The message of a table with no block left to add, saying what would hold more rows.
  std::string block_limit_message() const;
  void unlink_block(size_t pos);
  RowId insert_record(const std::string& rec);
  void remove_record(size_t pos, uint16_t slot, bool release);
  // Removes the records at `slots` (last first) of chain_[pos]'s block, closing the gaps at
  // once; `release`: their blobs' space goes back to the .mb.
  void remove_records(size_t pos, std::span<const uint16_t> slots, bool release);
  void merge_with_next(size_t pos);
  // Whether chain_[pos]'s block, holding `here` records, takes in the next one's (sparse, and
  // both fit in three quarters of a block); merge_next() moves them in.
  bool merges_next(size_t pos, uint16_t here) const;
  void merge_next(size_t pos);
  std::string describe_key(const std::string& rec);
  // Throws kConstraint when a record with the key of `rec` exists already.
  void refuse_duplicate_key(const std::string& rec);
  // Stores the long memo and blob values of `e` in the .mb and points its record at them.
  void write_blobs(EncodedRecord& e);
  // Raises the header's autoincrement counter to the largest value stored, once per reading
  // of the header: some programs leave it behind, and new rows would repeat values.
  void catch_up_autoinc();

  Env* env_;
  int unmarked_codepage_ = 0;     // OpenOptions::codepage
  bool autoinc_checked_ = false;  // catch_up_autoinc() ran since the header was read
  Header h_;
  Schema schema_;
  bool read_only_ = false;
  std::string read_only_reason_;
  // Writes are stopped only by a secondary index this engine cannot keep in step, so dropping
  // that index may lift the stop.
  bool stopped_by_index_ = false;
  std::unique_ptr<TxFile> db_, mb_, px_;
  std::unique_ptr<BlobFile> blobs_;
  std::unique_ptr<SecondaryIndexes> secondary_;
  // The fields some secondary index holds, for the indexes named in indexed_for_ (cleared
  // whenever the indexes may have changed).
  std::vector<std::string> indexed_for_;
  std::vector<bool> indexed_fields_;
  std::string sort_order_name_;  // as the header has it, "" when it has none
  std::unique_ptr<ValidityChecks> checks_;
  std::vector<std::string> warnings_;
  std::string rows_lost_;  // the first damage that kept records from being read
  std::set<std::string> warned_;
  size_t dropped_warnings_ = 0;         // problems past kMaxWarnings, counted
  std::vector<const FieldStep*> left_;  // decode_into's, kept for its capacity
  // Every field, for reads of single records; made again whenever the header is read.
  std::vector<FieldStep> full_plan_;

  bool chain_loaded_ = false;
  // The file's size at open, for checking blocks read before the chain is walked: every
  // write walks it first, so until then this table has not changed the file.
  uint64_t unwalked_file_size_ = 0;
  std::vector<BlockRef> chain_;
  std::vector<uint64_t> starts_;     // row number of each chain block's first record
  std::vector<uint32_t> chain_pos_;  // block number -> position in chain_ + 1 (0: not in it)
  std::vector<uint16_t> free_blocks_;
  uint64_t total_ = 0;
  bool starts_dirty_ = false;
  bool header_dirty_ = false;  // counters changed inside a batch, written at commit
  uint16_t cached_number_ = 0;
  uint16_t unnumbered_block_ = 0, unnumbered_slot_ = 0;
  std::string cached_;
  std::unordered_map<uint16_t, std::string> first_records_;  // block -> its first record
  // The .px is only a hint: find_key checks the block it names against the blocks it reads,
  // and a stale or damaged .px is passed over from the first disagreement on (costing speed,
  // never a wrong answer).
  bool px_distrusted_ = false;

  std::unique_ptr<TableLock> lock_;
  std::unique_ptr<Transaction> batch_;
  std::vector<Move> moves_;
  // Where in moves_ each block's moves are (by the block they start from), so that finding a
  // row goes through its own block's moves only, not through every move of a long batch.
  std::vector<std::vector<uint32_t>> moves_by_block_;
  bool created_px_ = false;
  // Records were added, removed or moved, or indexed values changed, since the indexes were
  // last written: an update in place of unindexed fields leaves them as they are.
  bool indexes_stale_ = false;
  // What access_indexes() last offered, which index_scan() numbers by.
  std::vector<IndexAccess> access_;
  PrimaryIndexImage px_image_;  // the .px as last written here
  // The .px blocks key look-ups have read, kept while no write of this table's and no change
  // by another program (reload) can have touched the file.
  PrimaryIndexCache px_cache_;
  std::vector<uint16_t> px_changed_;  // blocks changed since, while none joined or left
  bool px_reshaped_ = true;           // blocks joined or left the chain since
};

}  // namespace tessaly::paradox
