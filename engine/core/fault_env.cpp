/*
 * Injects failures in front of a real Env. Each file opened here is wrapped so that its writes,
 * resizes and flushes come back to the FaultEnv, which counts them together with its own renames,
 * removals and directory changes. The crash check comes before the injected errors, so an
 * operation that is then refused has still been counted. Wrapped files hold a plain pointer to the
 * FaultEnv, which must outlive them.
 */
#include "core/fault_env.h"

#include <unistd.h>

#include "tessaly/error.h"

namespace tessaly {
namespace {

// Passes everything to the real file, but asks the Env's budget before each write and counts
// every change towards its crash point.
class FaultFile : public File {
 public:
  FaultFile(FaultEnv* env, std::unique_ptr<File> base) : env_(env), base_(std::move(base)) {}
  const std::string& path() const override { return base_->path(); }
  size_t read_at(uint64_t offset, void* buf, size_t n) override {
    return base_->read_at(offset, buf, n);
  }
  void write_at(uint64_t offset, const void* buf, size_t n) override {
    if (env_->crash_now()) {
      base_->write_at(offset, buf, n / 2);
      FaultEnv::crash();
    }
    // Charged before the write, so a refused write puts no byte in the file.
    env_->charge(path(), n);
    base_->write_at(offset, buf, n);
  }
  uint64_t size() override { return base_->size(); }
  void truncate(uint64_t size) override {
    if (env_->crash_now()) FaultEnv::crash();
    base_->truncate(size);
  }
  void sync() override {
    if (env_->crash_now()) FaultEnv::crash();
    base_->sync();
  }
  bool try_lock(uint64_t offset, uint64_t length, LockKind kind) override {
    return base_->try_lock(offset, length, kind);
  }
  void unlock(uint64_t offset, uint64_t length) override { base_->unlock(offset, length); }
  bool lock_conflicts(uint64_t offset, uint64_t length, LockKind kind) override {
    return base_->lock_conflicts(offset, length, kind);
  }

 private:
  FaultEnv* env_;
  std::unique_ptr<File> base_;
};

}  // namespace

std::unique_ptr<File> FaultEnv::open(const std::string& path, OpenMode mode) {
  // Opening in these two modes is not counted as a change; any other mode is, even if the open
  // then fails.
  if (mode != OpenMode::kRead && mode != OpenMode::kReadWrite && crash_now()) crash();
  return std::make_unique<FaultFile>(this, base_->open(path, mode));
}

void FaultEnv::remove(const std::string& path) {
  if (crash_now()) crash();
  base_->remove(path);
}

void FaultEnv::make_dir(const std::string& path) {
  if (crash_now()) crash();
  base_->make_dir(path);
}

void FaultEnv::remove_dir(const std::string& path) {
  if (crash_now()) crash();
  base_->remove_dir(path);
}

bool FaultEnv::crash_now() {
  // Incrementing and reading are one atomic step, so two threads cannot both get the crash number.
  // The first change is 1, so a crash point of 0 or less is not reached.
  const int64_t n = ++mutations_;
  return n == crash_at_.load();
}

void FaultEnv::crash() {
  ::_exit(kCrashExit);
}

void FaultEnv::rename(const std::string& from, const std::string& to) {
  if (crash_now()) crash();
  const bool fail = fail_renames_ || renames_left_ == 0;
  // With 2 renames left, two pass, the third finds 0 and fails, and the count drops to -1, which
  // lifts the limit. fail_renames_ instead refuses renames until it is switched off.
  if (renames_left_ >= 0) --renames_left_;
  if (fail) throw Error(ErrorCode::kIo, "cannot rename " + from + ": injected failure");
  base_->rename(from, to);
}

void FaultEnv::charge(const std::string& path, size_t n) {
  int64_t budget = budget_.load();
  if (budget < 0) {
    written_ += static_cast<int64_t>(n);
    return;
  }
  // With a budget of 100, a write of 60 leaves 40; a write of 50 then throws, while one of exactly
  // 40 would pass.
  if (static_cast<int64_t>(n) > budget) {
    // The failure fires once, like a write refused mid-way; the undo that follows may write.
    budget_ = -1;
    throw Error(ErrorCode::kIo, "cannot write " + path + ": No space left on device");
  }
  budget_ = budget - static_cast<int64_t>(n);
  written_ += static_cast<int64_t>(n);
}

}  // namespace tessaly
