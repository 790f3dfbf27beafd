// The dump's output on its way out: it grows as needed and is handed on in large pieces. The
// encoders ask for room once per value and then write through a plain pointer, so that a
// million rows do not pay a size check for every character.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace tessaly::dump {

class OutBuffer {
 public:
  // At least `n` bytes of room at the end; write them through the pointer, then call done().
  char* room(size_t n) {
    if (static_cast<size_t>(limit_ - end_) < n) grow(n);
    return end_;
  }
  // The data now ends at `end` (a pointer into the room given last).
  void done(char* end) { end_ = end; }

  OutBuffer& operator+=(std::string_view s) {
    char* p = room(s.size());
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    end_ = p + s.size();
    return *this;
  }
  OutBuffer& operator+=(char c) {
    *room(1) = c;
    ++end_;
    return *this;
  }

  const char* data() const { return data_.get(); }
  size_t size() const { return static_cast<size_t>(end_ - data_.get()); }
  std::string_view view() const { return {data(), size()}; }
  void clear() { end_ = data_.get(); }

 private:
  void grow(size_t n) {
    const size_t used = size();
    size_t capacity = static_cast<size_t>(limit_ - data_.get());
    capacity = capacity < 4096 ? 4096 : capacity;
    while (capacity - used < n) capacity *= 2;
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (used) std::memcpy(bigger.get(), data_.get(), used);
    data_ = std::move(bigger);
    end_ = data_.get() + used;
    limit_ = data_.get() + capacity;
  }

  std::unique_ptr<char[]> data_;
  char* end_ = nullptr;
  char* limit_ = nullptr;
};

}  // namespace tessaly::dump
