// The rollback journal of one table. Before the first byte of a table's files changes, the
// bytes about to be overwritten (and each file's size) go to `<table file>-journal` beside the
// table and are made durable; the table's files are synced before the journal goes away. So
// whatever ends the process — an error, a kill, a power cut — the journal still holds what the
// files were, and the next open of the table puts them back (recover()).
//
// Layout (little-endian): a header — magic, a random salt, and per file its name (beside the
// journal), size before the write and whether the write creates or removes it — closed by a
// checksum;
// then records of original bytes (file, offset, length, bytes), each closed by a checksum that
// includes the salt. A header that does not check out means the write never touched the
// files; the records are read up to the first that does not check out, since a record is
// synced before the bytes it saves are overwritten.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessaly/env.h"

namespace tessaly {

class Journal {
 public:
  // One file the journal covers: its path (in the journal's folder), its size before the write
  // and whether the write makes it (undone by removing it) or removes it (its whole content is
  // in the journal before it goes, and undoing makes it again).
  struct Target {
    std::string path;
    uint64_t original_size = 0;
    bool created = false;
    bool removed = false;
  };

  Journal(Env* env, std::string table_path);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  static std::string path_for(const std::string& table_path) { return table_path + "-journal"; }
  const std::string& path() const { return path_; }

  // The files of the write, in the order add() numbers them; before the first sync().
  void set_targets(std::vector<Target> targets) { targets_ = std::move(targets); }
  void mark_created(size_t file) { targets_[file].created = true; }

  // Keeps the original `n` bytes at `offset` of file number `file` for the next sync().
  void add(size_t file, uint64_t offset, const char* bytes, size_t n);
  // Makes the journal durable with everything added: creates it on the first call. Must
  // return before any byte of the covered files changes.
  void sync();
  bool started() const { return file_ != nullptr; }
  // Bytes of records added since the last sync(), which the next one writes and syncs.
  size_t pending() const { return pending_.size(); }

  // Puts the files back as the journal says and removes it (an in-process undo; recover()
  // does the same for a journal found on disk). Nothing added since the last sync() was
  // written to the files, so it is dropped.
  void rollback();
  // The write is complete and its files synced: the journal goes, which commits it.
  void retire();

  // Rolls back the journal of `table_path` if there is one, then removes it. The caller holds
  // the table's write lock, so no live writer owns the journal. Returns whether one was found;
  // `what` says what was done, for a report.
  static bool recover(Env* env, const std::string& table_path, std::string* what = nullptr);

 private:
  Env* env_;
  std::string table_path_;
  std::string path_;
  std::vector<Target> targets_;
  std::unique_ptr<File> file_;  // open once the journal exists
  uint64_t end_ = 0;            // bytes written to the journal so far
  uint32_t salt_ = 0;
  bool synced_dir_ = false;
  std::string pending_;  // records added since the last sync()
};

}  // namespace tessaly
