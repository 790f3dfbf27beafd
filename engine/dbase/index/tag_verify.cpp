// Comparing each tag with the entries a rebuild from the records would give it: what a check
// of the table reports, and what decides whether its index needs rebuilding.
#include <algorithm>
#include <map>

#include "core/external_sort.h"
#include "dbase/index/tag_index.h"

namespace tessaly::dbase::index {
namespace {

// "3 records missing (the first: record 12)"
std::string counted(size_t n, const std::string& one, const std::string& many, uint32_t first) {
  return std::to_string(n) + " " + (n == 1 ? one : many) + " (" + (n == 1 ? "" : "the first: ") +
         "record " + std::to_string(first) + ")";
}

}  // namespace

std::string TagIndex::difference(const TagDef& tag, std::vector<Entry> actual,
                                 const std::vector<Entry>& expected) const {
  std::vector<std::string> parts;
  for (size_t i = 1; i < actual.size(); ++i) {
    if (compare(tag, actual[i - 1].key, actual[i].key) > 0) {
      parts.push_back("entries out of key order (at entry " + std::to_string(i + 1) + ")");
      break;
    }
  }
  // Which records the entries stand for, and with which keys: the order of records that share
  // a key is left to the index's writer.
  std::map<uint32_t, const std::string*> want;
  for (const Entry& e : expected) want.emplace(e.recno, &e.key);
  std::sort(actual.begin(), actual.end(),
            [](const Entry& a, const Entry& b) { return a.recno < b.recno; });
  size_t stale = 0, extra = 0, missing = 0;
  uint32_t first_stale = 0, first_extra = 0, first_missing = 0;
  auto it = want.begin();
  for (size_t i = 0; i < actual.size(); ++i) {
    const Entry& e = actual[i];
    while (it != want.end() && it->first < e.recno) {
      if (missing++ == 0) first_missing = it->first;
      ++it;
    }
    const bool repeat = i > 0 && actual[i - 1].recno == e.recno;
    if (repeat || it == want.end() || it->first != e.recno) {
      if (extra++ == 0) first_extra = e.recno;
      continue;
    }
    if (compare(tag, e.key, *it->second) != 0 && stale++ == 0) first_stale = e.recno;
    ++it;
  }
  for (; it != want.end(); ++it)
    if (missing++ == 0) first_missing = it->first;
  if (missing)
    parts.push_back(counted(missing, "record missing", "records missing", first_missing));
  if (stale) parts.push_back(counted(stale, "stale key", "stale keys", first_stale));
  if (extra)
    parts.push_back(
        counted(extra, "entry it should not hold", "entries it should not hold", first_extra));
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::vector<StaleIndex> TagIndex::verify(const RecordSource& records) {
  refresh();
  std::vector<const TagDef*> usable;
  for (const TagDef& t : tags_) {
    if (!t.problem.empty()) continue;
    try {
      const Compiled& c = compiled(t);
      if (!mismatch(t, *c.key).empty() || (c.filter && c.filter->type() != 'L')) continue;
    } catch (const Error& e) {
      if (e.code() != ErrorCode::kUnsupported) throw;
      continue;
    }
    usable.push_back(&t);
  }
  std::vector<std::unique_ptr<ExternalSort>> sorts;
  for (const TagDef* t : usable) sorts.push_back(entry_sort(*t, false, usable.size()));
  records([&](uint32_t recno, std::string_view rec) {
    for (size_t i = 0; i < usable.size(); ++i)
      if (auto k = key_of(*usable[i], rec)) sorts[i]->add(sortable(*k, recno));
  });
  std::vector<StaleIndex> out;
  for (size_t i = 0; i < usable.size(); ++i) {
    const TagDef& t = *usable[i];
    std::vector<Entry> have, want;
    try {
      Tree::EntrySource next = sorted_entries(t, *sorts[i], true);
      for (Entry e; next(e);) want.push_back(e);
    } catch (const Error& e) {
      if (e.code() != ErrorCode::kConstraint) throw;
      // A tag that refuses repeated keys cannot be built over records that repeat one.
      out.push_back({file_->path(), t.name,
                     "record " + std::to_string(e.place().record) +
                         " repeats a key, which the tag refuses: the records must change first",
                     false});
      continue;
    }
    try {
      have = collect(t);
    } catch (const Error& e) {
      if (e.code() != ErrorCode::kCorrupt) throw;
      out.push_back({file_->path(), t.name, "cannot be read: " + e.bare_message()});
      continue;
    }
    std::string what = difference(t, std::move(have), want);
    if (!what.empty()) out.push_back({file_->path(), t.name, what});
  }
  return out;
}

}  // namespace tessaly::dbase::index
