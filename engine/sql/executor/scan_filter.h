// The conditions a table scan applies to its rows. Those of the form `column op constant` are
// tested straight on the column's value, without the general evaluator's dispatch per row;
// a value of a kind they were not prepared for, and every other condition, go through test().
#pragma once

#include <vector>

#include "sql/executor/node.h"

namespace tessaly::sql {

class ScanFilter {
 public:
  // `slot`: the frame slot the scanned table's row is in.
  ScanFilter(int slot, std::vector<NodePtr> conds);
  // Whether every condition holds (is true, not false or unknown) for the frame.
  bool passes(const Frame& f) const;
  bool empty() const { return conds_.empty(); }

 private:
  // A `column op constant` condition, with the constant ready for each kind of column value.
  struct Quick {
    bool usable = false;
    int field = 0;
    Op op = Op::kEq;                        // with the column on the left
    Value::Kind kind = Value::Kind::kNull;  // of the constant: kInt, kDouble, kDecimal, kText
    int64_t i = 0;
    double d = 0;
    Decimal dec;
    std::string_view text;  // without trailing blanks
  };
  // 1 true, 0 false or unknown, -1 not decided here.
  static int quick_test(const Quick& q, const Value& v);

  int slot_;
  std::vector<NodePtr> conds_;
  std::vector<Quick> quick_;  // one per condition
};

}  // namespace tessaly::sql
