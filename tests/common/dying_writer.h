// A writer that dies in the middle of a write: in a child process, over an Env whose files end
// the process at the first sync of a file other than a journal. By then the journal is durable
// and the write's bytes are in the table's files, but the write has not committed: what a
// crash leaves for recovery.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tessaly/env.h"

namespace tessaly::testing {

class DyingEnv : public Env {
 public:
  static constexpr int kDied = 42;  // the child's exit status when it died as planned

  std::unique_ptr<File> open(const std::string& path, OpenMode mode) override {
    return std::make_unique<DyingFile>(base_->open(path, mode));
  }
  bool exists(const std::string& path) override { return base_->exists(path); }
  bool is_directory(const std::string& path) override { return base_->is_directory(path); }
  void remove(const std::string& path) override { base_->remove(path); }
  void rename(const std::string& from, const std::string& to) override { base_->rename(from, to); }
  std::vector<std::string> list_dir(const std::string& dir) override {
    return base_->list_dir(dir);
  }
  void make_dir(const std::string& path) override { base_->make_dir(path); }
  void remove_dir(const std::string& path) override { base_->remove_dir(path); }
  void sync_dir(const std::string& dir) override { base_->sync_dir(dir); }
  std::optional<Stamp> stamp(const std::string& path) override { return base_->stamp(path); }

 private:
  class DyingFile : public File {
   public:
    explicit DyingFile(std::unique_ptr<File> f) : f_(std::move(f)) {}
    const std::string& path() const override { return f_->path(); }
    size_t read_at(uint64_t offset, void* buf, size_t n) override {
      return f_->read_at(offset, buf, n);
    }
    void write_at(uint64_t offset, const void* buf, size_t n) override {
      f_->write_at(offset, buf, n);
    }
    uint64_t size() override { return f_->size(); }
    void truncate(uint64_t size) override { f_->truncate(size); }
    void sync() override {
      if (!path().ends_with("-journal")) ::_exit(kDied);
      f_->sync();
    }
    bool try_lock(uint64_t offset, uint64_t length, LockKind kind) override {
      return f_->try_lock(offset, length, kind);
    }
    void unlock(uint64_t offset, uint64_t length) override { f_->unlock(offset, length); }
    bool lock_conflicts(uint64_t offset, uint64_t length, LockKind kind) override {
      return f_->lock_conflicts(offset, length, kind);
    }

   private:
    std::unique_ptr<File> f_;
  };

  Env* base_ = Env::default_env();
};

// Runs `write` in a child process over a DyingEnv; returns the child's exit status
// (DyingEnv::kDied when it died at the planned point).
inline int die_while_writing(const std::function<void(Env*)>& write) {
  pid_t pid = ::fork();
  if (pid == 0) {
    DyingEnv env;
    try {
      write(&env);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(3);  // the write finished without syncing a table file
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tessaly::testing
