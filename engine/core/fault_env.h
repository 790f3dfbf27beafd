// A test Env over the real file system that can fail like a full disk: after a budget of
// written bytes every further write (and, optionally, rename) throws. Lets tests check that a
// write interrupted in the middle leaves the table's files as they were.
// It can also stop the whole process at a chosen operation, as a kill or a crash would, so that
// a test can check what the next program to open the table finds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tessaly/env.h"

namespace tessaly {

class FaultEnv : public Env {
 public:
  FaultEnv() : base_(Env::default_env()) {}

  // Writes succeed for `bytes` more bytes; the write that would pass the budget fails with
  // "No space left on device" and the budget is lifted again, so the caller's undo can run.
  // A negative budget means no limit.
  void fail_writes_after(int64_t bytes) { budget_ = bytes; }
  void fail_renames(bool on) { fail_renames_ = on; }
  // Renames succeed `n` more times; the next one fails, once, like the write budget, so that
  // the renames undoing it can run. Negative: no limit.
  void fail_renames_after(int n) { renames_left_ = n; }
  int64_t bytes_written() const { return written_; }

  // Every operation that changes the file system counts: a write, flush or resize of a file
  // opened here, a rename, a removal, a file made or emptied by open(), a folder made or
  // removed. With crash_after(n) the n-th ends the process at once with kCrashExit, before the
  // operation is done; a write is torn instead, only its first half reaching the file.
  // n <= 0: never.
  static constexpr int kCrashExit = 86;
  void crash_after(int64_t n) { crash_at_ = n; }
  int64_t mutations() const { return mutations_; }

  std::unique_ptr<File> open(const std::string& path, OpenMode mode) override;
  bool exists(const std::string& path) override { return base_->exists(path); }
  bool is_directory(const std::string& path) override { return base_->is_directory(path); }
  void remove(const std::string& path) override;
  void rename(const std::string& from, const std::string& to) override;
  std::vector<std::string> list_dir(const std::string& dir) override {
    return base_->list_dir(dir);
  }
  void make_dir(const std::string& path) override;
  void remove_dir(const std::string& path) override;
  void sync_dir(const std::string& dir) override {
    if (crash_now()) crash();
    base_->sync_dir(dir);
  }
  std::optional<Stamp> stamp(const std::string& path) override { return base_->stamp(path); }
  bool set_modified(const std::string& path, int64_t modified_ns) override {
    return base_->set_modified(path, modified_ns);
  }

  // Called by the files this Env opened.
  void charge(const std::string& path, size_t n);
  // Counts one change; true when it is the one to crash at (the caller then does what part of
  // it survives and calls crash()).
  bool crash_now();
  [[noreturn]] static void crash();

 private:
  Env* base_;
  std::atomic<int64_t> budget_{-1};
  std::atomic<int64_t> written_{0};
  bool fail_renames_ = false;
  int renames_left_ = -1;
  std::atomic<int64_t> crash_at_{0};
  std::atomic<int64_t> mutations_{0};
};

}  // namespace tessaly
