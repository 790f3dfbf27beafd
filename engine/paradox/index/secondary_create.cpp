// CREATE INDEX on a Paradox table: the file names Paradox would give the index, a new data
// file header, and the first build of both files (removed again when anything fails, whenever
// the process stops).
#include <cstdio>

#include "core/external_sort.h"
#include "paradox/index/data_file.h"
#include "paradox/index/secondary_index.h"

namespace tessaly::paradox::idx {

void Secondary::create(const IndexSpec& spec, const RawRecordSource& records,
                       const LevelRaise* raise) {
  ErrorPlace place = at(layout_.path);
  if (read_only_) throw Error(ErrorCode::kReadOnly, "the table is open read-only", place);
  if (layout_.key_fields == 0)
    throw Error(ErrorCode::kUnsupported,
                "secondary indexes can be created on keyed Paradox tables only: the index of "
                "an unkeyed table points at records by position in a way no public description "
                "of the format gives (a primary key makes the table keyed)",
                place);
  const int level = secondary_index_level(spec);
  if ((raise ? raise->version : layout_.version) < level)
    throw Error(ErrorCode::kUnsupported,
                "this index needs a Paradox " + std::to_string(level / 10) + " table", place);
  if (spec.fields.empty()) throw Error(ErrorCode::kInvalid, "the index names no field", place);
  for (const auto& i : indexes_)
    if (iequals(i.name, spec.name))
      throw Error(ErrorCode::kInvalid, "index \"" + spec.name + "\" already exists", place);
  Index i;
  i.maintained = true;
  for (const auto& name : spec.fields) {
    auto it = std::find_if(layout_.fields.begin(), layout_.fields.end(),
                           [&](const FieldLayout& f) { return iequals(f.name, name); });
    if (it == layout_.fields.end()) {
      place.field = name;
      throw Error(ErrorCode::kNotFound, "the table has no field \"" + name + "\"", place);
    }
    uint8_t t = it->type;
    if (t == 0x0c || t == 0x0d || t == 0x0e || t == 0x0f || t == 0x10) {
      place.field = it->name;
      throw Error(ErrorCode::kUnsupported, "memo and blob fields cannot be indexed", place);
    }
    size_t n = i.fields.size();
    i.fields.push_back(static_cast<size_t>(it - layout_.fields.begin()));
    i.descending.push_back(n < spec.field_descending.size() ? bool(spec.field_descending[n])
                                                            : spec.descending);
  }
  const FieldLayout& first = layout_.fields[i.fields[0]];
  bool any_descending =
      std::find(i.descending.begin(), i.descending.end(), true) != i.descending.end();
  i.composite = i.fields.size() > 1 || any_descending || !iequals(spec.name, first.name);
  i.name = i.composite ? spec.name : first.name;
  i.y_type = i.composite ? kSecondaryTreeG : kSecondaryTree;

  // File names: .Xnn with the field number in hex, or the first free .XGn.
  std::string ext = path::extension(layout_.path);
  bool lower = ext.size() > 1 && std::islower(static_cast<unsigned char>(ext[1]));
  auto x_of = [&](const std::string& suffix) {
    std::string e = "." + (lower ? suffix : upper(suffix));
    if (lower)
      for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return path::replace_extension(layout_.path, e);
  };
  std::string suffix;
  if (!i.composite) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "X%02X", static_cast<unsigned>(i.fields[0] + 1));
    suffix = buf;
  } else {
    const char* digits = "0123456789ABCDEF";
    for (int n = 0; n < 16 && suffix.empty(); ++n)
      if (!env_.resolve(x_of(std::string("XG") + digits[n])))
        suffix = std::string("XG") + digits[n];
    if (suffix.empty())
      throw Error(ErrorCode::kUnsupported, "the table has 16 named indexes", place);
  }
  std::string x_path = x_of(suffix);
  std::string y_suffix = suffix;
  y_suffix[0] = 'Y';
  std::string y_path = x_of(y_suffix);
  if (env_.resolve(x_path) || env_.resolve(y_path))
    throw Error(ErrorCode::kInvalid, "an index file " + path::filename(x_path) + " already exists",
                place);

  // Paradox keeps a unique index's flag where no public description of the format says, so the
  // index is stored as an ordinary one; what can be promised is that the rows it starts from
  // are distinct, checked before any file is made.
  if (spec.unique) check_distinct(i, records);

  NewDataFile nd;
  nd.file_type = i.composite ? kSecondaryDataIncG : kSecondaryDataInc;
  nd.version = raise ? raise->version : layout_.version;
  nd.block_size = layout_.block_size;
  nd.sort_order = static_cast<uint8_t>(layout_.sort_order);
  nd.codepage = layout_.codepage;
  for (size_t n = 0; n < i.fields.size(); ++n) {
    nd.fields.push_back(desc_of(layout_.fields[i.fields[n]]));
    nd.info.field_numbers.push_back(
        static_cast<uint16_t>((i.fields[n] + 1) | (i.descending[n] ? 0x8000 : 0)));
  }
  for (int f = 0; f < layout_.key_fields; ++f) nd.fields.push_back(desc_of(layout_.fields[f]));
  nd.fields.push_back({0x03, 2, "Blk Num"});
  for (size_t n = i.fields.size(); n < nd.fields.size(); ++n)
    nd.info.field_numbers.push_back(static_cast<uint16_t>(n + 1));
  nd.key_fields = static_cast<uint16_t>(i.fields.size() + layout_.key_fields);
  {
    auto db = env_.open(layout_.path, OpenMode::kRead);
    nd.info.sort_order_name = read_sort_order_name(*db);
  }
  if (nd.info.sort_order_name.empty() && layout_.sort_order == 0) nd.info.sort_order_name = "ascii";
  nd.info.index_name = spec.name;

  // One journaled write makes both files: named in the journal before they exist, they go
  // again on a failure here or at the next open after a crash. A level raise joins it with the
  // table's files and the other indexes, which it rewrites at the new level.
  i.x_path = x_path;
  i.y_path = y_path;
  std::vector<TxFile*> files;
  if (raise) {
    files = raise->files;
    for (TxFile* f : this->files()) files.push_back(f);
  }
  Transaction tx(&env_, layout_.path, files, {x_path, y_path});
  const TableLayout before = layout_;
  try {
    if (raise) {
      raise->apply();
      layout_.version = raise->version;
      if (layout_.codepage == 0) layout_.codepage = 437;  // what a header without one meant
      for (Index& other : indexes_) {
        reheader(other);
        write(other, records);
      }
    }
    i.x = std::make_unique<TxFile>(env_.open(x_path, OpenMode::kCreate));
    tx.adopt(i.x.get());
    i.y = std::make_unique<TxFile>(env_.open(y_path, OpenMode::kCreate));
    tx.adopt(i.y.get());
    std::string raw = new_data_header(nd, path::filename(x_path));
    i.x->write_at(0, raw.data(), raw.size());
    write(i, records);
    tx.commit();
  } catch (...) {
    layout_ = before;
    throw;
  }
  indexes_.push_back(std::move(i));
}

