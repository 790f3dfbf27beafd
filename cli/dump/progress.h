// The line that shows how far the dump of a table has got, rewritten in place a few times a
// second, for a terminal. Off, it costs a comparison per row.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace tessaly::dump {

class Progress {
 public:
  Progress(std::ostream& out, bool enabled, std::string label, uint64_t expected_rows)
      : out_(out), enabled_(enabled), label_(std::move(label)), expected_(expected_rows) {}
  ~Progress() { clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void rows_done(uint64_t rows) {
    if (enabled_ && (rows & 0xFFF) == 0) show(rows);
  }
  // Takes the line away (before a report line goes out).
  void clear();

 private:
  void show(uint64_t rows);

  std::ostream& out_;
  bool enabled_;
  std::string label_;
  uint64_t expected_;
  size_t shown_ = 0;  // length of the line on screen
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace tessaly::dump
