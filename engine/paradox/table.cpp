// Opening and reading a Paradox table: the chain of data blocks is followed as the file links
// it, kept in memory as (block number, record count) pairs so any row can be found without
// reading the others.
#include "paradox/table.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "core/byte_order.h"
#include "paradox/codec.h"
#include "paradox/crypt.h"
#include "paradox/format.h"
#include "paradox/index/data_file.h"
#include "tessaly/codepage.h"
#include "tessaly/error.h"

namespace tessaly::paradox {
namespace {

constexpr size_t kMaxWarnings = 200;

// The text order a sort order names. Tables without a name (Paradox 3.x) have only the
// header byte, which is 0 for "ascii". Every language order this engine does not know by name
// sorts as the international one: letters without regard to case or accent first.
Collation collation_of_sort_order(const std::string& name, int sort_order_byte) {
  std::string n;
  for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n.empty()) return sort_order_byte == 0 ? Collation::kCodePoint : Collation::kInternational;
  if (n == "ascii") return Collation::kCodePoint;
  auto has = [&](const char* part) { return n.find(part) != std::string::npos; };
  if (has("nor") || has("865da") || has("865no")) return Collation::kNordic;
  if (has("swedfin") || has("swfn") || has("437sv") || has("437fi"))
    return Collation::kSwedishFinnish;
  return Collation::kInternational;
}

std::unique_ptr<TxFile> open_companion(Env* env, const std::string& db, const std::string& ext,
                                       bool read_only) {
  auto found = env->resolve(path::replace_extension(db, ext));
  if (!found) return nullptr;
  return std::make_unique<TxFile>(
      env->open(*found, read_only ? OpenMode::kRead : OpenMode::kReadWrite));
}

}  // namespace

// Follows the block chain from the header's first block, reading blocks in runs: a chain that
// goes on where the last run ended reads ever longer runs (up to 256 KiB), a jump reads one
// block, so a scattered chain reads little extra. Each block's links and record count are
// checked as it is reached; damage becomes a warning and ends the walk or trims the block, so
// building the block list and scanning without it find the same damage the same way.
class ChainWalker {
 public:
  explicit ChainWalker(ParadoxTable* t)
      : t_(t),
        blocks_(t->blocks_in_file()),
        seen_(size_t{blocks_} + 1, false),
        file_size_(t->db_->size()) {
    n_ = t->h_.first_block;
  }

  // The next block of the chain and its (decrypted) bytes, valid until the next call; false
  // at the end of the chain or where damage stops the walk.
  bool next(ParadoxTable::BlockRef* ref, const char** bytes) {
    const auto& l = t_->h_.layout;
    if (n_ == 0) return false;
    if (n_ > blocks_) {
      t_->lose_rows(l.path + ": the block chain points to block " + std::to_string(n_) +
                    " beyond the file");
      return stop();
    }
    if (seen_[n_]) {
      t_->lose_rows(l.path + ": the block chain loops back to block " + std::to_string(n_));
      return stop();
    }
    seen_[n_] = true;
    if (n_ < run_first_ || n_ >= run_first_ + run_count_) {
      run_length_ = n_ == run_first_ + run_count_ ? std::min(longest(), run_length_ * 2) : 1;
      try {
        run_count_ = 0;
        run_count_ = static_cast<uint32_t>(
            t_->read_blocks(n_, std::min<size_t>(run_length_, size_t{blocks_} - n_ + 1), &run_));
        run_first_ = n_;
      } catch (const Error& e) {
        t_->lose_rows(e.what());
        return stop();
      }
    }
    const char* b = run_.data() + size_t{n_ - run_first_} * l.block_size;
    const uint16_t next = get_le16(b), back = get_le16(b + 2);
    const int size = static_cast<int16_t>(get_le16(b + 4));
    int count = size < 0 ? 0 : size / l.record_size + 1;
    // Only a block with something to warn about needs its name spelled out.
    auto where = [&] { return l.path + ": data block " + std::to_string(n_); };
    if (size >= 0 && size % l.record_size != 0) {
      t_->warn(where() + " has a record size mismatch");
      count = 0;
    }
    if (count > t_->capacity()) {
      t_->warn(where() + " claims " + std::to_string(count) + " records, more than fit");
      count = t_->capacity();
    }
    const uint64_t start = l.header_size + uint64_t{n_ - 1u} * l.block_size + kBlockHead;
    const uint64_t room = file_size_ > start ? (file_size_ - start) / l.record_size : 0;
    if (uint64_t(count) > room) {
      t_->lose_rows(where() + " is cut off by the end of the file");
      count = static_cast<int>(room);
    }
    if (back != prev_)
      t_->warn(where() + " links back to " + std::to_string(back) + " instead of " +
               std::to_string(prev_));
    *ref = ParadoxTable::BlockRef{n_, static_cast<uint16_t>(count)};
    *bytes = b;
    chain_.push_back(*ref);
    prev_ = n_;
    n_ = next;
    return true;
  }

  // After the walk has ended: hands the block list to the table, unless it has one already.
  void adopt() {
    if (!t_->chain_loaded_) t_->adopt_chain(std::move(chain_), blocks_);
  }

 private:
  bool stop() {
    n_ = 0;
    return false;
  }
  size_t longest() const { return std::max<size_t>(1, (256 * 1024) / t_->h_.layout.block_size); }

