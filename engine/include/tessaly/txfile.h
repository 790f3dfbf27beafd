// All-or-nothing writes. A TxFile wraps a File and, while a transaction is open, keeps the
// original bytes of every page it overwrites and the original size, so rollback() puts the file
// back exactly as it was. A table groups its files (data, memo, index) in one Transaction.
// A buffered transaction (a batch of many small writes) also keeps what it writes in memory
// and writes it out in order at commit (or when it grows large), so that a statement changing
// many records costs a few large writes instead of one per record. What all the files of one
// transaction hold counts against one budget (Transaction::buffer_budget()), so a write over
// a table's data, memo and index files holds no more than a write to one of them.
//
// A table's writes run journaled (the Transaction constructor with a table path): they are
// always buffered, the original bytes go to the table's rollback journal (core/journal.h)
// instead of memory, and before any held bytes reach a file the journal is made durable. So a
// process that dies at any point leaves files that the journal can put back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tessaly/env.h"

namespace tessaly {

class BufferPool;
class Journal;

class TxFile : public File {
 public:
  explicit TxFile(std::unique_ptr<File> base);
  ~TxFile() override;
  const std::string& path() const override { return base_->path(); }
  size_t read_at(uint64_t offset, void* buf, size_t n) override;
  void write_at(uint64_t offset, const void* buf, size_t n) override;
  uint64_t size() override;
  void truncate(uint64_t size) override;
  void sync() override { base_->sync(); }
  bool try_lock(uint64_t offset, uint64_t length, LockKind kind) override {
    return base_->try_lock(offset, length, kind);
  }
  void unlock(uint64_t offset, uint64_t length) override { base_->unlock(offset, length); }
  bool lock_conflicts(uint64_t offset, uint64_t length, LockKind kind) override {
    return base_->lock_conflicts(offset, length, kind);
  }

  // Starts keeping undo images (nested begin() is an error). With `pool` the write is
  // buffered (see above), in memory drawn from the pool; with a journal (which needs a pool)
  // the undo images go there, as file number `index`.
  void begin(BufferPool* pool = nullptr, Journal* journal = nullptr, size_t index = 0);
  void flush();     // writes what a buffered transaction holds (undo images kept)
  void commit();    // flushes, then forgets the undo images
  void rollback();  // restores the original bytes and size, then forgets them (a journaled
                    // file's bytes are put back by its Transaction; this only forgets)
  bool in_transaction() const { return active_; }
  // Chunks of the file a buffered transaction holds in memory.
  size_t held_chunks() const;
  // Whether this transaction wrote to the file itself (not only held bytes), and so must sync.
  bool wrote() const { return wrote_; }
  // The file did not exist before this transaction: undoing it removes the file.
  void set_created(bool created) { created_ = created; }
  bool created() const { return created_; }
  // The write removes the file: its Transaction keeps all of it in the journal and removes it
  // at commit. Set before the Transaction is built.
  void set_removed(bool removed) { removed_ = removed; }
  bool removed() const { return removed_; }
  uint64_t original_size() const { return original_size_; }

 private:
  void save_range(uint64_t offset, size_t n);
  static constexpr uint64_t kPage = 4096;
  std::unique_ptr<File> base_;
  bool active_ = false;
  uint64_t original_size_ = 0;
  uint64_t size_ = 0;                     // cached current size
  std::map<uint64_t, std::string> undo_;  // page number -> original bytes (within original size)
  struct Buffer;                          // what a buffered transaction holds and its undo log
  std::unique_ptr<Buffer> buffer_;        // null when the transaction writes through
  Journal* journal_ = nullptr;
  size_t journal_index_ = 0;
  bool wrote_ = false;
  bool created_ = false;
  bool removed_ = false;
};

// The files of one table written as a unit. Usage:
//   Transaction tx(env, path_, {dbf_.get(), memo_.get()});  // begins, journaled
//   ... writes ...
//   tx.commit();                                // else the destructor rolls back
// Commit writes what is held, syncs every file written, removes the files the write removes,
// then removes the journal; only that last step makes the write count. Without a table path the
// undo images stay in memory (for parts of a table tested on their own).
//
// Files the write makes (beside the table) are named up front (`to_create`): the journal that names
// them is durable before the constructor returns, so that whatever happens after the caller creates
// one, the rollback or the recovery of the journal removes it. The caller creates each
// (OpenMode::kCreate) and hands it over with adopt() before writing to it.
class Transaction {
 public:
  explicit Transaction(std::vector<TxFile*> files, bool buffered = false);
  Transaction(Env* env, const std::string& table_path, std::vector<TxFile*> files,
              std::vector<std::string> to_create = {});
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void adopt(TxFile* file);  // one of `to_create`, just made
  void commit();             // all files or, when one cannot be written, none
  void rollback();

  // Bytes a buffered write holds in memory for all its files: chunks held and kept for reuse,
  // and journal records not yet synced. Within buffer_budget() whenever no write is under way.
  size_t held() const;
  // The budget of each buffered transaction's memory; settable so that tests make small
  // writes reach it. Returns the budget it replaces.
  static size_t buffer_budget();
  static size_t set_buffer_budget(size_t bytes);

 private:
  void start(bool buffered);

  Env* env_ = nullptr;
  std::vector<TxFile*> files_;
  std::vector<std::string> to_create_;  // journal file numbers after files_'s first ones
  size_t first_created_ = 0;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<BufferPool> pool_;  // the memory of the files' buffers, when buffered
  bool done_ = false;
};

}  // namespace tessaly
