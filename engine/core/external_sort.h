// Sorting more records than memory should hold (the entries of an index built from every
// record of a table). Records are byte strings; they gather in memory up to a budget, go to a
// nameless temporary file as one sorted run whenever it is passed, and come back in order
// through a merge of the runs, one at a time. Records the order holds equal come back in the
// order they were added.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/spill.h"

namespace tessaly {

class ExternalSort {
 public:
  // Negative, 0 or positive as a sorts before, with or after b.
  using Compare = std::function<int(std::string_view a, std::string_view b)>;

  // `compare` null: byte order. `budget` 0: default_budget(). `what` names the operation in
  // messages about the temporary files.
  ExternalSort(Compare compare, std::string what, size_t budget = 0, Env* env = nullptr);
  ~ExternalSort();
  ExternalSort(const ExternalSort&) = delete;
  ExternalSort& operator=(const ExternalSort&) = delete;

  void add(std::string_view record);
  uint64_t size() const { return count_; }
  // Moves to the next record in order (the first on the first call, after the last add);
  // false at the end. record() lasts until the next call.
  bool next();
  std::string_view record() const { return current_; }
  // Whether any records went to a temporary file.
  bool spilled() const { return !runs_.empty(); }

  // The memory one sort may hold; settable so that tests make small tables spill. Returns
  // the budget it replaces.
  static size_t default_budget();
  static size_t set_default_budget(size_t bytes);

 private:
  struct Slot {  // a record in arena_; the budget keeps offsets below 4 GB
    uint32_t offset;
    uint32_t size;
  };
  int order(std::string_view a, std::string_view b) const;
  void sort_memory();
  void spill();
  void start();
  // Reads runs [first, last) as the merge's sources.
  void open_sources(size_t first, size_t last);
  // The next record of the merge of sources_ into current_; false at the end.
  bool pull();
  // Merges runs [first, last) into one run put in their place.
  void merge_runs(size_t first, size_t last);
  // Whether the waiting record of source a comes after that of source b (the later source
  // after the earlier on a tie, which keeps records the order holds equal in order).
  bool after(size_t a, size_t b) const;

  Compare compare_;
  size_t budget_;
  SpillFiles files_;
  std::string arena_;
  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<File>> runs_;
  std::vector<SpillReader> sources_;
  std::vector<size_t> heap_;  // sources with a record waiting, least on top
  uint64_t count_ = 0;
  bool started_ = false;
  size_t next_slot_ = 0;
  size_t advance_ = SIZE_MAX;  // the source whose record was handed out last
  std::string_view current_;
};

}  // namespace tessaly
