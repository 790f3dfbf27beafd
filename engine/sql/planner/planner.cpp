#include "sql/planner/planner.h"

#include <algorithm>
#include <cmath>

#include "tessaly/error.h"

namespace tessaly::sql {
namespace {

// Slots a compiled expression reads at its own level; `opaque` is set when it holds a subquery
// (whose references are not visible here).
uint64_t node_mask(const Node& n, bool* opaque) {
  uint64_t m = 0;
  if (n.code == Code::kColumn && n.depth == 0) m |= uint64_t{1} << n.src;
  if (n.sub) *opaque = true;
  for (const auto& k : n.kids) m |= node_mask(*k, opaque);
  return m;
}

bool subset(uint64_t a, uint64_t b) {
  return (a & ~b) == 0;
}

bool is_own_column(const Node& n) {
  return n.code == Code::kColumn && n.depth == 0;
}

NodePtr copy_leaf(const Node& n) {
  auto c = std::make_unique<Node>();
  c->code = n.code;
  c->depth = n.depth;
  c->src = n.src;
  c->field = n.field;
  c->constant = n.constant;
  c->type = n.type;
  c->name = n.name;
  c->pos = n.pos;
  return c;
}

// `column = constant` (either way round): the column and the constant, else nulls.
std::pair<const Node*, const Node*> column_equals_constant(const Node& n) {
  if (n.code != Code::kCompare || n.op != Op::kEq) return {nullptr, nullptr};
  const Node *a = n.kids[0].get(), *b = n.kids[1].get();
  if (is_own_column(*b)) std::swap(a, b);
  if (!is_own_column(*a) || b->code != Code::kConst || b->constant.is_null())
    return {nullptr, nullptr};
  return {a, b};
}

bool same_column(const Node& a, const Node& b) {
  return a.src == b.src && a.field == b.field;
}

// Adds `b = k` for every `a = b` between columns of one comparison family and `a = k` with a
// constant, until nothing more follows: the other table's scan (or index) gets the condition
// too. Only conditions that must all hold (WHERE, inner joins) are in the pool.
void carry_equalities(std::vector<Conjunct>& pool) {
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < pool.size(); ++i) {
      const Node& e = *pool[i].expr;
      if (e.code != Code::kCompare || e.op != Op::kEq || !is_own_column(*e.kids[0]) ||
          !is_own_column(*e.kids[1]))
        continue;
      const Node &x = *e.kids[0], &y = *e.kids[1];
      const CompareFamily fx = compare_family(x.type.kind);
      if (fx == CompareFamily::kNull || fx != compare_family(y.type.kind)) continue;
      for (int side = 0; side < 2; ++side) {
        const Node& from = side ? y : x;
        const Node& to = side ? x : y;
        for (size_t j = 0; j < pool.size(); ++j) {
          auto [col, k] = column_equals_constant(*pool[j].expr);
          if (!col || !same_column(*col, from)) continue;
          bool known = false;
          for (const Conjunct& c : pool) {
            auto [col2, k2] = column_equals_constant(*c.expr);
            known |= col2 && same_column(*col2, to) && k2->constant.kind() == k->constant.kind() &&
                     Value::compare(k2->constant, k->constant) == 0;
          }
          if (known) continue;
          auto eq = std::make_unique<Node>();
          eq->code = Code::kCompare;
          eq->op = Op::kEq;
          eq->type = type_of_kind(Value::Kind::kBool);
          eq->pos = pool[j].expr->pos;
          eq->kids.push_back(copy_leaf(to));
          eq->kids.push_back(copy_leaf(*k));
          Conjunct c;
          c.mask = uint64_t{1} << to.src;
          c.expr = std::move(eq);
          pool.push_back(std::move(c));
          changed = true;
          break;
        }
      }
    }
  }
}

