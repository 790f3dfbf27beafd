#include "sql/executor/scan_filter.h"

#include <cmath>

namespace tessaly::sql {
namespace {

constexpr int64_t kExact = int64_t{1} << 53;  // integers a double holds exactly

template <typename T>
int cmp3(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

Op mirrored(Op op) {
  switch (op) {
    case Op::kLt:
      return Op::kGt;
    case Op::kLe:
      return Op::kGe;
    case Op::kGt:
      return Op::kLt;
    case Op::kGe:
      return Op::kLe;
    default:
      return op;
  }
}

bool is_column(const Node& n, int slot) {
  return n.code == Code::kColumn && n.depth == 0 && n.src == slot;
}

}  // namespace

ScanFilter::ScanFilter(int slot, std::vector<NodePtr> conds)
    : slot_(slot), conds_(std::move(conds)), quick_(conds_.size()) {
  for (size_t i = 0; i < conds_.size(); ++i) {
    const Node& n = *conds_[i];
    if (n.code != Code::kCompare || n.kids.size() != 2) continue;
    const Node *col = n.kids[0].get(), *lit = n.kids[1].get();
    Op op = n.op;
    if (!is_column(*col, slot)) {
      std::swap(col, lit);
      op = mirrored(op);
    }
    if (!is_column(*col, slot) || lit->code != Code::kConst) continue;
    const Value& c = lit->constant;
    Quick& q = quick_[i];
    q.field = col->field;
    q.op = op;
    q.kind = c.kind();
    switch (c.kind()) {
      case Value::Kind::kInt:
        q.i = c.as_int();
        q.usable = true;
        break;
      case Value::Kind::kDouble:
        q.d = c.as_double();
        q.usable = !std::isnan(q.d);
        break;
      case Value::Kind::kDecimal:
        q.dec = c.as_decimal();
        q.usable = true;
        break;
      case Value::Kind::kText: {
        // Text under a language order is left to test().
        std::string_view t = c.as_text();
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        q.text = t;
        q.usable = n.coll == Collation::kCodePoint;
        break;
      }
      default:
        break;
    }
  }
}

int ScanFilter::quick_test(const Quick& q, const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kNull:
      return 0;  // unknown
    case K::kInt: {
      const int64_t x = v.as_int();
      if (q.kind == K::kInt) return holds(q.op, cmp3(x, q.i));
      if (q.kind == K::kDouble && x >= -kExact && x <= kExact)
        return holds(q.op, cmp3(static_cast<double>(x), q.d));
      return -1;
    }
    case K::kDouble: {
      const double x = v.as_double();
      if (std::isnan(x)) return -1;
      if (q.kind == K::kDouble) return holds(q.op, cmp3(x, q.d));
      if (q.kind == K::kInt && q.i >= -kExact && q.i <= kExact)
        return holds(q.op, cmp3(x, static_cast<double>(q.i)));
      return -1;
    }
    case K::kDecimal: {
      // The binder gives a number compared with a decimal column the column's scale.
      if (q.kind != K::kDecimal) return -1;
      const Decimal d = v.as_decimal();
      if (d.scale != q.dec.scale) return -1;
      return holds(q.op, cmp3(d.mantissa, q.dec.mantissa));
    }
    case K::kText: {
      if (q.kind != K::kText) return -1;
      std::string_view x = v.as_text();
      while (!x.empty() && x.back() == ' ') x.remove_suffix(1);
      return holds(q.op, cmp3(x.compare(q.text), 0));
    }
    default:
      return -1;
  }
}

bool ScanFilter::passes(const Frame& f) const {
  const Row& row = *f.rows[slot_];
  for (size_t i = 0; i < conds_.size(); ++i) {
    const Quick& q = quick_[i];
    if (q.usable) {
      int r = quick_test(q, row[q.field]);
      if (r == 0) return false;
      if (r == 1) continue;
    }
    if (test(*conds_[i], f) != 1) return false;
  }
  return true;
}

}  // namespace tessaly::sql
