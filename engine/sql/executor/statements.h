// Carrying out the statements that change tables (INSERT, UPDATE, DELETE) and the data
// definition statements. Each either completes or leaves the files as they were.
#pragma once

#include <cstdint>

#include "sql/ast/ast.h"
#include "sql/binder/catalog.h"

namespace tessaly::sql {

int64_t run_insert(const Statement& st, Catalog& cat);
int64_t run_update(const Statement& st, Catalog& cat);
int64_t run_delete(const Statement& st, Catalog& cat);

void run_create_table(const Statement& st, Catalog& cat);
void run_drop_table(const Statement& st, Catalog& cat);
void run_alter_table(const Statement& st, Catalog& cat);
void run_create_index(const Statement& st, Catalog& cat);
void run_drop_index(const Statement& st, Catalog& cat);

// The value as field `f` of `table` stores it; throws a kInvalid Error naming the table,
// record, column and value when it does not fit.
Value to_field(const Value& v, const Field& f, const Table& table, int64_t record);

}  // namespace tessaly::sql
