// The generated benchmark data: the same rows go into our tables (through the engine) and into
// CSV files that the sqlite3 shell imports, so both sides work on identical data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tessaly/schema.h"
#include "tessaly/table.h"
#include "tessaly/value.h"

namespace tessaly::bench {

// A small fast deterministic generator (splitmix64), so every run makes the same data.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  int64_t between(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
  }
  // A pronounceable word of `min`..`max` letters, capitalised.
  std::string word(int min, int max);

 private:
  uint64_t state_;
};

// Writes rows to a new table through the engine's create and insert, in one transaction, and
// the same values as CSV lines (no header; logicals as 1/0, dates ISO, no NULLs) for sqlite3.
class TableWriter {
 public:
  TableWriter(const std::string& table_path, const Schema& schema, const std::string& csv_path,
              const CreateOptions& opts = {});
  ~TableWriter();
  void add(const Row& row);
  void finish();  // commits; without it the table is rolled back

 private:
  std::unique_ptr<Table> table_;
  std::FILE* csv_;
  std::string line_;
};

// How a Paradox table of `rows` records of this schema is created: at the default level when
// 65,535 blocks of 4 KB hold them, else at level 7 (32 KB blocks), as a user would have to ask
// for it (CREATE TABLE ... LEVEL 7). Says so on standard error when it picks level 7.
CreateOptions paradox_options(const std::string& table_path, const Schema& schema, long rows);

// A field of the given type (native codes are left to the format).
Field field(const std::string& name, FieldType type, int size = 0, int decimals = 0);

// Days since 0001-01-01 for a date uniformly in the years 1950..2024.
int32_t random_date(Random& r);

}  // namespace tessaly::bench
