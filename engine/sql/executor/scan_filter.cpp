#include "sql/executor/scan_filter.h"

#include <algorithm>
#include <cmath>

#include "sql/plan/stream.h"

namespace tessaly::sql {
namespace {

// The FieldTest operator with the column on the left (`5 < x` is `x > 5`).
FieldTest::Op field_op(Op op, bool mirrored) {
  switch (op) {
    case Op::kEq:
      return FieldTest::Op::kEq;
    case Op::kNe:
      return FieldTest::Op::kNe;
    case Op::kLt:
      return mirrored ? FieldTest::Op::kGt : FieldTest::Op::kLt;
    case Op::kLe:
      return mirrored ? FieldTest::Op::kGe : FieldTest::Op::kLe;
    case Op::kGt:
      return mirrored ? FieldTest::Op::kLt : FieldTest::Op::kGt;
    default:
      return mirrored ? FieldTest::Op::kLe : FieldTest::Op::kGe;
  }
}

bool is_column(const Node& n, int slot) {
  return n.code == Code::kColumn && n.depth == 0 && n.src == slot;
}

// Text equality first: it is the cheapest to test on stored bytes and usually the most
// selective; the order is stable otherwise, keeping the query's own order.
int cost(const FieldTest& t) {
  return t.constant.kind() == Value::Kind::kText && t.op == FieldTest::Op::kEq ? 0 : 1;
}

}  // namespace

ScanFilter::ScanFilter(int slot, std::vector<NodePtr> conds)
    : slot_(slot), conds_(std::move(conds)), quick_(conds_.size(), -1) {
  for (size_t i = 0; i < conds_.size(); ++i) {
    const Node& n = *conds_[i];
    if (n.code != Code::kCompare || n.kids.size() != 2) continue;
    const Node *col = n.kids[0].get(), *lit = n.kids[1].get();
    bool mirrored = false;
    if (!is_column(*col, slot)) {
      std::swap(col, lit);
      mirrored = true;
    }
    if (!is_column(*col, slot) || lit->code != Code::kConst) continue;
    FieldTest t;
    t.field = col->field;
    t.op = field_op(n.op, mirrored);
    t.constant = lit->constant;
    switch (t.constant.kind()) {
      case Value::Kind::kInt:
      case Value::Kind::kDecimal:
      case Value::Kind::kDate:
      case Value::Kind::kTimestamp:
      case Value::Kind::kTime:
        break;
      case Value::Kind::kDouble:
        if (std::isnan(t.constant.as_double())) continue;
        break;
      case Value::Kind::kText:
        // Texts are equal under every collation exactly when they are the same text, but a
        // language order ranks them differently from code points: that is left to test().
        if (n.coll != Collation::kCodePoint && t.op != FieldTest::Op::kEq &&
            t.op != FieldTest::Op::kNe)
          continue;
        break;
      default:
        continue;
    }
    quick_[i] = static_cast<int>(tests_.size());
    tests_.push_back(std::move(t));
  }
  // Sort the tests cheapest first, keeping each condition pointing at its own test.
  std::vector<int> order(tests_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return cost(tests_[a]) < cost(tests_[b]); });
  std::vector<FieldTest> sorted;
  std::vector<int> where(tests_.size());
  for (size_t k = 0; k < order.size(); ++k) {
    where[order[k]] = static_cast<int>(k);
    sorted.push_back(std::move(tests_[order[k]]));
  }
  tests_ = std::move(sorted);
  for (int& q : quick_)
    if (q >= 0) q = where[q];
}

std::string ScanFilter::describe() const {
  std::string s;
  for (size_t i = 0; i < conds_.size(); ++i)
    s += (i ? " AND " : " where ") + sql::describe(*conds_[i]) + (quick_[i] >= 0 ? " [raw]" : "");
  return s;
}

bool ScanFilter::passes(const Frame& f) const {
  const Row& row = *f.rows[slot_];
  for (size_t i = 0; i < conds_.size(); ++i) {
    if (quick_[i] >= 0) {
      const FieldTest& t = tests_[quick_[i]];
      int r = t.test(row[t.field]);
      if (r == 0) return false;
      if (r == 1) continue;
    }
    if (test(*conds_[i], f) != 1) return false;
  }
  return true;
}

}  // namespace tessaly::sql
