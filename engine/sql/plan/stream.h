// The executing plan: sources fill a frame's rows (scans, joins, filters), streams yield result
// rows (a query level's projection, grouping, DISTINCT, ORDER BY, UNION). Plans are built once
// per statement and reopened for every run of a correlated subquery.
// This folder is where the stages meet: the binder and planner build plans from these types,
// the executor implements and runs them, and neither includes the other's headers for them.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sql/plan/node.h"
#include "tessaly/table.h"

namespace tessaly::sql {

// Produces combinations of source rows by pointing frame.rows[...] at them.
class Source {
 public:
  virtual ~Source() = default;
  virtual void open(Frame& f) = 0;
  virtual bool next(Frame& f) = 0;
  // Appends what this source does and the sources under it, one line each, `depth` deep.
  virtual void explain(std::vector<std::string>& out, int depth) const = 0;
  std::vector<int> slots;  // the frame slots this source fills
  double estimate = 1;     // expected number of rows, for join ordering
};

// Produces result rows.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void open(const Frame* outer) = 0;
  virtual bool next() = 0;
  virtual const Row& row() const = 0;
  // Appends the plan of this stream, one line per operator, `depth` deep.
  virtual void explain(std::vector<std::string>& out, int depth) const = 0;
};

// One line of a plan: `depth` steps of indentation, then the text.
void explain_line(std::vector<std::string>& out, int depth, const std::string& text);
// An expression as a plan shows it.
std::string describe(const Node& n);

// A subquery inside an expression. Uncorrelated ones run once per statement and keep the result.
class SubPlan {
 public:
  std::unique_ptr<Stream> stream;
  bool correlated = false;

  // All first-column values (IN, ANY/ALL), or the rows (scalar: at most one).
  const std::vector<Value>& values(const Frame& f);
  // For IN against an uncorrelated result: the set of non-NULL values and whether NULL occurs.
  // `family`: the one family of the set's values (kNull when empty), kMixed when several.
  const std::unordered_set<Row, RowHash, RowEq>& value_set(const Frame& f, bool* has_null,
                                                           CompareFamily* family);
  bool exists(const Frame& f);

 private:
  bool have_values_ = false;
  std::vector<Value> values_;
  bool have_set_ = false;
  bool set_has_null_ = false;
  std::unordered_set<Row, RowHash, RowEq> set_;
  CompareFamily set_family_ = CompareFamily::kNull;  // kMixed: of several families
  int exists_ = -1;
};

// ---- sources
const Row& null_row();  // all NULL, wide enough for any table
// After a scan of `t`: throws kCorrupt when damage kept records of it from being read
// (Table::rows_lost), so that a statement answers in full or fails.
void check_rows_read(const Table& t);
std::unique_ptr<Source> make_scan(int slot, Table* table, std::vector<bool> needed,
                                  std::vector<NodePtr> filters);
// Reads the records of `table` that index `index` finds for each of `ranges` in turn, testing
// every one of `filters` (those the ranges came from among them) on each. `what` describes
// the index and ranges for EXPLAIN.
std::unique_ptr<Source> make_index_scan(int slot, Table* table, std::vector<bool> needed,
                                        size_t index, std::vector<KeyRange> ranges,
                                        std::vector<NodePtr> filters, std::string what);
// `v` as a value of field `f`'s own kind, when it converts exactly (nullopt when it does not:
// the index cannot look it up); `ordered`: for a range, where text meets
// in the index's byte order only when it is plain ASCII and `coll` is code point order.
std::optional<Value> index_key_value(const Value& v, const Field& f, bool ordered, Collation coll);
std::unique_ptr<Source> make_dual();  // one empty combination (SELECT without FROM)
std::unique_ptr<Source> make_filter(std::unique_ptr<Source> child, std::vector<NodePtr> conds);

enum class JoinKind { kInner, kLeft, kFull };
// `right` is read completely into memory on open; `left` streams. With keys it is a hash join.
std::unique_ptr<Source> make_join(JoinKind kind, std::unique_ptr<Source> left,
                                  std::unique_ptr<Source> right, std::vector<NodePtr> left_keys,
                                  std::vector<NodePtr> right_keys, std::vector<NodePtr> residual,
                                  bool rebuild_each_open);

// For each combination of `left`, the rows of `table` whose index `index` key (leading field
// `key_field`) equals the value of `probe` on that combination, tested with `filters` (the
// table's own conditions) and then `residual` (the join's, the equality among them). A probe
// value the index cannot look up is matched against every row of the table. kLeft: a left
// combination without a match comes once with the table's row NULL. `what` names the index
// for EXPLAIN.
std::unique_ptr<Source> make_index_join(JoinKind kind, std::unique_ptr<Source> left, int slot,
                                        Table* table, std::vector<bool> needed, size_t index,
                                        Field key_field, NodePtr probe,
                                        std::vector<NodePtr> filters, std::vector<NodePtr> residual,
                                        std::string what);

// ---- streams
// One aggregate of a grouped query level; `arg` is evaluated on the rows before grouping.
struct AggSpec {
  std::string func;  // COUNT, SUM, AVG, MIN, MAX, TOTAL
  bool star = false;
  bool distinct = false;
  NodePtr arg;
  Pos pos;  // of the aggregate, for messages
};

// One query level: FROM/WHERE through `source`, then grouping when `grouped`, HAVING,
// and the output expressions (visible ones then hidden sort keys).
struct BlockSpec {
  int frame_slots = 0;  // sources + 1 for the group row
  std::unique_ptr<Source> source;
  bool grouped = false;
  std::vector<NodePtr> group_keys;
  std::vector<AggSpec> aggs;
  NodePtr having;
  std::vector<NodePtr> outputs;
};
std::unique_ptr<Stream> make_block(BlockSpec spec);
std::unique_ptr<Stream> make_distinct(std::unique_ptr<Stream> in, size_t visible);
// One ORDER BY key: an output column (visible or hidden) and its direction.
struct SortKey {
  int column;
  bool descending;
  Collation coll = Collation::kCodePoint;
};
// Where a sort may spill: rows beyond `memory` bytes go to temporary files in `temp_dir`
// ($TMPDIR or /tmp when empty), opened through `env`.
struct SortLimits {
  size_t memory = size_t{64} << 20;
  std::string temp_dir;
  Env* env = nullptr;
};
// Yields the rows sorted by `keys` (stable: equal keys keep their input order) and drops the
// columns from `visible` on (hidden sort keys).
std::unique_ptr<Stream> make_sort(std::unique_ptr<Stream> in, std::vector<SortKey> keys,
                                  size_t visible, SortLimits limits);
// A chain of UNION [ALL], EXCEPT and INTERSECT over streams with the same columns, taken left
// to right: ops[k] (k >= 1) combines members[k] with the result of the members before it.
std::unique_ptr<Stream> make_set_chain(std::vector<std::unique_ptr<Stream>> members,
                                       std::vector<Select::SetOp> ops);

}  // namespace tessaly::sql
