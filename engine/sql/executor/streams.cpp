// Streams: a query level's output (with grouping), DISTINCT and UNION; and the
// subquery runner that expressions call.
#include <algorithm>
#include <cmath>

#include "sql/plan/stream.h"
#include "tessaly/error.h"

namespace tessaly::sql {
namespace {

// How rows are told apart: as a filter's `=` tells values apart (NULL here matching NULL), so
// that text beside a date reads as a date and text beside a number is refused. Values of one
// comparison family hash alike when equal; a column that mixes families is left out of the
// hash, so that hashing stays true to the comparison.
class RowComparison {
 public:
  // Notes the kinds of `r`'s values; true when a column has just come to mix families (hashes
  // taken before then no longer serve).
  bool note(const Row& r) {
    if (families_.size() < r.size()) families_.resize(r.size(), CompareFamily::kNull);
    bool changed = false;
    for (size_t i = 0; i < r.size(); ++i) {
      const CompareFamily f = merge_family(families_[i], compare_family(r[i].kind()));
      changed |= f == CompareFamily::kMixed && families_[i] != CompareFamily::kMixed;
      families_[i] = f;
    }
    return changed;
  }
  size_t hash(const Row& r) const {
    size_t h = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < r.size(); ++i)
      if (i >= families_.size() || families_[i] != CompareFamily::kMixed)
        h = (h ^ hash_value(r[i])) * 0x100000001b3ull;
    return h;
  }
  static bool equal(const Row& a, const Row& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].is_null() || b[i].is_null()) {
        if (a[i].is_null() != b[i].is_null()) return false;
      } else if (compare_family(a[i].kind()) == compare_family(b[i].kind())) {
        if (fast_compare(a[i], b[i]) != 0) return false;
      } else if (*sql_compare(a[i], b[i]) != 0) {
        return false;
      }
    }
    return true;
  }
  void clear() { families_.clear(); }

 private:
  std::vector<CompareFamily> families_;  // per column, of the rows noted (kMixed: several)
};

struct ComparedRowHash {
  const RowComparison* cmp;
  size_t operator()(const Row& r) const { return cmp->hash(r); }
};
struct ComparedRowEq {
  bool operator()(const Row& a, const Row& b) const { return RowComparison::equal(a, b); }
};

// Distinct rows as RowComparison tells them apart, each with its position in order of arrival.
class FilterEqualRows {
 public:
  FilterEqualRows() : index_(0, ComparedRowHash{&cmp_}, ComparedRowEq{}) {}
  FilterEqualRows(const FilterEqualRows&) = delete;
  FilterEqualRows& operator=(const FilterEqualRows&) = delete;

  // The position of the row equal to `r` among those inserted, and whether `r` is new (it
  // then takes the next position).
  std::pair<size_t, bool> insert(const Row& r) {
    if (cmp_.note(r)) {  // rehashed without the column that mixes now
      std::vector<std::pair<Row, size_t>> held(index_.begin(), index_.end());
      index_.clear();
      for (auto& e : held) index_.emplace(std::move(e.first), e.second);
    }
    auto [it, added] = index_.emplace(r, index_.size());
    return {it->second, added};
  }
  void clear() {
    index_.clear();
    cmp_.clear();
  }

 private:
  RowComparison cmp_;
  std::unordered_map<Row, size_t, ComparedRowHash, ComparedRowEq> index_;
};

// Running state of one aggregate in one group.
struct AggState {
  int64_t count = 0;
  int sum_kind = 0;  // 0 nothing yet, 1 integer, 2 decimal, 3 floating point
  __int128 isum = 0;
  Decimal dsum;
  double fsum = 0;
  Value best;                             // MIN / MAX
  std::unique_ptr<FilterEqualRows> seen;  // DISTINCT
};

[[noreturn]] void sum_overflow(const AggSpec& spec, const std::string& total) {
  throw Error(ErrorCode::kInvalid,
              "numeric overflow in " + spec.func + " at line " + std::to_string(spec.pos.line) +
                  ", column " + std::to_string(spec.pos.column) + ": the total " + excerpt(total) +
                  " needs more than " + std::to_string(Decimal::kMaxDigits) + " digits");
}

// Whole totals up to the largest mantissa stay exact; past it they no longer fit anywhere.
constexpr __int128 kSumLimit = [] {
  __int128 r = 1;
  for (int i = 0; i < Decimal::kMaxDigits; ++i) r *= 10;
  return r - 1;
}();

