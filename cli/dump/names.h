// Names in the target database: field, table and index names made into identifiers that both
// PostgreSQL and SQLite take, and kept apart where two become the same.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace tessaly::dump {

// The longest identifier PostgreSQL keeps whole (it cuts longer ones, which could make two the
// same behind our back).
constexpr size_t kMaxIdentifierBytes = 63;

// `raw` as an identifier: ASCII letters in lower case (so that plain unquoted names work in
// psql), control characters as "_", cut to kMaxIdentifierBytes at a character boundary;
// `fallback` when nothing is left.
std::string identifier(std::string_view raw, std::string_view fallback);

// `name` in double quotes, inner quotes doubled.
std::string quote_name(std::string_view name);

// Names already given in one namespace (a table's columns; all tables and indexes, which share
// one in both targets). Names compare without regard to ASCII letter case, as SQLite's do.
class NameSet {
 public:
  // Marks `name` as taken without giving it (PostgreSQL's system column names).
  void reserve(std::string_view name);
  // `wanted` when free, else `wanted_2`, `wanted_3`, ... (cut to fit); the result is taken.
  std::string take(std::string_view wanted);

 private:
  std::unordered_set<std::string> taken_;  // folded to lower case
};

}  // namespace tessaly::dump
