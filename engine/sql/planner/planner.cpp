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

// How one index would read a table for the conditions on its leading field.
struct AccessChoice {
  size_t index = 0;
  std::vector<KeyRange> ranges;
  std::string what;
  double estimate = 0;
};

// "by primary key (f, g)" / "by index NAME (f)", as EXPLAIN shows an index.
std::string index_label(const IndexAccess& a, const Schema& schema) {
  std::string fields;
  for (size_t i = 0; i < a.fields.size(); ++i) fields += (i ? ", " : "") + schema[a.fields[i]].name;
  return (a.name.empty() ? "by primary key (" : "by index " + a.name + " (") + fields + ")";
}

std::optional<AccessChoice> choose_access(Table& t, const std::vector<IndexAccess>& all,
                                          const std::vector<NodePtr>& filters, int slot) {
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
        auto v = index_key_value(k->constant, f, op != Op::kEq, schema.collation);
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
          else if (auto v = index_key_value(k.constant, f, false, schema.collation))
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
        auto lo = index_key_value(n.kids[1]->constant, f, true, schema.collation);
        auto hi = index_key_value(n.kids[2]->constant, f, true, schema.collation);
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
      // A unique whole-number key holds at most one row per number between the bounds.
      if (whole_key && value_kind_of(f.type) == Value::Kind::kInt && low && high &&
          low->kind() == Value::Kind::kInt && high->kind() == Value::Kind::kInt &&
          high->as_int() >= low->as_int())
        c.estimate = std::min(c.estimate, static_cast<double>(high->as_int()) -
                                              static_cast<double>(low->as_int()) + 1);
    } else {
      continue;
    }
    c.what = index_label(a, schema) + " for " + cond;
    if (!best || c.estimate < best->estimate) best = std::move(c);
  }
  return best;
}

// A source being joined and the frame slots it covers.
struct Relation {
  std::unique_ptr<Source> source;
  uint64_t mask = 0;
  double estimate = 1;  // rows it yields
  // A lone table whose source is made only when it is joined, so that the join may read it
  // through an index instead: its table, its own conditions and the access chosen for them.
  JoinTree* table = nullptr;
  std::vector<NodePtr> filters;
  std::optional<AccessChoice> access;
  std::vector<IndexAccess> indexes;  // the table's
};

// Plans one FROM list (or one side of an outer join) from its tables and conditions.
class Planner {
 public:
  Planner(bool correlated, PlanChoices choices, WantedOrder order = {}, bool* ordered = nullptr)
      : correlated_(correlated), choices_(choices), order_(order), ordered_(ordered) {}