  ParadoxTable* t_;
  uint16_t blocks_;
  std::vector<bool> seen_;
  uint64_t file_size_;  // asked once: the walk does not change the file
  uint16_t n_ = 0, prev_ = 0;
  std::vector<ParadoxTable::BlockRef> chain_;
  std::string run_;  // blocks run_first_ .. run_first_ + run_count_ - 1
  uint32_t run_first_ = 0, run_count_ = 0;
  size_t run_length_ = 1;
};

// Walks the records of the table block by block. Before the block list is built the cursor
// follows the chain itself (and hands the list to the table when it reaches the end), so a
// scan reads the file once; after, it goes by the list, which writes keep current. Runs of
// blocks that follow each other in the file are read with one call, and the row is refilled
// in place for every record.
class ParadoxCursor : public Cursor {
 public:
  ParadoxCursor(ParadoxTable* t, const std::vector<bool>* needed,
                std::vector<ParadoxTable::RawTest> tests)
      : t_(t), tests_(std::move(tests)), plan_(t->plan(needed)) {
    row_.resize(t->h_.layout.fields.size());
    if (!t->chain_loaded_) walk_.emplace(t);
  }
  bool next() override { return walk_ ? next_walking() : next_listed(); }
  RowId id() const override { return id_; }
  const Row& row() const override { return row_; }

 private:
  bool next_walking() {
    while (true) {
      while (slot_ >= ref_.count) {
        if (!walk_->next(&ref_, &block_)) {
          walk_->adopt();
          ref_.count = 0;
          slot_ = 0;
          return false;
        }
        slot_ = 0;
      }
      if (emit(block_, ++number_)) return true;
    }
  }

  bool next_listed() {
    t_->ensure_starts();
    while (pos_ < t_->chain_.size()) {
      ref_ = t_->chain_[pos_];
      if (slot_ < ref_.count) {
        if (slot_ == 0 || block_ == nullptr) block_ = block(pos_);
        if (emit(block_, t_->starts_[pos_] + slot_ + 1)) return true;
        continue;
      }
      ++pos_;
      slot_ = 0;
    }
    return false;
  }

  // Makes the record at slot_ the current row, or skips it (false) when it fails a test.
  bool emit(const char* block, uint64_t record_number) {
    const char* rec = block + kBlockHead + size_t{slot_} * t_->h_.layout.record_size;
    if (!tests_.empty() && !t_->passes(rec, tests_, &scratch_)) {
      ++slot_;
      return false;
    }
    t_->decode_into(rec, record_number, plan_, &row_);
    id_ = t_->make_id(ref_.number, slot_);
    ++slot_;
    return true;
  }

  // The bytes of the block at chain position `pos`, reading it and the blocks that follow it
  // in both the chain and the file when it is not in the window yet.
  const char* block(size_t pos) {
    const uint16_t number = t_->chain_[pos].number;
    const size_t bs = t_->h_.layout.block_size;
    if (number < first_ || number >= first_ + count_) {
      const size_t most = std::max<size_t>(1, kWindowBytes / bs);
      size_t run = 1;
      while (run < most && pos + run < t_->chain_.size() &&
             t_->chain_[pos + run].number == number + run)
        ++run;
      count_ = 0;
      count_ = t_->read_blocks(number, run, &window_);
      first_ = number;
    }
    return window_.data() + size_t{uint16_t(number - first_)} * bs;
  }

  static constexpr size_t kWindowBytes = 256 * 1024;
  ParadoxTable* t_;
  std::vector<ParadoxTable::RawTest> tests_;
  Value scratch_;
  std::vector<FieldStep> plan_;       // the fields decoded
  std::optional<ChainWalker> walk_;   // set while the table has no block list
  ParadoxTable::BlockRef ref_{0, 0};  // the current block
  uint64_t number_ = 0;               // record number of the last record walked
  size_t pos_ = 0;
  uint16_t slot_ = 0;
  RowId id_ = 0;
  Row row_;
  std::string window_;  // blocks first_ .. first_ + count_ - 1
  uint32_t first_ = 0, count_ = 0;
  const char* block_ = nullptr;  // the current block
};

