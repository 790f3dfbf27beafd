// Stopping long engine work from another thread (a window's Cancel button). The work runs on a
// thread that has an Interrupt installed (InterruptScope); scans, sorts, joins and writes call
// check_interrupt() once per row, which counts the row and, once the Interrupt was requested,
// fails the work with a kCancelled Error. A write stopped this way is undone whole, as every
// failed write is.
#pragma once

#include <atomic>
#include <cstdint>

namespace tessaly {

class Interrupt {
 public:
  // Any thread; the work stops at its next row.
  void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
  bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }
  // A budget: the work stops once it has gone through `rows` rows, as if requested then.
  void request_after(uint64_t rows) noexcept { budget_.store(rows, std::memory_order_relaxed); }
  // Rows the work has gone through so far (a measure of progress, not of rows in a result).
  uint64_t rows() const noexcept { return rows_.load(std::memory_order_relaxed); }

 private:
  friend void check_interrupt();
  std::atomic<bool> requested_{false};
  std::atomic<uint64_t> rows_{0};  // written by the working thread only
  std::atomic<uint64_t> budget_{UINT64_MAX};
};

// Makes `interrupt` the one that engine work on the calling thread answers to, until the scope
// ends (scopes nest; the innermost counts).
class InterruptScope {
 public:
  explicit InterruptScope(Interrupt* interrupt) noexcept;
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  Interrupt* outer_;
};

// One row of work: throws Error(kCancelled) when the calling thread's Interrupt was requested.
// Costs a thread-local read where none is installed.
void check_interrupt();

}  // namespace tessaly