void Secondary::check_distinct(const Index& i, const RawRecordSource& records) const {
  ExternalSort keys(nullptr, "the check of unique index \"" + i.name + "\"");
  std::string k;
  records([&](uint16_t, uint16_t, std::string_view raw) {
    k.clear();
    for (size_t f : i.fields) {
      const FieldLayout& fl = layout_.fields[f];
      std::string_view v = raw.substr(fl.offset, fl.size);
      if (v.find_first_not_of('\0') == std::string_view::npos) return;  // blank: no clash
      k.append(v);
    }
    keys.add(k);
  });
  std::string last;
  for (bool first = true; keys.next(); first = false) {
    if (!first && keys.record() == last)
      throw Error(ErrorCode::kConstraint,
                  "unique index \"" + i.name + "\" cannot be made: two records hold the same " +
                      "values in its fields",
                  at(layout_.path));
    last.assign(keys.record());
  }
}

void Secondary::reheader(Index& i) {
  Header h = read_header(*i.x);
  DataFileInfo info = read_data_file_info(*i.x, h);
  NewDataFile nd;
  nd.file_type = h.file_type;
  nd.version = layout_.version;
  nd.block_size = h.block_size;
  nd.sort_order = h.sort_order;
  nd.codepage = layout_.codepage;
  nd.key_fields = h.key_fields;
  nd.fields = h.fields;
  nd.info = info;
  std::string raw = new_data_header(nd, path::filename(i.x_path));
  i.x->truncate(0);
  i.x->write_at(0, raw.data(), raw.size());
}

}  // namespace tessaly::paradox::idx

namespace tessaly::paradox {

int secondary_index_level(const IndexSpec& spec) {
  bool desc = spec.descending;
  for (bool d : spec.field_descending) desc = desc || d;
  return desc || spec.unique ? 70 : 40;
}

}  // namespace tessaly::paradox
