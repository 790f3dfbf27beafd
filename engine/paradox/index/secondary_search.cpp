// Look-ups through secondary indexes. An index is read only after it has been compared with
// the table's records: Paradox programs keep the indexes of keyed tables in step, but a program
// that writes the .db alone leaves them behind without saying so, and an index that misses a
// record would drop it from the answer. The comparison costs a pass over the table, once per
// index while its files stay as they were.
#include <algorithm>
#include <cstring>

#include "paradox/index/data_file.h"
#include "paradox/index/secondary_index.h"

namespace tessaly::paradox::idx {

bool Secondary::check_searchable(Index& i, const RawRecordSource& records) {
  if (!i.maintained || !i.x || !i.y || !i.unsupported.empty() || i.fields.empty()) return false;
  const Header h = read_header(*i.x);
  // Text is found by its stored bytes, which is how it is ordered only under the plain byte
  // order; elsewhere letters compare without regard to case.
  if (layout_.fields[i.fields[0]].type == 0x01 && (layout_.sort_order != 0 || h.sort_order != 0))
    return false;
  std::string file;
  if (!difference(i, records, &file).empty()) return false;
  std::string entries;
  for (const ReadBlock& b : read_data_blocks(*i.x, h))
    for (const std::string& r : b.records) entries += r;
  i.entries = std::move(entries);
  i.entry_size = h.record_size;
  return true;
}

std::vector<SearchableIndex> Secondary::searchable(const RawRecordSource& records) {
  std::vector<SearchableIndex> out;
  for (Index& i : indexes_) {
    if (i.search == Index::Search::kUnchecked) {
      bool usable = false;
      try {
        usable = check_searchable(i, records);
      } catch (const Error& e) {
        // A damaged index is passed over: the table is scanned instead.
        if (e.code() != ErrorCode::kCorrupt) throw;
      }
      i.search = usable ? Index::Search::kUsable : Index::Search::kUnusable;
    }
    if (i.search == Index::Search::kUsable) out.push_back({i.name, i.fields});
  }
  return out;
}

std::vector<IndexHit> Secondary::find(const std::string& name, const StoredBounds& bounds) {
  const Index& i = named(name);
  if (i.search != Index::Search::kUsable)
    throw Error(ErrorCode::kInvalid, "secondary index \"" + name + "\" is not searchable",
                at(i.x_path));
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
