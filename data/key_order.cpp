/*
 * Turns (key, id) pairs into a list of ids. add() fills a batch that spill() sorts and writes out
 * as a run once it exceeds the budget; finish() either sorts the lone batch or merges the runs
 * through a heap holding one head per run. Both phases order by compare(), so they agree.
 */
#include "data/key_order.h"

#include <algorithm>
#include <queue>

#include "tessaly/interrupt.h"

namespace tessaly::data {

// A budget of 0 becomes 1, which a single pair already exceeds: unless in_memory, each add() then
// writes its own run.
KeyOrder::KeyOrder(Collation collation, size_t memory_budget, bool in_memory)
    : collation_(collation), budget_(std::max<size_t>(memory_budget, 1)), in_memory_(in_memory) {}

KeyOrder::~KeyOrder() = default;

int KeyOrder::compare(const Value& a, const Value& b) const {
  if (collation_ != Collation::kCodePoint && a.kind() == Value::Kind::kText &&
      b.kind() == Value::Kind::kText)
    return collate(collation_, a.as_text(), b.as_text());
  return Value::compare(a, b);
}

void KeyOrder::add(const Value& key, uint64_t id) {
  check_interrupt();
  batch_.push_back(Pair{key, id});
  // What a pair takes: the value, its id, and a text's own bytes.
  batch_bytes_ += sizeof(Pair) + key.as_text().size();
  if (batch_bytes_ > budget_ && !in_memory_) spill();
}

void KeyOrder::sort_batch() {
  // Stable, because the merge breaks ties only between runs, not within one.
  std::stable_sort(batch_.begin(), batch_.end(),
                   [this](const Pair& a, const Pair& b) { return compare(a.key, b.key) < 0; });
}

void KeyOrder::spill() {
  sort_batch();
  auto run = std::make_unique<RowStore>();
  Row pair(2);
  for (const Pair& p : batch_) {
    pair[0] = p.key;
    pair[1] = Value::integer(static_cast<int64_t>(p.id));
    run->append(pair);
  }
  runs_.push_back(std::move(run));
  batch_.clear();
  batch_bytes_ = 0;
}

std::vector<uint64_t> KeyOrder::finish() {
  std::vector<uint64_t> ids;
  if (runs_.empty()) {
    sort_batch();
    ids.reserve(batch_.size());
    for (const Pair& p : batch_) ids.push_back(p.id);
    batch_.clear();
    return ids;
  }
  // The leftover pairs were added last, so they must form the last run.
  if (!batch_.empty()) spill();
  // Runs hold consecutive stretches of the rows, so on equal keys the earlier run goes first.
  struct Head {
    Value key;
    uint64_t id;
    size_t run;
    int64_t next;
  };
  auto later = [this](const Head& a, const Head& b) {
    const int c = compare(a.key, b.key);
    // priority_queue surfaces its greatest element, hence the reversed test: equal keys in runs 0
    // and 2 yield run 0 first.
    return c != 0 ? c > 0 : a.run > b.run;
  };
  std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
  auto take = [&](size_t run, int64_t at) {
    // A used-up run pushes no head, which lets the heap drain.
    if (at >= runs_[run]->size()) return;
    const Row& r = runs_[run]->at(at);
    heads.push(Head{r[0], static_cast<uint64_t>(r[1].as_int()), run, at + 1});
  };
  int64_t total = 0;
  for (size_t r = 0; r < runs_.size(); ++r) {
    total += runs_[r]->size();
    take(r, 0);
  }
  ids.reserve(static_cast<size_t>(total));
  while (!heads.empty()) {
    check_interrupt();
    Head h = heads.top();
    heads.pop();
    ids.push_back(h.id);
    take(h.run, h.next);
  }
  runs_.clear();
  return ids;
}

}  // namespace tessaly::data
