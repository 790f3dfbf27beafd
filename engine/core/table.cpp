// What the table interface does for formats that have no quicker way of their own.
#include "tessaly/table.h"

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

std::optional<RowId> Table::find_key(const Row&) {
  throw Error(ErrorCode::kUnsupported, "table " + path() + " has no primary key");
}

std::unique_ptr<Cursor> Table::index_scan(size_t index, const KeyRange&, const std::vector<bool>*) {
  throw Error(ErrorCode::kUnsupported,
              "table " + path() + " has no index number " + std::to_string(index));
}

}  // namespace tessaly
