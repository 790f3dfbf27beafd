// Sources: table scans, filters and joins that fill a frame's rows.
#include "sql/executor/scan_filter.h"
#include "sql/plan/stream.h"
#include "tessaly/error.h"
#include "tessaly/interrupt.h"

namespace tessaly::sql {

const Row& null_row() {
  // Wider than any table of either format, so any field index reads NULL.
  static const Row row(1024);
  return row;
}

void check_rows_read(const Table& t) {
  std::string why = t.rows_lost();
  if (!why.empty())
    throw Error(ErrorCode::kCorrupt, "table " + t.path() +
                                         " is damaged, not all of its records "
                                         "can be read: " +
                                         why);
}

namespace {

std::string describe_all(const std::vector<NodePtr>& conds) {
  std::string s;
  for (size_t i = 0; i < conds.size(); ++i) s += (i ? " AND " : " ") + describe(*conds[i]);
  return s;
}

bool all_true(const std::vector<NodePtr>& conds, const Frame& f) {
  for (const auto& c : conds)
    if (test(*c, f) != 1) return false;
  return true;
}

// Reads a table in file order through a cursor; the frame points at the cursor's row.
class Scan : public Source {
 public:
  Scan(int slot, Table* t, std::vector<bool> needed, std::vector<NodePtr> filters)
      : slot_(slot), table_(t), needed_(std::move(needed)), filter_(slot, std::move(filters)) {
    slots = {slot};
    estimate = static_cast<double>(t->estimated_row_count());
  }
  void open(Frame&) override {
    cursor_ = filter_.field_tests().empty() ? table_->scan(&needed_)
                                            : table_->scan_where(&needed_, filter_.field_tests());
  }
  void explain(std::vector<std::string>& out, int depth) const override {
    explain_line(out, depth, "Scan " + path::filename(table_->path()) + filter_.describe());
  }
  bool next(Frame& f) override {
    while (cursor_->next()) {
      check_interrupt();
      f.rows[slot_] = &cursor_->row();
      if (filter_.passes(f)) return true;
    }
    f.rows[slot_] = &null_row();
    check_rows_read(*table_);
    return false;
  }

 private:
  int slot_;
  Table* table_;
  std::vector<bool> needed_;
  ScanFilter filter_;
  std::unique_ptr<Cursor> cursor_;
};

// Reads a table through one of its indexes, range after range; every condition is tested on
// what the index finds, as on a scan.
class IndexScan : public Source {
 public:
  IndexScan(int slot, Table* t, std::vector<bool> needed, size_t index,
            std::vector<KeyRange> ranges, std::vector<NodePtr> filters, std::string what)
      : slot_(slot),
        table_(t),
        needed_(std::move(needed)),
        index_(index),
        ranges_(std::move(ranges)),
        filter_(slot, std::move(filters)),
        what_(std::move(what)) {
    slots = {slot};
  }
  void open(Frame&) override {
    at_ = 0;
    cursor_.reset();
  }
  bool next(Frame& f) override {
    for (;;) {
      if (!cursor_) {
        if (at_ >= ranges_.size()) break;
        cursor_ = table_->index_scan(index_, ranges_[at_++], &needed_);
      }
      while (cursor_->next()) {
        f.rows[slot_] = &cursor_->row();
        if (filter_.passes(f)) return true;
      }
      cursor_.reset();
    }
    f.rows[slot_] = &null_row();
    return false;
  }
  void explain(std::vector<std::string>& out, int depth) const override {
    explain_line(
        out, depth,
        "Index look-up " + path::filename(table_->path()) + " " + what_ + filter_.describe());
  }

 private:
  int slot_;
  Table* table_;
  std::vector<bool> needed_;
  size_t index_;
  std::vector<KeyRange> ranges_;
  ScanFilter filter_;
  std::string what_;
  size_t at_ = 0;
  std::unique_ptr<Cursor> cursor_;
};

// The single empty combination behind SELECT without FROM.
class Dual : public Source {
 public:
  void open(Frame&) override { done_ = false; }
  bool next(Frame&) override {
    if (done_) return false;
    done_ = true;
    return true;
  }
  void explain(std::vector<std::string>& out, int depth) const override {
    explain_line(out, depth, "One empty row");
  }