void add_to_sum(AggState& st, const Value& v, const AggSpec& spec) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      if (st.sum_kind <= 1) {
        st.sum_kind = 1;
        __int128 r;
        if (__builtin_add_overflow(st.isum, v.as_int(), &r) || r > kSumLimit || r < -kSumLimit)
          sum_overflow(spec, Decimal{st.isum, 0}.to_string() + " + " + v.to_string());
        st.isum = r;
      } else if (st.sum_kind == 2) {
        auto d = Decimal::add(st.dsum, Decimal::from_int(v.as_int()));
        if (!d) sum_overflow(spec, st.dsum.to_string() + " + " + v.to_string());
        st.dsum = *d;
      } else {
        st.fsum += static_cast<double>(v.as_int());
      }
      return;
    case Value::Kind::kDecimal: {
      Decimal x = v.as_decimal();
      if (st.sum_kind <= 1) {
        st.dsum = Decimal{st.isum, 0};
        st.sum_kind = 2;
      }
      if (st.sum_kind == 2) {
        auto d = Decimal::add(st.dsum, x);
        if (!d) sum_overflow(spec, st.dsum.to_string() + " + " + v.to_string());
        st.dsum = *d;
      } else {
        st.fsum += x.to_double();
      }
      return;
    }
    case Value::Kind::kDouble:
      if (st.sum_kind == 1) st.fsum = static_cast<double>(st.isum);
      if (st.sum_kind == 2) st.fsum = st.dsum.to_double();
      st.sum_kind = 3;
      st.fsum += v.as_double();
      return;
    default:
      throw Error(ErrorCode::kInvalid,
                  "cannot add up " + kind_text(v.kind()) + " value " + excerpt(v.to_string()));
  }
}

Value sum_value(const AggState& st) {
  switch (st.sum_kind) {
    case 1:
      if (st.isum >= INT64_MIN && st.isum <= INT64_MAX)
        return Value::integer(static_cast<int64_t>(st.isum));
      return Value::decimal(Decimal{st.isum, 0});  // beyond 64 bits: exact as a decimal
    case 2:
      return Value::decimal(st.dsum);
    case 3:
      return Value::real(st.fsum);
    default:
      return Value::null();
  }
}

double sum_double(const AggState& st) {
  return st.sum_kind == 1   ? static_cast<double>(st.isum)
         : st.sum_kind == 2 ? st.dsum.to_double()
                            : st.fsum;
}

// One query level: streams its FROM combinations through the projection, or first groups them
// all (aggregate states per group) and then yields one row per group that passes HAVING.
class Block : public Stream {
 public:
  explicit Block(BlockSpec spec) : s_(std::move(spec)) {
    for (const AggSpec& a : s_.aggs) fns_.push_back(agg_fn(a.func));
    out_.resize(s_.outputs.size());
    frame_.rows.assign(s_.frame_slots, &null_row());
  }

  void open(const Frame* outer) override {
    frame_.outer = outer;
    std::fill(frame_.rows.begin(), frame_.rows.end(), &null_row());
    s_.source->open(frame_);
    if (s_.grouped) aggregate();
  }

  bool next() override {
    if (!s_.grouped) {
      if (!s_.source->next(frame_)) return false;
      project();
      return true;
    }
    while (gi_ < groups_.size()) {
      frame_.rows.back() = &groups_[gi_++];
      if (s_.having && test(*s_.having, frame_) != 1) continue;
      project();
      return true;
    }
    return false;
  }

  const Row& row() const override { return out_; }

  void explain(std::vector<std::string>& out, int depth) const override {
    std::string text = "Select";
    for (size_t i = 0; i < s_.outputs.size(); ++i)
      text += (i ? ", " : " ") + describe(*s_.outputs[i]);
    explain_line(out, depth, text);
    if (s_.grouped) {
      std::string g = "Group";
      for (size_t i = 0; i < s_.group_keys.size(); ++i)
        g += (i ? ", " : " by ") + describe(*s_.group_keys[i]);
      for (size_t i = 0; i < s_.aggs.size(); ++i)
        g += (i ? ", " : (s_.group_keys.empty() ? " computing " : " computing ")) +
             s_.aggs[i].func + "(" +
             (s_.aggs[i].star ? std::string("*") : describe(*s_.aggs[i].arg)) + ")";
      if (s_.having) g += " having " + describe(*s_.having);
      explain_line(out, depth + 1, g);
      s_.source->explain(out, depth + 2);
    } else {
      s_.source->explain(out, depth + 1);
    }
  }

