// Temporary files for work that does not fit its memory budget (the sort's runs). Records are
// written and read back in order as [u32 length][bytes]. All files go through the Env. Each file
// loses its name right after it is made and lives on through its open handle, so not even a
// killed process leaves one behind; a name the Env could not remove then goes in remove_all()
// or the destructor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessaly/env.h"

namespace tessaly {

// The temporary files of one operation.
class SpillFiles {
 public:
  // `dir` empty: $TMPDIR, else /tmp. `what` names the operation in error messages.
  SpillFiles(Env* env, std::string dir, std::string what);
  ~SpillFiles();
  SpillFiles(const SpillFiles&) = delete;
  SpillFiles& operator=(const SpillFiles&) = delete;

  // A new empty file, already without a name in the folder.
  std::unique_ptr<File> create();
  void remove(const std::string& path);
  void remove_all();
  Env* env() const { return env_; }
  // Runs `fn`; a tessaly::Error from it becomes one that says the temporary file failed.
  template <typename Fn>
  void guard(Fn&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      fail(e);
    }
  }
  [[noreturn]] void fail(const std::exception& e) const;

 private:
  Env* env_;
  std::string dir_;
  std::string what_;
  std::vector<std::string> paths_;
};

// Appends records to a file through a buffer.
class SpillWriter {
 public:
  SpillWriter(std::unique_ptr<File> file, size_t buffer);
  void append(const char* data, uint32_t n);
  // Writes what is buffered and hands the file over for reading.
  std::unique_ptr<File> finish();

 private:
  std::unique_ptr<File> file_;
  std::string buf_;
  size_t cap_;
  uint64_t offset_ = 0;
};

// Reads the records of a file in order through a buffer that grows to hold the largest record.
class SpillReader {
 public:
  SpillReader(std::unique_ptr<File> file, size_t buffer);
  // Moves to the next record; false at the end.
  bool next();
  const char* data() const { return buf_.data() + at_ + 4; }
  uint32_t size() const { return len_; }

 private:
  bool fill(size_t need);  // makes `need` bytes from at_ on available
  std::unique_ptr<File> file_;
  std::string buf_;
  size_t at_ = 0, end_ = 0;
  uint32_t len_ = 0;
  uint64_t offset_ = 0;
  bool started_ = false;
};

}  // namespace tessaly
