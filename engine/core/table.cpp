// What the table interface does for formats that have no quicker way of their own.
#include "tessaly/table.h"

#include "tessaly/env.h"
#include "tessaly/error.h"

namespace tessaly {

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

void Table::remove_rows(const std::vector<RowId>& ids) {
  for (RowId id : ids) remove(id);
}

std::optional<RowId> Table::find_key(const Row&) {
  throw Error(ErrorCode::kUnsupported, "table " + path() + " has no primary key");
}

std::unique_ptr<Cursor> Table::index_scan(size_t index, const KeyRange&, const std::vector<bool>*) {
  throw Error(ErrorCode::kUnsupported,
              "table " + path() + " has no index number " + std::to_string(index));
}

std::vector<std::string> TableFormat::files(const std::string& path, Env* env) {
  if (!env) env = Env::default_env();
  const std::string dir = path::directory(path);
  std::vector<std::string> names;
  try {
    names = env->list_dir(dir.empty() ? "." : dir);
  } catch (const Error&) {
    // A folder that cannot be listed still lets its files be opened by their names.
    if (env->exists(path)) names.push_back(path::filename(path));
  }
  return files_in(path, names);
}

}  // namespace tessaly
