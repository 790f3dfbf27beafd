// A table's locks against other processes, and the recovery of a journal its last writer left.
//
// Each format names the byte ranges (LockScheme) that programs sharing its tables lock: the
// whole-table write lock, which a writer holds exclusively, and one byte inside it that a reader
// holds shared. The locks are held through an open of the table's file of their own, so they
// outlast nothing and are gone the moment the process ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaly/env.h"
#include "tessaly/table.h"

namespace tessaly {

struct LockScheme {
  uint64_t offset = 0;  // the whole-table (file) lock
  uint64_t length = 1;
  // Also locked exclusively by a writer: a companion file (by extension) and its range.
  struct Companion {
    std::string extension;
    uint64_t offset = 0;
    uint64_t length = 1;
  };
  std::vector<Companion> companions;
  // Lock files of other programs: a writer waits while one exists and is locked by anyone.
  std::vector<std::string> foreign_lock_files;  // names in the table's folder
};

class TableLock {
 public:
  // `files`: the table's files, whose stamps tell that another program wrote it.
  TableLock(Env* env, std::string table_path, LockScheme scheme, int timeout_ms,
            std::function<std::vector<std::string>()> files);
  ~TableLock();

  LockMode mode() const { return mode_; }
  // Moves to `mode`, waiting up to the timeout. Before it returns with a lock, a journal left
  // by a writer that died is rolled back. Returns true when the table's files may differ from
  // when this lock was last held (another writer, a recovery): the caller reads them again.
  bool acquire(LockMode mode);
  // The stamps now, as the state read under the lock: after the holder's own writes.
  void note_current();
  // Whether a writer that died left something the next lock clears up (a journal to roll back,
  // a rebuild folder): an open that takes no lock takes one briefly then.
  static bool left_behind(Env* env, const std::string& table_path);

  // Around one write (or a batch): the exclusive lock, taken when not already held, then
  // the mode held before. begin_write() returns acquire()'s answer.
  bool begin_write();
  void end_write();

  // begin_write() for the life of a scope (none when `lock` is null); changed() is its answer.
  class WriteScope {
   public:
    explicit WriteScope(TableLock* lock) : lock_(lock), changed_(lock && lock->begin_write()) {}
    ~WriteScope();
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
    bool changed() const { return changed_; }

   private:
    TableLock* lock_;
    bool changed_;
  };

 private:
  bool open_file();
  bool try_mode(LockMode mode);
  bool foreign_lock_held();
  void recover_if_needed(bool* changed);
  std::vector<std::optional<Env::Stamp>> stamps();
  [[noreturn]] void busy();

  Env* env_;
  std::string path_;
  LockScheme scheme_;
  int timeout_ms_;
  std::function<std::vector<std::string>()> files_;
  std::unique_ptr<File> file_;  // holds the locks (read-write where the file allows it)
  std::vector<std::unique_ptr<File>> companions_;  // open while they are locked
  LockMode mode_ = LockMode::kNone;
  std::vector<std::string> watched_;
  std::vector<std::optional<Env::Stamp>> last_;
  bool noted_ = false;
  bool write_took_lock_ = false;
  LockMode before_write_ = LockMode::kNone;
};

// The locks of the two formats (see their READMEs).
LockScheme dbase_lock_scheme(Env* env, const std::string& table_path);
LockScheme paradox_lock_scheme(const std::string& table_path);

}  // namespace tessaly
