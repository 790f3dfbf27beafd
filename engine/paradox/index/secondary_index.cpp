// Secondary indexes of a Paradox table. Each is a pair of files: the data file (.Xnn, or .XGn
// for named and composite indexes) holding one record per table record, sorted, and its tree
// (.Ynn/.YGn), the primary index of the data file. Both are rebuilt from the records after a
// write, so they never disagree with the data.
#include "paradox/index/secondary_index.h"

#include "core/external_sort.h"
#include "paradox/index/data_file.h"
#include "paradox/index/tree_index.h"

namespace tessaly::paradox {
namespace idx {

void Secondary::find() {
  std::string dir = path::directory(layout_.path);
  std::string base = path::filename(layout_.path);
  base = base.substr(0, base.size() - path::extension(base).size());
  std::vector<std::string> names = env_.list_dir(dir.empty() ? "." : dir);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string ext = path::extension(n);
    if (!is_data_file_extension(ext) || !iequals(n.substr(0, n.size() - 4), base)) continue;
    std::string x_path = path::join(dir, n);
    std::string y_name = n;
    y_name[y_name.size() - 3] = ext[1] == 'x' ? 'y' : 'Y';
    auto y_path = env_.resolve(path::join(dir, y_name));
    try {
      indexes_.push_back(load(x_path, y_path));
    } catch (const Error& e) {
      // A damaged index keeps the table readable; it only stops writes.
      Index bad;
      bad.name = n;
      bad.x_path = x_path;
      bad.y_path = y_path.value_or("");
      bad.unsupported = std::string("secondary index ") + e.what();
      indexes_.push_back(std::move(bad));
    }
  }
}

Index Secondary::load(const std::string& x_path, const std::optional<std::string>& y_path) {
  Index i;
  i.x_path = x_path;
  i.y_path = y_path.value_or("");
  i.x = open_file(x_path);
  Header h = read_header(*i.x);
  auto bad = [&](const std::string& what) { return Error::corrupt(x_path, what); };
  i.composite = h.file_type == kSecondaryDataG || h.file_type == kSecondaryDataIncG;
  i.maintained = h.file_type == kSecondaryDataInc || h.file_type == kSecondaryDataIncG;
  if (!i.composite && !i.maintained && h.file_type != kSecondaryData)
    throw bad("not a secondary index (file type " + std::to_string(h.file_type) + ")");
  i.y_type = i.composite ? kSecondaryTreeG : kSecondaryTree;
  DataFileInfo info = read_data_file_info(*i.x, h);
  i.entry_count = h.num_records;
  // Indexed fields, then the table's key (maintained) or three record pointers (not maintained).
  size_t tail = i.maintained ? layout_.key_fields + 1 : 3;
  size_t key_tail = i.maintained ? layout_.key_fields : 2;
  if (h.fields.size() <= tail || h.key_fields != h.fields.size() - tail + key_tail)
    throw bad("its fields do not fit the table's key");
  size_t k = h.fields.size() - tail;
  for (size_t f = 0; f < k; ++f) {
    uint16_t num = info.field_numbers[f] & 0x7fff;
    if (num < 1 || num > layout_.fields.size())
      throw bad("it names field " + std::to_string(num) + ", which the table does not have");
    if (!same_shape(h.fields[f], desc_of(layout_.fields[num - 1])))
      throw bad("its field \"" + h.fields[f].name + "\" differs from the table's field");
    i.fields.push_back(num - 1);
    i.descending.push_back(info.field_numbers[f] & 0x8000);
  }
  if (i.maintained)
    for (int f = 0; f < layout_.key_fields; ++f)
      if (!same_shape(h.fields[k + f], desc_of(layout_.fields[f])))
        throw bad("its copy of key field \"" + layout_.fields[f].name + "\" differs");
  i.name = i.composite ? info.index_name : layout_.fields[i.fields[0]].name;
  if (y_path) {
    i.y = open_file(*y_path);
  } else {
    i.unsupported = "secondary index \"" + i.name + "\" has no tree file beside " + x_path;
  }
  if (!i.maintained)
    i.unsupported = "secondary index \"" + i.name + "\" (" + path::filename(x_path) +
                    ") belongs to an unkeyed table and points at records by position, which this "
                    "engine does not write; writes to the table are refused while it exists";
  return i;
}

std::string Secondary::entry_of(const Index& i, uint16_t block, std::string_view raw) const {
  std::string r;
  for (size_t f : i.fields) {
    const FieldLayout& fl = layout_.fields[f];
    r.append(raw.substr(fl.offset, fl.size));
  }
  r.append(raw.substr(0, key_width()));
  r += encode_short(static_cast<int16_t>(block));
  return r;
}

int Secondary::compare_entries(const Index& i, std::string_view a, std::string_view b,
                               std::optional<size_t>* doubtful) const {
  // By the indexed fields, then by the key; text order per the table's sort order.
  const TextOrder order = text_order();
  size_t off = 0, c = 0;
  auto column = [&](const FieldLayout& f) {
    bool uncertain = false;
    const int r =
        compare_field(a.substr(off, f.size), b.substr(off, f.size), f.type, order, &uncertain);
    if (uncertain && !*doubtful) *doubtful = c;
    off += f.size;
    ++c;
    return c <= i.descending.size() && i.descending[c - 1] ? -r : r;
  };
  for (size_t f : i.fields)
    if (int r = column(layout_.fields[f])) return r;
  for (int f = 0; f < layout_.key_fields; ++f)
    if (int r = column(layout_.fields[f])) return r;
  return 0;
}

std::vector<std::string> Secondary::expected(const Index& i, const RawRecordSource& records,
                                             std::optional<size_t>* doubtful) const {
  std::vector<std::string> recs;
  records([&](uint16_t block, uint16_t, std::string_view raw) {
    recs.push_back(entry_of(i, block, raw));
  });
  doubtful->reset();
  std::stable_sort(recs.begin(), recs.end(), [&](const std::string& a, const std::string& b) {
    return compare_entries(i, a, b, doubtful) < 0;
  });
  return recs;
}

void Secondary::write(Index& i, const RawRecordSource& records) {
  Header h = read_header(*i.x);
  // The entries are sorted within a memory budget, spilling to a temporary file past it: a
  // rebuild runs on every write that changes an indexed field, at any table size.
  std::optional<size_t> doubtful;
  ExternalSort sorted(
      [&](std::string_view a, std::string_view b) { return compare_entries(i, a, b, &doubtful); },
      "the rebuild of index \"" + i.name + "\"");
  records(
      [&](uint16_t block, uint16_t, std::string_view raw) { sorted.add(entry_of(i, block, raw)); });
  const bool keep_entries = i.search == Index::Search::kUsable;
  if (keep_entries) i.entries.clear();
  // The order of some text is only known once every entry was compared, which the last
  // of them are while the file is written: a doubtful order fails the write after it, and
  // the journal takes the file back.
  std::vector<WrittenBlock> blocks =
      write_data_records(*i.x, h, sorted.size(), [&]() -> std::string_view {
        if (!sorted.next())
          throw Error(ErrorCode::kInvalid, "the index lost entries while it was sorted",
                      at(i.x->path()));
        if (keep_entries) i.entries.append(sorted.record());
        return sorted.record();
      });
  if (doubtful) {
    size_t f = *doubtful < i.fields.size() ? i.fields[*doubtful] : *doubtful - i.fields.size();
    ErrorPlace place = at(i.x->path());
    place.field = layout_.fields[f].name;
    throw Error(ErrorCode::kUnsupported,
                "secondary index \"" + i.name +
                    "\" orders text by the table's language sort "
                    "order, which this engine reproduces only for text that differs in more than "
                    "letter case and holds no characters outside ASCII",
                place);
  }
  TreeSpec spec;
  spec.file_type = i.y_type;
  spec.version = h.version;
  spec.sort_order = h.sort_order;
  spec.key_fields.assign(h.fields.begin(), h.fields.begin() + h.key_fields);
  size_t ykw = 0;
  for (const auto& d : spec.key_fields) ykw += field_width(d);
  std::vector<TreeEntry> leaves;
  for (const auto& b : blocks) leaves.push_back({b.first.substr(0, ykw), b.number, b.count});
  write_tree(*i.y, spec, leaves);
  i.entry_count = sorted.size();
  // What look-ups read is what was just written (kept above); an index not yet compared with
  // the records is compared at its next use. (A write that fails opens the indexes afresh.)
  if (!keep_entries) i.search = Index::Search::kUnchecked;
}

Index& Secondary::named(const std::string& name) {
  auto it = std::find_if(indexes_.begin(), indexes_.end(),
                         [&](const Index& i) { return iequals(i.name, name); });
  if (it == indexes_.end())
    throw Error(ErrorCode::kNotFound, "the table has no index \"" + name + "\"", at(layout_.path));
  return *it;
}

void Secondary::drop(const std::string& name) {
  Index& found = named(name);
  if (read_only_)
    throw Error(ErrorCode::kReadOnly, "the table is open read-only", at(layout_.path));
  // Both files go in one journaled write: kept whole in the journal first, so that a crash
  // in between brings back the one already removed.
  std::vector<std::unique_ptr<TxFile>> files;
  std::vector<TxFile*> raw;
  for (const std::string* p : {&found.x_path, &found.y_path}) {
    if (p->empty()) continue;
    files.push_back(std::make_unique<TxFile>(env_.open(*p, OpenMode::kReadWrite)));
    files.back()->set_removed(true);
    raw.push_back(files.back().get());
  }
  Transaction tx(&env_, layout_.path, raw);
  tx.commit();
  indexes_.erase(indexes_.begin() + (&found - indexes_.data()));
}

}  // namespace idx

std::unique_ptr<SecondaryIndexes> SecondaryIndexes::open(Env& env, const TableLayout& layout,
                                                         bool read_only) {
  auto s = std::make_unique<idx::Secondary>(env, layout, read_only);
  s->find();
  return s;
}

}  // namespace tessaly::paradox
