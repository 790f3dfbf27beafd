// CREATE/DROP/ALTER TABLE and CREATE/DROP INDEX. Types of the dialect map to the nearest field
// type of the table's format; ALTER rebuilds the table in a folder of its own and puts the new
// bytes in place of the old in one journaled write.
#include <algorithm>
#include <cctype>

#include "core/work_dir.h"
#include "sql/executor/statements.h"
#include "sql/plan/stream.h"
#include "tessaly/codepage.h"
#include "tessaly/error.h"
#include "tessaly/txfile.h"

namespace tessaly::sql {
namespace {

std::string at_pos(Pos p) {
  return " (line " + std::to_string(p.line) + ", column " + std::to_string(p.column) + ")";
}

Field make(const std::string& name, FieldType t, uint8_t native, int size, int decimals = 0) {
  Field f;
  f.name = name;
  f.type = t;
  f.native = native;
  f.size = size;
  f.decimals = decimals;
  return f;
}

// Paradox field type bytes.
Field paradox_field(const ColumnDef& d, bool* ok) {
  const TypeName& t = d.type;
  const std::string& n = t.name;
  *ok = true;
  if (n == "CHAR" || n == "VARCHAR" || n == "CHARACTER" || n == "TEXT") {
    int size = t.size < 0 ? (n == "TEXT" ? 255 : 1) : t.size;
    *ok = size >= 1 && size <= 255;
    return make(d.name, FieldType::kChar, 0x01, size);
  }
  if (n == "SMALLINT") return make(d.name, FieldType::kShort, 0x03, 2);
  if (n == "INTEGER" || n == "INT") return make(d.name, FieldType::kLong, 0x04, 4);
  if (n == "AUTOINC") return make(d.name, FieldType::kAutoInc, 0x16, 4);
  if (n == "FLOAT" || n == "DOUBLE" || n == "REAL")
    return make(d.name, FieldType::kDouble, 0x06, 8);
  if (n == "MONEY") return make(d.name, FieldType::kCurrency, 0x05, 8, 2);
  if (n == "NUMERIC" || n == "DECIMAL") {
    int scale = t.scale < 0 ? 0 : t.scale;
    *ok = (t.size < 0 || t.size <= 32) && scale <= 32;
    return make(d.name, FieldType::kBcd, 0x17, 17, scale);
  }
  if (n == "DATE") return make(d.name, FieldType::kDate, 0x02, 4);
  if (n == "TIME") return make(d.name, FieldType::kTime, 0x14, 4);
  if (n == "TIMESTAMP") return make(d.name, FieldType::kTimestamp, 0x15, 8);
  if (n == "BOOLEAN") return make(d.name, FieldType::kLogical, 0x09, 1);
  if (n == "BYTES") {
    int size = t.size < 0 ? 1 : t.size;
    *ok = size >= 1 && size <= 255;
    return make(d.name, FieldType::kBytes, 0x18, size);
  }
  if (n == "BLOB") {
    // The bytes the record keeps: up to 240 of the value and its 10-byte pointer.
    int size = t.size < 0 ? 10 : t.size;
    *ok = size >= 1 && size <= 250;
    switch (t.scale < 0 ? 1 : t.scale) {
      case 1:
        return make(d.name, FieldType::kMemo, 0x0C, size);
      case 2:
        return make(d.name, FieldType::kBlob, 0x0D, size);
      case 3:
        return make(d.name, FieldType::kFmtMemo, 0x0E, size);
      case 4:
        return make(d.name, FieldType::kOle, 0x0F, size);
      case 5:
        return make(d.name, FieldType::kGraphic, 0x10, size);
    }
  }
  *ok = false;
  return {};
}

// dBASE type letters.
Field dbase_field(const ColumnDef& d, bool* ok) {
  const TypeName& t = d.type;
  const std::string& n = t.name;
  *ok = true;
  if (n == "CHAR" || n == "VARCHAR" || n == "CHARACTER" || n == "TEXT") {
    // TEXT: as wide as a dBASE index key may be, so that it can be UNIQUE.
    int size = t.size < 0 ? (n == "TEXT" ? 100 : 1) : t.size;
    *ok = size >= 1 && size <= 254;
    return make(d.name, FieldType::kChar, 'C', size);
  }
  if (n == "SMALLINT") return make(d.name, FieldType::kNumeric, 'N', 6);
  if (n == "INTEGER" || n == "INT") return make(d.name, FieldType::kNumeric, 'N', 11);
  if (n == "AUTOINC") return make(d.name, FieldType::kAutoInc, '+', 4);
  // dBASE IV's F, which every dBASE reader knows, rather than dBASE 7's binary O, which few do:
  // 20 characters with 6 decimals by default (FLOAT(width, decimals) for others).
  if (n == "FLOAT" || n == "DOUBLE" || n == "REAL") {
    int w = t.size < 0 ? 20 : t.size, s = t.scale < 0 ? (t.size < 0 ? 6 : 0) : t.scale;
    *ok = w >= 1 && w <= 20 && (s == 0 || s <= w - 2);
    return make(d.name, FieldType::kNumeric, 'F', w, s);
  }
  if (n == "MONEY") return make(d.name, FieldType::kNumeric, 'N', 20, 4);
  if (n == "NUMERIC" || n == "DECIMAL") {
    int p = t.size < 0 ? 18 : t.size, s = t.scale < 0 ? 0 : t.scale;
    int width = p + 1 + (s > 0 ? 1 : 0);
    *ok = p >= 1 && s <= p && width <= 20;
    return make(d.name, FieldType::kNumeric, 'N', width, s);
  }
  if (n == "DATE") return make(d.name, FieldType::kDate, 'D', 8);
  if (n == "TIMESTAMP") return make(d.name, FieldType::kTimestamp, '@', 8);
  if (n == "BOOLEAN") return make(d.name, FieldType::kLogical, 'L', 1);
  if (n == "BLOB") {
    switch (t.scale < 0 ? 1 : t.scale) {
      case 1:
      case 3:
        return make(d.name, FieldType::kMemo, 'M', 10);
      case 2:
        return make(d.name, FieldType::kBlob, 'B', 10);
      case 4:
        return make(d.name, FieldType::kOle, 'G', 10);
    }
  }
  *ok = false;
  return {};
}

Field field_for(const ColumnDef& d, Format fmt) {
  bool ok = false;
  Field f = fmt == Format::kParadox ? paradox_field(d, &ok) : dbase_field(d, &ok);
  if (!ok) {
    std::string type = d.type.name;
    // Appended piece by piece: `"(" + std::to_string(...)` trips GCC 12's -Wrestrict.
    if (d.type.size >= 0) {
      type += '(';
      type += std::to_string(d.type.size);
      if (d.type.scale >= 0) {
        type += ',';
        type += std::to_string(d.type.scale);
      }
      type += ')';
    }
    throw Error(ErrorCode::kUnsupported, "column " + d.name + at_pos(d.pos) + ": a " +
                                             (fmt == Format::kParadox ? "Paradox" : "dBASE") +
                                             " table cannot hold the type " + type);
  }
  return f;
}

Format format_for(const std::string& path) {
  return *format_of(path);
}

// Whether an index uses the column `name`: one of its fields, or a name in its key expression or
// FOR condition (dBASE; quoted text skipped).
bool index_uses(const IndexSpec& spec, const std::string& name) {
  auto same = [&](const std::string& a) {
    return a.size() == name.size() &&
           std::equal(a.begin(), a.end(), name.begin(), [](char x, char y) {
             return std::toupper(static_cast<unsigned char>(x)) ==
                    std::toupper(static_cast<unsigned char>(y));
           });
  };
  for (const std::string& f : spec.fields)
    if (same(f)) return true;
  for (const std::string* text : {&spec.expression, &spec.filter}) {
    const std::string& t = *text;
    for (size_t i = 0; i < t.size();) {
      char c = t[i];
      if (c == '"' || c == '\'' || c == '[') {
        size_t end = t.find(c == '[' ? ']' : c, i + 1);
        i = end == std::string::npos ? t.size() : end + 1;
      } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        size_t j = i;
        while (j < t.size() && (std::isalnum(static_cast<unsigned char>(t[j])) || t[j] == '_')) ++j;
        if (same(t.substr(i, j - i))) return true;
        i = j;
      } else {
        ++i;
      }
    }
  }
  return false;
}

// Puts the bytes of `made` (a new version of the table at `table_path`, in a folder of its
// own) in place of the table's files `old`, as one journaled write: a file of both keeps its
// name (letter case included) and takes the new bytes, a new one is made, an old one alone
// goes.
void replace_files(Env* env, const std::string& table_path, const std::vector<std::string>& old,
                   const std::vector<std::string>& made) {
  auto same = [](const std::string& a, const std::string& b) {
    const std::string x = path::filename(a), y = path::filename(b);
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](char p, char q) {
             return std::tolower(static_cast<unsigned char>(p)) ==
                    std::tolower(static_cast<unsigned char>(q));
           });
  };
  const std::string dir = path::directory(table_path);
  std::vector<std::unique_ptr<TxFile>> files;  // the old files, then the new ones
  std::vector<std::string> sources;            // what each file of `files` gets, "" for none
  std::vector<std::string> to_create;
  for (const std::string& f : old) {
    files.push_back(std::make_unique<TxFile>(env->open(f, OpenMode::kReadWrite)));
    auto it =
        std::find_if(made.begin(), made.end(), [&](const std::string& m) { return same(f, m); });
    sources.push_back(it == made.end() ? "" : *it);
    files.back()->set_removed(it == made.end());
  }
  for (const std::string& m : made) {
    if (std::none_of(old.begin(), old.end(), [&](const std::string& f) { return same(f, m); })) {
      to_create.push_back(path::join(dir, path::filename(m)));
      sources.push_back(m);
    }
  }
  std::vector<TxFile*> raw;
  for (auto& f : files) raw.push_back(f.get());
  Transaction tx(env, table_path, raw, to_create);
  for (const std::string& p : to_create) {
    files.push_back(std::make_unique<TxFile>(env->open(p, OpenMode::kCreate)));
    tx.adopt(files.back().get());
  }
  std::string buf;
  for (size_t i = 0; i < files.size(); ++i) {
    if (sources[i].empty()) continue;
    auto in = env->open(sources[i], OpenMode::kRead);
    const uint64_t size = in->size();
    for (uint64_t at = 0; at < size;) {
      buf.resize(static_cast<size_t>(std::min<uint64_t>(size - at, 1 << 20)));
      in->read_exact(at, buf.data(), buf.size());
      files[i]->write_at(at, buf.data(), buf.size());
      at += buf.size();
    }
    if (files[i]->size() > size) files[i]->truncate(size);
  }
  tx.commit();
}

}  // namespace

}  // namespace tessaly::sql