 private:
  void project() {
    for (size_t i = 0; i < s_.outputs.size(); ++i) out_[i] = eval(*s_.outputs[i], frame_);
  }

  void aggregate() {
    groups_.clear();
    gi_ = 0;
    const size_t nk = s_.group_keys.size(), na = s_.aggs.size();
    FilterEqualRows index;
    std::vector<AggState> states;
    Row probe(nk);
    if (nk == 0) {  // one group, even over no rows: no keys to look up per row
      groups_.emplace_back();
      states.resize(na);
      while (s_.source->next(frame_))
        for (size_t a = 0; a < na; ++a) update(a, states[a]);
    }
    while (nk > 0 && s_.source->next(frame_)) {
      for (size_t i = 0; i < nk; ++i) probe[i] = eval(*s_.group_keys[i], frame_);
      auto [g, added] = index.insert(probe);
      if (added) {
        groups_.push_back(probe);
        states.resize(states.size() + na);
      }
      for (size_t a = 0; a < na; ++a) update(a, states[g * na + a]);
    }
    if (groups_.empty() && nk == 0) {  // aggregates over no rows still give one row
      groups_.emplace_back();
      states.resize(na);
    }
    for (size_t g = 0; g < groups_.size(); ++g) {
      Row& r = groups_[g];
      r.reserve(nk + na);
      for (size_t a = 0; a < na; ++a) r.push_back(finish(s_.aggs[a], states[g * na + a]));
    }
  }

  // The aggregates by what they do per row, worked out once rather than per row.
  enum class AggFn { kCount, kMin, kMax, kSum };
  static AggFn agg_fn(const std::string& name) {
    if (name == "COUNT") return AggFn::kCount;
    if (name == "MIN") return AggFn::kMin;
    if (name == "MAX") return AggFn::kMax;
    return AggFn::kSum;  // SUM, AVG, TOTAL
  }

  void update(size_t a, AggState& st) {
    const AggSpec& spec = s_.aggs[a];
    if (spec.star) {
      ++st.count;
      return;
    }
    const Value& v = eval(*spec.arg, frame_);
    if (v.is_null()) return;
    if (spec.distinct) {
      if (!st.seen) st.seen = std::make_unique<FilterEqualRows>();
      if (!st.seen->insert(Row{v}).second) return;
    }
    ++st.count;
    const AggFn fn = fns_[a];
    if (fn == AggFn::kCount) return;
    if (fn == AggFn::kMin || fn == AggFn::kMax) {
      if (st.best.is_null()) {
        st.best = v;
      } else {
        auto c = sql_compare(v, st.best, spec.arg->type.coll);
        if (c && (fn == AggFn::kMin ? *c < 0 : *c > 0)) st.best = v;
      }
      return;
    }
    add_to_sum(st, v, spec);
  }

  Value finish(const AggSpec& spec, const AggState& st) {
    const std::string& fn = spec.func;
    if (fn == "COUNT") return Value::integer(st.count);
    if (fn == "MIN" || fn == "MAX") return st.best;
    if (fn == "TOTAL") return Value::real(sum_double(st));
    if (st.count == 0) return Value::null();
    if (fn == "SUM") return sum_value(st);
    return Value::real(sum_double(st) / static_cast<double>(st.count));  // AVG
  }

  BlockSpec s_;
  Frame frame_;
  Row out_;
  std::vector<AggFn> fns_;   // per aggregate
  std::vector<Row> groups_;  // group keys followed by aggregate values
  size_t gi_ = 0;
};

// Drops rows whose visible columns were seen before; holds one copy of each distinct row.
class Distinct : public Stream {
 public:
  Distinct(std::unique_ptr<Stream> in, size_t visible) : in_(std::move(in)), visible_(visible) {}
  void open(const Frame* outer) override {
    seen_.clear();
    in_->open(outer);
  }
  bool next() override {
    while (in_->next()) {
      const Row& r = in_->row();
      Row key(r.begin(), r.begin() + std::min(visible_, r.size()));
      if (seen_.insert(key).second) return true;
    }
    return false;
  }
  const Row& row() const override { return in_->row(); }
  void explain(std::vector<std::string>& out, int depth) const override {
    explain_line(out, depth, "Distinct");
    in_->explain(out, depth + 1);
  }

 private:
  std::unique_ptr<Stream> in_;
  size_t visible_;
  FilterEqualRows seen_;
};