 private:
  bool done_ = false;
};

// Passes on the combinations of its child for which every condition holds.
class Filter : public Source {
 public:
  Filter(std::unique_ptr<Source> child, std::vector<NodePtr> conds)
      : child_(std::move(child)), conds_(std::move(conds)) {
    slots = child_->slots;
    estimate = child_->estimate;
  }
  void open(Frame& f) override { child_->open(f); }
  bool next(Frame& f) override {
    while (child_->next(f))
      if (all_true(conds_, f)) return true;
    return false;
  }
  void explain(std::vector<std::string>& out, int depth) const override {
    explain_line(out, depth, "Filter" + describe_all(conds_));
    child_->explain(out, depth + 1);
  }

 private:
  std::unique_ptr<Source> child_;
  std::vector<NodePtr> conds_;
};

// Joins a streaming left side with a right side held in memory: by hash on the equality keys
// when there are any, else by trying every right combination. Outer joins fill the missing
// side with NULLs.
class Join : public Source {
 public:
  Join(JoinKind kind, std::unique_ptr<Source> left, std::unique_ptr<Source> right,
       std::vector<NodePtr> lkeys, std::vector<NodePtr> rkeys, std::vector<NodePtr> residual,
       bool rebuild)
      : kind_(kind),
        left_(std::move(left)),
        right_(std::move(right)),
        lkeys_(std::move(lkeys)),
        rkeys_(std::move(rkeys)),
        residual_(std::move(residual)),
        rebuild_(rebuild) {
    slots = left_->slots;
    slots.insert(slots.end(), right_->slots.begin(), right_->slots.end());
    estimate = lkeys_.empty() ? left_->estimate * right_->estimate
                              : std::max(left_->estimate, right_->estimate);
  }

  void explain(std::vector<std::string>& out, int depth) const override {
    static const char* const kKinds[] = {"inner", "left", "full"};
    std::string text = lkeys_.empty() ? "Nested-loop join (" : "Hash join (";
    text += kKinds[static_cast<int>(kind_)];
    text += ")";
    for (size_t i = 0; i < lkeys_.size(); ++i)
      text += (i ? " AND " : " on ") + describe(*lkeys_[i]) + " = " + describe(*rkeys_[i]);
    if (!residual_.empty()) text += (lkeys_.empty() ? " on" : ", then") + describe_all(residual_);
    explain_line(out, depth, text);
    left_->explain(out, depth + 1);
    explain_line(out, depth + 1, lkeys_.empty() ? "held in memory:" : "hashed:");
    right_->explain(out, depth + 2);
  }

  void open(Frame& f) override {
    if (!built_ || rebuild_) build(f);
    left_->open(f);
    have_left_ = false;
    tail_ = 0;
    in_tail_ = false;
    if (kind_ == JoinKind::kFull) matched_.assign(count_, false);
  }

  bool next(Frame& f) override {
    const size_t k = right_->slots.size();
    for (;;) {
      if (in_tail_) {  // FULL: right combinations no left row matched
        while (tail_ < count_ && matched_[tail_]) ++tail_;
        if (tail_ >= count_) return false;
        point_right(f, tail_++, k);
        for (int s : left_->slots) f.rows[s] = &null_row();
        return true;
      }
      if (!have_left_) {
        if (!left_->next(f)) {
          if (kind_ != JoinKind::kFull) return false;
          in_tail_ = true;
          continue;
        }
        have_left_ = true;
        left_matched_ = false;
        pos_ = 0;
        chain_ = kNone;
        every_ = false;
        if (!lkeys_.empty()) {
          bool null_key = false;
          for (size_t i = 0; i < lkeys_.size(); ++i) {
            probe_[i] = eval(*lkeys_[i], f);
            null_key |= probe_[i].is_null();
          }
          // A key of another family than the held keys' cannot be looked up by hash: it is
          // compared with each held key by sql_compare, as a filter would.
          every_ = false;
          for (size_t i = 0; i < lkeys_.size() && !null_key; ++i)
            every_ |= families_[i] != CompareFamily::kNull &&
                      families_[i] != compare_family(probe_[i].kind());
          if (!null_key && !every_ && !heads_.empty()) {
            probe_hash_ = RowHash()(probe_);
            chain_ = heads_[probe_hash_ & (heads_.size() - 1)];
          }
        }
      }
      for (;;) {
        uint32_t t;
        if (every_) {
          if (pos_ >= count_) break;
          t = static_cast<uint32_t>(pos_++);
          if (!equal_keys(t)) continue;
        } else if (lkeys_.empty()) {
          if (pos_ >= count_) break;
          if ((pos_ & 0xfff) == 0) check_interrupt();  // a pass may take long; a check is cheap
          t = static_cast<uint32_t>(pos_++);
        } else {
          if (chain_ == kNone) break;
          t = chain_;
          chain_ = next_[t];
          if (hashes_[t] != probe_hash_ || !same_key(t)) continue;
        }
        point_right(f, t, k);
        if (all_true(residual_, f)) {
          left_matched_ = true;
          if (kind_ == JoinKind::kFull) matched_[t] = true;
          return true;
        }
      }
      have_left_ = false;
      if (kind_ != JoinKind::kInner && !left_matched_) {
        for (int s : right_->slots) f.rows[s] = &null_row();
        return true;
      }
    }
  }

