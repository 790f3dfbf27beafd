// gen_orders: the tables of the SQL benchmark in both formats, plus CSV copies for sqlite3.
//   gen_orders DIR [ORDERS CUSTOMERS [px|dbf]]
// Writes DIR/px/{orders,customers}.db (keyed on ID; level 7 when the records need more than
// 65,535 blocks of 4 KB), DIR/dbf/{orders,customers}.dbf and DIR/{orders,customers}.csv (with
// the Paradox tables); a format argument writes that format only, so that the run script can
// measure each. BATCH runs 0..9 so that "BATCH = 7" picks a tenth of the orders.
#include <filesystem>
#include <iostream>
#include <string>

#include "bench/data.h"

namespace tb = tessaly::bench;
using tessaly::FieldType;
using tessaly::Value;

namespace {

const char* const kStatus[] = {"NEW", "PAID", "SHIPPED", "RETURNED", "CANCELLED"};
const char* const kRegion[] = {"NORTH", "SOUTH", "EAST", "WEST", "CENTRAL", "ISLANDS", "ABROAD"};

tessaly::Schema orders_schema(bool paradox) {
  tessaly::Schema s;
  if (paradox) {
    s = tessaly::Schema(
        {tb::field("ID", FieldType::kLong), tb::field("CUST_ID", FieldType::kLong),
         tb::field("ODATE", FieldType::kDate), tb::field("STATUS", FieldType::kChar, 10),
         tb::field("AMOUNT", FieldType::kDouble), tb::field("QTY", FieldType::kShort),
         tb::field("BATCH", FieldType::kShort)});
    s.key_fields = 1;
  } else {
    s = tessaly::Schema(
        {tb::field("ID", FieldType::kNumeric, 8), tb::field("CUST_ID", FieldType::kNumeric, 7),
         tb::field("ODATE", FieldType::kDate, 8), tb::field("STATUS", FieldType::kChar, 10),
         tb::field("AMOUNT", FieldType::kNumeric, 10, 2), tb::field("QTY", FieldType::kNumeric, 4),
         tb::field("BATCH", FieldType::kNumeric, 2)});
  }
  return s;
}

tessaly::Schema customers_schema(bool paradox) {
  tessaly::Schema s;
  if (paradox) {
    s = tessaly::Schema({tb::field("ID", FieldType::kLong), tb::field("NAME", FieldType::kChar, 30),
                         tb::field("REGION", FieldType::kChar, 12),
                         tb::field("SINCE", FieldType::kDate)});
    s.key_fields = 1;
  } else {
    s = tessaly::Schema(
        {tb::field("ID", FieldType::kNumeric, 7), tb::field("NAME", FieldType::kChar, 30),
         tb::field("REGION", FieldType::kChar, 12), tb::field("SINCE", FieldType::kDate, 8)});
  }
  return s;
}

void write_orders(const std::string& dir, bool paradox, long orders, long customers) {
  std::string table = dir + (paradox ? "/px/orders.db" : "/dbf/orders.dbf");
  // Only one of the two formats writes the CSV; the values are the same.
  std::string csv = paradox ? dir + "/orders.csv" : "/dev/null";
  tessaly::Schema schema = orders_schema(paradox);
  tb::TableWriter out(
      table, schema, csv,
      paradox ? tb::paradox_options(table, schema, orders) : tessaly::CreateOptions{});
  tb::Random rnd(1001);
  tessaly::Row row(7);
  for (long id = 1; id <= orders; ++id) {
    int64_t cents = rnd.between(100, 99999);
    row[0] = Value::integer(id);
    row[1] = Value::integer(rnd.between(1, customers));
    row[2] = Value::date(tb::random_date(rnd));
    row[3] = Value::text(kStatus[rnd.next() % 5]);
    row[4] = paradox ? Value::real(static_cast<double>(cents) / 100)
                     : Value::decimal(tessaly::Decimal{cents, 2});
    row[5] = Value::integer(rnd.between(1, 50));
    row[6] = Value::integer(id % 10);
    out.add(row);
  }
  out.finish();
}

void write_customers(const std::string& dir, bool paradox, long customers) {
  std::string table = dir + (paradox ? "/px/customers.db" : "/dbf/customers.dbf");
  std::string csv = paradox ? dir + "/customers.csv" : "/dev/null";
  tessaly::Schema schema = customers_schema(paradox);
  tb::TableWriter out(
      table, schema, csv,
      paradox ? tb::paradox_options(table, schema, customers) : tessaly::CreateOptions{});
  tb::Random rnd(2002);
  tessaly::Row row(4);
  for (long id = 1; id <= customers; ++id) {
    row[0] = Value::integer(id);
    row[1] = Value::text(rnd.word(4, 10) + " " + rnd.word(4, 12));
    row[2] = Value::text(kRegion[rnd.next() % 7]);
    row[3] = Value::date(tb::random_date(rnd));
    out.add(row);
  }
  out.finish();
}

}  // namespace

int main(int argc, char** argv) {
  std::string only = argc == 5 ? argv[4] : "";
  if ((argc != 2 && argc != 4 && argc != 5) || (argc == 5 && only != "px" && only != "dbf")) {
    std::cerr << "usage: gen_orders DIR [ORDERS CUSTOMERS [px|dbf]]\n";
    return 2;
  }
  std::string dir = argv[1];
  long orders = argc >= 4 ? std::stol(argv[2]) : 1000000;
  long customers = argc >= 4 ? std::stol(argv[3]) : 100000;
  try {
    std::filesystem::create_directories(dir + "/px");
    std::filesystem::create_directories(dir + "/dbf");
    for (bool paradox : {true, false}) {
      if (!only.empty() && paradox != (only == "px")) continue;
      write_customers(dir, paradox, customers);
      write_orders(dir, paradox, orders, customers);
    }
  } catch (const std::exception& e) {
    std::cerr << "gen_orders: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
