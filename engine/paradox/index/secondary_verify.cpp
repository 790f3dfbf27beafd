// Comparing each secondary index with what a rebuild from the table's records would write:
// the records of its data file (.Xnn) in order, then its tree (.Ynn) against those blocks.
// The block layout itself may differ: Paradox fills blocks its own way.
#include <algorithm>

#include "paradox/index/data_file.h"
#include "paradox/index/secondary_index.h"
#include "paradox/index/tree_index.h"

namespace tessaly::paradox::idx {

std::string Secondary::difference(Index& i, const RawRecordSource& records,
                                  std::string* file) const {
  *file = i.x_path;
  std::optional<size_t> doubtful;
  std::vector<std::string> want = expected(i, records, &doubtful);
  const Header h = read_header(*i.x);
  const std::vector<ReadBlock> blocks = read_data_blocks(*i.x, h);
  std::vector<std::string> have;
  for (const ReadBlock& b : blocks) have.insert(have.end(), b.records.begin(), b.records.end());
  if (doubtful) {
    // Where this engine cannot tell the order of some text, only what is held is compared.
    std::sort(want.begin(), want.end());
    std::sort(have.begin(), have.end());
  }
  if (have.size() != want.size())
    return "holds " + std::to_string(have.size()) + " entries, the table has " +
           std::to_string(want.size()) + " records";
  size_t differ = 0, first = 0;
  for (size_t k = 0; k < have.size(); ++k)
    if (have[k] != want[k] && differ++ == 0) first = k + 1;
  if (differ)
    return std::to_string(differ) + " of " + std::to_string(have.size()) +
           " entries differ from the records (the first: entry " + std::to_string(first) + ")";

  *file = i.y_path;
  return tree_difference(i, h, blocks);
}

std::string Secondary::tree_difference(Index& i, const Header& h,
                                       const std::vector<ReadBlock>& blocks) const {
  size_t kw = 0;
  for (size_t f = 0; f < h.key_fields && f < h.fields.size(); ++f) kw += field_width(h.fields[f]);
  const std::vector<TreeEntry> leaves = read_tree_leaves(*i.y, read_header(*i.y));
  const std::string data = path::filename(i.x_path);
  if (leaves.size() != blocks.size())
    return "lists " + std::to_string(leaves.size()) + " blocks of " + data + ", which has " +
           std::to_string(blocks.size());
  for (size_t k = 0; k < leaves.size(); ++k) {
    const ReadBlock& b = blocks[k];
    if (leaves[k].block != b.number || leaves[k].count != b.records.size() ||
        leaves[k].key != b.records.front().substr(0, kw))
      return "entry " + std::to_string(k + 1) + " does not match block " +
             std::to_string(b.number) + " of " + data;
  }
  return "";
}

std::vector<StaleIndex> Secondary::verify(const RawRecordSource& records) {
  std::vector<StaleIndex> out;
  for (Index& i : indexes_) {
    if (!i.unsupported.empty() || !i.x || !i.y) continue;
    std::string file;
    try {
      std::string what = difference(i, records, &file);
      if (!what.empty()) out.push_back({file, i.name, what});
    } catch (const Error& e) {
      if (e.code() != ErrorCode::kCorrupt) throw;
      out.push_back({file, i.name, "cannot be read: " + e.bare_message()});
    }
  }
  return out;
}

}  // namespace tessaly::paradox::idx
