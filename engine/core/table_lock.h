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
  // How many leading bytes of each of the table's files describe its structure (record and
  // block counts, first and last block, next free block): compared besides the stamps.
  size_t structure_bytes = 0;
};

class TableLock {
 public:
  // The table's files, whose stamps tell that another program wrote it, found among the names
  // of its folder.
  using FilesIn = std::function<std::vector<std::string>(const std::vector<std::string>& names)>;
  TableLock(Env* env, std::string table_path, LockScheme scheme, int timeout_ms, FilesIn files);
  ~TableLock();

  LockMode mode() const { return mode_; }
  // Moves to `mode`, waiting up to the timeout. Before it returns with a lock, a journal left
  // by a writer that died is rolled back. Returns true when the table's files may differ from
  // when this lock was last held (another writer, a recovery): the caller reads them again.
  //
  // Files are compared by size, modification time and their structure bytes. A modification
  // time is only as fine as the file system's clock tick: a file seen within the tick it was
  // written in may be written again with the same time, so such a sighting ("racily clean")
  // counts as changed once the lock has been let go. The holder's own writes do not leave the
  // table so: when it lets go of the write lock it moves the times of the files it finds in
  // their tick to just before (see settle()), which no later write can give them.
  bool acquire(LockMode mode);
  // Whether a writer that died left something the next lock clears up (a journal to roll back,
  // a rebuild folder): an open that takes no lock takes one briefly then. `names`: the
  // folder's.
  static bool left_behind(Env* env, const std::string& table_path);
  static bool left_behind_in(const std::string& table_path, const std::vector<std::string>& names);

  // Around one write (or a batch): the exclusive lock, taken when not already held, then
  // the mode held before. begin_write() returns acquire()'s answer.
  bool begin_write();
  void end_write();

  // Whether `modified_ns`, seen at `now_ns`, lies in the file system's current clock tick.
  static bool racy(int64_t modified_ns, int64_t now_ns);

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
  bool foreign_lock_held(const std::vector<std::string>& names);
  // Returns whether anything was left behind (and so cleared up).
  bool recover_if_needed(bool* changed);
  // What one of the watched files was like when last seen.
  struct Seen {
    std::string path;
    std::optional<Env::Stamp> stamp;
    std::string head;  // the structure bytes
    bool racy = false;
    bool same_file(const Seen& o) const { return stamp == o.stamp && head == o.head; }
  };
  // `files` as they are now, and the journal (known to be absent when `no_journal`).
  std::vector<Seen> look(std::vector<std::string> files, bool no_journal);
  std::string read_head(const std::string& path, const Env::Stamp& stamp);
  void note_after_write();
  void settle(Seen* now, const Seen* before);
  [[noreturn]] void busy();

  Env* env_;
  std::string path_;
  LockScheme scheme_;
  int timeout_ms_;
  FilesIn files_;
  std::unique_ptr<File> file_;  // holds the locks (read-write where the file allows it)
  std::vector<std::unique_ptr<File>> companions_;  // open while they are locked
  LockMode mode_ = LockMode::kNone;
  std::vector<Seen> last_;
  // The table's folder as a lock last found it. While the folder's stamp stays what it was (and
  // was not racily clean), no name in it was made, removed or renamed since, so what was
  // learnt from its names still holds: which files the table has, which lock files other
  // programs keep there, and whether a writer left a journal or a work folder.
  struct FolderSeen {
    std::optional<Env::Stamp> stamp;  // taken before the names were listed
    bool racy = true;
    bool clean = false;    // nothing left behind
    bool journal = false;  // the table's journal is there
    std::vector<std::string> names;
    std::vector<std::string> files;
  };
  // The folder as it is while the lock being taken is held: listed once per lock (the first
  // call after it is taken), and not at all while its stamp shows no name changed.
  const FolderSeen& folder();
  FolderSeen folder_;
  bool folder_current_ = false;  // folder_ was looked at under the lock being taken
  // Files whose structure bytes were read, kept open while their names lead to them.
  struct HeldFile {
    std::string path;
    uint64_t file_id = 0;
    std::unique_ptr<File> file;
  };
  std::vector<HeldFile> held_;
  bool noted_ = false;
  bool owe_note_ = false;  // wrote under the exclusive lock since last_ was taken
  bool write_took_lock_ = false;
  LockMode before_write_ = LockMode::kNone;
};

// The locks of the two formats (see their READMEs).
LockScheme dbase_lock_scheme(Env* env, const std::string& table_path);
LockScheme paradox_lock_scheme(const std::string& table_path);

}  // namespace tessaly