ParadoxTable::ParadoxTable(const std::string& path, const OpenOptions& opts)
    : env_(opts.env ? opts.env : Env::default_env()), unmarked_codepage_(opts.codepage) {
  read_only_ = opts.read_only;
  if (read_only_) read_only_reason_ = "the table was opened read-only";
  lock_ = std::make_unique<TableLock>(env_, path, paradox_lock_scheme(path), opts.lock_timeout_ms,
                                      [path](const std::vector<std::string>& names) {
                                        return paradox::format().files_in(path, names);
                                      });
  // The lock comes before the first byte is read; a journal left by a writer that died is
  // rolled back under it, whatever lock the caller wants.
  if (opts.lock != LockMode::kNone) {
    lock_->acquire(opts.lock);
  } else if (TableLock::left_behind(env_, path)) {
    lock_->acquire(LockMode::kShared);
    lock_->acquire(LockMode::kNone);
  }
  std::unique_ptr<File> raw;
  try {
    raw = env_->open(path, read_only_ ? OpenMode::kRead : OpenMode::kReadWrite);
  } catch (const Error&) {
    if (read_only_) throw;
    raw = env_->open(path, OpenMode::kRead);
    read_only_ = true;
    read_only_reason_ = "the file cannot be written";
  }
  db_ = std::make_unique<TxFile>(std::move(raw));
  h_ = read_header(*db_, &warnings_, unmarked_codepage_);
  h_.layout.path = path;
  full_plan_ = plan(nullptr);

  for (const auto& f : h_.layout.fields) {
    Field field;
    field.name = f.name;
    field.type = logical_type(f.type);
    field.size = f.size;
    field.decimals = f.decimals;
    field.native = f.type;
    schema_.mutable_fields().push_back(field);
  }
  schema_.key_fields = h_.layout.key_fields;
  sort_order_name_ = idx::read_sort_order_name(*db_);
  schema_.collation = collation_of_sort_order(sort_order_name_, h_.layout.sort_order);

  if (h_.key != 0) {
    std::optional<std::string> password;
    if (opts.password) password = opts.password(path);
    if (!password)
      throw Error(ErrorCode::kPassword, "table " + path + " is encrypted and needs a password");
    bool ok = password_key(*password) == h_.key;
    password->assign(password->size(), '\0');
    if (!ok) throw Error(ErrorCode::kPassword, "wrong password for table " + path);
  }
  if (h_.write_protected && !read_only_) {
    read_only_ = true;
    read_only_reason_ = "the table is write-protected";
  }

  bool has_blobs = std::any_of(h_.layout.fields.begin(), h_.layout.fields.end(),
                               [](const FieldLayout& f) { return is_blob(f.type); });
  if (has_blobs) {
    mb_ = open_companion(env_, path, ".mb", read_only_);
    if (!mb_)
      warn(path + ": the blob file (.mb) is missing; long memo and blob values cannot be read");
  }
  blobs_ = std::make_unique<BlobFile>(mb_.get(), h_.key);
  if (h_.layout.key_fields > 0) px_ = open_companion(env_, path, ".px", read_only_);
  open_indexes();
  try {
    checks_ = ValidityChecks::open(*env_, h_.layout, schema_);
  } catch (const Error& e) {
    // A damaged validity file must not hide the data; without its checks no write is safe.
    if (e.code() != ErrorCode::kCorrupt) throw;
    warn(e.what());
  }

  // The block list waits for the first use that needs it; until then the header's count
  // stands. A file shorter than the blocks it claims is walked now, so that the count it
  // reports is what can be read.
  total_ = h_.num_records;
  unwalked_file_size_ = db_->size();
  if (blocks_in_file() < h_.file_blocks) load_chain();
}

void ParadoxTable::open_indexes() {
  if (stopped_by_index_) {
    read_only_ = stopped_by_index_ = false;
    read_only_reason_.clear();
  }
  secondary_ = SecondaryIndexes::open(*env_, h_.layout, read_only_);
  indexed_for_.clear();
  // An index this engine cannot keep in step stops writes from the start, with its reason,
  // rather than at the first write's rebuild.
  if (std::string why = secondary_->unsupported_reason(); !why.empty() && !read_only_) {
    read_only_ = true;
    read_only_reason_ = why;
    stopped_by_index_ = true;
  }
}

void ParadoxTable::lock(LockMode mode) {
  if (batch_ && mode != LockMode::kExclusive)
    throw Error(ErrorCode::kInvalid, "a batch of writes is open on " + path());
  if (lock_->acquire(mode)) reload();
}

bool ParadoxTable::lock_if_unchanged(LockMode mode) {
  if (batch_) throw Error(ErrorCode::kInvalid, "a batch of writes is open on " + path());
  if (lock_->acquire(mode)) return false;
  cached_number_ = 0;  // a block read from the files again costs little
  return true;
}

ParadoxTable::~ParadoxTable() {
  if (batch_) {
    try {
      batch_->rollback();
    } catch (...) {
      // The table is going away; nothing more can be done here.
    }
  }
}

std::vector<std::string> ParadoxTable::warnings() const {
  std::vector<std::string> out = warnings_;
  if (dropped_warnings_)
    out.push_back(h_.layout.path + ": " + std::to_string(dropped_warnings_) +
                  " more problems are not listed");
  return out;
}

void ParadoxTable::warn(const std::string& message) {
  if (!read_only_ || read_only_reason_.empty() || stopped_by_index_) {
    // Damage found at any time stops writes: a write could spread it.
    read_only_ = true;
    read_only_reason_ = "the table is damaged: " + message;
    stopped_by_index_ = false;
  }
  if (warned_.count(message)) return;
  if (warned_.size() >= kMaxWarnings) {
    ++dropped_warnings_;
    return;
  }
  warned_.insert(message);
  warnings_.push_back(message);
}

void ParadoxTable::lose_rows(const std::string& message) {
  if (rows_lost_.empty()) rows_lost_ = message;
  warn(message);
}

uint16_t ParadoxTable::capacity() const {
  return static_cast<uint16_t>((h_.layout.block_size - kBlockHead) / h_.layout.record_size);
}

size_t ParadoxTable::key_length() const {
  size_t n = 0;
  for (int i = 0; i < h_.layout.key_fields; ++i) n += h_.layout.fields[i].size;
  return n;
}