// UNION streams both sides (deduplicating unless ALL); EXCEPT and INTERSECT hold the right
// side's distinct rows and stream the left side against them.
// A chain m0 op1 m1 op2 m2 ... taken left to right, in one stream so that a row passes through
// a fixed number of steps however long the chain is. Past the last EXCEPT or INTERSECT only
// UNIONs follow, so the result is what that point leaves (made in memory: later members can
// still take rows away before it) and then the later members streamed, deduplicated up to the
// last plain UNION (which makes everything before it distinct) and passed on as they come
// after it.
class SetChain : public Stream {
 public:
  SetChain(std::vector<std::unique_ptr<Stream>> members, std::vector<Select::SetOp> ops)
      : members_(std::move(members)),
        ops_(std::move(ops)),
        index_(0, PosHash{&rows_, &cmp_}, PosEq{&rows_}) {
    using S = Select::SetOp;
    for (size_t k = 1; k < members_.size(); ++k) {
      if (ops_[k] == S::kExcept || ops_[k] == S::kIntersect) made_until_ = k;
      if (ops_[k] != S::kUnionAll) distinct_members_ = k + 1;
    }
  }

  void open(const Frame* outer) override {
    outer_ = outer;
    rows_.clear();
    dead_.clear();
    index_.clear();
    cmp_.clear();
    settled_ = dead_count_ = emit_ = held_ = 0;
    current_ = nullptr;
    open_ = -1;
    next_member_ = 0;
    if (made_until_ == 0) return;
    append_all(0);
    for (size_t k = 1; k <= made_until_; ++k) apply(k);
    held_ = rows_.size();
    next_member_ = made_until_ + 1;
  }

  bool next() override {
    for (;;) {
      if (emit_ < held_) {
        size_t i = emit_++;
        if (dead_[i]) continue;
        current_ = &rows_[i];
        return true;
      }
      if (open_ < 0) {
        if (next_member_ >= members_.size()) return false;
        open_ = static_cast<int>(next_member_++);
        members_[open_]->open(outer_);
      }
      Stream& m = *members_[open_];
      if (!m.next()) {
        open_ = -1;
        continue;
      }
      if (static_cast<size_t>(open_) >= distinct_members_) {
        current_ = &m.row();
        return true;
      }
      if (!add_distinct(m.row())) continue;
      current_ = &rows_.back();
      return true;
    }
  }
  const Row& row() const override { return *current_; }
  void explain(std::vector<std::string>& out, int depth) const override {
    static const char* const kOps[] = {"UNION", "UNION ALL", "EXCEPT", "INTERSECT"};
    std::string text = "Set operations";
    for (size_t k = 1; k < ops_.size(); ++k)
      text += (k > 1 ? ", " : " ") + std::string(kOps[static_cast<int>(ops_[k])]);
    explain_line(out, depth, text);
    for (const auto& m : members_) m->explain(out, depth + 1);
  }

 private:
  // Held rows are known by their position, so that each is stored once.
  struct PosHash {
    const std::vector<Row>* rows;
    const RowComparison* cmp;
    size_t operator()(size_t i) const { return cmp->hash((*rows)[i]); }
  };
  struct PosEq {
    const std::vector<Row>* rows;
    bool operator()(size_t a, size_t b) const {
      return RowComparison::equal((*rows)[a], (*rows)[b]);
    }
  };

  // Notes the kinds of a row about to be compared with the held ones; when a column comes to
  // mix kinds, the held rows are hashed again without it.
  void note(const Row& r) {
    if (!cmp_.note(r)) return;
    std::vector<size_t> held(index_.begin(), index_.end());
    index_.clear();
    for (size_t i : held) index_.insert(i);
  }

  void append_all(size_t k) {
    members_[k]->open(outer_);
    while (members_[k]->next()) {
      note(members_[k]->row());
      rows_.push_back(members_[k]->row());
      dead_.push_back(0);
    }
  }

  // Combines the rows held so far with member k.
  void apply(size_t k) {
    using S = Select::SetOp;
    if (ops_[k] == S::kUnionAll) return append_all(k);
    settle();
    Stream& m = *members_[k];
    m.open(outer_);
    if (ops_[k] == S::kUnion) {
      while (m.next()) add_distinct(m.row());
      return;
    }
    if (ops_[k] == S::kExcept) {
      while (m.next()) {
        note(m.row());
        rows_.push_back(m.row());  // the probe, taken off again below
        auto it = index_.find(rows_.size() - 1);
        if (it != index_.end()) {
          kill(*it);
          index_.erase(it);
        }
        rows_.pop_back();
      }
    } else {
      std::unordered_set<Row, ComparedRowHash, ComparedRowEq> keep(0, ComparedRowHash{&cmp_});
      while (m.next()) {
        if (cmp_.note(m.row())) {
          std::vector<size_t> held(index_.begin(), index_.end());
          index_.clear();
          for (size_t i : held) index_.insert(i);
          std::vector<Row> kept(keep.begin(), keep.end());
          keep.clear();
          for (Row& r : kept) keep.insert(std::move(r));
        }
        keep.insert(m.row());
      }
      for (auto it = index_.begin(); it != index_.end();) {
        if (keep.count(rows_[*it])) {
          ++it;
        } else {
          kill(*it);
          it = index_.erase(it);
        }
      }
    }
    if (dead_count_ > 1024 && dead_count_ * 2 > rows_.size()) compact();
  }

