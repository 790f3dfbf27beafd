// The rows of a query result read so far, held in bounded memory: full pages go to a nameless
// temporary file and come back a page at a time when shown, so reading a result of millions of
// rows to its end (the navigator's Last) holds a few pages, not the result.
//
// One thread may append while another reads: the window's worker reads the result while the
// grid shows what has arrived.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessaly/env.h"
#include "tessaly/value.h"

namespace tessaly {

class SpillFiles;

class RowStore {
 public:
  static constexpr int64_t kPageRows = 200;
  static constexpr size_t kCachedPages = 4;

  RowStore();
  ~RowStore();
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;

  // Drops every row and the temporary file. `in_memory`: the rows that follow stay in memory
  // (the rows of an encrypted table never go to disk in the clear).
  void clear(bool in_memory = false);
  // Adds a row at the end; throws tessaly::Error when the temporary file cannot be written.
  void append(const Row& row);
  int64_t size() const { return size_.load(std::memory_order_acquire); }
  // Row `index` (< size()). The reference lasts until the next call of at() or clear(), which
  // must come from one thread.
  const Row& at(int64_t index);
  // Rows held in memory: the page being filled and the cached pages.
  size_t rows_in_memory() const;

 private:
  struct Spilled {
    uint64_t offset = 0;
    uint32_t length = 0;
  };
  struct Cached {
    int64_t page = 0;
    std::vector<Row> rows;
  };
  std::vector<Row> load(int64_t page);

  mutable std::mutex mu_;
  std::vector<Row> tail_;  // the page being filled
  std::vector<Spilled> pages_;
  bool in_memory_ = false;
  std::vector<std::vector<Row>> memory_pages_;  // full pages when in_memory_
  std::unique_ptr<SpillFiles> files_;
  std::unique_ptr<File> file_;
  uint64_t end_ = 0;
  size_t width_ = 0;
  std::atomic<int64_t> size_{0};
  // Touched by the reading thread only.
  std::list<Cached> cache_;
  Row scratch_;
  std::string encoded_;
};

}  // namespace tessaly