std::string ParadoxTable::read_block(uint16_t number) {
  std::string b;
  read_blocks(number, 1, &b);
  return b;
}

size_t ParadoxTable::read_blocks(uint16_t first, size_t count, std::string* out) {
  const auto& l = h_.layout;
  out->resize(count * l.block_size);
  uint64_t at = l.header_size + uint64_t{first - 1u} * l.block_size;
  size_t got = db_->read_at(at, out->data(), out->size());
  if (got < kBlockHead)
    throw Error::corrupt(l.path,
                         "data block " + std::to_string(first) + " lies past the end of the file");
  // A block cut off by the end of the file reads as zeros past it.
  std::memset(out->data() + got, 0, out->size() - got);
  const size_t n = std::min(count, (got + l.block_size - 1) / l.block_size);
  if (h_.key != 0)
    for (size_t i = 0; i < n; ++i)
      decrypt_data_block(out->data() + i * l.block_size, l.block_size, h_.key,
                         static_cast<uint16_t>(first + i));
  return n;
}

const std::string& ParadoxTable::cached_block(uint16_t number) {
  if (cached_number_ != number) {
    cached_number_ = 0;
    read_blocks(number, 1, &cached_);
    cached_number_ = number;
  }
  return cached_;
}

uint16_t ParadoxTable::blocks_in_file() {
  const auto& l = h_.layout;
  const uint64_t file_size = db_->size();
  const uint64_t in_file =
      file_size > l.header_size ? (file_size - l.header_size + l.block_size - 1) / l.block_size : 0;
  if (h_.file_blocks <= in_file) return h_.file_blocks;
  warn(l.path + ": the header counts " + std::to_string(h_.file_blocks) +
       " data blocks but the file holds " + std::to_string(in_file));
  return static_cast<uint16_t>(in_file);
}

void ParadoxTable::load_chain() {
  ChainWalker walk(this);
  BlockRef ref;
  const char* bytes;
  // Key searches and the primary index want each block's first record: kept while the walk
  // has the block at hand, rather than read again one block at a time.
  const bool keyed = h_.layout.key_fields > 0;
  std::vector<std::pair<uint16_t, std::string>> firsts;
  while (walk.next(&ref, &bytes))
    if (keyed && ref.count > 0)
      firsts.emplace_back(ref.number, std::string(bytes + kBlockHead, h_.layout.record_size));
  chain_loaded_ = false;
  walk.adopt();
  for (auto& [number, rec] : firsts) first_records_.emplace(number, std::move(rec));
}

void ParadoxTable::adopt_chain(std::vector<BlockRef> chain, uint16_t blocks) {
  const auto& l = h_.layout;
  chain_ = std::move(chain);
  chain_loaded_ = true;
  free_blocks_.clear();
  cached_number_ = 0;
  first_records_.clear();
  chain_pos_.assign(size_t{blocks} + 1, 0);
  for (size_t i = 0; i < chain_.size(); ++i)
    chain_pos_[chain_[i].number] = static_cast<uint32_t>(i + 1);
  // A wider counter than the block numbers: a full table has block 65,535.
  for (uint32_t i = 1; i <= blocks; ++i)
    if (chain_pos_[i] == 0) free_blocks_.push_back(static_cast<uint16_t>(i));
  rebuild_starts();
  if (total_ != h_.num_records)
    warn(l.path + ": the header counts " + std::to_string(h_.num_records) +
         " records but the blocks hold " + std::to_string(total_));
  if (!chain_.empty() && chain_.back().number != h_.last_block)
    warn(l.path + ": the header names block " + std::to_string(h_.last_block) +
         " as the last one, the chain ends at " + std::to_string(chain_.back().number));
}

void ParadoxTable::rebuild_starts() {
  starts_.resize(chain_.size());
  uint64_t total = 0;
  for (size_t i = 0; i < chain_.size(); ++i) {
    starts_[i] = total;
    total += chain_[i].count;
  }
  total_ = total;
  starts_dirty_ = false;
}

void ParadoxTable::renumber_from(size_t pos) {
  if (chain_pos_.size() < size_t{h_.file_blocks} + 1)
    chain_pos_.resize(size_t{h_.file_blocks} + 1, 0);
  for (size_t i = pos; i < chain_.size(); ++i)
    chain_pos_[chain_[i].number] = static_cast<uint32_t>(i + 1);
  starts_dirty_ = true;
}

size_t ParadoxTable::block_for_key(const char* key, size_t klen) {
  size_t lo = 0, hi = chain_.size(), found = npos;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2, j = mid;
    while (j < hi && chain_[j].count == 0) ++j;  // blocks left empty by other programs
    if (j == hi) {
      hi = mid;
    } else if (std::memcmp(first_record(j).data(), key, klen) <= 0) {
      found = j;
      lo = j + 1;
    } else {
      hi = mid;
    }
  }
  return found;
}

std::optional<std::pair<size_t, uint16_t>> ParadoxTable::place_past_last_key(const char* key,
                                                                             size_t klen) {
  size_t last = chain_.size();
  while (last > 0 && chain_[last - 1].count == 0) --last;
  if (last == 0) return std::nullopt;
  const BlockRef& ref = chain_[last - 1];
  const std::string& b = cached_block(ref.number);
  const size_t at = kBlockHead + size_t{ref.count - 1u} * h_.layout.record_size;
  if (at + klen > b.size() || std::memcmp(b.data() + at, key, klen) >= 0) return std::nullopt;
  return std::pair<size_t, uint16_t>(last - 1, ref.count);
}

