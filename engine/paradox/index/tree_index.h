// The B-tree file format shared by a table's primary index (.px) and a secondary index's tree
// (.Ynn/.YGn, the primary index of the .Xnn data file). Internal to engine/paradox/index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "paradox/index/index_file.h"

namespace tessaly::paradox::idx {

// One entry: the first key of a block below, that block's number and the records under it.
struct TreeEntry {
  std::string key;
  uint16_t block = 0;
  uint32_t count = 0;
};

// What a tree file needs when it is written from scratch.
struct TreeSpec {
  uint8_t file_type = kPrimaryIndex;
  int version = 70;
  uint8_t sort_order = 0;
  std::vector<FieldDesc> key_fields;
  uint32_t block_size = 2048;  // used only when no usable header exists
};

// A tree file as write_tree() wrote it, kept so that a change of one leaf's count or key is
// written where it lies: the leaf entry and the entries above it, nothing else.
struct TreeImage {
  std::vector<std::vector<TreeEntry>> levels;  // [level][entry], the leaves first
  std::vector<uint16_t> first_number;          // the block number of each level's first block
  size_t per_block = 0;
  uint16_t record_size = 0;
  uint16_t header_size = 0;
  uint32_t block_size = 0;
};

// Replaces the file's contents with a tree over `leaves` (in key order). An existing header of
// the same kind and key is kept, with only its counters changed; otherwise a new one is made.
// `image`, when given, receives what was written.
void write_tree(File& f, const TreeSpec& spec, const std::vector<TreeEntry>& leaves,
                TreeImage* image = nullptr);
// Gives leaf `i` of a file written as `image` says its new key and count, in the file and in
// the image, and the entries above it their new first keys and counts.
void update_tree_leaf(File& f, TreeImage& image, size_t i, const std::string& key, uint32_t count);

// The leaf entries of a tree file, in key order, walking down from the root.
std::vector<TreeEntry> read_tree_leaves(File& f, const Header& h);

// The leaf entry under which `key` (compared by its bytes with each entry's key) belongs: the
// last one whose key is not above it, found by reading one block per level down from the root.
// nullopt when `key` lies before the first entry. Throws kCorrupt when the tree is damaged.
// With `cache`, blocks read are kept there and taken from it on later calls: the caller forgets
// it whenever the file may have changed.
struct TreeBlockCache {
  std::unordered_map<uint16_t, std::string> blocks;
};
std::optional<TreeEntry> find_tree_leaf(File& f, const Header& h, std::string_view key,
                                        TreeBlockCache* cache = nullptr);

// The block size a new tree file uses for records of `record_size` bytes.
uint32_t tree_block_size(uint16_t record_size);

}  // namespace tessaly::paradox::idx