  // Drops the repeats among the rows added since the last time, keeping the first of each.
  void settle() {
    for (size_t i = settled_; i < rows_.size(); ++i)
      if (!index_.insert(i).second) kill(i);
    settled_ = rows_.size();
  }

  // Holds `r` unless an equal row is held already; true when it is new.
  bool add_distinct(const Row& r) {
    note(r);
    rows_.push_back(r);
    dead_.push_back(0);
    if (index_.insert(rows_.size() - 1).second) {
      settled_ = rows_.size();
      return true;
    }
    rows_.pop_back();
    dead_.pop_back();
    return false;
  }

  void kill(size_t i) {
    dead_[i] = 1;
    ++dead_count_;
  }

  void compact() {
    index_.clear();
    size_t n = 0;
    for (size_t i = 0; i < rows_.size(); ++i)
      if (!dead_[i]) rows_[n++] = std::move(rows_[i]);
    rows_.resize(n);
    dead_.assign(n, 0);
    for (size_t i = 0; i < n; ++i) index_.insert(i);
    settled_ = n;
    dead_count_ = 0;
  }

  std::vector<std::unique_ptr<Stream>> members_;
  std::vector<Select::SetOp> ops_;  // ops_[k]: how member k combines with what precedes it
  size_t made_until_ = 0;           // the last EXCEPT or INTERSECT member, 0 when none
  size_t distinct_members_ = 0;     // members up to the last that is not UNION ALL, 0: none
  const Frame* outer_ = nullptr;
  std::vector<Row> rows_;  // rows held, in result order, dead ones marked
  std::vector<char> dead_;
  RowComparison cmp_;
  std::unordered_set<size_t, PosHash, PosEq> index_;  // the live, deduplicated held rows
  size_t settled_ = 0, dead_count_ = 0;
  size_t emit_ = 0, held_ = 0;  // the made rows [0, held_) still to give
  int open_ = -1;               // the member being streamed
  size_t next_member_ = 0;
  const Row* current_ = nullptr;
};

}  // namespace

const std::vector<Value>& SubPlan::values(const Frame& f) {
  if (have_values_ && !correlated) return values_;
  values_.clear();
  stream->open(&f);
  while (stream->next()) values_.push_back(stream->row()[0]);
  have_values_ = true;
  return values_;
}

const std::unordered_set<Row, RowHash, RowEq>& SubPlan::value_set(const Frame& f, bool* has_null,
                                                                  CompareFamily* family) {
  if (!have_set_) {
    set_.clear();
    set_has_null_ = false;
    set_family_ = CompareFamily::kNull;
    stream->open(&f);
    while (stream->next()) {
      const Value& v = stream->row()[0];
      set_family_ = merge_family(set_family_, compare_family(v.kind()));
      if (v.is_null())
        set_has_null_ = true;
      else
        set_.insert(Row{v});
    }
    have_set_ = true;
  }
  *has_null = set_has_null_;
  *family = set_family_;
  return set_;
}

bool SubPlan::exists(const Frame& f) {
  if (exists_ >= 0 && !correlated) return exists_ == 1;
  stream->open(&f);
  exists_ = stream->next() ? 1 : 0;
  return exists_ == 1;
}

std::unique_ptr<Stream> make_block(BlockSpec spec) {
  return std::make_unique<Block>(std::move(spec));
}
std::unique_ptr<Stream> make_distinct(std::unique_ptr<Stream> in, size_t visible) {
  return std::make_unique<Distinct>(std::move(in), visible);
}
std::unique_ptr<Stream> make_set_chain(std::vector<std::unique_ptr<Stream>> members,
                                       std::vector<Select::SetOp> ops) {
  return std::make_unique<SetChain>(std::move(members), std::move(ops));
}

}  // namespace tessaly::sql