RowId ParadoxTable::make_id(uint16_t block, uint16_t slot) const {
  return (uint64_t{moves_.size()} << 32) | (uint64_t{block} << 16) | slot;
}

size_t ParadoxTable::chain_index(uint16_t block) const {
  if (block >= chain_pos_.size() || chain_pos_[block] == 0) return npos;
  return chain_pos_[block] - 1;
}

uint64_t ParadoxTable::record_number(size_t pos, uint16_t slot) {
  ensure_starts();
  return starts_[pos] + slot + 1;
}

void ParadoxTable::locate(RowId id, size_t* pos, uint16_t* slot) {
  size_t epoch = static_cast<size_t>(id >> 32);
  uint16_t block = static_cast<uint16_t>(id >> 16), s = static_cast<uint16_t>(id & 0xFFFF);
  bool gone = false;
  for (size_t i = epoch; !gone;) {
    if (block >= moves_by_block_.size()) break;
    const std::vector<uint32_t>& of_block = moves_by_block_[block];
    auto next = std::lower_bound(of_block.begin(), of_block.end(), i);
    if (next == of_block.end()) break;
    i = size_t{*next} + 1;
    const Move& m = moves_[*next];
    switch (m.kind) {
      case Move::kShift:
        if (s >= m.slot) s = static_cast<uint16_t>(s + m.delta);
        break;
      case Move::kRemoved:
        if (s == m.slot)
          gone = true;
        else if (s > m.slot)
          --s;
        break;
      case Move::kSplit:
        if (s >= m.slot) {
          block = m.to_block;
          s = static_cast<uint16_t>(s - m.slot);
        }
        break;
      case Move::kMerge:
        block = m.to_block;
        s = static_cast<uint16_t>(s + m.delta);
        break;
    }
  }
  size_t p = gone ? npos : chain_index(block);
  if (p == npos || s >= chain_[p].count)
    throw Error(ErrorCode::kNotFound, "the record no longer exists in " + path());
  *pos = p;
  *slot = s;
}

RowId ParadoxTable::row_id(uint64_t index) {
  ensure_chain();
  ensure_starts();
  if (index >= total_)
    throw Error(ErrorCode::kNotFound,
                "row " + std::to_string(index + 1) + " is past the end of " + path());
  size_t pos = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), index) -
                                   starts_.begin()) -
               1;
  while (chain_[pos].count == 0 || index - starts_[pos] >= chain_[pos].count) ++pos;
  return make_id(chain_[pos].number, static_cast<uint16_t>(index - starts_[pos]));
}

Row ParadoxTable::read(RowId id) {
  if (!chain_loaded_) {
    // A row found by key or by a scan is read on its own block's word; the record number
    // its warnings name is looked up only if there is one.
    const uint16_t number = static_cast<uint16_t>(id >> 16), slot = id & 0xFFFF;
    if (number != 0 && number <= h_.file_blocks) {
      const std::string& b = cached_block(number);
      std::optional<uint16_t> count = checked_count(number, b);
      if (count && slot < *count) {
        unnumbered_block_ = number;
        unnumbered_slot_ = slot;
        return decode(b.data() + kBlockHead + size_t{slot} * h_.layout.record_size, 0);
      }
    }
    ensure_chain();
  }
  size_t pos;
  uint16_t slot;
  locate(id, &pos, &slot);
  const std::string& b = cached_block(chain_[pos].number);
  return decode(b.data() + kBlockHead + size_t{slot} * h_.layout.record_size,
                record_number(pos, slot));
}

std::unique_ptr<Cursor> ParadoxTable::scan(const std::vector<bool>* needed) {
  return std::make_unique<ParadoxCursor>(this, needed, std::vector<RawTest>{});
}

std::unique_ptr<Cursor> ParadoxTable::scan_where(const std::vector<bool>* needed,
                                                 const std::vector<FieldTest>& tests) {
  std::vector<RawTest> raw;
  for (const FieldTest& t : tests) {
    if (t.field < 0 || static_cast<size_t>(t.field) >= h_.layout.fields.size()) continue;
    RawTest r{t, &h_.layout.fields[t.field], std::nullopt};
    if (is_blob(r.field->type)) continue;  // read from the .mb file
    if (r.field->type == kAlpha && t.ascii_text()) r.stored.emplace(t);
    raw.push_back(std::move(r));
  }
  return std::make_unique<ParadoxCursor>(this, needed, std::move(raw));
}

