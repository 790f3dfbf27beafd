// Streams: a query level's output (with grouping), DISTINCT and UNION; and the
// subquery runner that expressions call.
#include <algorithm>
#include <cmath>

#include "sql/executor/stream.h"
#include "tessaly/error.h"

namespace tessaly::sql {
namespace {

// Running state of one aggregate in one group.
struct AggState {
  int64_t count = 0;
  int sum_kind = 0;  // 0 nothing yet, 1 integer, 2 decimal, 3 floating point
  __int128 isum = 0;
  Decimal dsum;
  double fsum = 0;
  Value best;                                                     // MIN / MAX
  std::unique_ptr<std::unordered_set<Row, RowHash, RowEq>> seen;  // DISTINCT
};

void add_to_sum(AggState& st, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      if (st.sum_kind <= 1) {
        st.sum_kind = 1;
        st.isum += v.as_int();
      } else if (st.sum_kind == 2) {
        Decimal d = st.dsum;
        st.dsum = Decimal{d.mantissa + Decimal{v.as_int(), 0}.rescaled(d.scale).mantissa, d.scale};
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
        int s = std::max(st.dsum.scale, x.scale);
        st.dsum = Decimal{st.dsum.rescaled(s).mantissa + x.rescaled(s).mantissa, s};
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
      return Value::real(static_cast<double>(st.isum));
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

 private:
  void project() {
    for (size_t i = 0; i < s_.outputs.size(); ++i) out_[i] = eval(*s_.outputs[i], frame_);
  }

  void aggregate() {
    groups_.clear();
    gi_ = 0;
    const size_t nk = s_.group_keys.size(), na = s_.aggs.size();
    std::unordered_map<Row, size_t, RowHash, RowEq> index;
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
      auto it = index.find(probe);
      size_t g;
      if (it == index.end()) {
        g = groups_.size();
        index.emplace(probe, g);
        groups_.push_back(probe);
        states.resize(states.size() + na);
      } else {
        g = it->second;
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
      if (!st.seen) st.seen = std::make_unique<std::unordered_set<Row, RowHash, RowEq>>();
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
    add_to_sum(st, v);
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
      if (seen_.insert(std::move(key)).second) return true;
    }
    return false;
  }
  const Row& row() const override { return in_->row(); }

 private:
  std::unique_ptr<Stream> in_;
  size_t visible_;
  std::unordered_set<Row, RowHash, RowEq> seen_;
};

// UNION streams both sides (deduplicating unless ALL); EXCEPT and INTERSECT hold the right
// side's distinct rows and stream the left side against them.
class SetOperation : public Stream {
 public:
  SetOperation(std::unique_ptr<Stream> a, std::unique_ptr<Stream> b, Select::SetOp op)
      : a_(std::move(a)), b_(std::move(b)), op_(op) {}
  void open(const Frame* outer) override {
    outer_ = outer;
    seen_.clear();
    right_.clear();
    on_b_ = false;
    if (op_ == Select::SetOp::kExcept || op_ == Select::SetOp::kIntersect) {
      b_->open(outer);
      while (b_->next()) right_.insert(b_->row());
    }
    a_->open(outer);
  }
  bool next() override {
    using S = Select::SetOp;
    for (;;) {
      Stream* cur = on_b_ ? b_.get() : a_.get();
      if (!cur->next()) {
        if (on_b_ || (op_ != S::kUnion && op_ != S::kUnionAll)) return false;
        on_b_ = true;
        b_->open(outer_);
        continue;
      }
      const Row& r = cur->row();
      if (op_ == S::kUnionAll) return true;
      if (op_ == S::kExcept && right_.count(r)) continue;
      if (op_ == S::kIntersect && !right_.count(r)) continue;
      if (seen_.insert(r).second) return true;
    }
  }
  const Row& row() const override { return on_b_ ? b_->row() : a_->row(); }

 private:
  std::unique_ptr<Stream> a_, b_;
  Select::SetOp op_;
  const Frame* outer_ = nullptr;
  bool on_b_ = false;
  std::unordered_set<Row, RowHash, RowEq> seen_, right_;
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

const std::unordered_set<Row, RowHash, RowEq>& SubPlan::value_set(const Frame& f, bool* has_null) {
  if (!have_set_) {
    set_.clear();
    set_has_null_ = false;
    stream->open(&f);
    while (stream->next()) {
      const Value& v = stream->row()[0];
      if (v.is_null())
        set_has_null_ = true;
      else
        set_.insert(Row{v});
    }
    have_set_ = true;
  }
  *has_null = set_has_null_;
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
std::unique_ptr<Stream> make_set_op(std::unique_ptr<Stream> a, std::unique_ptr<Stream> b,
                                    Select::SetOp op) {
  return std::make_unique<SetOperation>(std::move(a), std::move(b), op);
}

}  // namespace tessaly::sql
