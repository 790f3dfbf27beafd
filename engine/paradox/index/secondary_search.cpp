// Look-ups through secondary indexes. An index is read only after it has been compared with
// the table's records: Paradox programs keep the indexes of keyed tables in step, but a program
// that writes the .db alone leaves them behind without saying so, and an index that misses a
// record would drop it from the answer. The comparison costs a pass over the table and the
// index, once per index while the table's files stay as they were; queries that do not search
// the index do not pay it.
#include <algorithm>
#include <cstring>

#include "paradox/index/data_file.h"
#include "paradox/index/secondary_index.h"

namespace tessaly::paradox::idx {

bool Secondary::may_search(const Index& i) const {
  if (!i.maintained || !i.x || !i.y || !i.unsupported.empty() || i.fields.empty()) return false;
  // Text is found by its stored bytes, which is how it is ordered only under the plain byte
  // order; elsewhere letters compare without regard to case.
  return layout_.fields[i.fields[0]].type != 0x01 || layout_.sort_order == 0;
}

bool Secondary::holds_records(Index& i, const RawRecordSource& records) {
  const Header h = read_header(*i.x);
  if (h.sort_order != layout_.sort_order) return false;
  // What the records call for, block by block; where each block's entries start.
  const size_t es = h.record_size;
  std::string want;
  want.reserve(size_t{i.entry_count} * es);
  std::vector<uint32_t> block_start, block_end;
  size_t n = 0;
  records([&](uint16_t block, uint16_t, std::string_view raw) {
    if (block >= block_start.size()) block_start.resize(block + 1u), block_end.resize(block + 1u);
    if (block_end[block] == 0) block_start[block] = static_cast<uint32_t>(n);
    want += entry_of(i, block, raw);
    block_end[block] = static_cast<uint32_t>(++n);
  });
  if (want.size() != n * es) return false;
  const std::vector<ReadBlock> blocks = read_data_blocks(*i.x, h);
  std::string have;
  have.reserve(want.size());
  for (const ReadBlock& b : blocks)
    for (const std::string& r : b.records) have += r;
  if (have.size() != want.size()) return false;
  // The entries in the index's order, no two alike (each holds its record's key)...
  std::optional<size_t> doubtful;
  const std::string_view all(have);
  for (size_t k = 1; k < n; ++k)
    if (compare_entries(i, all.substr((k - 1) * es, es), all.substr(k * es, es), &doubtful) >= 0)
      return false;
  if (doubtful) return false;
  // ... each the very entry of a record of the block it names (found there by its key, which
  // orders a block's records), no record's twice: every record has its own.
  size_t key_at = 0;
  for (size_t f : i.fields) key_at += layout_.fields[f].size;
  const size_t kw = key_width();
  std::vector<bool> taken(n);
  for (size_t k = 0; k < n; ++k) {
    const char* e = have.data() + k * es;
    const uint16_t block = decode_word(e + es - 2);
    if (block >= block_end.size() || block_end[block] == 0) return false;
    size_t lo = block_start[block], hi = block_end[block];
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (std::memcmp(want.data() + mid * es + key_at, e + key_at, kw) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo == block_end[block] || taken[lo] || std::memcmp(want.data() + lo * es, e, es) != 0)
      return false;
    taken[lo] = true;
  }
  if (!tree_difference(i, h, blocks).empty()) return false;
  i.entries = std::move(have);
  i.entry_size = es;
  return true;
}

std::vector<SearchableIndex> Secondary::searchable(uint64_t rows) {
  std::vector<SearchableIndex> out;
  for (const Index& i : indexes_) {
    // Searches name their index: one whose name another shares (or none) could be mistaken.
    const bool named_alone =
        !i.name.empty() && std::count_if(indexes_.begin(), indexes_.end(), [&](const Index& o) {
                             return iequals(o.name, i.name);
                           }) == 1;
    if (named_alone && i.search != Index::Search::kUnusable && i.entry_count == rows &&
        may_search(i))
      out.push_back({i.name, i.fields});
  }
  return out;
}

std::optional<std::vector<IndexHit>> Secondary::find(const std::string& name,
                                                     const StoredBounds& bounds,
                                                     const RawRecordSource& records) {
  Index& i = named(name);
  if (i.search == Index::Search::kUnchecked) {
    bool usable = false;
    try {
      usable = may_search(i) && holds_records(i, records);
    } catch (const Error& e) {
      // A damaged index is passed over: the table is scanned instead.
      if (e.code() != ErrorCode::kCorrupt) throw;
    }
    i.search = usable ? Index::Search::kUsable : Index::Search::kUnusable;
  }
  if (i.search != Index::Search::kUsable) return std::nullopt;
  const size_t width = layout_.fields[i.fields[0]].size;
  const size_t n = i.entry_size ? i.entries.size() / i.entry_size : 0;
  auto entry = [&](size_t k) { return i.entries.data() + k * i.entry_size; };
  auto cmp = [&](size_t k, const std::string& bound) {
    return std::memcmp(entry(k), bound.data(), std::min(width, bound.size()));
  };
  // In a descending index the high bound comes first.
  const bool desc = i.descending[0];
  const std::optional<std::string>& first = desc ? bounds.high : bounds.low;
  const std::optional<std::string>& last = desc ? bounds.low : bounds.high;
  const bool first_inclusive = desc ? bounds.high_inclusive : bounds.low_inclusive;
  const bool last_inclusive = desc ? bounds.low_inclusive : bounds.high_inclusive;
  const int dir = desc ? -1 : 1;
  auto before = [&](size_t k) {
    if (!first) return false;
    const int c = cmp(k, *first) * dir;
    return c < 0 || (c == 0 && !first_inclusive);
  };
  auto within_end = [&](size_t k) {
    if (!last) return true;
    const int c = cmp(k, *last) * dir;
    return c < 0 || (c == 0 && last_inclusive);
  };
  size_t lo = 0, hi = n;  // the first entry not before the range
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (before(mid))
      lo = mid + 1;
    else
      hi = mid;
  }
  size_t key_offset = 0;
  for (size_t f : i.fields) key_offset += layout_.fields[f].size;
  const size_t kw = key_width();
  std::vector<IndexHit> out;
  for (size_t k = lo; k < n && within_end(k); ++k) {
    const char* e = entry(k);
    out.push_back({decode_word(e + key_offset + kw), std::string(e + key_offset, kw)});
  }
  return out;
}

}  // namespace tessaly::paradox::idx
