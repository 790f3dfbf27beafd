// Writes to a Paradox table. Every write runs inside one Transaction over the .db, .mb, .px
// and secondary index files (or inside the open batch), checks everything it can before it
// changes a byte, and keeps the block chain, the header counters and the indexes in step.
#include <algorithm>
#include <cstring>
#include <span>

#include "core/byte_order.h"
#include "paradox/codec.h"
#include "paradox/crypt.h"
#include "paradox/table.h"
#include "tessaly/codepage.h"
#include "tessaly/error.h"

namespace tessaly::paradox {

// A record ready to be stored: its bytes, and the blob values still to be written to the .mb.
struct EncodedRecord {
  std::string rec;
  std::vector<std::pair<size_t, std::string>> blobs;  // field index, value bytes
};

void ParadoxTable::check_writable() const {
  if (read_only_)
    throw Error(ErrorCode::kReadOnly,
                "table " + path() + " cannot be changed: " + read_only_reason_);
}

std::vector<TxFile*> ParadoxTable::tx_files() {
  std::vector<TxFile*> files{db_.get(), mb_.get(), px_.get()};
  if (secondary_)
    for (TxFile* f : secondary_->files()) files.push_back(f);
  return files;
}

template <typename Fn>
auto ParadoxTable::write_op(Fn&& fn) -> decltype(fn()) {
  px_cache_.forget();  // whatever this write does to the .px, look-ups read it again
  check_writable();
  // Outside a batch the write takes the table's exclusive lock itself, before it reads.
  TableLock::WriteScope write_lock(batch_ ? nullptr : lock_.get());
  if (write_lock.changed()) reload();
  ensure_chain();  // damage found on the way stops the write
  check_writable();
  if (h_.layout.key_fields > 0 && !px_) {
    std::string px = path::replace_extension(path(), ".px");
    px_ = std::make_unique<TxFile>(env_->open(px, OpenMode::kCreate));
    px_->set_created(true);
    created_px_ = true;
  }
  if (batch_) {
    try {
      auto result = fn();
      finish_write();
      return result;
    } catch (const Error& e) {
      // Checks fail before anything is changed; anything else leaves the batch half done.
      if (e.code() == ErrorCode::kConstraint || e.code() == ErrorCode::kInvalid ||
          e.code() == ErrorCode::kNotFound)
        throw;
      rollback();
      throw;
    } catch (...) {
      rollback();
      throw;
    }
  }
  Transaction tx(env_, path(), tx_files());
  try {
    auto result = fn();
    finish_write();
    update_indexes();
    tx.commit();
    created_px_ = false;
    return result;
  } catch (...) {
    try {
      tx.rollback();
    } catch (...) {
      // The first error is the one to report.
    }
    reload();
    throw;
  }
}

void ParadoxTable::finish_write() {
  h_.num_records = static_cast<uint32_t>(total_);
  h_.first_block = chain_.empty() ? 0 : chain_.front().number;
  h_.last_block = chain_.empty() ? 0 : chain_.back().number;
  if (batch_) {
    header_dirty_ = true;
    return;
  }
  write_header(*db_, h_);
}

void ParadoxTable::update_indexes() {
  if (!indexes_stale_ && !created_px_) return;
  indexes_stale_ = false;
  if (h_.layout.key_fields > 0 && px_) update_primary_index();
  if (secondary_ && !secondary_->names().empty()) secondary_->rebuild(records());
}

void ParadoxTable::update_primary_index() {
  px_cache_.forget();
  bool whole = px_reshaped_ || created_px_;
  std::sort(px_changed_.begin(), px_changed_.end());
  px_changed_.erase(std::unique(px_changed_.begin(), px_changed_.end()), px_changed_.end());
  for (size_t k = 0; k < px_changed_.size() && !whole; ++k) {
    const size_t pos = chain_index(px_changed_[k]);
    whole = pos == npos ||
            !px_image_.update(*px_, px_changed_[k], first_record(pos), chain_[pos].count);
  }
  px_changed_.clear();
  px_reshaped_ = false;
  if (whole) px_image_.write(*px_, h_.layout, primary_entries());
  // The .px now lists the blocks as they are: key look-ups may go through it again.
  px_distrusted_ = false;
}

std::vector<DataBlockRef> ParadoxTable::primary_entries() {
  std::vector<DataBlockRef> refs;
  for (size_t i = 0; i < chain_.size(); ++i)
    if (chain_[i].count > 0)
      refs.push_back(DataBlockRef{chain_[i].number, chain_[i].count, first_record(i)});
  return refs;
}

void ParadoxTable::reload() {
  px_cache_.forget();
  clear_moves();
  px_image_.forget();
  px_changed_.clear();
  px_reshaped_ = true;
  indexes_stale_ = false;
  header_dirty_ = false;
  cached_number_ = 0;
  if (created_px_) {
    px_.reset();
    try {
      env_->remove(path::replace_extension(path(), ".px"));
    } catch (...) {
      // An empty .px left behind does no harm; the next write rewrites it.
    }
    created_px_ = false;
  }
  std::string keep_path = h_.layout.path;
  std::vector<std::string> ignored;
  h_ = read_header(*db_, &ignored, unmarked_codepage_);
  autoinc_checked_ = false;
  h_.layout.path = keep_path;
  full_plan_ = plan(nullptr);
  blobs_->reset();
  // Another program (or the undoing of a write) may have made or removed an index.
  open_indexes();
  load_chain();
}

std::string ParadoxTable::describe_key(const std::string& rec) {
  std::string out;
  for (int i = 0; i < h_.layout.key_fields; ++i) {
    const FieldLayout& f = h_.layout.fields[i];
    bool bad = false;
    Value v = decode_field(f, rec.data() + f.offset, *h_.layout.text_codepage, &bad);
    if (i) out += ", ";
    out += f.name + "=" + v.to_string();
  }
  return out;
}

namespace {

// Checks and encodes a row; blob values are converted but not yet stored.
EncodedRecord encode(const TableLayout& l, const std::string& where, BlobFile& blobs, Row row,
                     const std::string* old, uint32_t* autoinc, ValidityChecks* checks) {
  if (row.size() != l.fields.size())
    throw Error(ErrorCode::kInvalid, "a row of " + where + " has " +
                                         std::to_string(l.fields.size()) + " fields, not " +
                                         std::to_string(row.size()));
  if (checks) checks->apply_defaults(row);
  for (size_t i = 0; i < l.fields.size(); ++i) {
    const FieldLayout& f = l.fields[i];
    if (f.type != kAutoIncType) continue;
    if (row[i].is_null()) {
      if (old) {
        bool bad;
        row[i] = decode_field(f, old->data() + f.offset, *l.text_codepage, &bad);
      } else {
        row[i] = Value::integer(int64_t{*autoinc} + 1);
      }
    }
  }
  if (checks) checks->check(row);
  EncodedRecord e;
  e.rec.assign(l.record_size, '\0');
  uint32_t new_autoinc = *autoinc;
  for (size_t i = 0; i < l.fields.size(); ++i) {
    const FieldLayout& f = l.fields[i];
    char* p = e.rec.data() + f.offset;
    if (!is_blob(f.type)) {
      encode_field(f, row[i], p, *l.text_codepage, where);
      if (f.type == kAutoIncType && !row[i].is_null())
        new_autoinc = std::max<uint32_t>(
            new_autoinc, static_cast<uint32_t>(std::max<int64_t>(row[i].as_int(), 0)));
      continue;
    }
    const Value& v = row[i];
    std::string bytes;
    if (v.is_null()) {
    } else if (f.type == kMemoType || f.type == kFmtMemoType) {
      std::string text = v.kind() == Value::Kind::kBytes ? v.as_bytes() : v.to_string();
      if (!l.text_codepage->try_from_utf8(text, &bytes))
        throw Error(ErrorCode::kInvalid,
                    "the text does not fit the table's code page " + l.text_codepage->name(),
                    ErrorPlace{where, -1, f.name});
    } else if (v.kind() == Value::Kind::kBytes || v.kind() == Value::Kind::kText) {
      bytes = v.kind() == Value::Kind::kBytes ? v.as_bytes() : v.as_text();
    } else {
      throw Error(ErrorCode::kInvalid,
                  "value \"" + v.to_string() + "\" does not fit: binary data is needed",
                  ErrorPlace{where, -1, f.name});
    }
    if (bytes.size() > 0x7FFFFFF0u)
      throw Error(ErrorCode::kInvalid,
                  "a value of " + std::to_string(bytes.size()) + " bytes is too large",
                  ErrorPlace{where, -1, f.name});
    if (old) {
      const char* op = old->data() + f.offset;
      bool zero = std::all_of(op, op + f.size, [](char c) { return c == 0; });
      std::string before;
      if (!zero) {
        try {
          before = blobs.read(f, op);
        } catch (const Error&) {
          before.clear();
          zero = true;  // an unreadable old value is replaced
        }
      }
      std::string want = bytes;
      if (!zero && before == want) {
        std::memcpy(p, op, f.size);
        continue;
      }
      if (zero && bytes.empty()) continue;
    }
    e.blobs.emplace_back(i, std::move(bytes));
  }
  *autoinc = new_autoinc;
  return e;
}

}  // namespace

bool ParadoxTable::changes_indexed_fields(const std::string& old, const std::string& rec) {
  if (!secondary_) return false;
  std::vector<std::string> names = secondary_->names();
  if (names.empty()) return false;
  const auto& l = h_.layout;
  if (names != indexed_for_ || indexed_fields_.size() != l.fields.size()) {
    indexed_fields_.assign(l.fields.size(), false);
    for (const IndexSpec& spec : secondary_->specs())
      for (const std::string& name : spec.fields) {
        std::optional<size_t> i = schema_.find(name);
        if (!i || *i >= l.fields.size()) {
          indexed_fields_.assign(l.fields.size(), true);  // not known: every field counts
          break;
        }
        indexed_fields_[*i] = true;
      }
    indexed_for_ = std::move(names);
  }
  for (size_t i = 0; i < l.fields.size(); ++i) {
    const FieldLayout& f = l.fields[i];
    if (indexed_fields_[i] &&
        std::memcmp(old.data() + f.offset, rec.data() + f.offset, f.size) != 0)
      return true;
  }
  return false;
}

void ParadoxTable::release_blobs(std::string_view rec, const std::string* keep) {
  for (const auto& f : h_.layout.fields) {
    if (!is_blob(f.type)) continue;
    const char* p = rec.data() + f.offset;
    if (keep && std::memcmp(p, keep->data() + f.offset, f.size) == 0) continue;
    blobs_->release(f, p);
  }
}

void ParadoxTable::set_count(std::string& block, uint16_t count) const {
  put_le16(block.data() + 4, static_cast<uint16_t>((int(count) - 1) * h_.layout.record_size));
}

void ParadoxTable::write_block(uint16_t number, std::string block) {
  const auto& l = h_.layout;
  if (cached_number_ == number) cached_ = block;
  first_records_.erase(number);
  if (h_.key != 0) encrypt_data_block(block.data(), block.size(), h_.key, number);
  db_->write_at(l.header_size + uint64_t{number - 1u} * l.block_size, block.data(), block.size());
}

void ParadoxTable::write_block_bytes(uint16_t number, size_t at, const char* bytes, size_t n) {
  const auto& l = h_.layout;
  if (cached_number_ == number) std::memcpy(cached_.data() + at, bytes, n);
  if (at < kBlockHead + l.record_size && at + n > kBlockHead) first_records_.erase(number);
  db_->write_at(l.header_size + uint64_t{number - 1u} * l.block_size + at, bytes, n);
}

std::string ParadoxTable::read_records(uint16_t number, uint16_t slot, uint16_t n) {
  const auto& l = h_.layout;
  std::string out(size_t{n} * l.record_size, '\0');
  const size_t got = db_->read_at(l.header_size + uint64_t{number - 1u} * l.block_size +
                                      kBlockHead + size_t{slot} * l.record_size,
                                  out.data(), out.size());
  // As read_blocks(): a block cut off by the end of the file reads as zeros past it.
  std::memset(out.data() + got, 0, out.size() - got);
  return out;
}

void ParadoxTable::write_count(uint16_t number, uint16_t count) {
  char head[2];
  put_le16(head, static_cast<uint16_t>((int(count) - 1) * h_.layout.record_size));
  write_block_bytes(number, 4, head, 2);
}

void ParadoxTable::write_record_in_place(uint16_t number, uint16_t slot, const std::string& rec) {
  const auto& l = h_.layout;
  const size_t at = kBlockHead + size_t{slot} * l.record_size;
  if (h_.key != 0) {  // encryption works on whole blocks
    std::string b = read_block(number);
    std::memcpy(b.data() + at, rec.data(), rec.size());
    write_block(number, std::move(b));
    return;
  }
  // Only the record's bytes change; the cached copy of its block is kept in step.
  if (cached_number_ == number) std::memcpy(cached_.data() + at, rec.data(), rec.size());
  if (slot == 0) first_records_.erase(number);
  db_->write_at(l.header_size + uint64_t{number - 1u} * l.block_size + at, rec.data(), rec.size());
}

// What a user can do about a full table depends on its blocks: a table below level 7 has at
// most 4 KB blocks, so holding more rows means making the table at level 7 (the level has to
// be asked for, since new tables are not raised to it for older readers' sake).
std::string ParadoxTable::block_limit_message() const {
  const auto& l = h_.layout;
  std::string what = "table " + path() + " has reached 65,535 data blocks of " +
                     std::to_string(l.block_size / 1024) + " KB, the most a Paradox table holds; ";
  if (l.version < 70)
    what += "a table created at level 7 (CREATE TABLE ... LEVEL 7) has 32 KB blocks and ";
  else if (l.block_size < 32768)
    what += "a copy with 32 KB blocks ";
  if (l.version < 70 || l.block_size < 32768)
    what += "holds up to " + std::to_string(65535ull * ((32768 - kBlockHead) / l.record_size)) +
            " of these records; ";
  return what + "packing frees the blocks of deleted rows";
}

uint16_t ParadoxTable::new_block_after(size_t pos) {
  uint16_t number;
  if (!free_blocks_.empty()) {
    number = free_blocks_.front();
    free_blocks_.erase(free_blocks_.begin());
  } else {
    if (h_.file_blocks == 0xFFFF) throw Error(ErrorCode::kUnsupported, block_limit_message());
    number = ++h_.file_blocks;
  }
  size_t at = pos == npos ? 0 : pos + 1;
  uint16_t prev = at == 0 ? 0 : chain_[at - 1].number;
  uint16_t next = at < chain_.size() ? chain_[at].number : 0;
  std::string b(h_.layout.block_size, '\0');
  put_le16(b.data(), next);
  put_le16(b.data() + 2, prev);
  set_count(b, 0);
  write_block(number, std::move(b));
  if (prev) {
    std::string pb = read_block(prev);
    put_le16(pb.data(), number);
    write_block(prev, std::move(pb));
  }
  if (next) {
    std::string nb = read_block(next);
    put_le16(nb.data() + 2, number);
    write_block(next, std::move(nb));
  }
  chain_.insert(chain_.begin() + static_cast<ptrdiff_t>(at), BlockRef{number, 0});
  renumber_from(at);
  px_reshaped_ = true;
  return number;
}

void ParadoxTable::unlink_block(size_t pos) {
  uint16_t prev = pos == 0 ? 0 : chain_[pos - 1].number;
  uint16_t next = pos + 1 < chain_.size() ? chain_[pos + 1].number : 0;
  if (prev) {
    std::string pb = read_block(prev);
    put_le16(pb.data(), next);
    write_block(prev, std::move(pb));
  }
  if (next) {
    std::string nb = read_block(next);
    put_le16(nb.data() + 2, prev);
    write_block(next, std::move(nb));
  }
  const uint16_t removed = chain_[pos].number;
  free_blocks_.insert(std::lower_bound(free_blocks_.begin(), free_blocks_.end(), removed), removed);
  chain_.erase(chain_.begin() + static_cast<ptrdiff_t>(pos));
  chain_pos_[removed] = 0;
  px_reshaped_ = true;
  // Free blocks at the end of the file are given back to the file system.
  bool shrunk = false;
  while (!free_blocks_.empty() && free_blocks_.back() == h_.file_blocks) {
    free_blocks_.pop_back();
    --h_.file_blocks;
    shrunk = true;
  }
  if (shrunk) {
    db_->truncate(h_.layout.header_size + uint64_t{h_.file_blocks} * h_.layout.block_size);
    if (cached_number_ > h_.file_blocks) cached_number_ = 0;
  }
  chain_pos_.resize(size_t{h_.file_blocks} + 1);
  renumber_from(pos);
}

RowId ParadoxTable::insert_record(const std::string& rec) {
  const auto& l = h_.layout;
  const size_t rs = l.record_size;
  size_t pos;
  uint16_t slot;
  if (l.key_fields == 0) {
    pos = chain_.empty() ? npos : chain_.size() - 1;
    slot = pos == npos ? 0 : chain_[pos].count;
  } else if (auto past = place_past_last_key(rec.data(), key_length())) {
    pos = past->first;
    slot = past->second;
  } else {
    const size_t klen = key_length();
    const size_t found = block_for_key(rec.data(), klen);
    if (found == npos) {
      // Below every key, or no records yet: the head of the chain.
      pos = chain_.empty() ? npos : 0;
      slot = 0;
    } else {
      pos = found;
      const std::string& b = cached_block(chain_[pos].number);
      int a = 0, z = chain_[pos].count;
      while (a < z) {
        int mid = (a + z) / 2;
        if (std::memcmp(b.data() + kBlockHead + size_t(mid) * rs, rec.data(), klen) < 0)
          a = mid + 1;
        else
          z = mid;
      }
      if (a < chain_[pos].count &&
          std::memcmp(b.data() + kBlockHead + size_t(a) * rs, rec.data(), klen) == 0)
        throw Error(ErrorCode::kConstraint,
                    "duplicate key (" + describe_key(rec) + ") in " + path());
      slot = static_cast<uint16_t>(a);
    }
  }
  // Room: a new block for an empty table, a block after a full last one, or a split.
  if (pos == npos) {
    new_block_after(npos);
    pos = 0;
    slot = 0;
  } else if (chain_[pos].count >= capacity()) {
    if (l.key_fields == 0 || (slot == chain_[pos].count && next_filled(pos + 1) == chain_.size())) {
      // Past the last key of the table: the full block stays full and the record starts the
      // next one, so rows added in key order fill their blocks (as a B-tree does).
      new_block_after(pos);
      ++pos;
      slot = 0;
    } else {
      const uint16_t count = chain_[pos].count, half = count / 2;
      const uint16_t from = chain_[pos].number;
      const uint16_t to = new_block_after(pos);
      std::string a = read_block(from), b = read_block(to);
      std::memcpy(b.data() + kBlockHead, a.data() + kBlockHead + size_t{half} * rs,
                  size_t(count - half) * rs);
      std::memset(a.data() + kBlockHead + size_t{half} * rs, 0, size_t(count - half) * rs);
      set_count(a, half);
      set_count(b, static_cast<uint16_t>(count - half));
      write_block(from, std::move(a));
      write_block(to, std::move(b));
      chain_[pos].count = half;
      chain_[pos + 1].count = static_cast<uint16_t>(count - half);
      if (batch_) add_move(Move{Move::kSplit, from, half, to, 0});
      if (slot > half) {
        ++pos;
        slot = static_cast<uint16_t>(slot - half);
      }
    }
  }
  const uint16_t number = chain_[pos].number;
  const uint16_t count = chain_[pos].count;
  if (h_.key == 0) {
    // The record and those after it (which move up a slot), then the block's count: all that
    // changes, not the whole block (up to 32 KB for each row added).
    std::string moved = rec;
    if (slot < count) moved += read_records(number, slot, static_cast<uint16_t>(count - slot));
    write_block_bytes(number, kBlockHead + size_t{slot} * rs, moved.data(), moved.size());
    write_count(number, static_cast<uint16_t>(count + 1));
  } else {
    std::string b = read_block(number);
    char* at = b.data() + kBlockHead + size_t{slot} * rs;
    std::memmove(at + rs, at, size_t(count - slot) * rs);
    std::memcpy(at, rec.data(), rs);
    set_count(b, static_cast<uint16_t>(count + 1));
    write_block(number, std::move(b));
  }
  chain_[pos].count = static_cast<uint16_t>(count + 1);
  note_block_changed(number);
  // A record added after the last one moves nothing (rows added in order record no move).
  if (batch_ && slot < count) add_move(Move{Move::kShift, number, slot, 0, 1});
  ++total_;
  starts_dirty_ = true;
  indexes_stale_ = true;
  return make_id(number, slot);
}

void ParadoxTable::remove_record(size_t pos, uint16_t slot, bool release) {
  remove_records(pos, std::span<const uint16_t>(&slot, 1), release);
}

void ParadoxTable::remove_records(size_t pos, std::span<const uint16_t> slots, bool release) {
  const size_t rs = h_.layout.record_size;
  const uint16_t number = chain_[pos].number;
  const uint16_t count = chain_[pos].count;
  const uint16_t first = slots.back();
  const uint16_t left = static_cast<uint16_t>(count - slots.size());
  // The records from the first removed one on, as they are and as they end up: the ones kept
  // close up in order, the freed slots at the end cleared.
  std::string block;
  std::string tail;
  if (h_.key == 0) {
    tail = read_records(number, first, static_cast<uint16_t>(count - first));
  } else {  // encryption works on whole blocks
    block = read_block(number);
    tail.assign(block, kBlockHead + size_t{first} * rs, size_t(count - first) * rs);
  }
  std::string kept;
  kept.reserve(tail.size());
  auto removed = slots.rbegin();  // ascending
  for (uint16_t s = first; s < count; ++s) {
    const std::string_view rec(tail.data() + size_t(s - first) * rs, rs);
    if (removed != slots.rend() && *removed == s) {
      if (release) release_blobs(rec, nullptr);
      ++removed;
    } else {
      kept.append(rec);
    }
  }
  kept.resize(tail.size(), '\0');
  if (h_.key == 0) {
    write_block_bytes(number, kBlockHead + size_t{first} * rs, kept.data(), kept.size());
    write_count(number, left);
  } else {
    block.replace(kBlockHead + size_t{first} * rs, kept.size(), kept);
    set_count(block, left);
    write_block(number, std::move(block));
  }
  chain_[pos].count = left;
  note_block_changed(number);
  // Logged as single removals in the order they were asked for, so ids translate alike.
  if (batch_)
    for (uint16_t s : slots) add_move(Move{Move::kRemoved, number, s, 0, -1});
  total_ -= slots.size();
  starts_dirty_ = true;
  indexes_stale_ = true;
  // The blocks end up as removing the records one at a time leaves them: after each removal
  // that leaves the block sparse the next block may move in (its records after the ones this
  // block keeps, wherever the removals fell), and a block whose last record goes is unlinked.
  uint16_t here = count;
  size_t merges = 0;
  for (size_t k = 0; k < slots.size(); ++k) {
    if (here == 1) break;  // emptied, with nothing moved in
    --here;
    if (merges_next(pos + merges, here)) {
      here = static_cast<uint16_t>(here + chain_[pos + merges + 1].count);
      ++merges;
    }
  }
  if (left == 0 && merges == 0) {
    unlink_block(pos);
    return;
  }
  for (size_t k = 0; k < merges; ++k) merge_next(pos);
}

// A block that has become sparse takes in the records of the next one when both fit in three
// quarters of a block, so that deletes do not leave a long chain of nearly empty blocks.
bool ParadoxTable::merges_next(size_t pos, uint16_t here) const {
  const uint16_t cap = capacity();
  if (pos + 1 >= chain_.size() || here >= cap / 4) return false;
  const uint16_t there = chain_[pos + 1].count;
  return there != 0 && here + there <= cap * 3 / 4;
}

void ParadoxTable::merge_with_next(size_t pos) {
  if (merges_next(pos, chain_[pos].count)) merge_next(pos);
}

void ParadoxTable::merge_next(size_t pos) {
  const uint16_t here = chain_[pos].count, there = chain_[pos + 1].count;
  const size_t rs = h_.layout.record_size;
  const uint16_t into = chain_[pos].number, from = chain_[pos + 1].number;
  std::string a = read_block(into), b = read_block(from);
  std::memcpy(a.data() + kBlockHead + size_t{here} * rs, b.data() + kBlockHead, size_t{there} * rs);
  set_count(a, static_cast<uint16_t>(here + there));
  write_block(into, std::move(a));
  chain_[pos].count = static_cast<uint16_t>(here + there);
  chain_[pos + 1].count = 0;
  note_block_changed(into);
  if (batch_) add_move(Move{Move::kMerge, from, 0, into, here});
  unlink_block(pos + 1);
}

void ParadoxTable::refuse_duplicate_key(const std::string& rec) {
  Row key;
  for (int i = 0; i < h_.layout.key_fields; ++i) {
    bool bad;
    key.push_back(decode_field(h_.layout.fields[i], rec.data() + h_.layout.fields[i].offset,
                               *h_.layout.text_codepage, &bad));
  }
  if (find_key(key))
    throw Error(ErrorCode::kConstraint, "duplicate key (" + describe_key(rec) + ") in " + path());
}

void ParadoxTable::write_blobs(EncodedRecord& e) {
  for (auto& [i, bytes] : e.blobs) {
    const FieldLayout& f = h_.layout.fields[i];
    blobs_->write(f, bytes, e.rec.data() + f.offset);
  }
}

void ParadoxTable::catch_up_autoinc() {
  if (autoinc_checked_) return;
  std::vector<const FieldLayout*> fields;
  for (const FieldLayout& f : h_.layout.fields)
    if (f.type == kAutoIncType) fields.push_back(&f);
  uint32_t top = h_.autoinc;
  if (!fields.empty()) {
    records()([&](uint16_t, uint16_t, std::string_view rec) {
      for (const FieldLayout* f : fields) {
        bool bad = false;
        Value v = decode_field(*f, rec.data() + f->offset, *h_.layout.text_codepage, &bad);
        if (!bad && v.kind() == Value::Kind::kInt && v.as_int() > 0)
          top = std::max<uint32_t>(top, static_cast<uint32_t>(v.as_int()));
      }
    });
  }
  // The header is written with the write this serves.
  h_.autoinc = top;
  autoinc_checked_ = true;
}

RowId ParadoxTable::insert(const Row& row) {
  return write_op([&] {
    catch_up_autoinc();
    EncodedRecord e = encode(h_.layout, path(), *blobs_, row, nullptr, &h_.autoinc, checks_.get());
    // Refuse a duplicate before the .mb is touched; without blobs, insert_record refuses it
    // before it changes anything.
    if (h_.layout.key_fields > 0 && !e.blobs.empty()) refuse_duplicate_key(e.rec);
    write_blobs(e);
    return insert_record(e.rec);
  });
}

RowId ParadoxTable::update(RowId id, const Row& row) {
  return write_op([&] {
    size_t pos;
    uint16_t slot;
    locate(id, &pos, &slot);
    const size_t rs = h_.layout.record_size;
    const uint16_t number = chain_[pos].number;
    std::string old = cached_block(number).substr(kBlockHead + size_t{slot} * rs, rs);
    EncodedRecord e = encode(h_.layout, path(), *blobs_, row, &old, &h_.autoinc, checks_.get());
    const size_t klen = key_length();
    const bool moves = klen > 0 && std::memcmp(old.data(), e.rec.data(), klen) != 0;
    if (moves) refuse_duplicate_key(e.rec);
    write_blobs(e);
    release_blobs(old, &e.rec);
    if (moves) {
      remove_record(pos, slot, false);
      return insert_record(e.rec);
    }
    if (changes_indexed_fields(old, e.rec)) indexes_stale_ = true;
    write_record_in_place(number, slot, e.rec);
    return make_id(number, slot);
  });
}

RowId ParadoxTable::update_fields(RowId id, const std::vector<int>& fields, const Row& values) {
  // Fields outside the key, without blobs, autoincrement or validity checks change in place;
  // everything else goes through the whole-row update.
  const auto& l = h_.layout;
  bool in_place = !checks_ && fields.size() == values.size();
  for (int c : fields)
    in_place = in_place && c >= l.key_fields && static_cast<size_t>(c) < l.fields.size() &&
               !is_blob(l.fields[c].type) && l.fields[c].type != kAutoIncType;
  if (!in_place) return Table::update_fields(id, fields, values);
  return write_op([&] {
    size_t pos;
    uint16_t slot;
    locate(id, &pos, &slot);
    const uint16_t number = chain_[pos].number;
    const std::string old =
        cached_block(number).substr(kBlockHead + size_t{slot} * l.record_size, l.record_size);
    std::string rec = old;
    for (size_t k = 0; k < fields.size(); ++k) {
      const FieldLayout& f = l.fields[fields[k]];
      encode_field(f, values[k], rec.data() + f.offset, *l.text_codepage, path());
    }
    if (changes_indexed_fields(old, rec)) indexes_stale_ = true;
    write_record_in_place(number, slot, rec);
    return make_id(number, slot);
  });
}

void ParadoxTable::remove(RowId id) {
  write_op([&] {
    size_t pos;
    uint16_t slot;
    locate(id, &pos, &slot);
    remove_record(pos, slot, true);
    return 0;
  });
}

void ParadoxTable::remove_rows(const std::vector<RowId>& ids) {
  write_op([&] {
    std::vector<uint16_t> slots;
    for (size_t i = 0; i < ids.size();) {
      size_t pos;
      uint16_t slot;
      locate(ids[i], &pos, &slot);
      // The ids that follow in the same block, each before the one ahead of it: none of them
      // has moved yet, so all are found before the block changes.
      slots.assign(1, slot);
      for (++i; i < ids.size(); ++i) {
        size_t next_pos;
        uint16_t next_slot;
        locate(ids[i], &next_pos, &next_slot);
        if (next_pos != pos || next_slot >= slots.back()) break;
        slots.push_back(next_slot);
      }
      remove_records(pos, slots, true);
    }
    return 0;
  });
}

void ParadoxTable::begin() {
  px_cache_.forget();
  check_writable();
  if (batch_) throw Error(ErrorCode::kInvalid, "a batch of writes is already open on " + path());
  if (lock_->begin_write()) reload();
  try {
    ensure_chain();
    check_writable();
    if (h_.layout.key_fields > 0 && !px_) {
      px_ = std::make_unique<TxFile>(
          env_->open(path::replace_extension(path(), ".px"), OpenMode::kCreate));
      px_->set_created(true);
      created_px_ = true;
    }
    batch_ = std::make_unique<Transaction>(env_, path(), tx_files());
  } catch (...) {
    lock_->end_write();
    throw;
  }
  clear_moves();
}

void ParadoxTable::commit() {
  px_cache_.forget();
  if (!batch_) return;
  try {
    if (header_dirty_) write_header(*db_, h_);
    header_dirty_ = false;
    update_indexes();
    batch_->commit();
  } catch (...) {
    rollback();
    throw;
  }
  batch_.reset();
  clear_moves();
  created_px_ = false;
  lock_->end_write();
}

void ParadoxTable::rollback() {
  px_cache_.forget();
  if (!batch_) return;
  std::unique_ptr<Transaction> tx = std::move(batch_);
  try {
    tx->rollback();
  } catch (...) {
    reload();
    lock_->end_write();
    throw;
  }
  reload();
  lock_->end_write();
}

void ParadoxTable::pack() {
  px_cache_.forget();
  write_op([&] {
    const auto& l = h_.layout;
    const uint16_t cap = capacity();
    const size_t rs = l.record_size;
    const uint16_t old_blocks = h_.file_blocks;
    const uint64_t m64 = (total_ + cap - 1) / cap;
    const uint16_t m = static_cast<uint16_t>(m64);
    auto raw_at = [&](uint32_t n) { return l.header_size + uint64_t{n - 1} * l.block_size; };
    // Compacted blocks go past the current end first, then over the front of the file.
    std::string out(l.block_size, '\0');
    uint16_t filled = 0, written = 0;
    std::vector<uint16_t> counts;
    auto flush = [&] {
      if (filled == 0) return;
      ++written;
      db_->write_at(raw_at(uint32_t{old_blocks} + written), out.data(), out.size());
      counts.push_back(filled);
      out.assign(l.block_size, '\0');
      filled = 0;
    };
    for (const auto& ref : chain_) {
      if (ref.count == 0) continue;
      std::string b = read_block(ref.number);
      for (uint16_t s = 0; s < ref.count; ++s) {
        std::memcpy(out.data() + kBlockHead + size_t{filled} * rs,
                    b.data() + kBlockHead + size_t{s} * rs, rs);
        if (++filled == cap) flush();
      }
    }
    flush();
    cached_number_ = 0;
    first_records_.clear();
    // Wider counters than the block numbers: a packed full table ends at block 65,535.
    for (uint32_t k = 1; k <= m; ++k) {
      std::string b(l.block_size, '\0');
      db_->read_exact(raw_at(uint32_t{old_blocks} + k), b.data(), b.size());
      put_le16(b.data(), k < m ? static_cast<uint16_t>(k + 1) : 0);
      put_le16(b.data() + 2, static_cast<uint16_t>(k - 1));
      set_count(b, counts[k - 1]);
      write_block(static_cast<uint16_t>(k), std::move(b));
    }
    db_->truncate(l.header_size + uint64_t{m} * l.block_size);
    h_.file_blocks = m;
    chain_.clear();
    for (uint32_t k = 1; k <= m; ++k)
      chain_.push_back(BlockRef{static_cast<uint16_t>(k), counts[k - 1]});
    free_blocks_.clear();
    chain_pos_.assign(size_t{m} + 1, 0);
    renumber_from(0);
    clear_moves();
    px_reshaped_ = true;
    indexes_stale_ = true;
    return 0;
  });
}

void ParadoxTable::with_write_lock(const std::function<void()>& fn) {
  TableLock::WriteScope write_lock(lock_.get());
  if (write_lock.changed()) reload();
  fn();
}

void ParadoxTable::create_index(const IndexSpec& spec) {
  px_cache_.forget();
  check_writable();
  if (batch_) throw Error(ErrorCode::kInvalid, "an index cannot be made during a batch of writes");
  with_write_lock([&] {
    ensure_chain();
    check_writable();
    const int level = secondary_index_level(spec);
    if (h_.layout.version >= level) {
      indexed_for_.clear();
      secondary_->create(spec, records());
      return;
    }
    // The table goes up to the level the index needs, in the index's own journaled write: the
    // .db header in the new level's layout (the blocks move when its size changes), the .px
    // and the other indexes at that level, then the new index; all of it or none.
    if (h_.layout.key_fields == 0) {
      secondary_->create(spec, records());  // refused with the reason
      return;
    }
    LevelRaise raise;
    raise.version = level;
    raise.files = {db_.get()};
    if (px_) raise.files.push_back(px_.get());
    raise.apply = [&] {
      std::string raw = raised_header(h_, level);
      const uint64_t old_size = h_.layout.header_size;
      if (raw.size() != old_size) {
        std::string body(db_->size() - old_size, '\0');
        db_->read_exact(old_size, body.data(), body.size());
        db_->write_at(raw.size(), body.data(), body.size());
        db_->truncate(raw.size() + body.size());
      }
      db_->write_at(0, raw.data(), raw.size());
      h_.layout.header_size = static_cast<uint16_t>(raw.size());
      h_.layout.version = level;
      cached_number_ = 0;
      first_records_.clear();
      if (px_) write_primary_index(*px_, h_.layout, primary_entries());
    };
    indexed_for_.clear();
    try {
      secondary_->create(spec, records(), &raise);
    } catch (...) {
      reload();
      throw;
    }
    reload();
  });
}

void ParadoxTable::rebuild_indexes(const std::vector<std::string>& names) {
  px_cache_.forget();
  if (batch_)
    throw Error(ErrorCode::kInvalid, "indexes cannot be rebuilt during a batch of writes");
  write_op([&] {
    for (const std::string& name : names) {
      if (!name.empty())
        secondary_->rebuild(name, records());
      else if (px_ && !created_px_) {  // a .px made by this write is written with the others
        px_image_.write(*px_, h_.layout, primary_entries());
        px_distrusted_ = false;
      }
    }
    return 0;
  });
}

void ParadoxTable::drop_index(const std::string& name) {
  if (batch_)
    throw Error(ErrorCode::kInvalid, "an index cannot be dropped during a batch of writes");
  with_write_lock([&] {
    // The index that stops writes (one of an unkeyed table, or a damaged one) can still be
    // dropped; otherwise its table could never be written here again.
    ensure_chain();
    if (!stopped_by_index_) check_writable();
    indexed_for_.clear();
    try {
      secondary_->drop(name);
    } catch (...) {
      // An undone drop may have made the index files again: they are found afresh.
      open_indexes();
      throw;
    }
    if (!stopped_by_index_) return;
    read_only_reason_ = secondary_->unsupported_reason();
    read_only_ = stopped_by_index_ = !read_only_reason_.empty();
  });
}

// INSERT...SELECT between Paradox tables: a field of the same type and size in both tables
// (Alpha also in the same code page) is copied as stored; other fields are read into a value,
// converted as a row-by-row insert converts them and encoded. Records then go in by key as
// insert() puts them, duplicates refused the same way.
namespace {

// One target field that a source field fills.
struct PxAppendField {
  size_t column;
  size_t source_column;
  bool raw;  // stored alike: the bytes are copied
};

}  // namespace

std::optional<uint64_t> ParadoxTable::append_from(ParadoxTable& source,
                                                  const std::vector<int>& from,
                                                  const std::vector<bool>* needed,
                                                  const std::function<bool(const Row&)>& keep,
                                                  const ConvertField& convert) {
  const TableLayout& tl = h_.layout;
  const TableLayout& sl = source.h_.layout;
  // Defaults and checks of a .val, autoincrement numbers and blobs are the row-by-row insert's.
  if (checks_) return std::nullopt;
  for (const FieldLayout& f : tl.fields)
    if (is_blob(f.type) || f.type == kAutoIncType) return std::nullopt;
  // Every field starts as NULL, as a row-by-row insert writes the columns it is not given.
  std::string start(tl.record_size, '\0');
  std::vector<PxAppendField> fields;
  std::vector<bool> decoded(sl.fields.size(), false);
  for (size_t c = 0; c < tl.fields.size(); ++c) {
    const FieldLayout& f = tl.fields[c];
    encode_field(f, Value(), start.data() + f.offset, *tl.text_codepage, path());
    if (from[c] < 0) continue;
    const auto s = static_cast<size_t>(from[c]);
    const FieldLayout& sf = sl.fields[s];
    const bool raw = sf.type == f.type && sf.size == f.size && !is_blob(sf.type) &&
                     (f.type != kAlpha || tl.text_codepage->name() == sl.text_codepage->name());
    if (!raw) decoded[s] = true;
    fields.push_back(PxAppendField{c, s, raw});
  }
  const std::vector<FieldStep> keep_plan = source.plan(needed);
  const std::vector<FieldStep> value_plan = source.plan(&decoded);
  return write_op([&] {
    uint64_t count = 0;
    Row row(sl.fields.size()), values(sl.fields.size());
    std::string rec;
    source.records()([&](uint16_t, uint16_t, std::string_view raw) {
      source.decode_into(raw.data(), 0, keep_plan, &row);
      if (!keep(row)) return;
      rec = start;
      bool have_values = false;
      for (const PxAppendField& a : fields) {
        const FieldLayout& f = tl.fields[a.column];
        if (a.raw) {
          std::memcpy(rec.data() + f.offset, raw.data() + sl.fields[a.source_column].offset,
                      f.size);
          continue;
        }
        if (!have_values) {
          source.decode_into(raw.data(), 0, value_plan, &values);
          have_values = true;
        }
        const Value v =
            convert(values[a.source_column], a.column, static_cast<int64_t>(total_) + 1);
        encode_field(f, v, rec.data() + f.offset, *tl.text_codepage, path());
      }
      insert_record(rec);
      ++count;
    });
    return std::optional<uint64_t>(count);
  });
}

}  // namespace tessaly::paradox
