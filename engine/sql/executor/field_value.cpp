// The public door to the conversion that INSERT and UPDATE apply to each value they store, so
// that a value typed anywhere else (the grid) is read exactly as the SQL layer reads it.
#include "sql/executor/statements.h"
#include "tessaly/sql.h"

namespace tessaly {

Value value_for_field(const Value& v, const Field& f, const Table& table, int64_t record) {
  return sql::to_field(v, f, table, record);
}

}  // namespace tessaly