bool ParadoxTable::passes(const char* rec, const std::vector<RawTest>& tests,
                          Value* scratch) const {
  for (const RawTest& t : tests) {
    const FieldLayout& f = *t.field;
    const char* p = rec + f.offset;
    if (t.stored) {
      // A value not starting with the constant is not equal to it; it is not NULL either when
      // its first byte is not NUL.
      const FieldTest::Op op = t.stored->op();
      if (op == FieldTest::Op::kEq && t.stored->prefix_differs(p, f.size)) return false;
      if (op == FieldTest::Op::kNe && p[0] != 0 && t.stored->prefix_differs(p, f.size)) continue;
      // Decoding reads the bytes up to the first NUL; all bytes NUL is NULL.
      const char* end = static_cast<const char*>(std::memchr(p, 0, f.size));
      const size_t n = end ? static_cast<size_t>(end - p) : f.size;
      if (n == 0 && std::all_of(p, p + f.size, [](char c) { return c == 0; })) return false;
      if (!(*t.stored)(std::string_view(p, n))) return false;
      continue;
    }
    // A value that cannot be read is left to the full decoding, which reports it.
    if (!decode_field_into(f, p, *h_.layout.text_codepage, scratch)) return true;
    if (t.test.test(*scratch) == 0) return false;
  }
  return true;
}

std::vector<FieldStep> ParadoxTable::plan(const std::vector<bool>* needed) const {
  const auto& fields = h_.layout.fields;
  std::vector<FieldStep> out;
  for (size_t i = 0; i < fields.size(); ++i)
    if (!needed || i >= needed->size() || (*needed)[i]) out.push_back(field_step(fields[i], i));
  return out;
}

Row ParadoxTable::decode(const char* rec, uint64_t record_number) {
  Row row(h_.layout.fields.size());
  decode_into(rec, record_number, full_plan_, &row);
  return row;
}

void ParadoxTable::decode_into(const char* rec, uint64_t record_number,
                               const std::vector<FieldStep>& plan, Row* row) {
  left_.clear();
  decode_fields(plan, rec, row, &left_);
  for (const FieldStep* s : left_) decode_general(rec, record_number, *s->field, &(*row)[s->index]);
}

void ParadoxTable::decode_general(const char* rec, uint64_t record_number, const FieldLayout& f,
                                  Value* value) {
  const auto& l = h_.layout;
  const char* p = rec + f.offset;
  Value& out = *value;
  auto place = [&](const std::string& what) {
    const uint64_t n = record_number != 0 ? record_number : unnumbered_record();
    warn(l.path + ": record " + std::to_string(n) + ", field " + f.name + ": " + what);
  };
  if (is_blob(f.type)) {
    out.set_null();
    bool zero = std::all_of(p, p + f.size, [](char c) { return c == 0; });
    if (zero) return;
    std::string data;
    try {
      data = blobs_->read(f, p);
    } catch (const Error& e) {
      place(e.bare_message());
      return;
    }
    if (data.empty()) return;
    if (f.type == kMemoType || f.type == kFmtMemoType)
      out = Value::text(l.text_codepage->to_utf8(data));
    else
      out = Value::bytes(std::move(data));
    return;
  }
  if (!decode_field_into(f, p, *l.text_codepage, &out))
    place("the stored bytes are not a valid value");
}

uint64_t ParadoxTable::unnumbered_record() {
  ensure_chain();
  const size_t pos = chain_index(unnumbered_block_);
  return pos == npos ? 0 : record_number(pos, unnumbered_slot_);
}

std::optional<uint16_t> ParadoxTable::checked_count(uint16_t number, const std::string& b) {
  const auto& l = h_.layout;
  const int size = static_cast<int16_t>(get_le16(b.data() + 4));
  if (size < 0) return 0;
  if (size % l.record_size != 0 || size / l.record_size + 1 > capacity()) return std::nullopt;
  const uint64_t count = size / l.record_size + 1;
  const uint64_t end =
      l.header_size + uint64_t{number - 1u} * l.block_size + kBlockHead + count * l.record_size;
  if (end > unwalked_file_size_) return std::nullopt;
  return static_cast<uint16_t>(count);
}

std::optional<uint16_t> ParadoxTable::first_filled_from(uint16_t number) {
  // A chain of empty blocks this long is damage; the caller falls back on the block list.
  for (int steps = 0; number != 0 && steps < 64; ++steps) {
    if (number > h_.file_blocks) return std::nullopt;
    const std::string& b = cached_block(number);
    std::optional<uint16_t> count = checked_count(number, b);
    if (!count) return std::nullopt;
    if (*count > 0) return number;
    number = get_le16(b.data());
  }
  if (number == 0) return 0;
  return std::nullopt;
}

const std::string& ParadoxTable::first_record(size_t pos) {
  // Key searches and the primary index need only each block's first record; they are kept so
  // that a write does not read every block again.
  const uint16_t number = chain_[pos].number;
  auto it = first_records_.find(number);
  if (it != first_records_.end()) return it->second;
  return first_records_
      .emplace(number, cached_block(number).substr(kBlockHead, h_.layout.record_size))
      .first->second;
}

size_t ParadoxTable::next_filled(size_t pos) const {
  while (pos < chain_.size() && chain_[pos].count == 0) ++pos;
  return pos;
}

