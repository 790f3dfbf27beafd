// The engine's side of the interoperability tests, driven by the Python scripts:
//   interop_engine write-dbase DIR | write-paradox DIR   write the suites (+ .expected.json)
//   interop_engine dump TABLE [CODEPAGE]                  print a table as the engine reads it
//   interop_engine edit TABLE [CODEPAGE]                  apply the standard edit to a table
// (CODEPAGE: the page of a table that does not say its own, as tessaly-sql --codepage.)
// Output is the tagged JSON of value_json.h; errors go to stderr with exit status 1.
#include <cstdio>
#include <iostream>
#include <string>

#include "scenario.h"
#include "tessaly/codepage.h"
#include "tessaly/error.h"
#include "tessaly/table.h"
#include "value_json.h"

namespace {

using namespace tessaly;

int dump(const std::string& path, int codepage) {
  OpenOptions opts;
  opts.read_only = true;
  opts.codepage = codepage;
  auto table = open_table(path, opts);
  std::vector<Row> rows;
  auto cursor = table->scan();
  while (cursor->next()) rows.push_back(cursor->row());
  if (rows.size() != table->row_count())
    throw Error(ErrorCode::kInvalid, "scan gave " + std::to_string(rows.size()) +
                                         " rows but row_count() says " +
                                         std::to_string(table->row_count()));
  Schema schema = table->schema();
  schema.key_fields = table->key_fields();
  interop::write_table_json(std::cout, schema, rows);
  for (const auto& w : table->warnings()) std::cerr << "warning: " << w << "\n";
  return 0;
}

// Another program's table edited by the engine: the last field of the first record changes
// (text -> "edited", numbers + 1 or + 0.5, logicals flip, bytes -> "edited"), and the second
// record is deleted and inserted again (an unkeyed table gets it at the end, a keyed one back in
// its place). The scripts check the result with that program's own reader.
int edit(const std::string& path, int codepage) {
  OpenOptions opts;
  opts.codepage = codepage;
  auto table = open_table(path, opts);
  if (table->row_count() < 3) throw Error(ErrorCode::kInvalid, "edit needs three records");
  Row first = table->read(table->row_id(0));
  Value& v = first.back();
  switch (v.kind()) {
    case Value::Kind::kText:
      v = Value::text("edited");
      break;
    case Value::Kind::kBytes:
      v = Value::bytes("edited");
      break;
    case Value::Kind::kInt:
      v = Value::integer(v.as_int() + 1);
      break;
    case Value::Kind::kDouble:
      v = Value::real(v.as_double() + 0.5);
      break;
    case Value::Kind::kBool:
      v = Value::boolean(!v.as_bool());
      break;
    case Value::Kind::kNull:
      break;
    default:
      throw Error(ErrorCode::kInvalid, "edit does not change a last field of this kind");
  }
  table->update(table->row_id(0), first);
  Row second = table->read(table->row_id(1));
  table->remove(table->row_id(1));
  table->insert(second);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s write-dbase|write-paradox DIR | dump|edit TABLE [CODEPAGE]\n",
                 argv[0]);
    return 2;
  }
  std::string cmd = argv[1];
  const int codepage = argc == 4 ? CodePage::number_for_name(argv[3]) : 0;
  try {
    if (cmd == "write-dbase") {
      interop::write_dbase_suite(argv[2]);
      return 0;
    }
    if (cmd == "write-paradox") {
      interop::write_paradox_suite(argv[2]);
      return 0;
    }
    if (cmd == "dump") return dump(argv[2], codepage);
    if (cmd == "edit") return edit(argv[2], codepage);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
  return 2;
}
