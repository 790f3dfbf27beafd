#include "sql/planner/planner.h"

#include <algorithm>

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

// A source being joined and the frame slots it covers.
struct Relation {
  std::unique_ptr<Source> source;
  uint64_t mask = 0;
};

// Plans one FROM list (or one side of an outer join) from its tables and conditions.
class Planner {
 public:
  explicit Planner(bool correlated) : correlated_(correlated) {}

  std::unique_ptr<Source> plan(std::vector<std::unique_ptr<JoinTree>> items,
                               std::vector<Conjunct> pool) {
    std::vector<JoinTree*> tables;
    std::vector<Relation> rels;
    for (auto& item : items) flatten(*item, pool, tables, rels);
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
    r.source = make_scan(t.slot, t.table, *t.needed, std::move(filters));
    r.source->estimate = std::max(1.0, r.source->estimate * selectivity);
    return r;
  }

  Relation sub_plan(std::unique_ptr<JoinTree> t) {
    Relation r;
    r.mask = t->mask;
    std::vector<std::unique_ptr<JoinTree>> items;
    items.push_back(std::move(t));
    r.source = Planner(correlated_).plan(std::move(items), {});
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
      if (n.code == Code::kCompare && n.op == Op::kEq) {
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
};

}  // namespace

std::unique_ptr<Source> plan_from(std::vector<std::unique_ptr<JoinTree>> from,
                                  std::vector<Conjunct> where, bool correlated) {
  return Planner(correlated).plan(std::move(from), std::move(where));
}

}  // namespace tessaly::sql
