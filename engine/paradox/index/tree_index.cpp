/*
 * Writes, patches and reads the trees that lead from a key to a block of a sorted data file.
 * write_tree lays out a whole tree from its leaf entries, one per data block, and can hand back an
 * image of it, which update_tree_leaf uses to change one leaf and the entries above it without
 * reading the file. read_tree_leaves lists the leaves from the root down, while find_tree_leaf
 * follows a single key, optionally through a cache of blocks. Nothing here sorts, so the leaves
 * must arrive in key order.
 */
#include "paradox/index/tree_index.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "core/byte_order.h"
#include "paradox/header.h"
#include "tessaly/error.h"

namespace tessaly::paradox::idx {
namespace {

// What a cache of tree blocks may hold: every block of the .px of a table of millions of rows.
constexpr size_t kTreeCacheBytes = size_t{8} << 20;

// Used only for headers built here; a kept header goes on with its own header_size, so offsets
// below are computed from h.
constexpr uint16_t kHeaderSize = 0x800;

uint16_t key_width(const std::vector<FieldDesc>& fields) {
  uint32_t w = 0;
  for (const auto& f : fields) w += field_width(f);
  return static_cast<uint16_t>(w);
}

// Counts and the root stay zero here until write_tree passes them to update_counts. The block size
// is stored in units of 1024 bytes (4096 as 4), so it must be a multiple of that.
std::string new_header(const TreeSpec& spec, const std::string& table_name, uint16_t record_size,
                       uint32_t block_size) {
  std::string raw(kHeaderSize, '\0');
  char* p = raw.data();
  put_le16(p + hdr::kRecordSize, record_size);
  put_le16(p + hdr::kHeaderSize, kHeaderSize);
  p[hdr::kFileType] = static_cast<char>(spec.file_type);
  p[hdr::kBlockKb] = static_cast<char>(block_size / 1024);
  put_le16(p + hdr::kNumFields, static_cast<uint16_t>(spec.key_fields.size()));
  p[hdr::kSortOrder] = static_cast<char>(spec.sort_order);
  p[hdr::kVersionId] = static_cast<char>(paradox::version_id(spec.version));
  put_le32(p + hdr::kAutoInc, 1);
  size_t nf = spec.key_fields.size();
  int tnl = table_name_length(spec.version);
  put_le16(p + hdr::kRealHeaderSize, static_cast<uint16_t>(hdr::kFixed + nf * 2 + 4 + tnl));
  size_t pos = hdr::kFixed;
  for (const auto& f : spec.key_fields) {
    p[pos++] = static_cast<char>(f.type);
    p[pos++] = static_cast<char>(f.size);
  }
  pos += 4;  // table name pointer: a run-time address in Paradox, unused on disk
  // At most tnl - 1 bytes are copied, so a longer name is cut and the zero fill still ends it.
  std::memcpy(p + pos, table_name.data(), std::min<size_t>(table_name.size(), tnl - 1));
  return raw;
}

// The header to keep: the existing one when it describes the same kind of file and key.
bool reusable(File& f, const TreeSpec& spec, uint16_t record_size, Header* out) {
  // A file just created has no header to read yet.
  if (f.size() < hdr::kFixed) return false;
  try {
    Header h = read_header(f);
    // The block size is not compared: a kept header's own size decides the layout, even when the
    // spec asks for another.
    if (h.file_type != spec.file_type || h.version != spec.version ||
        h.record_size != record_size || h.fields.size() != spec.key_fields.size())
      return false;
    for (size_t i = 0; i < h.fields.size(); ++i)
      if (h.fields[i].type != spec.key_fields[i].type ||
          h.fields[i].size != spec.key_fields[i].size)
        return false;
    *out = std::move(h);
    return true;
  } catch (const Error&) {
    return false;  // damaged: replaced as a whole below
  }
}

// Block, count and a zero follow the key, two bytes each, which is the + 6 in record_size. A count
// of 70000 is stored as 70000 - 65536 = 4464.
std::string entry_bytes(const TreeEntry& e) {
  std::string r = e.key;
  r += encode_short(static_cast<int16_t>(e.block));
  // Counts above 32767 cannot be held by the field; the low 16 bits are kept as Paradox does
  // with its own counters.
  r += encode_short(static_cast<int16_t>(static_cast<uint16_t>(e.count)));
  r += encode_short(0);
  return r;
}

}  // namespace

// The smallest size from 2048 up that holds three entries after the six-byte block head, stopping
// at 32768 even if fewer fit. A 1000-byte record fits only twice in 2042 bytes, so the size
// doubles to 4096, where 4090 / 1000 gives 4.
uint32_t tree_block_size(uint16_t record_size) {
  uint32_t bs = 2048;
  while (bs < 32768 && (bs - 6) / record_size < 3) bs *= 2;
  return bs;
}

// Replaces the whole tree; the size checks come before the first write, so a refused tree leaves
// the file as it was. As an example for the steps below, a 4-byte key makes 10-byte records, 204
// to a 2048-byte block (2042 / 10), so 500 leaves fill blocks of 204, 204 and 92 under a root of
// three entries. Without leaves only the header is written.
void write_tree(File& f, const TreeSpec& spec, const std::vector<TreeEntry>& leaves,
                TreeImage* image) {
  uint16_t kw = key_width(spec.key_fields);
  uint16_t record_size = static_cast<uint16_t>(kw + 6);
  Header h;
  if (!reusable(f, spec, record_size, &h)) {
    uint32_t bs = spec.block_size ? spec.block_size : tree_block_size(record_size);
    h = Header{};
    h.raw = new_header(spec, path::filename(f.path()), record_size, bs);
    h.header_size = kHeaderSize;
    h.block_size = bs;
    h.index_root = 1;
  }
  size_t per_block = (h.block_size - 6) / record_size;
  // With one entry per block, an upper level would have as many blocks as the level below, and the
  // loop that builds levels would never arrive at a single root.
  if (per_block < 2)
    throw Error(ErrorCode::kUnsupported,
                "index keys of " + std::to_string(kw) + " bytes do not fit an index block",
                at(f.path()));
  for (const auto& e : leaves)
    if (e.key.size() != kw)
      throw Error(ErrorCode::kInvalid, "index key has the wrong size", at(f.path()));

  // Levels from the leaves up; each upper entry covers one block of the level below.
  std::vector<std::vector<std::vector<TreeEntry>>> levels;  // [level][block][entry]
  std::vector<TreeEntry> current = leaves;
  while (!current.empty()) {
    std::vector<std::vector<TreeEntry>> blocks;
    for (size_t i = 0; i < current.size(); i += per_block)
      blocks.emplace_back(current.begin() + i,
                          current.begin() + std::min(current.size(), i + per_block));
    levels.push_back(std::move(blocks));
    if (levels.back().size() == 1) break;
    std::vector<TreeEntry> upper;
    for (const auto& b : levels.back()) {
      // The first key below is what find_tree_leaf steers by. The block number stays 0 until all
      // levels exist and can be numbered.
      TreeEntry e{b.front().key, 0, 0};
      for (const auto& x : b) e.count += x.count;
      upper.push_back(e);
    }
    current = std::move(upper);
  }
  // Numbered from the root down (root = block 1), so a reader that takes the first block of a
  // two-level file as the upper level finds it there.
  size_t total_blocks = 0;
  for (const auto& l : levels) total_blocks += l.size();
  // Block numbers are stored in 16 bits, so the limit is checked before they are given out.
  if (total_blocks > 65535)
    throw Error(ErrorCode::kUnsupported, "the index would need more than 65535 blocks",
                at(f.path()));
  std::vector<uint16_t> first_number(levels.size());
  uint16_t next = 1;
  // In the example the root takes 1 and the leaf blocks 2 to 4, so first_number is {2, 1}.
  for (size_t l = levels.size(); l-- > 0;) {
    first_number[l] = next;
    next = static_cast<uint16_t>(next + levels[l].size());
  }
  // Starts at 1 because leaf entries already name data blocks. Each block but the last of a level
  // is full, so entry i of block b covers child b * per_block + i; the example's root entries get
  // 2, 3 and 4.
  for (size_t l = 1; l < levels.size(); ++l)
    for (size_t b = 0; b < levels[l].size(); ++b)
      for (size_t i = 0; i < levels[l][b].size(); ++i)
        levels[l][b][i].block = static_cast<uint16_t>(first_number[l - 1] + b * per_block + i);

  std::string body(total_blocks * h.block_size, '\0');
  uint32_t entries = 0;
  for (size_t l = 0; l < levels.size(); ++l) {
    for (size_t b = 0; b < levels[l].size(); ++b) {
      uint16_t number = static_cast<uint16_t>(first_number[l] + b);
      char* blk = body.data() + size_t{number - 1u} * h.block_size;
      // The next and previous links follow the block numbers straight across levels, with 0 at
      // either end.
      put_le16(blk, number < total_blocks ? number + 1 : 0);
      put_le16(blk + 2, number - 1);
      // Holds the distance from the first entry to the last, not the length: 92 entries of 10
      // bytes give 910, and a single entry gives 0. Readers add the one entry back.
      put_le16(blk + 4, static_cast<uint16_t>((levels[l][b].size() - 1) * record_size));
      size_t pos = 6;
      for (const auto& e : levels[l][b]) {
        std::string r = entry_bytes(e);
        std::memcpy(blk + pos, r.data(), r.size());
        pos += r.size();
        ++entries;
      }
    }
  }
  // Entries of upper levels count too: 500 leaves and 3 root entries make 503.
  h.num_records = entries;
  h.file_blocks = static_cast<uint16_t>(total_blocks);
  h.first_block = total_blocks ? 1 : 0;
  h.last_block = static_cast<uint16_t>(total_blocks);
  if (total_blocks) h.index_root = 1;  // an empty file keeps what its writer put there
  h.levels = static_cast<uint8_t>(levels.size());
  update_counts(h.raw, h);
  f.write_at(0, h.raw.data(), h.raw.size());
  if (!body.empty()) f.write_at(h.header_size, body.data(), body.size());
  uint64_t end = h.header_size + body.size();
  // A tree smaller than the one it replaces would otherwise leave old blocks behind its end.
  if (f.size() != end) f.truncate(end);
  if (!image) return;
  image->levels.clear();
  // The blocks are already written, so their entries can be moved out. Flattening loses nothing:
  // entry j of a level sits in block j / per_block, at slot j % per_block.
  for (auto& level : levels) {
    image->levels.emplace_back();
    for (auto& block : level)
      for (auto& e : block) image->levels.back().push_back(std::move(e));
  }
  image->first_number = std::move(first_number);
  image->per_block = per_block;
  image->record_size = record_size;
  image->header_size = h.header_size;
  image->block_size = h.block_size;
}

// The number of entries and the leaf's block pointer stay, so the header needs no update. The
// image must match the file as it stands, and the key must have the tree's key width, since
// entries lie at fixed distances. An index past the last leaf throws before anything is written.
void update_tree_leaf(File& f, TreeImage& image, size_t i, const std::string& key, uint32_t count) {
  const size_t per = image.per_block;
  auto put = [&](size_t level, size_t j) {
    // Leaf 300 of the example lies in block 2 + 300 / 204 = 3, at slot 300 % 204 = 96.
    const uint64_t block = image.first_number[level] + j / per;
    const uint64_t at = image.header_size + (block - 1) * image.block_size + 6 +
                        (j % per) * uint64_t{image.record_size};
    const std::string r = entry_bytes(image.levels[level][j]);
    f.write_at(at, r.data(), r.size());
  };
  TreeEntry& leaf = image.levels.at(0).at(i);
  leaf.key = key;
  leaf.count = count;
  put(0, i);
  for (size_t level = 1, j = i; level < image.levels.size(); ++level) {
    j /= per;  // the entry above covers one block of the level below
    const auto& below = image.levels[level - 1];
    // For leaf 300, j is now 1, and root entry 1 covers leaves 204 to 407. The last entry of a
    // level may cover fewer, hence the min.
    const size_t from = j * per, to = std::min(below.size(), from + per);
    TreeEntry& e = image.levels[level][j];
    // Levels are redone from the bottom up, because each one takes its key and sum from the level
    // just corrected.
    e.key = below[from].key;
    e.count = 0;
    for (size_t k = from; k < to; ++k) e.count += below[k].count;
    put(level, j);
  }
}

// Leaves come out left to right, which lets tree_difference pair leaf k with data block k. Their
// counts are the 16 bits stored in the file.
std::vector<TreeEntry> read_tree_leaves(File& f, const Header& h) {
  std::vector<TreeEntry> out;
  if (h.file_blocks == 0 || h.levels == 0) return out;
  const std::string& path = f.path();
  uint16_t kw = static_cast<uint16_t>(h.record_size - 6);
  size_t per_block = (h.block_size - 6) / h.record_size;
  std::set<uint16_t> seen;
  // Depth-first from the root: upper levels name blocks of the level below.
  auto walk = [&](auto&& self, uint16_t number, int level) -> void {
    // Pointers come from the file, so a loop or a shared block must end in an error rather than in
    // repeated leaves.
    if (!seen.insert(number).second)
      throw Error::corrupt(path, "index block " + std::to_string(number) + " is reached twice");
    BlockHead bh = read_block_head(f, h, number);
    // The size must be a whole number of entries that fit one block, or the read below would run
    // into the next block.
    if (bh.add_data_size < 0 || bh.add_data_size % h.record_size != 0 ||
        size_t(bh.add_data_size / h.record_size) + 1 > per_block)
      throw Error::corrupt(path, "index block " + std::to_string(number) + " has an invalid size");
    size_t n = bh.add_data_size / h.record_size + 1;
    std::string block(n * h.record_size, '\0');  // each level keeps its own while below runs
    f.read_exact(block_offset(h, number) + 6, block.data(), n * h.record_size);
    for (size_t i = 0; i < n; ++i) {
      const char* r = block.data() + i * h.record_size;
      const uint16_t target = decode_word(r + kw), count = decode_word(r + kw + 2);
      if (target == 0)
        throw Error::corrupt(path, "entry " + std::to_string(i + 1) + " of index block " +
                                       std::to_string(number) + " has block pointer 0");
      TreeEntry e{std::string(r, kw), target, count};
      if (level == 1)
        out.push_back(std::move(e));
      else
        self(self, e.block, level - 1);
    }
  };
  if (h.index_root < 1 || h.index_root > h.file_blocks)
    throw Error::corrupt(path,
                         "root block " + std::to_string(h.index_root) + " is not in the file");
  walk(walk, h.index_root, h.levels);
  return out;
}

// Returns the last leaf whose key is not above `key`, thus the data block where that key belongs,
// or nullopt when the tree is empty or starts above it. Keys compare as raw bytes, so the tree
// must ascend in that order. The cache is keyed by block number alone: it must serve one file, and
// only while its blocks stay unchanged.
std::optional<TreeEntry> find_tree_leaf(File& f, const Header& h, std::string_view key,
                                        TreeBlockCache* cache) {
  if (h.file_blocks == 0 || h.levels == 0) return std::nullopt;
  const std::string& path = f.path();
  const uint16_t kw = static_cast<uint16_t>(h.record_size - 6);
  if (key.size() != kw) throw Error(ErrorCode::kInvalid, "index key has the wrong size", at(path));
  const size_t per_block = (h.block_size - 6) / h.record_size;
  uint16_t number = h.index_root;
  std::string read;
  for (int level = h.levels; level >= 1; --level) {
    if (number < 1 || number > h.file_blocks)
      throw Error::corrupt(path, "index block " + std::to_string(number) + " is not in the file");
    // The head and the entries in one read: a look-up pays one call per level, or none for
    // the blocks a cache holds (a .px is a few hundredths of its table).
    const std::string* block = nullptr;
    if (cache) {
      auto kept = cache->blocks.find(number);
      if (kept != cache->blocks.end()) block = &kept->second;
    }
    if (!block) {
      read.resize(h.block_size);
      // Cut to the bytes really read: a short block at the end of the file will do as long as its
      // entries are complete, which is checked below.
      read.resize(f.read_at(block_offset(h, number), read.data(), read.size()));
      block = &read;
      // Past the limit, blocks are still read but not kept, and none is evicted; at 2048 bytes
      // each, 4096 fit. The pointer moves to the cached copy because `read` has given up its
      // contents.
      if (cache && (cache->blocks.size() + 1) * h.block_size <= kTreeCacheBytes)
        block = &cache->blocks.emplace(number, std::move(read)).first->second;
    }
    if (block->size() < 6)
      throw Error::corrupt(path, "index block " + std::to_string(number) + " lies past the end");
    const int16_t add_data_size = static_cast<int16_t>(get_le16(block->data() + 4));
    if (add_data_size < 0 || add_data_size % h.record_size != 0 ||
        size_t(add_data_size / h.record_size) + 1 > per_block)
      throw Error::corrupt(path, "index block " + std::to_string(number) + " has an invalid size");
    const size_t n = add_data_size / h.record_size + 1;
    if (block->size() < 6 + n * h.record_size)
      throw Error::corrupt(path, "index block " + std::to_string(number) + " is cut off");
    const char* entries = block->data() + 6;
    // The last entry whose key is not above `key`.
    size_t lo = 0, hi = n;
    // Ends with lo as the number of entries not above `key`. For keys 10, 20, 20, 30 and key 20,
    // lo goes to 3, then hi drops to 3, and entry lo - 1 = 2, the later 20, is taken.
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (std::memcmp(entries + mid * h.record_size, key.data(), kw) <= 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo == 0) {
      // A key below the whole tree is an ordinary miss, not damage.
      if (level == h.levels) return std::nullopt;
      // An upper entry holds the first key of the block it names.
      throw Error::corrupt(path, "index block " + std::to_string(number) +
                                     " starts above the entry that leads to it");
    }
    const char* r = entries + (lo - 1) * h.record_size;
    const uint16_t target = decode_word(r + kw);
    if (target == 0)
      throw Error::corrupt(path, "entry " + std::to_string(lo) + " of index block " +
                                     std::to_string(number) + " has block pointer 0");
    if (level == 1) return TreeEntry{std::string(r, kw), target, decode_word(r + kw + 2)};
    number = target;
  }
  return std::nullopt;
}

}  // namespace tessaly::paradox::idx
