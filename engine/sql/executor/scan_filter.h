// The conditions a table scan applies to its rows. Those of the form `column op constant`
// become FieldTests: the table tests them on its records before decoding them (scan_where),
// and they are tested again here straight on the column's value, without the general
// evaluator's dispatch per row. A value of a kind a test was not prepared for, and every other
// condition, go through test().
#pragma once

#include <vector>

#include "sql/plan/node.h"
#include "tessaly/field_test.h"

namespace tessaly::sql {

class ScanFilter {
 public:
  // `slot`: the frame slot the scanned table's row is in.
  ScanFilter(int slot, std::vector<NodePtr> conds);
  // Whether every condition holds (is true, not false or unknown) for the frame.
  bool passes(const Frame& f) const;
  bool empty() const { return conds_.empty(); }
  // The conditions a table may test on its records, cheapest first.
  const std::vector<FieldTest>& field_tests() const { return tests_; }
  // The conditions for EXPLAIN ("" when none), marking those the table tests before decoding.
  std::string describe() const;

 private:
  int slot_;
  std::vector<NodePtr> conds_;
  std::vector<int> quick_;  // per condition: its index in tests_, or -1
  std::vector<FieldTest> tests_;
};

}  // namespace tessaly::sql