 private:
  void point_right(Frame& f, size_t t, size_t k) {
    for (size_t j = 0; j < k; ++j) f.rows[right_->slots[j]] = &store_[t * k + j];
  }

  bool equal_keys(uint32_t t) const {
    const size_t nk = rkeys_.size();
    for (size_t i = 0; i < nk; ++i) {
      auto c = sql_compare(probe_[i], keys_[t * nk + i]);
      if (!c || *c != 0) return false;
    }
    return true;
  }

  bool same_key(uint32_t t) const {
    const size_t nk = rkeys_.size();
    for (size_t i = 0; i < nk; ++i)
      if (fast_compare(probe_[i], keys_[t * nk + i]) != 0) return false;
    return true;
  }

  // Reads the right side into memory and chains its combinations by key hash (a flat table:
  // bucket heads and one `next` link per combination; NULL keys are never linked).
  void build(Frame& f) {
    store_.clear();
    keys_.clear();
    hashes_.clear();
    next_.clear();
    heads_.clear();
    count_ = 0;
    probe_.assign(lkeys_.size(), Value());
    families_.assign(rkeys_.size(), CompareFamily::kNull);
    right_->open(f);
    const size_t nk = rkeys_.size();
    Row key(nk);
    std::vector<bool> linked;
    while (right_->next(f)) {
      check_interrupt();
      for (int s : right_->slots) store_.push_back(*f.rows[s]);
      if (nk) {
        bool null_key = false;
        for (size_t i = 0; i < nk; ++i) {
          key[i] = eval(*rkeys_[i], f);
          null_key |= key[i].is_null();
        }
        for (size_t i = 0; i < nk; ++i)
          families_[i] = merge_family(families_[i], compare_family(key[i].kind()));
        for (Value& v : key) keys_.push_back(v);
        hashes_.push_back(RowHash()(key));
        linked.push_back(!null_key);
      }
      ++count_;
    }
    if (nk) {
      size_t buckets = 16;
      while (buckets < count_ * 2) buckets *= 2;
      heads_.assign(buckets, kNone);
      next_.assign(count_, kNone);
      for (size_t t = count_; t-- > 0;) {
        if (!linked[t]) continue;
        uint32_t& head = heads_[hashes_[t] & (buckets - 1)];
        next_[t] = head;
        head = static_cast<uint32_t>(t);
      }
    }
    built_ = true;
  }

  JoinKind kind_;
  std::unique_ptr<Source> left_, right_;
  std::vector<NodePtr> lkeys_, rkeys_, residual_;
  bool rebuild_;
  bool built_ = false;
  std::vector<Row> store_;  // right combinations, right_->slots.size() rows each
  size_t count_ = 0;
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<Value> keys_;      // right keys, rkeys_.size() per combination
  std::vector<size_t> hashes_;   // per combination
  std::vector<uint32_t> next_;   // chain link per combination
  std::vector<uint32_t> heads_;  // bucket heads (power of two)
  Row probe_;
  std::vector<CompareFamily> families_;  // per key: of the held keys (kMixed: several)
  bool every_ = false;                   // the left row's keys are compared with every held one
  size_t probe_hash_ = 0;
  uint32_t chain_ = kNone;
  std::vector<bool> matched_;
  bool have_left_ = false, left_matched_ = false, in_tail_ = false;
  size_t pos_ = 0, tail_ = 0;
};

// A nested-loop join whose inner side is one table read through an index by the value each
// outer combination gives the join key: a few outer rows then read a few inner ones instead of
// the whole inner table.
class IndexJoin : public Source {
 public:
  IndexJoin(JoinKind kind, std::unique_ptr<Source> left, int slot, Table* t,
            std::vector<bool> needed, size_t index, Field key_field, NodePtr probe,
            std::vector<NodePtr> filters, std::vector<NodePtr> residual, std::string what)
      : kind_(kind),
        left_(std::move(left)),
        slot_(slot),
        table_(t),
        needed_(std::move(needed)),
        index_(index),
        key_field_(std::move(key_field)),
        probe_(std::move(probe)),
        filter_(slot, std::move(filters)),
        residual_(std::move(residual)),
        what_(std::move(what)) {
    slots = left_->slots;
    slots.push_back(slot);
    coll_ = t->schema().collation;
  }

