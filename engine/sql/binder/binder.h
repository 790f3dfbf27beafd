// Resolves the names of a statement (tables, columns, correlation names, aliases) and compiles
// its expressions and selections into executable plans.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/binder/catalog.h"
#include "sql/plan/stream.h"
#include "tessaly/sql.h"

namespace tessaly::sql {

// A compiled selection: its rows as a stream and the description of its columns.
struct BoundQuery {
  std::unique_ptr<Stream> stream;
  std::vector<ResultColumn> columns;
  std::vector<Collation> collations;  // per column: the text order it sorts and compares by
};

class Binder {
 public:
  explicit Binder(Catalog& catalog);
  ~Binder();

  // A selection (with UNION and ORDER BY) as a stream of rows.
  BoundQuery select(const Select& s);

  // For UPDATE and DELETE: expressions over the rows of one table, evaluated with a frame whose
  // slot 0 is the row; a null table gives a scope without columns (INSERT VALUES).
  void use_table(Table* table, const std::string& name);
  NodePtr expression(const Expr& e);
  // The fields of the use_table() table that the expressions compiled so far read.
  std::vector<bool> table_needed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The static type of a table field as expressions see it.
TypeInfo type_of_field(const Field& f);
// CAST's target type from its written name; throws naming the type.
TypeInfo cast_target(const TypeName& t);

}  // namespace tessaly::sql
