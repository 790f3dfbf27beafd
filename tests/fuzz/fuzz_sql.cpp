// libFuzzer target over the SQL engine: an input is a script run statement by statement against
// a small database of both formats kept in memory (fresh for every input). An input starting
// with "--dbase" runs with the DBASE default driver, else PARADOX.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mem_env.h"
#include "tessaly/error.h"
#include "tessaly/sql.h"
#include "tessaly/table.h"

namespace {

using namespace tessaly;

Field fld(const char* name, FieldType type, uint8_t native, int size, int decimals = 0) {
  Field f;
  f.name = name;
  f.type = type;
  f.native = native;
  f.size = size;
  f.decimals = decimals;
  return f;
}

void fill(Env& env, const std::string& path, const Schema& schema, int rows, Row (*make)(int)) {
  CreateOptions c;
  c.env = &env;
  create_table(path, schema, c);
  OpenOptions o;
  o.env = &env;
  auto table = open_table(path, o);
  for (int i = 0; i < rows; ++i) table->insert(make(i));
}

// The database every input starts from: t1 as sqllogictest's select scripts declare it, a keyed
// Paradox table with dates, decimals and memos, and a dBASE table.
std::unique_ptr<fuzz::MemEnv> make_template() {
  auto env = std::make_unique<fuzz::MemEnv>();
  env->add_directory("/db");
  try {
    Schema t1({fld("a", FieldType::kLong, 0x04, 4), fld("b", FieldType::kLong, 0x04, 4),
               fld("c", FieldType::kLong, 0x04, 4), fld("d", FieldType::kLong, 0x04, 4),
               fld("e", FieldType::kLong, 0x04, 4)});
    fill(*env, "/db/t1.db", t1, 12, [](int i) {
      Row r;
      for (int k = 0; k < 5; ++k)
        r.push_back(i % 5 == k ? Value::null() : Value::integer(100 + i * 7 + k * 3));
      return r;
    });
    Schema t2({fld("k", FieldType::kChar, 0x01, 10), fld("d", FieldType::kDate, 0x02, 4),
               fld("n", FieldType::kBcd, 0x17, 17, 2), fld("m", FieldType::kMemo, 0x0C, 20)});
    t2.key_fields = 1;
    fill(*env, "/db/t2.db", t2, 6, [](int i) {
      return Row{Value::text("key" + std::to_string(i)), Value::date(730000 + i * 40),
                 Value::decimal(Decimal{i * 1234 - 3000, 2}),
                 Value::text(std::string(i * 15, 'm'))};
    });
    Schema t3({fld("C", FieldType::kChar, 'C', 20), fld("N", FieldType::kNumeric, 'N', 10, 2),
               fld("D", FieldType::kDate, 'D', 8), fld("L", FieldType::kLogical, 'L', 1)});
    fill(*env, "/db/t3.dbf", t3, 6, [](int i) {
      return Row{Value::text("row " + std::to_string(i)), Value::decimal(Decimal{i * 250, 2}),
                 Value::date(735000 + i), Value::boolean(i % 2)};
    });
  } catch (const Error& e) {
    // A template the engine cannot build still leaves statements to fuzz (CREATE, errors...).
    std::fprintf(stderr, "fuzz_sql: template database incomplete: %s\n", e.what());
  }
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<fuzz::MemEnv> kTemplate = make_template();
  std::string_view script(reinterpret_cast<const char*>(data), size);
  auto env = kTemplate->clone();
  OpenOptions opts;
  opts.env = env.get();
  Database db("/db", script.substr(0, 7) == "--dbase" ? "DBASE" : "PARADOX", opts);
  std::vector<std::string> statements;
  try {
    statements = Database::split_statements(script);
  } catch (const Error&) {
    return 0;
  }
  size_t run = 0;
  for (const std::string& sql : statements) {
    if (++run > 16) break;
    try {
      StatementResult result = db.execute(sql);
      if (!result.rows) continue;
      (void)result.rows->columns();
      for (int n = 0; n < 100000 && result.rows->next(); ++n) (void)result.rows->row();
    } catch (const Error&) {
    }
  }
  return 0;
}
