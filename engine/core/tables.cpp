// Opening, creating and dropping tables by path: the extension picks the format.
#include <cctype>

#include "core/journal.h"
#include "core/table_lock.h"
#include "core/work_dir.h"
#include "dbase/format.h"
#include "paradox/format.h"
#include "tessaly/error.h"
#include "tessaly/table.h"

namespace tessaly {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Env* env_or_default(Env* env) {
  return env ? env : Env::default_env();
}

TableFormat& format_for(const std::string& path) {
  auto f = format_of(path);
  if (!f)
    throw Error(
        ErrorCode::kUnsupported,
        "\"" + path + "\" is not a table: the name must end in .db (Paradox) or .dbf (dBASE)");
  return table_format(*f);
}

// Removes what a CREATE, ALTER or DROP of the table at `path`, which does not exist, left when
// it was stopped: companions without their table, a journal, work folders. A CREATE of the same
// name running in another program at this moment loses its work folder and fails.
void clear_leftovers(TableFormat& format, Env* env, const std::string& path) {
  for (const std::string& f : format.files(path, env))
    if (!format_of(f)) env->remove(f);
  if (auto journal = env->resolve(Journal::path_for(path))) env->remove(*journal);
  const std::string dir = path::directory(path);
  const std::string create = lower(WorkDir::create_prefix(path));
  const std::string rebuild = lower(path::filename(WorkDir::for_rebuild(path)));
  for (const std::string& name : env->list_dir(dir.empty() ? "." : dir)) {
    const std::string l = lower(name);
    if (l == rebuild || l.compare(0, create.size(), create) == 0)
      WorkDir::remove(env, path::join(dir, name));
  }
}

}  // namespace

RowId Table::update_fields(RowId id, const std::vector<int>& fields, const Row& values) {
  if (fields.size() != values.size())
    throw Error(
        ErrorCode::kInvalid,
        std::to_string(values.size()) + " values for " + std::to_string(fields.size()) + " fields",
        ErrorPlace{path(), -1, ""});
  Row row = read(id);
  for (size_t k = 0; k < fields.size(); ++k) {
    if (fields[k] < 0 || static_cast<size_t>(fields[k]) >= row.size())
      throw Error(ErrorCode::kInvalid, "there is no field " + std::to_string(fields[k]),
                  ErrorPlace{path(), -1, ""});
    row[fields[k]] = values[k];
  }
  return update(id, row);
}

std::optional<RowId> Table::find_key(const Row&) {
  throw Error(ErrorCode::kUnsupported, "table " + path() + " has no primary key");
}

std::unique_ptr<Cursor> Table::index_scan(size_t index, const KeyRange&, const std::vector<bool>*) {
  throw Error(ErrorCode::kUnsupported,
              "table " + path() + " has no index number " + std::to_string(index));
}

std::optional<Format> format_of(const std::string& path) {
  std::string ext = lower(path::extension(path));
  if (ext == ".db") return Format::kParadox;
  if (ext == ".dbf") return Format::kDbase;
  return std::nullopt;
}

TableFormat& table_format(Format f) {
  return f == Format::kParadox ? paradox::format() : dbase::format();
}

std::unique_ptr<Table> open_table(const std::string& path, const OpenOptions& opts) {
  TableFormat& format = format_for(path);
  Env* env = env_or_default(opts.env);
  auto found = env->resolve(path);
  if (!found) throw Error(ErrorCode::kNotFound, "table " + path + " does not exist");
  OpenOptions o = opts;
  o.env = env;
  return format.open(*found, o);
}

void create_table(const std::string& path, const Schema& schema, const CreateOptions& opts) {
  TableFormat& format = format_for(path);
  CreateOptions o = opts;
  Env* env = o.env = env_or_default(opts.env);
  auto exists = [&] {
    if (env->resolve(path)) throw Error(ErrorCode::kInvalid, "table " + path + " already exists");
  };
  exists();
  clear_leftovers(format, env, path);
  WorkDir work(env, WorkDir::for_create(path));
  const std::string made = work.file(path::filename(path));
  format.create(made, schema, o);
  OpenOptions oo;
  oo.env = env;
  for (const IndexSpec& spec : o.indexes) format.create_index(made, spec, oo);
  // The companions take their places first: until the table's own file follows, they are
  // leftovers that the next CREATE of the name clears.
  const std::string dir = path::directory(path);
  std::vector<std::string> files = format.files(made, env);  // the table's own file first
  std::vector<std::string> placed;
  try {
    exists();
    for (size_t i = files.size(); i-- > 1;) {
      const std::string to = path::join(dir, path::filename(files[i]));
      env->rename(files[i], to);
      placed.push_back(to);
    }
    env->rename(made, path);
  } catch (...) {
    for (const std::string& p : placed) {
      try {
        env->remove(p);
      } catch (const Error&) {
        // Still a leftover of a table that does not exist; the next CREATE clears it.
      }
    }
    throw;
  }
  env->sync_dir(dir);
}

void drop_table(const std::string& path, Env* env) {
  TableFormat& format = format_for(path);
  env = env_or_default(env);
  auto found = env->resolve(path);
  if (!found) throw Error(ErrorCode::kNotFound, "table " + path + " does not exist");
  // Under the write lock, so that no other program is half way through a write. The table's
  // own file goes first: once it is gone the table is, whatever companions a crash leaves.
  const bool paradox = *format_of(*found) == Format::kParadox;
  TableLock lock(env, *found,
                 paradox ? paradox_lock_scheme(*found) : dbase_lock_scheme(env, *found), 5000,
                 nullptr);
  lock.acquire(LockMode::kExclusive);
  std::vector<std::string> files = format.files(*found, env);
  for (const std::string& f : files) env->remove(f);
  if (env->exists(Journal::path_for(*found))) env->remove(Journal::path_for(*found));
  env->sync_dir(path::directory(*found));
}

}  // namespace tessaly
