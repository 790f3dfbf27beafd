/*
 * Redraws one terminal line, at most every 200 ms, and blanks it out again; `shown_` carries the
 * length on screen between the two.
 */
#include "dump/progress.h"

namespace tessaly::dump {

void Progress::show(uint64_t rows) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  std::string line = label_ + ": " + std::to_string(rows);
  if (expected_ > 0)
    line += " of " + std::to_string(expected_) + " rows (" +
            std::to_string(rows * 100 / expected_) + "%)";
  else
    line += " rows";
  const size_t width = line.size();
  // Blanks cover the tail of a longer previous line; `width`, taken before them, keeps the padding
  // out of `shown_`.
  if (line.size() < shown_) line.append(shown_ - line.size(), ' ');
  out_ << '\r' << line << std::flush;
  shown_ = width;
}

void Progress::clear() {
  if (shown_ == 0) return;
  out_ << '\r' << std::string(shown_, ' ') << '\r' << std::flush;
  shown_ = 0;
}

}  // namespace tessaly::dump
