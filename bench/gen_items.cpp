// gen_items: the table of the scan and look-up benchmarks, in either format.
//   gen_items dbase|paradox TABLE CSV COUNT [KEYS_CSV LOOKUPS]
// The Paradox table is keyed on ID (records inserted in key order), at level 7 when its
// records need more than 65,535 blocks of 4 KB. With KEYS_CSV, also writes
// LOOKUPS random existing keys, one a line, for the look-up benchmark on both sides.
#include <cstdio>
#include <iostream>
#include <string>

#include "bench/data.h"
#include "tessaly/error.h"

namespace tb = tessaly::bench;
using tessaly::FieldType;
using tessaly::Value;

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::cerr << "usage: gen_items dbase|paradox TABLE CSV COUNT [KEYS_CSV LOOKUPS]\n";
    return 2;
  }
  std::string kind = argv[1];
  bool paradox = kind == "paradox";
  long count = std::stol(argv[4]);
  try {
    tessaly::Schema schema;
    if (paradox) {
      schema = tessaly::Schema(
          {tb::field("ID", FieldType::kLong), tb::field("NAME", FieldType::kChar, 20),
           tb::field("CITY", FieldType::kChar, 16), tb::field("AMOUNT", FieldType::kDouble),
           tb::field("QTY", FieldType::kShort), tb::field("BORN", FieldType::kDate),
           tb::field("ACTIVE", FieldType::kLogical)});
      schema.key_fields = 1;
    } else {
      schema = tessaly::Schema(
          {tb::field("ID", FieldType::kNumeric, 8), tb::field("NAME", FieldType::kChar, 20),
           tb::field("CITY", FieldType::kChar, 16), tb::field("AMOUNT", FieldType::kNumeric, 11, 2),
           tb::field("QTY", FieldType::kNumeric, 5), tb::field("BORN", FieldType::kDate, 8),
           tb::field("ACTIVE", FieldType::kLogical, 1)});
    }
    tb::Random rnd(42);
    tb::TableWriter out(
        argv[2], schema, argv[3],
        paradox ? tb::paradox_options(argv[2], schema, count) : tessaly::CreateOptions{});
    tessaly::Row row(7);
    for (long id = 1; id <= count; ++id) {
      int64_t cents = rnd.between(0, 99999999);
      row[0] = Value::integer(id);
      row[1] = Value::text(rnd.word(4, 10) + " " + rnd.word(3, 9));
      row[2] = Value::text(rnd.word(4, 14));
      row[3] = paradox ? Value::real(static_cast<double>(cents) / 100)
                       : Value::decimal(tessaly::Decimal{cents, 2});
      row[4] = Value::integer(rnd.between(1, 9999));
      row[5] = Value::date(tb::random_date(rnd));
      row[6] = Value::boolean(rnd.next() % 2 == 0);
      out.add(row);
    }
    out.finish();
    if (argc == 7) {
      std::FILE* keys = std::fopen(argv[5], "w");
      if (!keys)
        throw tessaly::Error(tessaly::ErrorCode::kIo, std::string("cannot write ") + argv[5]);
      long lookups = std::stol(argv[6]);
      tb::Random pick(7);
      for (long i = 0; i < lookups; ++i)
        std::fprintf(keys, "%ld\n", static_cast<long>(pick.between(1, count)));
      std::fclose(keys);
    }
  } catch (const std::exception& e) {
    std::cerr << "gen_items: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
