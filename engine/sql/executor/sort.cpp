// ORDER BY with bounded memory. Rows are kept as compact encodings (sort keys first, texts of
// a language collation as collation keys, then the other visible columns) in large chunks,
// with an array of (prefixes, record) entries that is what actually gets sorted. When the rows
// outgrow the budget, the sorted batch goes to a temporary file as a run; at the end the runs
// are merged, at most kFanIn at a time.
#include <algorithm>
#include <cstring>

#include "core/spill.h"
#include "sql/executor/row_codec.h"
#include "sql/plan/stream.h"
#include "tessaly/interrupt.h"

namespace tessaly::sql {
namespace {

constexpr size_t kFanIn = 16;

size_t clamp_size(size_t v, size_t lo, size_t hi) {
  return std::max(lo, std::min(v, hi));
}

class Sort : public Stream {
 public:
  Sort(std::unique_ptr<Stream> in, std::vector<SortKey> keys, size_t visible, SortLimits limits)
      : in_(std::move(in)),
        keys_(std::move(keys)),
        visible_(visible),
        budget_(std::max<size_t>(limits.memory, 1)),
        files_(limits.env, limits.temp_dir, "ORDER BY") {
    out_.resize(visible_);
    // A visible key column is read back from its key, unless that holds a collation key.
    for (size_t k = 0; k < keys_.size(); ++k) {
      int col = keys_[k].column;
      bool first = col < static_cast<int>(visible_) && keys_[k].coll == Collation::kCodePoint;
      for (size_t j = 0; j < k && first; ++j) first = key_out_[j] != col;
      key_out_.push_back(first ? col : -1);
    }
    for (size_t c = 0; c < visible_; ++c)
      if (std::find(key_out_.begin(), key_out_.end(), static_cast<int>(c)) == key_out_.end())
        rest_.push_back(static_cast<int>(c));
    chunk_size_ = clamp_size(budget_ / 16, 4096, size_t{1} << 20);
  }

  void explain(std::vector<std::string>& out, int depth) const override {
    std::string text = "Sort by";
    for (size_t k = 0; k < keys_.size(); ++k)
      text += (k ? ", column " : " column ") + std::to_string(keys_[k].column + 1) +
              (keys_[k].descending ? " DESC" : "");
    explain_line(out, depth, text);
    in_->explain(out, depth + 1);
  }

  void open(const Frame* outer) override {
    reset();
    in_->open(outer);
    try {
      while (in_->next()) add(in_->row());
      if (runs_.empty()) {
        sort_batch();
      } else {
        files_.guard([&] {
          spill_batch();
          while (runs_.size() > kFanIn) merge_front();
          start_merge(std::move(runs_));
          runs_.clear();
        });
      }
    } catch (...) {
      reset();
      throw;
    }
  }

  bool next() override {
    if (sources_.empty()) {
      if (pos_ >= entries_.size()) return false;
      decode(entries_[pos_++].rec + 4);
      return true;
    }
    bool more = false;
    files_.guard([&] { more = next_merged(); });
    if (!more) {
      reset();
      return false;
    }
    decode(sources_[pending_].data());
    return true;
  }

  const Row& row() const override { return out_; }

 private:
  // One buffered row: the prefixes of its first keys, and `rec`, which points at its length
  // followed by its encoding.
  static constexpr size_t kPrefixes = 2;
  struct Entry {
    uint64_t prefix[kPrefixes];
    const char* rec;
  };

  void reset() {
    chunks_.clear();
    entries_.clear();
    entries_.shrink_to_fit();
    chunk_used_ = chunk_cap_ = 0;
    held_ = 0;
    pos_ = 0;
    sources_.clear();
    heap_.clear();
    pending_ = -1;
    runs_.clear();
    files_.remove_all();
  }

  void add(const Row& row) {
    scratch_.clear();
    for (const SortKey& k : keys_) {
      const Value& v = row[k.column];
      if (k.coll != Collation::kCodePoint && v.kind() == Value::Kind::kText)
        codec::put_collated(scratch_, collation_key(k.coll, v.as_text()));
      else
        codec::put(scratch_, v);
    }
    for (int c : rest_) codec::put(scratch_, row[c]);
    const uint32_t n = static_cast<uint32_t>(scratch_.size());
    if (chunk_cap_ - chunk_used_ < 4 + size_t{n}) {
      chunk_cap_ = std::max(chunk_size_, 4 + size_t{n});
      chunks_.push_back(std::make_unique<char[]>(chunk_cap_));
      chunk_used_ = 0;
      held_ += chunk_cap_;
    }
    char* at = chunks_.back().get() + chunk_used_;
    std::memcpy(at, &n, 4);
    std::memcpy(at + 4, scratch_.data(), n);
    chunk_used_ += 4 + size_t{n};
    entries_.push_back(Entry{{0, 0}, at});
    // The entries and the merge buffer of stable_sort count against the budget too.
    if (held_ + entries_.capacity() * sizeof(Entry) * 3 / 2 > budget_)
      files_.guard([&] { spill_batch(); });
  }

  // Compares two encoded rows by the keys from `from` on (the earlier ones are known equal).
  int compare_rows(const char* a, const char* b, size_t from = 0) const {
    codec::View va, vb;
    for (size_t k = 0; k < keys_.size(); ++k) {
      if (k < from) {
        a = codec::skip(a);
        b = codec::skip(b);
        continue;
      }
      a = codec::read(a, va);
      b = codec::read(b, vb);
      int c = codec::compare(va, vb);
      if (c != 0) return keys_[k].descending ? -c : c;
    }
    return 0;
  }

