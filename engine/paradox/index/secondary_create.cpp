// CREATE INDEX on a Paradox table: the file names Paradox would give the index, a new data
// file header, and the first build of both files (removed again when anything fails, whenever
// the process stops).
#include <cstdio>

#include "paradox/index/data_file.h"
#include "paradox/index/secondary_index.h"

namespace tessaly::paradox::idx {

void Secondary::create(const IndexSpec& spec, const RawRecordSource& records) {
  ErrorPlace place = at(layout_.path);
  if (read_only_) throw Error(ErrorCode::kReadOnly, "the table is open read-only", place);
  if (layout_.key_fields == 0)
    throw Error(ErrorCode::kUnsupported,
                "secondary indexes can be created on keyed Paradox tables only: the index of "
                "an unkeyed table points at records by position, which this engine does not "
                "write",
                place);
  if (layout_.version < 40)
    throw Error(ErrorCode::kUnsupported,
                "secondary indexes can be created on Paradox 4.0 and later tables only", place);
  if (spec.descending && layout_.version < 70)
    throw Error(ErrorCode::kUnsupported, "descending secondary indexes need a Paradox 7 table",
                place);
  if (spec.unique)
    throw Error(ErrorCode::kUnsupported,
                "unique secondary indexes cannot be created on Paradox tables", place);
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
    i.fields.push_back(static_cast<size_t>(it - layout_.fields.begin()));
    i.descending.push_back(spec.descending);
  }
  const FieldLayout& first = layout_.fields[i.fields[0]];
  i.composite = i.fields.size() > 1 || spec.descending || !iequals(spec.name, first.name);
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

  NewDataFile nd;
  nd.file_type = i.composite ? kSecondaryDataIncG : kSecondaryDataInc;
  nd.version = layout_.version;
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
  // again on a failure here or at the next open after a crash.
  i.x_path = x_path;
  i.y_path = y_path;
  Transaction tx(&env_, layout_.path, {}, {x_path, y_path});
  i.x = std::make_unique<TxFile>(env_.open(x_path, OpenMode::kCreate));
  tx.adopt(i.x.get());
  i.y = std::make_unique<TxFile>(env_.open(y_path, OpenMode::kCreate));
  tx.adopt(i.y.get());
  std::string raw = new_data_header(nd, path::filename(x_path));
  i.x->write_at(0, raw.data(), raw.size());
  write(i, records);
  tx.commit();
  indexes_.push_back(std::move(i));
}

}  // namespace tessaly::paradox::idx
