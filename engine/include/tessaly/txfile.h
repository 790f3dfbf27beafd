// All-or-nothing writes. A TxFile wraps a File and, while a transaction is open, keeps the
// original bytes of every page it overwrites and the original size, so rollback() puts the file
// back exactly as it was. A table groups its files (data, memo, index) in one Transaction.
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
  const std::string& path() const override { return base_->path(); }
  size_t read_at(uint64_t offset, void* buf, size_t n) override;
  void write_at(uint64_t offset, const void* buf, size_t n) override;
  uint64_t size() override;
  void truncate(uint64_t size) override;
  void sync() override { base_->sync(); }

  void begin();     // starts keeping undo images (nested begin() is an error)
  void commit();    // forgets them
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
};

// The files of one table written as a unit. Usage:
//   Transaction tx({dbf_.get(), memo_.get()});  // begins
//   ... writes ...
//   tx.commit();                                // else the destructor rolls back
class Transaction {
 public:
  explicit Transaction(std::vector<TxFile*> files);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();
  void rollback();

 private:
  std::vector<TxFile*> files_;
  bool done_ = false;
};

}  // namespace tessaly