  // Sorts the batch by the prefixes of its first keys, reading the rows themselves only where
  // the prefixes cannot tell.
  void sort_batch() {
    if (entries_.empty() || keys_.empty()) return;
    const size_t np = std::min(kPrefixes, keys_.size());
    bool exact[kPrefixes] = {};
    codec::View v;
    for (size_t k = 0; k < np; ++k) {
      codec::PrefixPlan plan;
      for (const Entry& e : entries_) {
        const char* p = e.rec + 4;
        for (size_t j = 0; j < k; ++j) p = codec::skip(p);
        codec::read(p, v);
        plan.note(v);
      }
      for (Entry& e : entries_) {
        check_interrupt();
        const char* p = e.rec + 4;
        for (size_t j = 0; j < k; ++j) p = codec::skip(p);
        codec::read(p, v);
        e.prefix[k] = keys_[k].descending ? ~plan.prefix(v) : plan.prefix(v);
      }
      exact[k] = plan.exact();
    }
    uint64_t compares = 0;
    std::stable_sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
      if ((++compares & 0xffff) == 0) check_interrupt();  // a large batch sorts for seconds
      size_t k = 0;
      for (; k < np; ++k) {
        if (a.prefix[k] != b.prefix[k]) return a.prefix[k] < b.prefix[k];
        if (!exact[k]) break;
      }
      if (k == keys_.size()) return false;
      return compare_rows(a.rec + 4, b.rec + 4, k) < 0;
    });
  }

  size_t writer_buffer() const { return clamp_size(budget_ / 4, 4096, size_t{1} << 20); }
  size_t reader_buffer() const { return clamp_size(budget_ / (2 * kFanIn), 4096, size_t{1} << 20); }

  // Sorts the buffered rows and writes them out as the next run.
  void spill_batch() {
    sort_batch();
    SpillWriter w(files_.create(), writer_buffer());
    for (const Entry& e : entries_) {
      uint32_t n;
      std::memcpy(&n, e.rec, 4);
      w.append(e.rec + 4, n);
    }
    runs_.push_back(w.finish());
    chunks_.clear();
    entries_.clear();
    entries_.shrink_to_fit();
    chunk_used_ = chunk_cap_ = 0;
    held_ = 0;
  }

  // Merges the first kFanIn runs into one that takes their place (the earlier runs hold the
  // earlier rows, which keeps equal keys in input order).
  void merge_front() {
    std::vector<std::unique_ptr<File>> group;
    for (size_t i = 0; i < kFanIn; ++i) group.push_back(std::move(runs_[i]));
    runs_.erase(runs_.begin(), runs_.begin() + kFanIn);
    std::vector<std::string> done;
    for (const auto& f : group) done.push_back(f->path());
    start_merge(std::move(group));
    SpillWriter w(files_.create(), writer_buffer());
    while (next_merged()) {
      check_interrupt();
      w.append(sources_[pending_].data(), sources_[pending_].size());
    }
    runs_.insert(runs_.begin(), w.finish());
    sources_.clear();
    pending_ = -1;
    for (const std::string& p : done) files_.remove(p);
  }

  bool heap_after(int a, int b) const {
    int c = compare_rows(sources_[a].data(), sources_[b].data());
    return c != 0 ? c > 0 : a > b;
  }

  void start_merge(std::vector<std::unique_ptr<File>> runs) {
    sources_.clear();
    heap_.clear();
    pending_ = -1;
    for (auto& f : runs) sources_.emplace_back(std::move(f), reader_buffer());
    for (size_t i = 0; i < sources_.size(); ++i)
      if (sources_[i].next()) heap_.push_back(static_cast<int>(i));
    auto after = [this](int a, int b) { return heap_after(a, b); };
    std::make_heap(heap_.begin(), heap_.end(), after);
  }

  // Steps the merge: afterwards sources_[pending_] holds the next row. The row handed out last
  // time stays readable until this call, which is why its source advances only now.
  bool next_merged() {
    auto after = [this](int a, int b) { return heap_after(a, b); };
    if (pending_ >= 0 && sources_[pending_].next()) {
      heap_.push_back(pending_);
      std::push_heap(heap_.begin(), heap_.end(), after);
    }
    pending_ = -1;
    if (heap_.empty()) return false;
    std::pop_heap(heap_.begin(), heap_.end(), after);
    pending_ = heap_.back();
    heap_.pop_back();
    return true;
  }

  void decode(const char* p) {
    codec::View v;
    for (int col : key_out_) {
      if (col < 0) {
        p = codec::skip(p);
        continue;
      }
      p = codec::read(p, v);
      codec::assign(out_[col], v);
    }
    for (int col : rest_) {
      p = codec::read(p, v);
      codec::assign(out_[col], v);
    }
  }

  std::unique_ptr<Stream> in_;
  std::vector<SortKey> keys_;
  size_t visible_;
  size_t budget_;
  std::vector<int> key_out_;  // per key: the output column it fills, -1 when hidden or repeated
  std::vector<int> rest_;     // visible columns that are not keys, in the order they are stored
  Row out_;
  std::string scratch_;

  // The batch in memory.
  size_t chunk_size_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunk_used_ = 0, chunk_cap_ = 0;
  size_t held_ = 0;  // bytes of chunks
  std::vector<Entry> entries_;
  size_t pos_ = 0;

  // Runs on disk and their merge.
  SpillFiles files_;
  std::vector<std::unique_ptr<File>> runs_;
  std::vector<SpillReader> sources_;
  std::vector<int> heap_;
  int pending_ = -1;
};

}  // namespace

std::unique_ptr<Stream> make_sort(std::unique_ptr<Stream> in, std::vector<SortKey> keys,
                                  size_t visible, SortLimits limits) {
  return std::make_unique<Sort>(std::move(in), std::move(keys), visible, std::move(limits));
}

}  // namespace tessaly::sql
