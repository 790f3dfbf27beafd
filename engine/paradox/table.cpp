// Opening and reading a Paradox table: the chain of data blocks is followed as the file links
// it, kept in memory as (block number, record count) pairs so any row can be found without
// reading the others.
#include "paradox/table.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "paradox/bytes.h"
#include "paradox/codec.h"
#include "paradox/crypt.h"
#include "paradox/index/data_file.h"
#include "tessaly/codepage.h"
#include "tessaly/error.h"

namespace tessaly::paradox {
namespace {

constexpr size_t kBlockHead = 6;
constexpr size_t kMaxWarnings = 200;
constexpr size_t npos = static_cast<size_t>(-1);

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

// Key bytes (at most 8) as a number that orders as the bytes do.
uint64_t key_number(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::unique_ptr<TxFile> open_companion(Env* env, const std::string& db, const std::string& ext,
                                       bool read_only) {
  auto found = env->resolve(path::replace_extension(db, ext));
  if (!found) return nullptr;
  return std::make_unique<TxFile>(
      env->open(*found, read_only ? OpenMode::kRead : OpenMode::kReadWrite));
}

}  // namespace

// Walks the records of the table block by block. Runs of blocks that follow each other in the
// file are read with one call, and the row is refilled in place for every record.
class ParadoxCursor : public Cursor {
 public:
  ParadoxCursor(ParadoxTable* t, const std::vector<bool>* needed) : t_(t) {
    const size_t n = t->h_.layout.fields.size();
    for (size_t i = 0; i < n; ++i)
      if (!needed || i >= needed->size() || (*needed)[i]) fields_.push_back(i);
    row_.resize(n);
  }
  bool next() override {
    t_->ensure_starts();
    const size_t rs = t_->h_.layout.record_size;
    while (pos_ < t_->chain_.size()) {
      const auto& ref = t_->chain_[pos_];
      if (slot_ < ref.count) {
        if (slot_ == 0 || block_ == nullptr) block_ = block(pos_);
        const char* rec = block_ + kBlockHead + size_t{slot_} * rs;
        t_->decode_into(rec, t_->starts_[pos_] + slot_ + 1, fields_, &row_);
        id_ = t_->make_id(ref.number, slot_);
        ++slot_;
        return true;
      }
      ++pos_;
      slot_ = 0;
    }
    return false;
  }
  RowId id() const override { return id_; }
  const Row& row() const override { return row_; }

