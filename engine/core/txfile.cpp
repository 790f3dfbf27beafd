#include "tessaly/txfile.h"

#include <algorithm>

#include "tessaly/error.h"

namespace tessaly {

TxFile::TxFile(std::unique_ptr<File> base) : base_(std::move(base)) {}

size_t TxFile::read_at(uint64_t offset, void* buf, size_t n) {
  return base_->read_at(offset, buf, n);
}

uint64_t TxFile::size() {
  return active_ ? size_ : base_->size();
}

void TxFile::save_range(uint64_t offset, size_t n) {
  if (n == 0) return;
  uint64_t end = std::min<uint64_t>(offset + n, original_size_);
  if (offset >= end) return;  // all beyond the original end: truncation undoes it
  for (uint64_t page = offset / kPage; page * kPage < end; ++page) {
    if (undo_.count(page)) continue;
    uint64_t start = page * kPage;
    size_t len = static_cast<size_t>(std::min<uint64_t>(kPage, original_size_ - start));
    std::string bytes(len, '\0');
    base_->read_exact(start, bytes.data(), len);
    undo_.emplace(page, std::move(bytes));
  }
}

void TxFile::write_at(uint64_t offset, const void* buf, size_t n) {
  if (active_) save_range(offset, n);
  base_->write_at(offset, buf, n);
  if (active_) size_ = std::max<uint64_t>(size_, offset + n);
}

void TxFile::truncate(uint64_t new_size) {
  if (active_) {
    if (new_size < original_size_)
      save_range(new_size, static_cast<size_t>(original_size_ - new_size));
    base_->truncate(new_size);
    size_ = new_size;
    return;
  }
  base_->truncate(new_size);
}

void TxFile::begin() {
  if (active_) throw Error(ErrorCode::kInvalid, "a write is already in progress on " + path());
  original_size_ = base_->size();
  size_ = original_size_;
  undo_.clear();
  active_ = true;
}

void TxFile::commit() {
  active_ = false;
  undo_.clear();
}

void TxFile::rollback() {
  if (!active_) return;
  active_ = false;
  // Put back what was there, then cut whatever the write appended.
  for (const auto& [page, bytes] : undo_) base_->write_at(page * kPage, bytes.data(), bytes.size());
  if (base_->size() != original_size_) base_->truncate(original_size_);
  undo_.clear();
}

Transaction::Transaction(std::vector<TxFile*> files) : files_(std::move(files)) {
  files_.erase(std::remove(files_.begin(), files_.end(), nullptr), files_.end());
  size_t started = 0;
  try {
    for (TxFile* f : files_) {
      f->begin();
      ++started;
    }
  } catch (...) {
    for (size_t i = 0; i < started; ++i) files_[i]->rollback();
    throw;
  }
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    rollback();
  } catch (...) {
    // Nothing more can be done from a destructor; the error that led here is already on its way.
  }
}

void Transaction::commit() {
  for (TxFile* f : files_) f->commit();
  done_ = true;
}

void Transaction::rollback() {
  done_ = true;
  std::string first_error;
  for (TxFile* f : files_) {
    try {
      f->rollback();
    } catch (const std::exception& e) {
      if (first_error.empty()) first_error = e.what();
    }
  }
  if (!first_error.empty())
    throw Error(ErrorCode::kIo, "could not undo an unfinished write: " + first_error);
}

}  // namespace tessaly
