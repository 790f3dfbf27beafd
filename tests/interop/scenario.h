// A table being written through the engine together with the model of what it should hold
// afterwards. The model is kept from the values we asked for, never read back from the file,
// so that other readers are compared with our intent rather than with our own reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessaly/schema.h"
#include "tessaly/table.h"

namespace tessaly::interop {

class Scenario {
 public:
  // Creates the table (removing an old one) and opens it for writing. Keyed tables
  // (schema.key_fields > 0) keep the model in key order, others in insertion order.
  Scenario(std::string path, const Schema& schema, const CreateOptions& opts = {});
  ~Scenario();

  void insert(const Row& row);
  void update(size_t index, const Row& row);  // index: position in table order
  void remove(size_t index);
  size_t size() const { return model_.size(); }
  const Row& row(size_t index) const { return model_.at(index); }

  // Closes the table and writes the model beside it as PATH.expected.json.
  void finish();

 private:
  size_t key_position(const Row& row) const;

  std::string path_;
  Schema schema_;
  std::unique_ptr<Table> table_;
  std::vector<Row> model_;
};

// A small deterministic generator, so every run writes the same tables.
class Lcg {
 public:
  explicit Lcg(uint64_t seed) : state_(seed) {}
  uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }
  // A value in [lo, hi]; the span is taken in 64 bits so that wide ranges do not overflow.
  int range(int lo, int hi) {
    int64_t span = int64_t{hi} - lo + 1;
    return static_cast<int>(lo + static_cast<int64_t>(next() % static_cast<uint64_t>(span)));
  }

 private:
  uint64_t state_;
};

// Text of `n` characters cycling through `alphabet` (UTF-8 characters count as one).
std::string filler(size_t n, const std::string& alphabet, uint32_t start = 0);

int32_t ymd(int y, int m, int d);  // a date value's day number

// Writes the dBASE and Paradox suites into `dir`.
void write_dbase_suite(const std::string& dir);
void write_paradox_suite(const std::string& dir);

}  // namespace tessaly::interop