std::optional<ParadoxTable::BlockRef> ParadoxTable::indexed_block_for_key(const char* key,
                                                                          size_t klen) {
  if (px_distrusted_ || !px_) return std::nullopt;
  // One index block per level is read, not the whole .px: a table opened for one statement
  // looks up a key or two.
  std::optional<DataBlockRef> leaf;
  try {
    leaf = find_primary_block(*px_, h_.layout, std::string_view(key, klen), &px_cache_);
  } catch (const Error&) {
    px_distrusted_ = true;
    return std::nullopt;  // the slow search reads the data blocks themselves
  }
  // Checked against the data: the key may lie only in the block found, so that block must
  // start where the index says and the next one in the chain must start above the key.
  // Without the block list, the blocks' own headers and links stand in for it.
  auto distrust = [&]() -> std::optional<BlockRef> {
    px_distrusted_ = true;
    return std::nullopt;
  };
  const BlockRef none{0, 0};
  // The first record of the first block with records from chain position / block `from` on,
  // nullptr when there is none; false when the blocks cannot be trusted.
  auto first_after = [&](size_t pos, uint16_t number, std::string* rec) {
    if (chain_loaded_) {
      size_t next = next_filled(pos);
      if (next < chain_.size()) *rec = first_record(next);
      return true;
    }
    std::optional<uint16_t> next = first_filled_from(number);
    if (!next) return false;
    if (*next != 0) *rec = cached_block(*next).substr(kBlockHead, klen);
    return true;
  };
  std::string next_first;
  if (!leaf) {
    if (!first_after(0, h_.first_block, &next_first)) return distrust();
    if (!next_first.empty() && std::memcmp(next_first.data(), key, klen) <= 0) return distrust();
    return none;
  }
  const uint16_t number = leaf->block_number;
  size_t pos = npos;
  uint16_t count = 0;
  if (chain_loaded_) {
    pos = chain_index(number);
    if (pos == npos) return distrust();
    count = chain_[pos].count;
  } else {
    if (number == 0 || number > h_.file_blocks) return distrust();
    std::optional<uint16_t> c = checked_count(number, cached_block(number));
    if (!c) return distrust();
    count = *c;
  }
  if (count == 0) return distrust();
  const std::string& b = cached_block(number);
  if (leaf->first_record.size() != klen ||
      std::memcmp(b.data() + kBlockHead, leaf->first_record.data(), klen) != 0)
    return distrust();
  const char* last = b.data() + kBlockHead + size_t(count - 1) * h_.layout.record_size;
  if (std::memcmp(last, key, klen) < 0) {
    const uint16_t link = get_le16(b.data());
    if (!first_after(pos + 1, link, &next_first)) return distrust();
    if (!next_first.empty() && std::memcmp(next_first.data(), key, klen) <= 0) return distrust();
  }
  return BlockRef{number, count};
}

CreateOptions ParadoxTable::create_options() const {
  CreateOptions o;
  o.version = h_.layout.version;
  o.block_size = static_cast<int>(h_.layout.block_size);
  o.codepage = h_.layout.text_codepage ? h_.layout.text_codepage->windows_number() : 0;
  o.sort_order = sort_order_name_;
  o.sort_order_id = h_.layout.sort_order;
  o.paradox_key = h_.key;
  return o;
}

std::optional<RowId> ParadoxTable::find_key(const Row& key) {
  const auto& l = h_.layout;
  if (l.key_fields == 0) return Table::find_key(key);
  if (key.size() < size_t(l.key_fields))
    throw Error(ErrorCode::kInvalid,
                "a key of " + path() + " has " + std::to_string(l.key_fields) + " fields");
  std::string want(key_length(), '\0');
  try {
    for (int i = 0; i < l.key_fields; ++i)
      encode_field(l.fields[i], key[i], want.data() + l.fields[i].offset, *l.text_codepage, path());
  } catch (const Error& e) {
    if (e.code() == ErrorCode::kInvalid) return std::nullopt;  // no stored key can equal it
    throw;
  }
  return find_stored_key(want);
}

std::optional<RowId> ParadoxTable::find_stored_key(const std::string& want) {
  const auto& l = h_.layout;
  const size_t klen = want.size();
  std::optional<BlockRef> found = indexed_block_for_key(want.data(), klen);
  if (!found) {
    ensure_chain();
    const size_t pos = block_for_key(want.data(), klen);
    found = pos == npos ? BlockRef{0, 0} : chain_[pos];
  }
  if (found->number == 0) return std::nullopt;
  const std::string& b = cached_block(found->number);
  int a = 0, z = found->count - 1;
  while (a <= z) {
    int mid = (a + z) / 2;
    int c = std::memcmp(b.data() + kBlockHead + size_t(mid) * l.record_size, want.data(), klen);
    if (c == 0) return make_id(found->number, static_cast<uint16_t>(mid));
    if (c < 0)
      a = mid + 1;
    else
      z = mid - 1;
  }
  return std::nullopt;
}

// The records of a keyed table whose leading key field lies between two encoded bounds, read
// in key order along the block chain from the block where the lower bound belongs.
class ParadoxKeyCursor : public Cursor {
 public:
  ParadoxKeyCursor(ParadoxTable* t, const std::vector<bool>* needed, std::optional<std::string> low,
                   bool low_inclusive, std::optional<std::string> high, bool high_inclusive)
      : t_(t),
        plan_(t->plan(needed)),
        low_(std::move(low)),
        high_(std::move(high)),
        low_inclusive_(low_inclusive),
        high_inclusive_(high_inclusive) {
    row_.resize(t->h_.layout.fields.size());
    t->ensure_chain();
    t->ensure_starts();
    if (!low_) return;
    const size_t found = t->block_for_key(low_->data(), low_->size());
    if (found == npos) return;
    // Records equal to the bound may start in an earlier block than the last one whose first
    // record is not above it.
    pos_ = found;
    while (pos_ > 0 && (t->chain_[pos_].count == 0 ||
                        std::memcmp(t->first_record(pos_).data(), low_->data(), low_->size()) >= 0))
      --pos_;
  }