  std::unique_ptr<Source> plan(std::vector<std::unique_ptr<JoinTree>> items,
                               std::vector<Conjunct> pool) {
    std::vector<JoinTree*> tables;
    std::vector<Relation> rels;
    for (auto& item : items) flatten(*item, pool, tables, rels);
    carry_equalities(pool);
    for (JoinTree* t : tables) rels.push_back(scan(*t, pool));
    if (rels.size() == 1 && rels[0].table) in_key_order(rels[0]);
    if (rels.empty()) {
      Relation r;
      r.source = make_dual();
      rels.push_back(std::move(r));
    }
    // Conditions on no table at all (constants, outer values) go first.
    std::vector<NodePtr> constant = take(pool, [](const Conjunct& c) { return c.mask == 0; });

    // First the relation from which the whole join reads least (a small one when the others
    // can be looked up by index from it); among equals, the largest, which is streamed while
    // the others are held in memory.
    size_t start = 0;
    double start_cost = 0;
    for (size_t i = 0; i < rels.size(); ++i) {
      const double cost = join_cost(rels, i, pool);
      if (i == 0 || cost < start_cost * 0.999 ||
          (cost <= start_cost * 1.001 && rels[i].estimate > rels[start].estimate))
        start = i, start_cost = cost;
    }
    Relation cur = std::move(rels[start]);
    rels.erase(rels.begin() + static_cast<long>(start));
    finish(cur);
    cur.source = make_filter(std::move(cur.source), std::move(constant));

    while (!rels.empty()) {
      const size_t best = next_to_join(cur.mask, rels, pool);
      Relation next = std::move(rels[best]);
      rels.erase(rels.begin() + static_cast<long>(best));
      cur = join(JoinKind::kInner, std::move(cur), std::move(next), pool);
    }
    // Whatever is left reads sources that are all joined now.
    std::vector<NodePtr> rest;
    for (auto& c : pool) rest.push_back(std::move(c.expr));
    finish(cur);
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

  // Next to join to what covers `joined`: the smallest relation a condition connects to it;
  // else the smallest.
  static size_t next_to_join(uint64_t joined, const std::vector<Relation>& rels,
                             const std::vector<Conjunct>& pool) {
    size_t best = rels.size();
    bool best_connected = false;
    for (size_t i = 0; i < rels.size(); ++i) {
      if (rels[i].mask & joined) continue;
      bool connected = false;
      for (const Conjunct& c : pool)
        if ((c.mask & joined) && (c.mask & rels[i].mask) && subset(c.mask, joined | rels[i].mask))
          connected = true;
      if (best == rels.size() || (connected && !best_connected) ||
          (connected == best_connected && rels[i].estimate < rels[best].estimate)) {
        best = i;
        best_connected = connected;
      }
    }
    return best;
  }

  // Rows a relation's own source reads: a scan reads the whole table.
  static double read_cost(const Relation& r) {
    if (!r.table || r.access) return r.estimate;
    return std::max(1.0, static_cast<double>(r.table->table->estimated_row_count()));
  }

  // Rows read when the join starts from rels[start] and takes the others in the order
  // next_to_join gives, each joined by index when that is cheaper.
  double join_cost(const std::vector<Relation>& rels, size_t start,
                   const std::vector<Conjunct>& pool) const {
    uint64_t joined = rels[start].mask;
    double rows = rels[start].estimate, cost = read_cost(rels[start]);
    for (size_t n = 1; n < rels.size(); ++n) {
      const size_t i = next_to_join(joined, rels, pool);
      if (i == rels.size()) break;
      const Relation& r = rels[i];
      double step = read_cost(r), out = std::max(rows, r.estimate);
      if (std::optional<IndexPick> p = index_pick(joined, r, pool)) {
        const double probing = rows * (4 + p->per_probe);
        if (probing < step + rows) step = probing, out = rows * p->per_probe;
      }
      cost += step;
      rows = out;
      joined |= r.mask;
    }
    return cost;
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
    r.table = &t;
    double selectivity = 1;
    for (const auto& f : filters)
      selectivity *= (f->code == Code::kCompare && f->op == Op::kEq) ? 0.1 : 0.3;
    if (choices_.indexes) {
      r.indexes = t.table->access_indexes();
      r.access = choose_access(*t.table, r.indexes, filters, t.slot);
    }
    r.estimate = r.access ? r.access->estimate
                          : static_cast<double>(t.table->estimated_row_count()) * selectivity;
    r.estimate = std::max(1.0, r.estimate);
    r.filters = std::move(filters);
    return r;
  }

  // A dBASE tag on a plain field lists its records in the field's order too, but reading a
  // whole table through it costs a read per record where a scan and a sort read in large
  // runs: it stands in for the sort only where it already narrows the rows, by bounds that no
  // NULL meets.
  static bool tag_narrows(const Relation& r, size_t ix) {
    if (format_of(r.table->table->path()) != Format::kDbase) return false;
    if (!r.access || r.access->index != ix || r.access->ranges.empty()) return false;
    return std::all_of(r.access->ranges.begin(), r.access->ranges.end(), [](const KeyRange& k) {
      return (k.low && !k.low->is_null()) || (k.high && !k.high->is_null());
    });
  }

  // Reads the query's only table through the index that keeps it in the order wanted, when
  // there is one, so that no sort is needed: a primary key stored in key order, or a dBASE tag
  // that narrows the rows, whose order of numbers and moments is the sort's (text is left to
  // the sort, which may collate it).
  void in_key_order(Relation& r) {
    const WantedOrder& w = order_;
    if (!choices_.indexes || w.slot != r.table->slot || !ordered_) return;
    const Schema& schema = r.table->table->schema();
    for (size_t ix = 0; ix < r.indexes.size(); ++ix) {
      const IndexAccess& a = r.indexes[ix];
      if (a.fields.empty() || a.fields[0] != w.field) continue;
      if (!a.name.empty() && !tag_narrows(r, ix)) continue;
      switch (value_kind_of(schema[w.field].type)) {
        case Value::Kind::kInt:
        case Value::Kind::kDouble:
        case Value::Kind::kDecimal:
        case Value::Kind::kDate:
        case Value::Kind::kTime:
        case Value::Kind::kTimestamp:
          break;
        default:
          return;
      }
      if (r.access && r.access->index != ix) return;  // another index narrows it
      if (!r.access) {
        AccessChoice c;
        c.index = ix;
        c.ranges.push_back(KeyRange{});
        c.what = index_label(a, schema);
        c.estimate = r.estimate;
        r.access = std::move(c);
      }
      // Look-ups of several keys go in ascending order of the keys, ranges from low to high.
      r.access->what += ", in key order for ORDER BY";
      *ordered_ = true;
      return;
    }
  }

  // Makes the source of a lone table: through the access chosen for it, else a scan.
  static void finish(Relation& r) {
    if (r.source) return;
    JoinTree& t = *r.table;
    if (r.access)
      r.source = make_index_scan(t.slot, t.table, *t.needed, r.access->index,
                                 std::move(r.access->ranges), std::move(r.filters), r.access->what);
    else
      r.source = make_scan(t.slot, t.table, *t.needed, std::move(r.filters));
    r.source->estimate = r.estimate;
    r.table = nullptr;
  }

  // How the lone table `r` can be looked up by index for each combination of the relations in
  // `joined`: an equality between an indexed field of `r` and a column of `joined`.
  struct IndexPick {
    const Node* probe = nullptr;  // the column of `joined`
    size_t index = 0;             // in r.indexes
    int field = 0;                // the index's leading field
    double per_probe = 1;         // rows each look-up finds
  };
  std::optional<IndexPick> index_pick(uint64_t joined, const Relation& r,
                                      const std::vector<Conjunct>& pool) const {
    if (!choices_.indexes || !choices_.index_joins || !r.table) return std::nullopt;
    const int slot = r.table->slot;
    std::optional<IndexPick> pick;
    bool pick_unique = false;
    for (const Conjunct& c : pool) {
      const Node& n = *c.expr;
      if (!subset(c.mask, joined | r.mask) || n.code != Code::kCompare || n.op != Op::kEq) continue;
      for (int side = 0; side < 2; ++side) {
        const Node &col = *n.kids[side], &other = *n.kids[1 - side];
        if (!is_own_column(col) || col.src != slot || !is_own_column(other) ||
            !subset(uint64_t{1} << other.src, joined))
          continue;
        // The index finds what equals the key by Value::compare: the same answer as the
        // condition's only between values of one family, and for text in code point order.
        const CompareFamily fam = compare_family(col.type.kind);
        if (fam == CompareFamily::kNull || fam != compare_family(other.type.kind) ||
            (fam == CompareFamily::kText && n.coll != Collation::kCodePoint))
          continue;
        for (size_t ix = 0; ix < r.indexes.size(); ++ix) {
          const IndexAccess& a = r.indexes[ix];
          if (a.fields.empty() || a.fields[0] != col.field) continue;
          const bool unique = a.unique && a.fields.size() == 1;
          if (pick && (pick_unique || !unique)) continue;
          const double rows =
              std::max(1.0, static_cast<double>(r.table->table->estimated_row_count()));
          pick = IndexPick{&other, ix, col.field, unique ? 1 : std::max(1.0, rows / 100)};
          pick_unique = unique;
        }
      }
    }
    return pick;
  }

  // Joins `l` with the lone table `r` by looking up, for each row of `l`, the rows of `r` whose
  // indexed field equals a column of `l`, when that reads fewer rows than building `r` whole
  // (or always, when told to). nullopt: no such join.
  std::optional<Relation> index_join(JoinKind kind, Relation& l, Relation& r,
                                     std::vector<Conjunct>& pool) {
    std::optional<IndexPick> pick = index_pick(l.mask, r, pool);
    if (!pick) return std::nullopt;
    JoinTree& t = *r.table;
    const uint64_t both = l.mask | r.mask;
    const double per_probe = pick->per_probe;
    // A look-up costs a few reads; building reads what the table's own access reads.
    if (!choices_.force_index_joins && l.estimate * (4 + per_probe) >= read_cost(r) + l.estimate)
      return std::nullopt;

    NodePtr probe = copy_leaf(*pick->probe);
    std::vector<NodePtr> residual;
    for (size_t i = 0; i < pool.size();) {
      if (kind == JoinKind::kInner && !subset(pool[i].mask, both)) {
        ++i;
        continue;
      }
      residual.push_back(std::move(pool[i].expr));
      pool.erase(pool.begin() + static_cast<long>(i));
    }
    finish(l);
    Relation out;
    out.mask = both;
    out.source = make_index_join(kind, std::move(l.source), t.slot, t.table, *t.needed, pick->index,
                                 t.table->schema()[pick->field], std::move(probe),
                                 std::move(r.filters), std::move(residual),
                                 index_label(r.indexes[pick->index], t.table->schema()));
    out.estimate = out.source->estimate = std::max(1.0, l.estimate * per_probe);
    return out;
  }

  Relation sub_plan(std::unique_ptr<JoinTree> t) {
    Relation r;
    r.mask = t->mask;
    std::vector<std::unique_ptr<JoinTree>> items;
    items.push_back(std::move(t));
    r.source = Planner(correlated_, choices_).plan(std::move(items), {});
    r.estimate = r.source->estimate;
    return r;
  }

  Relation outer(JoinTree& t) {
    bool right = t.kind == JoinTree::Kind::kRight;
    Relation l = sub_plan(std::move(right ? t.right : t.left));
    JoinKind kind = t.kind == JoinTree::Kind::kFull ? JoinKind::kFull : JoinKind::kLeft;
    JoinTree& inner = *(right ? t.left : t.right);
    if (kind == JoinKind::kLeft && inner.kind == JoinTree::Kind::kTable) {
      // A lone inner table may be looked up by index for each outer row; its own ON
      // conditions filter what it gives either way.
      Relation r = scan(inner, t.on);
      if (std::optional<Relation> j = index_join(kind, l, r, t.on)) return std::move(*j);
      finish(r);
      return join(kind, std::move(l), std::move(r), t.on, true);
    }
    Relation r = sub_plan(std::move(right ? t.left : t.right));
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
    if (!all_residual)
      if (std::optional<Relation> j = index_join(kind, l, r, pool)) return std::move(*j);
    finish(l);
    finish(r);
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
    out.estimate = out.source->estimate;
    return out;
  }

  bool correlated_;
  PlanChoices choices_;
  WantedOrder order_;
  bool* ordered_;
};

}  // namespace

std::unique_ptr<Source> plan_from(std::vector<std::unique_ptr<JoinTree>> from,
                                  std::vector<Conjunct> where, bool correlated, PlanChoices choices,
                                  WantedOrder order, bool* ordered) {
  if (ordered) *ordered = false;
  return Planner(correlated, choices, order, ordered).plan(std::move(from), std::move(where));
}

}  // namespace tessaly::sql
