#include "tessaly/row_store.h"

#include "core/spill.h"
#include "sql/executor/row_codec.h"
#include "tessaly/error.h"

namespace tessaly {

RowStore::RowStore() = default;
RowStore::~RowStore() = default;

void RowStore::clear(bool in_memory) {
  std::lock_guard<std::mutex> lock(mu_);
  in_memory_ = in_memory;
  memory_pages_.clear();
  tail_.clear();
  tail_.shrink_to_fit();
  pages_.clear();
  file_.reset();
  files_.reset();
  end_ = 0;
  width_ = 0;
  cache_.clear();
  size_.store(0, std::memory_order_release);
}

void RowStore::append(const Row& row) {
  std::lock_guard<std::mutex> lock(mu_);
  width_ = row.size();  // every row of a result is as wide
  tail_.push_back(row);
  if (static_cast<int64_t>(tail_.size()) == kPageRows && in_memory_) {
    memory_pages_.push_back(std::move(tail_));
    tail_.clear();
  } else if (static_cast<int64_t>(tail_.size()) == kPageRows) {
    std::string bytes;
    for (const Row& r : tail_)
      for (const Value& v : r) sql::codec::put(bytes, v);
    if (!file_) {
      files_ = std::make_unique<SpillFiles>(Env::default_env(), "", "the query result");
      files_->guard([&] { file_ = files_->create(); });
    }
    files_->guard([&] { file_->write_at(end_, bytes.data(), bytes.size()); });
    pages_.push_back(Spilled{end_, static_cast<uint32_t>(bytes.size())});
    end_ += bytes.size();
    tail_.clear();
  }
  size_.fetch_add(1, std::memory_order_release);
}

std::vector<Row> RowStore::load(int64_t page) {
  const Spilled s = pages_[static_cast<size_t>(page)];
  encoded_.resize(s.length);
  files_->guard([&] { file_->read_exact(s.offset, encoded_.data(), s.length); });
  std::vector<Row> rows(kPageRows);
  const char* p = encoded_.data();
  sql::codec::View view;
  for (Row& r : rows) {
    r.resize(width_);
    for (Value& v : r) {
      p = sql::codec::read(p, view);
      sql::codec::assign(v, view);
    }
  }
  return rows;
}

const Row& RowStore::at(int64_t index) {
  const int64_t page = index / kPageRows;
  const size_t slot = static_cast<size_t>(index % kPageRows);
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->page == page) {
      cache_.splice(cache_.begin(), cache_, it);
      return cache_.front().rows[slot];
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (page < static_cast<int64_t>(memory_pages_.size()))
    return memory_pages_[static_cast<size_t>(page)][slot];
  if (page >= static_cast<int64_t>(pages_.size() + memory_pages_.size())) {
    // The page still being filled may grow meanwhile: a copy stays valid.
    scratch_ = slot < tail_.size() ? tail_[slot] : Row();
    return scratch_;
  }
  cache_.push_front(Cached{page, load(page)});
  if (cache_.size() > kCachedPages) cache_.pop_back();
  return cache_.front().rows[slot];
}

size_t RowStore::rows_in_memory() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t rows = tail_.size();
  for (const Cached& c : cache_) rows += c.rows.size();
  return rows;
}

}  // namespace tessaly