// The constant `v` as a value of field `f`'s own kind, when it converts exactly; `ordered`:
// for a range, which text meets in the index's byte order only when plain ASCII.
std::optional<Value> key_value(const Value& v, const Field& f, bool ordered, Collation coll) {
  using K = Value::Kind;
  constexpr int64_t kExact = int64_t{1} << 53;
  const K fk = value_kind_of(f.type);
  auto whole = [&]() -> std::optional<int64_t> {
    if (v.kind() == K::kInt) return v.as_int();
    if (v.kind() == K::kDecimal) {
      Decimal d = v.as_decimal();
      __int128 p = pow10_128(d.scale);
      if (d.mantissa % p != 0) return std::nullopt;
      __int128 q = d.mantissa / p;
      if (q < INT64_MIN || q > INT64_MAX) return std::nullopt;
      return static_cast<int64_t>(q);
    }
    if (v.kind() == K::kDouble) {
      double x = v.as_double();
      if (std::isnan(x) || x != std::floor(x) || std::fabs(x) > static_cast<double>(kExact))
        return std::nullopt;
      return static_cast<int64_t>(x);
    }
    return std::nullopt;
  };
  switch (fk) {
    case K::kInt:
      if (auto w = whole()) return Value::integer(*w);
      return std::nullopt;
    case K::kDouble:
      if (v.kind() == K::kDouble && !std::isnan(v.as_double())) return v;
      if (auto w = whole(); w && *w >= -kExact && *w <= kExact)
        return Value::real(static_cast<double>(*w));
      return std::nullopt;
    case K::kDecimal: {
      if (!v.is_numeric()) return std::nullopt;
      if (v.kind() == K::kDouble) {
        auto w = whole();
        if (!w) return std::nullopt;
        return Value::integer(*w);
      }
      Decimal d = v.as_decimal();
      while (d.scale > std::max(0, f.decimals) && d.mantissa % 10 == 0) {
        d.mantissa /= 10;
        --d.scale;
      }
      if (d.scale > std::max(0, f.decimals)) return std::nullopt;
      if (d.scale == 0 && d.mantissa >= INT64_MIN && d.mantissa <= INT64_MAX)
        return Value::integer(static_cast<int64_t>(d.mantissa));
      return Value::decimal(d);
    }
    case K::kText: {
      if (v.kind() != K::kText) return std::nullopt;
      std::string t = v.as_text();
      while (!t.empty() && t.back() == ' ') t.pop_back();
      if (ordered) {
        if (coll != Collation::kCodePoint) return std::nullopt;
        for (unsigned char c : t)
          if (c >= 0x80 || c < 0x20) return std::nullopt;
      }
      return Value::text(std::move(t));
    }
    case K::kDate:
    case K::kTime:
    case K::kTimestamp:
      if (v.kind() == fk) return v;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// How one index would read a table for the conditions on its leading field.
struct AccessChoice {
  size_t index = 0;
  std::vector<KeyRange> ranges;
  std::string what;
  double estimate = 0;
};

std::optional<AccessChoice> choose_access(Table& t, const std::vector<NodePtr>& filters, int slot) {
  const std::vector<IndexAccess> all = t.access_indexes();
  const Schema& schema = t.schema();
  const double rows = std::max(1.0, static_cast<double>(t.estimated_row_count()));
  std::optional<AccessChoice> best;
  for (size_t ix = 0; ix < all.size(); ++ix) {
    const IndexAccess& a = all[ix];
    if (a.fields.empty()) continue;
    const int field = a.fields[0];
    const Field& f = schema[field];
    auto on_field = [&](const Node& n) {
      return is_own_column(n) && n.src == slot && n.field == field;
    };
    std::optional<Value> point;
    std::vector<Value> points;
    bool have_list = false;
    std::optional<Value> low, high;
    bool low_incl = true, high_incl = true;
    std::string cond;
    for (const NodePtr& p : filters) {
      const Node& n = *p;
      if (n.code == Code::kCompare && n.op != Op::kNe) {
        const Node *c = n.kids[0].get(), *k = n.kids[1].get();
        Op op = n.op;
        if (!on_field(*c)) {
          std::swap(c, k);
          op = op == Op::kLt   ? Op::kGt
               : op == Op::kGt ? Op::kLt
               : op == Op::kLe ? Op::kGe
               : op == Op::kGe ? Op::kLe
                               : op;
        }
        if (!on_field(*c) || k->code != Code::kConst || k->constant.is_null()) continue;
        auto v = key_value(k->constant, f, op != Op::kEq, schema.collation);
        if (!v) continue;
        if (op == Op::kEq) {
          if (!point) point = v, cond = describe(n);
        } else if (op == Op::kGt || op == Op::kGe) {
          if (!low)
            low = v, low_incl = op == Op::kGe, cond += (cond.empty() ? "" : " AND ") + describe(n);
        } else if (!high) {
          high = v, high_incl = op == Op::kLe, cond += (cond.empty() ? "" : " AND ") + describe(n);
        }
      } else if (n.code == Code::kInList && !n.negated && n.kids.size() > 1 &&
                 on_field(*n.kids[0]) && !have_list) {
        std::vector<Value> vals;
        bool ok = true;
        for (size_t i = 1; i < n.kids.size() && ok; ++i) {
          const Node& k = *n.kids[i];
          if (k.code != Code::kConst)
            ok = false;
          else if (k.constant.is_null())
            continue;
          else if (auto v = key_value(k.constant, f, false, schema.collation))
            vals.push_back(*v);
          else
            ok = false;
        }
        if (!ok) continue;
        std::sort(vals.begin(), vals.end(),
                  [](const Value& x, const Value& y) { return Value::compare(x, y) < 0; });
        vals.erase(
            std::unique(vals.begin(), vals.end(),
                        [](const Value& x, const Value& y) { return Value::compare(x, y) == 0; }),
            vals.end());
        points = std::move(vals);
        have_list = true;
        if (!point) cond = describe(n);
      } else if (n.code == Code::kBetween && !n.negated && on_field(*n.kids[0]) &&
                 n.kids[1]->code == Code::kConst && n.kids[2]->code == Code::kConst && !low &&
                 !high) {
        auto lo = key_value(n.kids[1]->constant, f, true, schema.collation);
        auto hi = key_value(n.kids[2]->constant, f, true, schema.collation);
        if (!lo || !hi) continue;
        low = lo, high = hi, low_incl = high_incl = true;
        cond += (cond.empty() ? "" : " AND ") + describe(n);
      }
    }
    AccessChoice c;
    c.index = ix;
    const bool whole_key = a.unique && a.fields.size() == 1;
    const double per_point = whole_key ? 1 : std::max(1.0, rows / 100);
    if (point) {
      KeyRange r;
      r.low = r.high = point;
      c.ranges.push_back(std::move(r));
      c.estimate = per_point;
    } else if (have_list) {
      for (const Value& v : points) {
        KeyRange r;
        r.low = r.high = v;
        c.ranges.push_back(std::move(r));
      }
      c.estimate = per_point * static_cast<double>(points.size());
    } else if (low || high) {
      // A range of a table stored in key order reads a stretch of it; elsewhere each row is
      // read on its own, which pays only when both ends narrow it.
      const bool stored_in_order = a.name.empty();
      if (!(low && high) && !stored_in_order) continue;
      KeyRange r;
      r.low = low;
      r.high = high;
      r.low_inclusive = low_incl;
      r.high_inclusive = high_incl;
      c.ranges.push_back(std::move(r));
      c.estimate = rows * (low && high ? 0.1 : 0.3);
    } else {
      continue;
    }
    std::string fields;
    for (size_t i = 0; i < a.fields.size(); ++i)
      fields += (i ? ", " : "") + schema[a.fields[i]].name;
    c.what = (a.name.empty() ? "by primary key (" : "by index " + a.name + " (") + fields +
             ") for " + cond;
    if (!best || c.estimate < best->estimate) best = std::move(c);
  }
  return best;
}

// A source being joined and the frame slots it covers.
struct Relation {
  std::unique_ptr<Source> source;
  uint64_t mask = 0;
};

// Plans one FROM list (or one side of an outer join) from its tables and conditions.
class Planner {
 public:
  Planner(bool correlated, PlanChoices choices) : correlated_(correlated), choices_(choices) {}

  std::unique_ptr<Source> plan(std::vector<std::unique_ptr<JoinTree>> items,
                               std::vector<Conjunct> pool) {
    std::vector<JoinTree*> tables;
    std::vector<Relation> rels;
    for (auto& item : items) flatten(*item, pool, tables, rels);
    carry_equalities(pool);
    for (JoinTree* t : tables) rels.push_back(scan(*t, pool));
    if (rels.empty()) {
      Relation r;
      r.source = make_dual();
      rels.push_back(std::move(r));
    }
    // Conditions on no table at all (constants, outer values) go first.
    std::vector<NodePtr> constant = take(pool, [](const Conjunct& c) { return c.mask == 0; });

    size_t start = 0;
    for (size_t i = 1; i < rels.size(); ++i)
      if (rels[i].source->estimate > rels[start].source->estimate) start = i;
    Relation cur = std::move(rels[start]);
    rels.erase(rels.begin() + static_cast<long>(start));
    cur.source = make_filter(std::move(cur.source), std::move(constant));

    while (!rels.empty()) {
      // Next: the smallest relation a condition connects to what is joined; else the smallest.
      size_t best = rels.size();
      bool best_connected = false;
      for (size_t i = 0; i < rels.size(); ++i) {
        bool connected = false;
        for (const Conjunct& c : pool)
          if ((c.mask & cur.mask) && (c.mask & rels[i].mask) &&
              subset(c.mask, cur.mask | rels[i].mask))
            connected = true;
        if (best == rels.size() || (connected && !best_connected) ||
            (connected == best_connected &&
             rels[i].source->estimate < rels[best].source->estimate)) {
          best = i;
          best_connected = connected;
        }
      }
      Relation next = std::move(rels[best]);
      rels.erase(rels.begin() + static_cast<long>(best));
      cur = join(JoinKind::kInner, std::move(cur), std::move(next), pool);
    }
    // Whatever is left reads sources that are all joined now.
    std::vector<NodePtr> rest;
    for (auto& c : pool) rest.push_back(std::move(c.expr));
    return make_filter(std::move(cur.source), std::move(rest));
  }

 private:
  template <typename Pred>
  static std::vector<NodePtr> take(std::vector<Conjunct>& pool, Pred pred) {
    std::vector<NodePtr> out;
    for (size_t i = 0; i < pool.size();) {
      if (pred(pool[i])) {
        out.push_back(std::move(pool[i].expr));
        pool.erase(pool.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    return out;
  }

  void flatten(JoinTree& t, std::vector<Conjunct>& pool, std::vector<JoinTree*>& tables,
               std::vector<Relation>& rels) {
    switch (t.kind) {
      case JoinTree::Kind::kTable:
        tables.push_back(&t);
        return;
      case JoinTree::Kind::kInner:
        flatten(*t.left, pool, tables, rels);
        flatten(*t.right, pool, tables, rels);
        for (auto& c : t.on) pool.push_back(std::move(c));
        return;
      default:
        rels.push_back(outer(t));
        return;
    }
  }

  Relation scan(JoinTree& t, std::vector<Conjunct>& pool) {
    uint64_t bit = uint64_t{1} << t.slot;
    std::vector<NodePtr> filters =
        take(pool, [bit](const Conjunct& c) { return c.mask != 0 && subset(c.mask, bit); });
    Relation r;
    r.mask = bit;
    double selectivity = 1;
    for (const auto& f : filters)
      selectivity *= (f->code == Code::kCompare && f->op == Op::kEq) ? 0.1 : 0.3;
    std::optional<AccessChoice> access;
    if (choices_.indexes) access = choose_access(*t.table, filters, t.slot);
    if (access) {
      r.source =
          make_index_scan(t.slot, t.table, *t.needed, access->index, std::move(access->ranges),
                          std::move(filters), std::move(access->what));
      r.source->estimate = std::max(1.0, access->estimate);
      return r;
    }
    r.source = make_scan(t.slot, t.table, *t.needed, std::move(filters));
    r.source->estimate = std::max(1.0, r.source->estimate * selectivity);
    return r;
  }

  Relation sub_plan(std::unique_ptr<JoinTree> t) {
    Relation r;
    r.mask = t->mask;
    std::vector<std::unique_ptr<JoinTree>> items;
    items.push_back(std::move(t));
    r.source = Planner(correlated_, choices_).plan(std::move(items), {});
    return r;
  }

  Relation outer(JoinTree& t) {
    bool right = t.kind == JoinTree::Kind::kRight;
    Relation l = sub_plan(std::move(right ? t.right : t.left));
    Relation r = sub_plan(std::move(right ? t.left : t.right));
    JoinKind kind = t.kind == JoinTree::Kind::kFull ? JoinKind::kFull : JoinKind::kLeft;
    if (kind == JoinKind::kLeft) {
      // ON conditions on the inner side alone filter it before the join.
      uint64_t rm = r.mask;
      std::vector<NodePtr> inner =
          take(t.on, [rm](const Conjunct& c) { return c.mask != 0 && subset(c.mask, rm); });
      r.source = make_filter(std::move(r.source), std::move(inner));
    }
    return join(kind, std::move(l), std::move(r), t.on, true);
  }

  // Joins `l` with `r`; with `all_residual`, every condition left in `pool` belongs to this
  // join (an ON clause), else only those that read nothing beyond the two sides.
  Relation join(JoinKind kind, Relation l, Relation r, std::vector<Conjunct>& pool,
                bool all_residual = false) {
    std::vector<NodePtr> lkeys, rkeys, residual;
    uint64_t both = l.mask | r.mask;
    for (size_t i = 0; i < pool.size();) {
      Conjunct& c = pool[i];
      if (!all_residual && !subset(c.mask, both)) {
        ++i;
        continue;
      }
      Node& n = *c.expr;
      bool used = false;
      if (choices_.hash_joins && n.code == Code::kCompare && n.op == Op::kEq) {
        bool opaque = false;
        uint64_t a = node_mask(*n.kids[0], &opaque), b = node_mask(*n.kids[1], &opaque);
        if (!opaque && a && b) {
          if (subset(a, l.mask) && subset(b, r.mask)) {
            lkeys.push_back(std::move(n.kids[0]));
            rkeys.push_back(std::move(n.kids[1]));
            used = true;
          } else if (subset(b, l.mask) && subset(a, r.mask)) {
            lkeys.push_back(std::move(n.kids[1]));
            rkeys.push_back(std::move(n.kids[0]));
            used = true;
          }
        }
      }
      if (!used) residual.push_back(std::move(c.expr));
      pool.erase(pool.begin() + static_cast<long>(i));
    }
    Relation out;
    out.mask = both;
    out.source = make_join(kind, std::move(l.source), std::move(r.source), std::move(lkeys),
                           std::move(rkeys), std::move(residual), correlated_);
    return out;
  }

  bool correlated_;
  PlanChoices choices_;
};

}  // namespace

std::unique_ptr<Source> plan_from(std::vector<std::unique_ptr<JoinTree>> from,
                                  std::vector<Conjunct> where, bool correlated,
                                  PlanChoices choices) {
  return Planner(correlated, choices).plan(std::move(from), std::move(where));
}

}  // namespace tessaly::sql
