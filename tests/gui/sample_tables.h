// Small tables written through the engine for the window's tests, and a way to run a statement
// on them outside the window to check what the window did.
#pragma once

#include <string>

#include "tessaly/sql.h"
#include "tessaly/table.h"

namespace tessaly::testing {

// people.EXT (EXT "db" or "dbf") in `dir`: three rows, the third with every field but ID NULL.
// `keyed`: ID is the primary key (Paradox only).
inline void make_people(const std::string& dir, const std::string& ext, bool keyed = false) {
  Database db(dir, ext == "dbf" ? "DBASE" : "PARADOX");
  db.execute("CREATE TABLE \"people." + ext +
             "\" (ID INTEGER, NAME CHAR(20), PRICE NUMERIC(8,2), BORN DATE" +
             (keyed ? ", PRIMARY KEY (ID))" : ")"));
  db.execute("INSERT INTO \"people." + ext + "\" VALUES (1, 'Ann', 12.5, DATE '2020-01-31')");
  db.execute("INSERT INTO \"people." + ext + "\" VALUES (2, 'Bob', 3, DATE '1999-12-01')");
  db.execute("INSERT INTO \"people." + ext + "\" (ID) VALUES (3)");
}

// big.dbf in `dir`: ID 1..rows.
inline void make_big(const std::string& dir, int rows) {
  const std::string file = dir + "/big.dbf";
  create_table(file, Schema({Field{"ID", FieldType::kNumeric, 10, 0}}));
  auto table = open_table(file);
  table->begin();
  for (int i = 1; i <= rows; ++i) table->insert(Row{Value::integer(i)});
  table->commit();
}

// The values of the first row and column of `sql`'s result, as text.
inline std::string first_value(const std::string& dir, const std::string& sql) {
  Database db(dir, "PARADOX");
  auto result = db.execute(sql);
  if (!result.has_result_set() || !result.rows->next()) return "<no row>";
  return result.rows->row().at(0).to_string();
}

}  // namespace tessaly::testing
