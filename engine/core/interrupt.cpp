#include "tessaly/interrupt.h"

#include "tessaly/error.h"

namespace tessaly {
namespace {
thread_local Interrupt* current_interrupt = nullptr;
}  // namespace

InterruptScope::InterruptScope(Interrupt* interrupt) noexcept : outer_(current_interrupt) {
  current_interrupt = interrupt;
}

InterruptScope::~InterruptScope() {
  current_interrupt = outer_;
}

void check_interrupt() {
  Interrupt* i = current_interrupt;
  if (!i) return;
  // Only this thread writes the count, so a plain store keeps the row loop free of locked
  // instructions.
  const uint64_t rows = i->rows_.load(std::memory_order_relaxed) + 1;
  i->rows_.store(rows, std::memory_order_relaxed);
  if (rows > i->budget_.load(std::memory_order_relaxed)) i->request();
  if (i->requested()) throw Error(ErrorCode::kCancelled, "Cancelled on request");
}

}  // namespace tessaly
