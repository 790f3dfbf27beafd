#include "core/external_sort.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "tessaly/error.h"

namespace tessaly {
namespace {

// Sized so that an index build over tens of millions of rows merges a few dozen runs.
std::atomic<size_t> sort_budget{size_t{16} << 20};
// Runs merged at once: each holds an open file and a read buffer.
constexpr size_t kSortFanIn = 32;
constexpr size_t kSortWriteBuffer = size_t{256} << 10;

}  // namespace

size_t ExternalSort::default_budget() {
  return sort_budget.load(std::memory_order_relaxed);
}

size_t ExternalSort::set_default_budget(size_t bytes) {
  return sort_budget.exchange(bytes, std::memory_order_relaxed);
}

ExternalSort::ExternalSort(Compare compare, std::string what, size_t budget, Env* env)
    : compare_(std::move(compare)),
      budget_(std::min(budget ? budget : default_budget(), size_t{1} << 31)),
      files_(env, "", std::move(what)) {}

ExternalSort::~ExternalSort() = default;

int ExternalSort::order(std::string_view a, std::string_view b) const {
  if (compare_) return compare_(a, b);
  const int r = a.compare(b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

void ExternalSort::add(std::string_view record) {
  if (started_) throw Error(ErrorCode::kInvalid, "a record was added to a sort already read");
  if (record.size() > UINT32_MAX)
    throw Error(ErrorCode::kUnsupported, "a record to sort is larger than 4 GB");
  // Reserved once, so the arena never doubles past the budget.
  if (arena_.capacity() < budget_) arena_.reserve(budget_);
  // The slots count as the vector will hold them after this record, doubling included.
  const size_t slots = slots_.size() < slots_.capacity() ? slots_.capacity()
                                                         : std::max<size_t>(16, 2 * slots_.size());
  if (!slots_.empty() && arena_.size() + record.size() + slots * sizeof(Slot) > budget_) spill();
  slots_.push_back({static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(record.size())});
  arena_.append(record);
  ++count_;
}

void ExternalSort::sort_memory() {
  // Records that order equal keep the order of their places in the arena, which is the order
  // they came in: stable, without the buffer a stable sort would take.
  std::sort(slots_.begin(), slots_.end(), [&](const Slot& a, const Slot& b) {
    const int c = order({arena_.data() + a.offset, a.size}, {arena_.data() + b.offset, b.size});
    // An empty record shares its offset with the record after it.
    return c != 0 ? c < 0 : a.offset != b.offset ? a.offset < b.offset : a.size < b.size;
  });
}

void ExternalSort::spill() {
  sort_memory();
  files_.guard([&] {
    SpillWriter w(files_.create(), kSortWriteBuffer);
    for (const Slot& s : slots_) w.append(arena_.data() + s.offset, s.size);
    runs_.push_back(w.finish());
  });
  arena_.clear();
  slots_.clear();
}

void ExternalSort::start() {
  started_ = true;
  if (runs_.empty()) {
    sort_memory();
    return;
  }
  if (!slots_.empty()) spill();
  // The merge reads the runs alone: their buffers take the memory the records had. (Assigning
  // an empty string would keep the arena's capacity, as a move from a short string does.)
  std::string().swap(arena_);
  slots_ = std::vector<Slot>();
  // Groups of runs become single runs until one merge can read them all.
  while (runs_.size() > kSortFanIn) {
    for (size_t first = 0; first + 1 < runs_.size(); ++first)
      merge_runs(first, std::min(runs_.size(), first + kSortFanIn));
  }
  open_sources(0, runs_.size());
}

void ExternalSort::open_sources(size_t first, size_t last) {
  sources_.clear();
  heap_.clear();
  advance_ = SIZE_MAX;
  const size_t buffer = std::clamp(budget_ / (last - first + 1), size_t{4096}, size_t{1} << 20);
  for (size_t r = first; r < last; ++r) {
    sources_.emplace_back(std::move(runs_[r]), buffer);
    bool any = false;
    files_.guard([&] { any = sources_.back().next(); });
    if (any) {
      heap_.push_back(sources_.size() - 1);
      std::push_heap(heap_.begin(), heap_.end(), [&](size_t a, size_t b) { return after(a, b); });
    }
  }
}

bool ExternalSort::after(size_t a, size_t b) const {
  const SpillReader& x = sources_[a];
  const SpillReader& y = sources_[b];
  const int c = order({x.data(), x.size()}, {y.data(), y.size()});
  return c != 0 ? c > 0 : a > b;
}

bool ExternalSort::pull() {
  auto later = [&](size_t a, size_t b) { return after(a, b); };
  if (advance_ != SIZE_MAX) {
    bool more = false;
    files_.guard([&] { more = sources_[advance_].next(); });
    if (more) {
      heap_.push_back(advance_);
      std::push_heap(heap_.begin(), heap_.end(), later);
    }
    advance_ = SIZE_MAX;
  }
  if (heap_.empty()) return false;
  std::pop_heap(heap_.begin(), heap_.end(), later);
  advance_ = heap_.back();
  heap_.pop_back();
  current_ = {sources_[advance_].data(), sources_[advance_].size()};
  return true;
}

void ExternalSort::merge_runs(size_t first, size_t last) {
  open_sources(first, last);
  // Only the file work is guarded: an error of the caller's order keeps its own message.
  std::unique_ptr<File> merged;
  files_.guard([&] { merged = files_.create(); });
  SpillWriter w(std::move(merged), kSortWriteBuffer);
  while (pull())
    files_.guard([&] { w.append(current_.data(), static_cast<uint32_t>(current_.size())); });
  files_.guard([&] { merged = w.finish(); });
  sources_.clear();
  runs_.erase(runs_.begin() + static_cast<ptrdiff_t>(first) + 1,
              runs_.begin() + static_cast<ptrdiff_t>(last));
  runs_[first] = std::move(merged);
}

bool ExternalSort::next() {
  if (!started_) start();
  if (!runs_.empty() || !sources_.empty()) return pull();
  if (next_slot_ >= slots_.size()) return false;
  const Slot& s = slots_[next_slot_++];
  current_ = {arena_.data() + s.offset, s.size};
  return true;
}

}  // namespace tessaly
