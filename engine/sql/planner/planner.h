// Turns a query level's FROM tree and its conditions into sources, and is where the choices are
// made: a table is read through an index when a condition on its leading field narrows it,
// else scanned; conditions on one table go into its scan, an equality between columns carries
// a column's equality with a constant over to the other column, equality conditions between
// tables become hash joins, or index look-ups into the other table for each row when that
// reads less, and tables are joined in an order that follows the join conditions, starting
// from the one that makes the whole join read least. A lone table read in the order of its
// key spares the query level its sort.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sql/plan/stream.h"

namespace tessaly::sql {

// A condition and the query level's sources it reads (bit i: frame slot i).
struct Conjunct {
  NodePtr expr;
  uint64_t mask = 0;
};

// The FROM tree with tables already opened and conditions compiled.
struct JoinTree {
  enum class Kind { kTable, kInner, kLeft, kRight, kFull } kind = Kind::kTable;
  int slot = -1;                        // kTable
  Table* table = nullptr;               // kTable
  std::vector<bool>* needed = nullptr;  // kTable: fields read (filled by the binder)
  std::unique_ptr<JoinTree> left, right;
  std::vector<Conjunct> on;
  uint64_t mask = 0;  // slots below this node
};

// The ways the planner may choose from (all by default); turning one off forces the others,
// which give the same rows in another order.
struct PlanChoices {
  bool indexes = true;     // index look-ups and ranges; else tables are scanned
  bool hash_joins = true;  // hash joins on equality keys; else nested loops
  // Index nested-loop joins (only with `indexes`): when the estimates favour them, or wherever
  // one can be made.
  bool index_joins = true;
  bool force_index_joins = false;
};

// The order a query level's ORDER BY would sort its rows in, when that is ascending by one
// field of one table: its frame slot and field (slot -1: none).
struct WantedOrder {
  int slot = -1;
  int field = -1;
};

// `from` is the comma list; `where` the WHERE conjuncts. `correlated`: the level reads outer
// values, so hash tables are rebuilt on every run. `*ordered` is set when the source gives its
// rows in the order `order` asks for, so that they need no sort.
std::unique_ptr<Source> plan_from(std::vector<std::unique_ptr<JoinTree>> from,
                                  std::vector<Conjunct> where, bool correlated,
                                  PlanChoices choices = {}, WantedOrder order = {},
                                  bool* ordered = nullptr);

}  // namespace tessaly::sql