 private:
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
  std::vector<size_t> fields_;  // the fields decoded
  size_t pos_ = 0;
  uint16_t slot_ = 0;
  RowId id_ = 0;
  Row row_;
  std::string window_;  // blocks first_ .. first_ + count_ - 1
  uint32_t first_ = 0, count_ = 0;
  const char* block_ = nullptr;  // the current block in window_
};

ParadoxTable::ParadoxTable(const std::string& path, const OpenOptions& opts)
    : env_(opts.env ? opts.env : Env::default_env()) {
  read_only_ = opts.read_only;
  if (read_only_) read_only_reason_ = "the table was opened read-only";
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
  h_ = read_header(*db_, &warnings_);
  h_.layout.path = path;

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
  secondary_ = SecondaryIndexes::open(*env_, h_.layout, read_only_);
  // An index this engine cannot keep in step stops writes from the start, with its reason,
  // rather than at the first write's rebuild.
  if (std::string why = secondary_->unsupported_reason(); !why.empty() && !read_only_) {
    read_only_ = true;
    read_only_reason_ = why;
    stopped_by_index_ = true;
  }
  try {
    checks_ = ValidityChecks::open(*env_, h_.layout, schema_);
  } catch (const Error& e) {
    // A damaged validity file must not hide the data; without its checks no write is safe.
    if (e.code() != ErrorCode::kCorrupt) throw;
    warn(e.what());
  }

  load_chain();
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
  return warnings_;
}

void ParadoxTable::warn(const std::string& message) {
  if (!read_only_ || read_only_reason_.empty() || stopped_by_index_) {
    // Damage found at any time stops writes: a write could spread it.
    read_only_ = true;
    read_only_reason_ = "the table is damaged: " + message;
    stopped_by_index_ = false;
  }
  if (warned_.size() >= kMaxWarnings || !warned_.insert(message).second) return;
  warnings_.push_back(message);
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

void ParadoxTable::load_chain() {
  const auto& l = h_.layout;
  chain_.clear();
  free_blocks_.clear();
  cached_number_ = 0;
  first_records_.clear();
  const uint64_t file_size = db_->size();
  uint64_t in_file =
      file_size > l.header_size ? (file_size - l.header_size + l.block_size - 1) / l.block_size : 0;
  uint16_t blocks = h_.file_blocks;
  if (blocks > in_file) {
    warn(l.path + ": the header counts " + std::to_string(blocks) +
         " data blocks but the file holds " + std::to_string(in_file));
    blocks = static_cast<uint16_t>(in_file);
  }
  chain_pos_.assign(size_t{blocks} + 1, 0);
  // Blocks are read in runs: a chain that goes on where the last run ended reads ever longer
  // runs (up to 256 KiB), a jump reads one block, so a scattered chain reads little extra.
  std::string run;
  uint32_t run_first = 0, run_count = 0;
  size_t run_length = 1;
  const size_t longest = std::max<size_t>(1, (256 * 1024) / l.block_size);
  uint16_t n = h_.first_block, prev = 0;
  while (n != 0) {
    if (n > blocks) {
      warn(l.path + ": the block chain points to block " + std::to_string(n) + " beyond the file");
      break;
    }
    if (chain_pos_[n] != 0) {
      warn(l.path + ": the block chain loops back to block " + std::to_string(n));
      break;
    }
    if (n < run_first || n >= run_first + run_count) {
      run_length = n == run_first + run_count ? std::min(longest, run_length * 2) : 1;
      try {
        run_count = 0;
        run_count = static_cast<uint32_t>(
            read_blocks(n, std::min<size_t>(run_length, size_t{blocks} - n + 1), &run));
        run_first = n;
      } catch (const Error& e) {
        warn(e.what());
        break;
      }
    }
    const char* b = run.data() + size_t{n - run_first} * l.block_size;
    uint16_t next = get_u16(b), back = get_u16(b + 2);
    int size = get_s16(b + 4);
    int count = size < 0 ? 0 : size / l.record_size + 1;
    if (size >= 0 && size % l.record_size != 0) {
      warn(l.path + ": data block " + std::to_string(n) + " has a record size mismatch");
      count = 0;
    }
    if (count > capacity()) {
      warn(l.path + ": data block " + std::to_string(n) + " claims " + std::to_string(count) +
           " records, more than fit");
      count = capacity();
    }
    const uint64_t start = l.header_size + uint64_t{n - 1u} * l.block_size + kBlockHead;
    const uint64_t room = file_size > start ? (file_size - start) / l.record_size : 0;
    if (uint64_t(count) > room) {
      warn(l.path + ": data block " + std::to_string(n) + " is cut off by the end of the file");
      count = static_cast<int>(room);
    }
    if (back != prev)
      warn(l.path + ": data block " + std::to_string(n) + " links back to " + std::to_string(back) +
           " instead of " + std::to_string(prev));
    chain_.push_back(BlockRef{n, static_cast<uint16_t>(count)});
    chain_pos_[n] = static_cast<uint32_t>(chain_.size());
    prev = n;
    n = next;
  }
  for (uint16_t i = 1; i <= blocks; ++i)
    if (chain_pos_[i] == 0) free_blocks_.push_back(i);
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
  for (size_t i = epoch; i < moves_.size() && !gone; ++i) {
    const Move& m = moves_[i];
    if (m.block != block) continue;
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
  size_t pos;
  uint16_t slot;
  locate(id, &pos, &slot);
  const std::string& b = cached_block(chain_[pos].number);
  return decode(b.data() + kBlockHead + size_t{slot} * h_.layout.record_size,
                record_number(pos, slot));
}

std::unique_ptr<Cursor> ParadoxTable::scan(const std::vector<bool>* needed) {
  return std::make_unique<ParadoxCursor>(this, needed);
}

Row ParadoxTable::decode(const char* rec, uint64_t record_number) {
  std::vector<size_t> all(h_.layout.fields.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  Row row(all.size());
  decode_into(rec, record_number, all, &row);
  return row;
}

void ParadoxTable::decode_into(const char* rec, uint64_t record_number,
                               const std::vector<size_t>& fields, Row* row) {
  const auto& l = h_.layout;
  for (size_t i : fields) {
    const FieldLayout& f = l.fields[i];
    const char* p = rec + f.offset;
    Value& out = (*row)[i];
    auto place = [&](const std::string& what) {
      warn(l.path + ": record " + std::to_string(record_number) + ", field " + f.name + ": " +
           what);
    };
    if (is_blob(f.type)) {
      out.set_null();
      bool zero = std::all_of(p, p + f.size, [](char c) { return c == 0; });
      if (zero) continue;
      std::string data;
      try {
        data = blobs_->read(f, p);
      } catch (const Error& e) {
        place(e.bare_message());
        continue;
      }
      if (data.empty()) continue;
      if (f.type == kMemoType || f.type == kFmtMemoType)
        out = Value::text(l.text_codepage->to_utf8(data));
      else
        out = Value::bytes(std::move(data));
      continue;
    }
    if (!decode_field_into(f, p, *l.text_codepage, &out))
      place("the stored bytes are not a valid value");
  }
}

std::string ParadoxTable::first_record(size_t pos) {
  // Key searches and the primary index need only each block's first record; they are kept so
  // that a write does not read every block again.
  const uint16_t number = chain_[pos].number;
  auto it = first_records_.find(number);
  if (it != first_records_.end()) return it->second;
  std::string rec = cached_block(number).substr(kBlockHead, h_.layout.record_size);
  first_records_.emplace(number, rec);
  return rec;
}

size_t ParadoxTable::next_filled(size_t pos) const {
  while (pos < chain_.size() && chain_[pos].count == 0) ++pos;
  return pos;
}

std::optional<size_t> ParadoxTable::indexed_block_for_key(const char* key, size_t klen) {
  KeyDirectory& d = key_directory_;
  if (!d.loaded) {
    d.loaded = true;
    d.usable = false;
    if (!px_) return std::nullopt;
    std::vector<DataBlockRef> leaves;
    try {
      leaves = read_primary_index(*px_, h_.layout);
    } catch (const Error&) {
      return std::nullopt;  // the slow search reads the data blocks themselves
    }
    d.keys.reserve(leaves.size() * klen);
    for (const DataBlockRef& b : leaves) {
      if (b.first_record.size() != klen) return std::nullopt;
      d.keys += b.first_record;
      d.blocks.push_back(b.block_number);
      if (klen <= 8) d.numbers.push_back(key_number(b.first_record.data(), klen));
    }
    d.usable = true;
  }
  if (!d.usable) return std::nullopt;
  // The last listed block whose first key is not above `key`.
  size_t lo = 0;
  if (klen <= 8) {
    lo = static_cast<size_t>(
        std::upper_bound(d.numbers.begin(), d.numbers.end(), key_number(key, klen)) -
        d.numbers.begin());
  } else {
    size_t hi = d.blocks.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (std::memcmp(d.keys.data() + mid * klen, key, klen) <= 0)
        lo = mid + 1;
      else
        hi = mid;
    }
  }
  // Checked against the data: the key may lie only in the block found, so that block must
  // start where the index says and the next one in the chain must start above the key.
  auto distrust = [&]() -> std::optional<size_t> {
    d.usable = false;
    return std::nullopt;
  };
  if (lo == 0) {
    size_t first = next_filled(0);
    if (first < chain_.size() && std::memcmp(first_record(first).data(), key, klen) <= 0)
      return distrust();
    return npos;
  }
  const size_t pos = chain_index(d.blocks[lo - 1]);
  if (pos == npos || chain_[pos].count == 0) return distrust();
  const std::string& b = cached_block(chain_[pos].number);
  if (std::memcmp(b.data() + kBlockHead, d.keys.data() + (lo - 1) * klen, klen) != 0)
    return distrust();
  const char* last = b.data() + kBlockHead + size_t(chain_[pos].count - 1) * h_.layout.record_size;
  if (std::memcmp(last, key, klen) < 0) {
    size_t next = next_filled(pos + 1);
    if (next < chain_.size() && std::memcmp(first_record(next).data(), key, klen) <= 0)
      return distrust();
  }
  return pos;
}

CreateOptions ParadoxTable::create_options() const {
  CreateOptions o;
  o.version = h_.layout.version;
  o.block_size = static_cast<int>(h_.layout.block_size);
  o.codepage = h_.layout.text_codepage ? h_.layout.text_codepage->windows_number() : 0;
  o.sort_order = sort_order_name_;
  o.sort_order_id = h_.layout.sort_order;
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
  const size_t klen = want.size();
  std::optional<size_t> indexed = indexed_block_for_key(want.data(), klen);
  const size_t pos = indexed ? *indexed : block_for_key(want.data(), klen);
  if (pos == npos) return std::nullopt;
  const std::string& b = cached_block(chain_[pos].number);
  int a = 0, z = chain_[pos].count - 1;
  while (a <= z) {
    int mid = (a + z) / 2;
    int c = std::memcmp(b.data() + kBlockHead + size_t(mid) * l.record_size, want.data(), klen);
    if (c == 0) return make_id(chain_[pos].number, static_cast<uint16_t>(mid));
    if (c < 0)
      a = mid + 1;
    else
      z = mid - 1;
  }
  return std::nullopt;
}

RawRecordSource ParadoxTable::records() {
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