  void explain(std::vector<std::string>& out, int depth) const override {
    static const char* const kKinds[] = {"inner", "left", "full"};
    explain_line(out, depth,
                 std::string("Index nested-loop join (") + kKinds[static_cast<int>(kind_)] + ")" +
                     " on" + describe_all(residual_));
    left_->explain(out, depth + 1);
    explain_line(out, depth + 1,
                 "for each row: Index look-up " + path::filename(table_->path()) + " " + what_ +
                     " = " + describe(*probe_) + filter_.describe());
  }

  void open(Frame& f) override {
    left_->open(f);
    cursor_.reset();
  }

  bool next(Frame& f) override {
    for (;;) {
      if (!cursor_) {
        if (!left_->next(f)) {
          f.rows[slot_] = &null_row();
          return false;
        }
        matched_ = false;
        const Value& v = eval(*probe_, f);
        if (!v.is_null()) {  // NULL equals nothing
          KeyRange range;    // open for a value the index cannot hold: every row is tested
          if (std::optional<Value> k = index_key_value(v, key_field_, false, coll_))
            range.low = range.high = std::move(k);
          cursor_ = table_->index_scan(index_, range, &needed_);
        }
        if (!cursor_) {
          if (kind_ == JoinKind::kLeft) {
            f.rows[slot_] = &null_row();
            return true;
          }
          continue;
        }
      }
      while (cursor_->next()) {
        f.rows[slot_] = &cursor_->row();
        if (filter_.passes(f) && all_true(residual_, f)) {
          matched_ = true;
          return true;
        }
      }
      cursor_.reset();
      if (kind_ == JoinKind::kLeft && !matched_) {
        f.rows[slot_] = &null_row();
        return true;
      }
    }
  }

 private:
  JoinKind kind_;
  std::unique_ptr<Source> left_;
  int slot_;
  Table* table_;
  std::vector<bool> needed_;
  size_t index_;
  Field key_field_;
  NodePtr probe_;
  ScanFilter filter_;
  std::vector<NodePtr> residual_;
  std::string what_;
  Collation coll_ = Collation::kCodePoint;
  std::unique_ptr<Cursor> cursor_;
  bool matched_ = false;
};

}  // namespace

std::unique_ptr<Source> make_scan(int slot, Table* table, std::vector<bool> needed,
                                  std::vector<NodePtr> filters) {
  return std::make_unique<Scan>(slot, table, std::move(needed), std::move(filters));
}
std::unique_ptr<Source> make_index_scan(int slot, Table* table, std::vector<bool> needed,
                                        size_t index, std::vector<KeyRange> ranges,
                                        std::vector<NodePtr> filters, std::string what) {
  return std::make_unique<IndexScan>(slot, table, std::move(needed), index, std::move(ranges),
                                     std::move(filters), std::move(what));
}
std::unique_ptr<Source> make_index_join(JoinKind kind, std::unique_ptr<Source> left, int slot,
                                        Table* table, std::vector<bool> needed, size_t index,
                                        Field key_field, NodePtr probe,
                                        std::vector<NodePtr> filters, std::vector<NodePtr> residual,
                                        std::string what) {
  return std::make_unique<IndexJoin>(kind, std::move(left), slot, table, std::move(needed), index,
                                     std::move(key_field), std::move(probe), std::move(filters),
                                     std::move(residual), std::move(what));
}
std::unique_ptr<Source> make_dual() {
  return std::make_unique<Dual>();
}
std::unique_ptr<Source> make_filter(std::unique_ptr<Source> child, std::vector<NodePtr> conds) {
  if (conds.empty()) return child;
  return std::make_unique<Filter>(std::move(child), std::move(conds));
}
std::unique_ptr<Source> make_join(JoinKind kind, std::unique_ptr<Source> left,
                                  std::unique_ptr<Source> right, std::vector<NodePtr> left_keys,
                                  std::vector<NodePtr> right_keys, std::vector<NodePtr> residual,
                                  bool rebuild_each_open) {
  return std::make_unique<Join>(kind, std::move(left), std::move(right), std::move(left_keys),
                                std::move(right_keys), std::move(residual), rebuild_each_open);
}

}  // namespace tessaly::sql
