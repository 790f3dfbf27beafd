// table_bench: the engine's side of the scan and look-up benchmarks, straight on the table
// interface (no SQL). Each prints a checksum line that the sqlite3 side prints too, so the run
// script can confirm both did the same work:
//   table_bench scan TABLE          count|name chars|city chars|sum amount|sum qty|dates|active
//   table_bench lookup TABLE KEYS   count|name chars|sum amount
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "tessaly/error.h"
#include "tessaly/table.h"

namespace {

size_t column(const tessaly::Table& t, const char* name) {
  auto i = t.schema().find(name);
  if (!i) throw tessaly::Error(tessaly::ErrorCode::kNotFound, std::string("no field ") + name);
  return *i;
}

// Characters of a UTF-8 text, as sqlite3's length() counts them.
int64_t chars(const tessaly::Value& v) {
  if (v.kind() != tessaly::Value::Kind::kText) return 0;
  int64_t n = 0;
  for (char c : v.as_text())
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

int scan(const std::string& path) {
  tessaly::OpenOptions opts;
  opts.read_only = true;
  auto table = tessaly::open_table(path, opts);
  size_t name = column(*table, "NAME"), city = column(*table, "CITY"),
         amount = column(*table, "AMOUNT"), qty = column(*table, "QTY"),
         born = column(*table, "BORN"), active = column(*table, "ACTIVE");
  int64_t count = 0, name_chars = 0, city_chars = 0, qty_sum = 0, dates = 0, actives = 0;
  double amount_sum = 0;
  // Every field is decoded: no `needed` mask.
  auto cursor = table->scan();
  while (cursor->next()) {
    const tessaly::Row& r = cursor->row();
    ++count;
    name_chars += chars(r[name]);
    city_chars += chars(r[city]);
    if (!r[amount].is_null()) amount_sum += r[amount].as_double();
    if (!r[qty].is_null()) qty_sum += r[qty].as_int();
    if (!r[born].is_null()) ++dates;
    if (!r[active].is_null() && r[active].as_bool()) ++actives;
  }
  std::printf("%lld|%lld|%lld|%.2f|%lld|%lld|%lld\n", static_cast<long long>(count),
              static_cast<long long>(name_chars), static_cast<long long>(city_chars), amount_sum,
              static_cast<long long>(qty_sum), static_cast<long long>(dates),
              static_cast<long long>(actives));
  return 0;
}

int lookup(const std::string& path, const std::string& keys_path) {
  std::ifstream keys(keys_path);
  if (!keys) throw tessaly::Error(tessaly::ErrorCode::kIo, "cannot read " + keys_path);
  tessaly::OpenOptions opts;
  opts.read_only = true;
  auto table = tessaly::open_table(path, opts);
  size_t name = column(*table, "NAME"), amount = column(*table, "AMOUNT");
  int64_t count = 0, name_chars = 0;
  double amount_sum = 0;
  long long key;
  while (keys >> key) {
    auto id = table->find_key({tessaly::Value::integer(key)});
    if (!id) continue;
    tessaly::Row r = table->read(*id);
    ++count;
    name_chars += chars(r[name]);
    amount_sum += r[amount].as_double();
  }
  std::printf("%lld|%lld|%.2f\n", static_cast<long long>(count), static_cast<long long>(name_chars),
              amount_sum);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "scan" && argc == 3) return scan(argv[2]);
    if (mode == "lookup" && argc == 4) return lookup(argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::cerr << "table_bench: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: table_bench scan TABLE | table_bench lookup TABLE KEYS\n";
  return 2;
}