  bool next() override {
    const size_t rs = t_->h_.layout.record_size;
    while (pos_ < t_->chain_.size()) {
      const ParadoxTable::BlockRef ref = t_->chain_[pos_];
      if (slot_ >= ref.count) {
        ++pos_;
        slot_ = 0;
        continue;
      }
      const char* rec = t_->cached_block(ref.number).data() + kBlockHead + size_t{slot_} * rs;
      if (low_) {
        const int c = std::memcmp(rec, low_->data(), low_->size());
        if (c < 0 || (c == 0 && !low_inclusive_)) {
          ++slot_;
          continue;
        }
      }
      if (high_) {
        const int c = std::memcmp(rec, high_->data(), high_->size());
        if (c > 0 || (c == 0 && !high_inclusive_)) {
          pos_ = t_->chain_.size();
          return false;
        }
      }
      t_->decode_into(rec, t_->starts_[pos_] + slot_ + 1, plan_, &row_);
      id_ = t_->make_id(ref.number, slot_);
      ++slot_;
      return true;
    }
    return false;
  }
  RowId id() const override { return id_; }
  const Row& row() const override { return row_; }

 private:
  ParadoxTable* t_;
  std::vector<FieldStep> plan_;
  std::optional<std::string> low_, high_;
  bool low_inclusive_, high_inclusive_;
  size_t pos_ = 0;
  uint16_t slot_ = 0;
  RowId id_ = 0;
  Row row_;
};

// The one row found by a whole key, or none.
class ParadoxFoundCursor : public Cursor {
 public:
  ParadoxFoundCursor(ParadoxTable* t, std::optional<RowId> id) : t_(t), id_(id) {}
  bool next() override {
    if (done_ || !id_) return false;
    done_ = true;
    row_ = t_->read(*id_);
    return true;
  }
  RowId id() const override { return id_.value_or(0); }
  const Row& row() const override { return row_; }

 private:
  ParadoxTable* t_;
  std::optional<RowId> id_;
  bool done_ = false;
  Row row_;
};

std::vector<IndexAccess> ParadoxTable::access_indexes() {
  const auto& l = h_.layout;
  access_.clear();
  if (l.key_fields == 0) return {};
  // Keys are searched by their stored bytes, which order text as the table does only under the
  // plain byte order.
  if (l.fields[0].type != kAlpha || l.sort_order == 0) {
    IndexAccess a;
    for (int i = 0; i < l.key_fields; ++i) a.fields.push_back(i);
    a.unique = true;
    access_.push_back(std::move(a));
  }
  add_secondary_access(&access_);
  return access_;
}

std::optional<std::string> ParadoxTable::stored_bound(int field, const std::optional<Value>& v) {
  // A bound the field cannot hold leaves its end open (the caller tests again).
  const auto& l = h_.layout;
  const FieldLayout& f = l.fields[field];
  if (!v || v->is_null()) return std::nullopt;
  std::string rec(l.record_size, '\0');
  try {
    encode_field(f, *v, rec.data() + f.offset, *l.text_codepage, path());
  } catch (const Error& e) {
    if (e.code() == ErrorCode::kInvalid) return std::nullopt;
    throw;
  }
  return rec.substr(f.offset, f.size);
}

std::unique_ptr<Cursor> ParadoxTable::index_scan(size_t index, const KeyRange& range,
                                                 const std::vector<bool>* needed) {
  const auto& l = h_.layout;
  // The list the planner chose from, so that writes made while a statement reads (which may
  // leave secondary indexes behind until they are rebuilt) do not renumber it.
  if (access_.empty()) access_indexes();
  if (index >= access_.size()) return Table::index_scan(index, range, needed);
  if (!access_[index].name.empty()) return secondary_scan(access_[index].name, range, needed);
  auto encode = [&](const std::optional<Value>& v) { return stored_bound(0, v); };
  const bool point = range.low && range.high && range.low_inclusive && range.high_inclusive &&
                     !range.low->is_null() && Value::compare(*range.low, *range.high) == 0;
  if (point && l.key_fields == 1) {
    if (!encode(range.low)) return std::make_unique<ParadoxFoundCursor>(this, std::nullopt);
    return std::make_unique<ParadoxFoundCursor>(this, find_key(Row{*range.low}));
  }
  return std::make_unique<ParadoxKeyCursor>(this, needed, encode(range.low), range.low_inclusive,
                                            encode(range.high), range.high_inclusive);
}

RawRecordSource ParadoxTable::records() {
  ensure_chain();
  return [this](const std::function<void(uint16_t, uint16_t, std::string_view)>& fn) {
    for (const auto& ref : chain_) {
      if (ref.count == 0) continue;
      std::string b = read_block(ref.number);
      for (uint16_t s = 0; s < ref.count; ++s)
        fn(ref.number, s,
           std::string_view(b.data() + kBlockHead + size_t{s} * h_.layout.record_size,
                            h_.layout.record_size));
    }
  };
}

}  // namespace tessaly::paradox
