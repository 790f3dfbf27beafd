// The order of a table's (or a result's) rows by one field's values, worked out with bounded
// memory: (key, position) pairs are sorted in batches; a batch that outgrows the budget goes to
// a temporary file as a run, and the runs are merged at the end. What comes out is the rows'
// positions (or record handles) in order: 8 bytes a row, never the rows themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tessaly/collation.h"
#include "tessaly/row_store.h"
#include "tessaly/value.h"

namespace tessaly::data {

class KeyOrder {
 public:
  // Texts compare under `collation`; `in_memory`: keys never go to disk (an encrypted table's).
  KeyOrder(Collation collation, size_t memory_budget, bool in_memory);
  ~KeyOrder();

  // One row: counts as a row of work (check_interrupt), so Cancel stops the sort here.
  void add(const Value& key, uint64_t id);
  // The ids by ascending key; rows with equal keys keep the order they were added in.
  std::vector<uint64_t> finish();
  // Runs written to temporary files so far.
  size_t runs() const { return runs_.size(); }

  int compare(const Value& a, const Value& b) const;

 private:
  struct Pair {
    Value key;
    uint64_t id;
  };
  void sort_batch();
  void spill();

  Collation collation_;
  size_t budget_;
  bool in_memory_;
  std::vector<Pair> batch_;
  size_t batch_bytes_ = 0;
  std::vector<std::unique_ptr<RowStore>> runs_;
};

}  // namespace tessaly::data
