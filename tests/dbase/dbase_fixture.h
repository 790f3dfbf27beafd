// Shared helpers of the dBASE write tests: making a table in a temporary folder, reading all
// its rows, and taking a byte snapshot of a folder to prove a failed write changed nothing.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/field.h"
#include "common/temp_dir.h"
#include "tessaly/table.h"

namespace tessaly::dbase::test {

using testing::field;

inline std::vector<Row> read_all(Table& table) {
  std::vector<Row> rows;
  auto cursor = table.scan();
  while (cursor->next()) rows.push_back(cursor->row());
  return rows;
}

inline std::unique_ptr<Table> open_rw(const std::string& path, Env* env = nullptr) {
  OpenOptions o;
  o.env = env;
  return open_table(path, o);
}

// Every file of a folder with its bytes.
inline std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out[e.path().filename().string()] = testing::read_file_bytes(e.path().string());
  return out;
}

// The names of the files that differ between two snapshots (for short failure messages).
inline std::string changed_files(const std::map<std::string, std::string>& a,
                                 const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [name, bytes] : a) {
    auto it = b.find(name);
    if (it == b.end() || it->second != bytes) out += " " + name;
  }
  for (const auto& [name, bytes] : b)
    if (!a.count(name)) out += " +" + name;
  return out;
}

inline Value dec_of(const char* text) {
  return Value::decimal(*Decimal::parse(text));
}

inline int32_t day(int y, int m, int d) {
  return cal::days_from_civil(y, m, d);
}

// Values equal for the table's purposes: same kind of thing and same value.
inline bool same(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return a.is_null() == b.is_null();
  bool text_a = a.kind() == Value::Kind::kText, text_b = b.kind() == Value::Kind::kText;
  bool bytes_a = a.kind() == Value::Kind::kBytes, bytes_b = b.kind() == Value::Kind::kBytes;
  if (text_a != text_b || bytes_a != bytes_b) return false;
  return Value::compare(a, b) == 0;
}

}  // namespace tessaly::dbase::test