namespace tessaly {

int level_version(Format format, std::string_view level) {
  std::string l;
  for (char c : level)
    if (c != ' ') l += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (format == Format::kParadox) {
    const std::pair<const char*, int> levels[] = {{"3", 30}, {"3.0", 30}, {"3.5", 35},
                                                  {"4", 40}, {"5", 50},   {"7", 70}};
    for (const auto& [name, version] : levels)
      if (l == name) return version;
    return 0;
  }
  const std::pair<const char*, int> levels[] = {
      {"3", 0x03}, {"III", 0x03},    {"4", 0x8B},   {"IV", 0x8B},          {"5", 0x8B},
      {"7", 0x04}, {"FOXPRO", 0xF5}, {"VFP", 0x30}, {"VISUALFOXPRO", 0x30}};
  for (const auto& [name, version] : levels)
    if (l == name) return version;
  return 0;
}

}  // namespace tessaly

namespace tessaly::sql {

void run_create_table(const Statement& st, Catalog& cat) {
  std::string path = cat.path_of(st.table);
  Format fmt = format_for(path);
  if (cat.existing(st.table))
    throw Error(ErrorCode::kInvalid, "table " + st.table + " already exists");
  std::vector<Field> fields;
  for (const ColumnDef& d : st.defs) {
    for (const Field& f : fields)
      if (Schema({f}).find(d.name))
        throw Error(ErrorCode::kInvalid, "column " + d.name + at_pos(d.pos) + " is defined twice");
    fields.push_back(field_for(d, fmt));
  }
  std::vector<std::string> key = st.primary_key;
  std::vector<std::vector<std::string>> uniques = st.unique_keys;
  for (const ColumnDef& d : st.defs) {
    if (d.primary_key) key.push_back(d.name);
    if (d.unique) uniques.push_back({d.name});
  }
  Schema schema(fields);
  // A Paradox table without primary key takes a UNIQUE set of leading columns as its key.
  if (fmt == Format::kParadox && key.empty() && !uniques.empty()) {
    bool leading = true;
    for (size_t i = 0; i < uniques[0].size(); ++i) {
      auto idx = schema.find(uniques[0][i]);
      leading &= idx && *idx == i;
    }
    if (leading) {
      key = uniques[0];
      uniques.erase(uniques.begin());
    }
  }
  for (size_t i = 0; i < key.size(); ++i) {
    auto idx = schema.find(key[i]);
    if (!idx) throw Error(ErrorCode::kNotFound, "PRIMARY KEY column " + key[i] + " does not exist");
    if (fmt == Format::kParadox && *idx != i)
      throw Error(ErrorCode::kInvalid,
                  "PRIMARY KEY columns must be the first columns of a "
                  "Paradox table, in key order (column " +
                      key[i] + ")");
  }
  if (fmt == Format::kParadox) schema.key_fields = static_cast<int>(key.size());
  CreateOptions o;
  o.env = cat.env();
  // The level and code page asked for, else those the driver's settings give new tables.
  const DriverSettings& defaults = cat.driver_settings(fmt);
  if (!st.level.empty()) {
    o.version = level_version(fmt, st.level);
    if (o.version == 0)
      throw Error(ErrorCode::kInvalid,
                  "LEVEL " + st.level + " is not a level of " +
                      (fmt == Format::kParadox ? "Paradox tables (3, 3.5, 4, 5, 7)"
                                               : "dBASE tables (3, 4, 5, 7, FOXPRO, VFP)"));
  } else {
    o.min_version = defaults.new_level;
  }
  o.codepage = defaults.new_codepage;
  if (!st.codepage.empty()) {
    o.codepage = CodePage::number_for_name(st.codepage);
    if (o.codepage == 0)
      throw Error(ErrorCode::kInvalid,
                  "CODEPAGE " + st.codepage + " is not a code page this engine knows");
  }
  // dBASE has no primary key: unique tags of the production index stand in for it and for
  // UNIQUE constraints, refusing duplicates where the index can say so (FoxPro .cdx; a dBASE IV
  // .mdx tag only keeps the first record of a key); on Paradox, UNIQUE becomes a unique
  // secondary index.
  if (fmt == Format::kDbase && !key.empty()) uniques.insert(uniques.begin(), key);
  for (size_t i = 0; i < uniques.size(); ++i) {
    IndexSpec spec;
    spec.name = (fmt == Format::kDbase && i == 0 && !key.empty())
                    ? "PRIMARY"
                    : "UNIQUE" + std::to_string(i + 1);
    spec.fields = uniques[i];
    spec.unique = true;
    spec.distinct = true;  // SQL constraints refuse duplicates where the index can say so
    o.indexes.push_back(std::move(spec));
  }
  create_table(path, schema, o);
}

void run_drop_table(const Statement& st, Catalog& cat) {
  auto found = cat.existing(st.table);
  if (!found && st.if_exists) return;
  if (!found) throw Error(ErrorCode::kNotFound, "table " + st.table + " does not exist");
  drop_table(*found, cat.env());
}

void run_create_index(const Statement& st, Catalog& cat) {
  // Only for its schema: the format opens the table again, under the write lock.
  Table* t = cat.open(st.table, st.table_pos, LockMode::kNone);
  for (const std::string& c : st.columns)
    if (!t->schema().find(c))
      throw Error(ErrorCode::kNotFound, "column " + c + " does not exist in table " + st.table);
  std::string path = t->path();
  IndexSpec spec;
  spec.name = st.index;
  spec.fields = st.columns;
  spec.unique = st.unique;
  spec.distinct = st.unique;
  spec.descending = st.descending;
  spec.field_descending = st.column_descending;
  OpenOptions o = cat.options();
  o.env = cat.env();
  o.lock = LockMode::kExclusive;
  table_format(format_for(path)).create_index(path, spec, o);
}

void run_drop_index(const Statement& st, Catalog& cat) {
  OpenOptions o = cat.options();
  o.env = cat.env();
  o.lock = LockMode::kExclusive;
  if (!st.table.empty()) {
    auto found = cat.existing(st.table);
    if (!found) throw Error(ErrorCode::kNotFound, "table " + st.table + " does not exist");
    table_format(format_for(*found)).drop_index(*found, st.index, o);
    return;
  }
  // No table named: the index is looked for among the directory's tables of the default driver.
  for (const std::string& name : cat.env()->list_dir(cat.directory())) {
    std::string p = path::join(cat.directory(), name);
    auto fmt = format_of(p);
    if (!fmt || path::extension(p).size() != cat.default_extension().size()) continue;
    std::string ext = path::extension(p);
    bool same = true;
    for (size_t i = 0; i < ext.size(); ++i)
      same &= std::tolower(static_cast<unsigned char>(ext[i])) == cat.default_extension()[i];
    if (!same) continue;
    try {
      table_format(*fmt).drop_index(p, st.index, o);
      return;
    } catch (const Error& e) {
      if (e.code() != ErrorCode::kNotFound) throw;
    }
  }
  throw Error(ErrorCode::kNotFound, "index " + st.index + " does not exist");
}

void run_alter_table(const Statement& st, Catalog& cat) {
  Table* old = cat.open(st.table, st.table_pos, LockMode::kExclusive);
  const std::string old_path = old->path();
  Format fmt = format_for(old_path);
  Schema schema = old->schema();
  std::vector<int> from;  // new field -> old field index, -1 for added ones
  for (size_t i = 0; i < schema.size(); ++i) from.push_back(static_cast<int>(i));
  for (const ColumnDef& d : st.defs) {
    auto idx = schema.find(d.name);
    auto& fields = schema.mutable_fields();
    if (d.drop) {
      if (!idx)
        throw Error(ErrorCode::kNotFound, "column " + d.name + at_pos(d.pos) + " does not exist");
      if (static_cast<int>(*idx) < schema.key_fields)
        throw Error(ErrorCode::kInvalid, "column " + d.name + " is part of the primary key");
      fields.erase(fields.begin() + static_cast<long>(*idx));
      from.erase(from.begin() + static_cast<long>(*idx));
    } else {
      if (idx)
        throw Error(ErrorCode::kInvalid, "column " + d.name + at_pos(d.pos) + " already exists");
      fields.push_back(field_for(d, fmt));
      from.push_back(-1);
    }
  }
  if (schema.size() == 0) throw Error(ErrorCode::kInvalid, "a table needs at least one column");
  // The indexes are made again on the new table. One that uses a dropped column stops the
  // ALTER, as a key column does: the user decides whether the index may go.
  std::vector<IndexSpec> indexes = old->indexes();
  for (const ColumnDef& d : st.defs) {
    if (!d.drop) continue;
    for (const IndexSpec& spec : indexes)
      if (index_uses(spec, d.name))
        throw Error(ErrorCode::kInvalid, "column " + d.name + at_pos(d.pos) + " is used by index " +
                                             spec.name + " of table " + st.table +
                                             "; drop the index first");
  }

  // The new table is made in a folder of its own under the old one's file names, so that every
  // name a format stores inside its files (an .mdx header, a Paradox header) is already the
  // table's own; then its bytes replace the old files' in one journaled write, which a crash
  // undoes whole.
  Env* env = cat.env();
  WorkDir work(env, WorkDir::for_rebuild(old_path));
  const std::string tmp = work.file(path::filename(old_path));
  CreateOptions co = old->create_options();
  co.env = env;
  try {
    create_table(tmp, schema, co);
  } catch (const Error& e) {
    // The old version cannot hold a new column's type (a Paradox 4 table gaining a LONG, a
    // FoxPro 2 table an INTEGER): the format picks one that can.
    if (co.version == 0 || (e.code() != ErrorCode::kInvalid && e.code() != ErrorCode::kUnsupported))
      throw;
    co.version = 0;
    create_table(tmp, schema, co);
  }
  TableFormat& format = table_format(fmt);
  OpenOptions oo = cat.options();
  oo.env = env;
  // The copy has the old table's key: the answer given for the old table opens it.
  if (oo.password)
    oo.password = [ask = oo.password, old_path](const std::string&) { return ask(old_path); };
  {
    auto fresh = open_table(tmp, oo);
    auto cursor = old->scan(nullptr);
    fresh->begin();
    int64_t record = 0;
    while (cursor->next()) {
      ++record;
      Row r(schema.size());
      for (size_t i = 0; i < schema.size(); ++i)
        if (from[i] >= 0) r[i] = to_field(cursor->row()[from[i]], schema[i], *fresh, record);
      fresh->insert(r);
    }
    check_rows_read(*old);
    fresh->commit();
  }
  for (const IndexSpec& spec : indexes) format.create_index(tmp, spec, oo);
  replace_files(env, old_path, format.files(old_path, env), format.files(tmp, env));
}

}  // namespace tessaly::sql
