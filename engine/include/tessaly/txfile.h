// All-or-nothing writes. A TxFile wraps a File and, while a transaction is open, keeps the
// original bytes of every page it overwrites and the original size, so rollback() puts the file
// back exactly as it was. A table groups its files (data, memo, index) in one Transaction.
// A buffered transaction (a batch of many small writes) also keeps what it writes in memory
// and writes it out in order at commit (or when it grows large), so that a statement changing
// many records costs a few large writes instead of one per record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tessaly/env.h"

namespace tessaly {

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

  // Starts keeping undo images (nested begin() is an error); `buffered`: see above.
  void begin(bool buffered = false);
  void flush();     // writes what a buffered transaction holds (undo images kept)
  void commit();    // flushes, then forgets the undo images
  void rollback();  // restores the original bytes and size, then forgets them
  bool in_transaction() const { return active_; }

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
};

// The files of one table written as a unit. Usage:
//   Transaction tx({dbf_.get(), memo_.get()});  // begins
//   ... writes ...
//   tx.commit();                                // else the destructor rolls back
class Transaction {
 public:
  explicit Transaction(std::vector<TxFile*> files, bool buffered = false);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();  // all files or, when one cannot be written, none
  void rollback();

 private:
  std::vector<TxFile*> files_;
  bool done_ = false;
};

}  // namespace tessaly
