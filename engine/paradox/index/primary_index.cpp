// The primary index (.px) of a keyed table: one leaf entry per data block, holding the block's
// first key, written as a tree over the data blocks.
#include "paradox/index/indexes.h"
#include "paradox/index/tree_index.h"
#include "tessaly/error.h"

namespace tessaly::paradox {
namespace {

std::vector<idx::FieldDesc> key_descs(const TableLayout& layout, const std::string& path) {
  if (layout.key_fields < 1 || size_t(layout.key_fields) > layout.fields.size())
    throw Error(ErrorCode::kInvalid, "the table has no primary key", idx::at(path));
  std::vector<idx::FieldDesc> out;
  for (int i = 0; i < layout.key_fields; ++i) {
    const FieldLayout& f = layout.fields[i];
    out.push_back({f.type, static_cast<uint8_t>(f.type == 0x17 ? f.decimals : f.size), f.name});
  }
  return out;
}

size_t key_size(const std::vector<idx::FieldDesc>& d) {
  size_t n = 0;
  for (const auto& f : d) n += idx::field_width(f);
  return n;
}

}  // namespace

void write_primary_index(File& px, const TableLayout& layout,
                         const std::vector<DataBlockRef>& blocks, idx::TreeImage* image);

struct PrimaryIndexImage::State {
  idx::TreeImage tree;
  std::vector<uint32_t> leaf_of_block;  // block number -> leaf position + 1 (0: not listed)
};

PrimaryIndexImage::PrimaryIndexImage() = default;
PrimaryIndexImage::~PrimaryIndexImage() = default;

void PrimaryIndexImage::forget() {
  state_.reset();
}

void PrimaryIndexImage::write(File& px, const TableLayout& layout,
                              const std::vector<DataBlockRef>& blocks) {
  state_.reset();
  auto s = std::make_unique<State>();
  write_primary_index(px, layout, blocks, &s->tree);
  const auto& leaves = s->tree.levels.empty() ? std::vector<idx::TreeEntry>{} : s->tree.levels[0];
  for (size_t i = 0; i < leaves.size(); ++i) {
    const uint16_t b = leaves[i].block;
    if (s->leaf_of_block.size() <= b) s->leaf_of_block.resize(size_t{b} + 1, 0);
    s->leaf_of_block[b] = static_cast<uint32_t>(i + 1);
  }
  state_ = std::move(s);
}

bool PrimaryIndexImage::update(File& px, uint16_t number, std::string_view first_record,
                               uint16_t count) {
  if (!state_ || count == 0 || number >= state_->leaf_of_block.size() ||
      state_->leaf_of_block[number] == 0)
    return false;
  const size_t i = state_->leaf_of_block[number] - 1;
  const size_t kw = state_->tree.levels[0][i].key.size();
  if (first_record.size() < kw) return false;
  update_tree_leaf(px, state_->tree, i, std::string(first_record.substr(0, kw)), count);
  return true;
}

void write_primary_index(File& px, const TableLayout& layout,
                         const std::vector<DataBlockRef>& blocks) {
  write_primary_index(px, layout, blocks, nullptr);
}

void write_primary_index(File& px, const TableLayout& layout,
                         const std::vector<DataBlockRef>& blocks, idx::TreeImage* image) {
  idx::TreeSpec spec;
  spec.file_type = idx::kPrimaryIndex;
  spec.version = layout.version;
  spec.sort_order = static_cast<uint8_t>(layout.sort_order);
  spec.key_fields = key_descs(layout, px.path());
  size_t kw = key_size(spec.key_fields);
  spec.block_size = idx::tree_block_size(static_cast<uint16_t>(kw + 6));
  std::vector<idx::TreeEntry> leaves;
  leaves.reserve(blocks.size());
  for (const auto& b : blocks) {
    if (b.first_record.size() < kw)
      throw Error(ErrorCode::kInvalid,
                  "data block " + std::to_string(b.block_number) + " has no full first record",
                  idx::at(px.path()));
    if (b.record_count == 0) continue;  // an empty block has no first key to index
    leaves.push_back({b.first_record.substr(0, kw), b.block_number, b.record_count});
  }
  idx::write_tree(px, spec, leaves, image);
}

namespace {

// The .px header, checked to describe the table's key.
idx::Header primary_header(File& px, const TableLayout& layout) {
  idx::Header h = idx::read_header(px);
  if (h.file_type != idx::kPrimaryIndex)
    throw Error::corrupt(px.path(),
                         "not a primary index (file type " + std::to_string(h.file_type) + ")");
  auto want = key_descs(layout, px.path());
  if (h.fields.size() != want.size())
    throw Error::corrupt(px.path(), "the index has " + std::to_string(h.fields.size()) +
                                        " key fields, the table " + std::to_string(want.size()));
  for (size_t i = 0; i < want.size(); ++i)
    if (h.fields[i].type != want[i].type || h.fields[i].size != want[i].size)
      throw Error::corrupt(px.path(), "key field " + std::to_string(i + 1) +
                                          " differs from the table's field \"" + want[i].name +
                                          "\"");
  return h;
}

}  // namespace

struct PrimaryIndexCache::State {
  idx::Header header;
  idx::TreeBlockCache blocks;
};

PrimaryIndexCache::PrimaryIndexCache() = default;
PrimaryIndexCache::~PrimaryIndexCache() = default;

void PrimaryIndexCache::forget() {
  state_.reset();
}

std::optional<DataBlockRef> find_primary_block(File& px, const TableLayout& layout,
                                               std::string_view key, PrimaryIndexCache* cache) {
  std::optional<idx::Header> read;
  if (!cache || !cache->state_) read = primary_header(px, layout);
  if (cache && !cache->state_)
    cache->state_.reset(new PrimaryIndexCache::State{std::move(*read), {}});
  const idx::Header& h = cache ? cache->state_->header : *read;
  std::optional<idx::TreeEntry> e =
      idx::find_tree_leaf(px, h, key, cache ? &cache->state_->blocks : nullptr);
  if (!e) return std::nullopt;
  return DataBlockRef{e->block, static_cast<uint16_t>(e->count), std::move(e->key)};
}

std::vector<DataBlockRef> read_primary_index(File& px, const TableLayout& layout) {
  idx::Header h = primary_header(px, layout);
  std::vector<DataBlockRef> out;
  for (auto& e : idx::read_tree_leaves(px, h)) {
    if (e.count > 0xffff) throw Error::corrupt(px.path(), "record count out of range");
    out.push_back({e.block, static_cast<uint16_t>(e.count), std::move(e.key)});
  }
  return out;
}

}  // namespace tessaly::paradox
