#include "tessaly/txfile.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "tessaly/error.h"

namespace tessaly {

// A buffered transaction's state. Written pages are held whole (so that reads of them need no
// system call) together with the spans of bytes that changed; the original bytes of a span are
// logged when it first changes, which for scattered small changes is a small fraction of the
// pages. A flush writes runs of held pages whole: their unchanged bytes are the file's own, so
// writing them again changes nothing even if that write is cut short.
struct TxFile::Buffer {
  struct Page {
    std::string bytes;
    std::vector<std::pair<uint16_t, uint16_t>> spans;  // changed [from, to), sorted, disjoint
  };
  // One undo record: `len` original bytes at `offset`, kept at `at` in log_bytes.
  struct Undo {
    uint64_t offset;
    size_t at;
    size_t len;
  };
  static constexpr size_t kMaxPages = 2048;  // 8 MB held before a flush
  static constexpr size_t kReadAhead = 16;   // pages read at once when one is first written

  std::unordered_map<uint64_t, Page> pages;
  std::unordered_map<uint64_t, std::string> clean;  // read ahead, not written
  // Undo records in the order they were taken; rollback applies them last to first, so the
  // bytes saved first (the originals) are the ones that remain.
  std::vector<Undo> log;
  std::string log_bytes;

  // The held page `number`, read from `file` when first needed. Statements change records in
  // file order, so the pages after it are read by the same call and kept aside, unchanged (they
  // are forgotten whenever the file itself changes).
  Page& page(File& file, uint64_t number) {
    auto it = pages.find(number);
    if (it != pages.end()) return it->second;
    Page& p = pages[number];
    auto c = clean.find(number);
    if (c != clean.end()) {
      p.bytes = std::move(c->second);
      clean.erase(c);
      return p;
    }
    size_t count = 1;
    while (count < kReadAhead && !pages.count(number + count)) ++count;
    std::string ahead(count * kPage, '\0');
    file.read_at(number * kPage, ahead.data(), ahead.size());  // past the end stays zero
    if (clean.size() > kMaxPages) clean.clear();
    for (size_t i = 1; i < count; ++i) clean[number + i] = ahead.substr(i * kPage, kPage);
    ahead.resize(kPage);
    p.bytes = std::move(ahead);
    return p;
  }

  void log_original(uint64_t offset, const char* bytes, size_t len) {
    log.push_back(Undo{offset, log_bytes.size(), len});
    log_bytes.append(bytes, len);
  }

  // Logs the bytes [from, to) of held page `number` that no earlier write of this transaction
  // changed (so they still hold the file's original), as far as they lie before `limit`.
  void log_unchanged(uint64_t number, const Page& page, size_t from, size_t to, uint64_t limit) {
    const uint64_t at = number * kPage;
    if (at + from >= limit) return;
    to = static_cast<size_t>(std::min<uint64_t>(at + to, limit) - at);
    for (const auto& [a, b] : page.spans) {
      if (b <= from) continue;
      if (a >= to) break;
      if (a > from) log_original(at + from, page.bytes.data() + from, a - from);
      from = std::max<size_t>(from, b);
    }
    if (from < to) log_original(at + from, page.bytes.data() + from, to - from);
  }
};

namespace {

void add_span(std::vector<std::pair<uint16_t, uint16_t>>& spans, uint16_t from, uint16_t to) {
  auto it = std::lower_bound(spans.begin(), spans.end(), std::make_pair(from, from));
  if (it != spans.begin() && std::prev(it)->second >= from) --it;
  auto end = it;
  while (end != spans.end() && end->first <= to) {
    from = std::min(from, end->first);
    to = std::max(to, end->second);
    ++end;
  }
  it = spans.erase(it, end);
  spans.insert(it, {from, to});
}

}  // namespace

TxFile::TxFile(std::unique_ptr<File> base) : base_(std::move(base)) {}

TxFile::~TxFile() = default;

size_t TxFile::read_at(uint64_t offset, void* buf, size_t n) {
  if (!buffer_ || buffer_->pages.empty()) return base_->read_at(offset, buf, n);
  if (offset >= size_) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  if (n == 0) return 0;
  char* out = static_cast<char*>(buf);
  auto& pages = buffer_->pages;
  const uint64_t first = offset / kPage, last = (offset + n - 1) / kPage;
  // The file's bytes first, unless held pages cover the whole range; then the held pages.
  bool covered = true;
  for (uint64_t p = first; p <= last && covered; ++p) covered = pages.count(p) > 0;
  if (!covered) {
    size_t got = base_->read_at(offset, out, n);
    std::fill(out + got, out + n, '\0');  // past the file's end: written later, held here
  }
  for (uint64_t p = first; p <= last; ++p) {
    auto it = pages.find(p);
    if (it == pages.end()) continue;
    uint64_t from = std::max(offset, p * kPage), to = std::min(offset + n, (p + 1) * kPage);
    std::memcpy(out + (from - offset), it->second.bytes.data() + (from - p * kPage), to - from);
  }
  return n;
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
  if (buffer_) {
    const char* in = static_cast<const char*>(buf);
    for (uint64_t at = offset; at < offset + n;) {
      const uint64_t page = at / kPage;
      const size_t from = static_cast<size_t>(at - page * kPage);
      const size_t len =
          static_cast<size_t>(std::min<uint64_t>(offset + n, (page + 1) * kPage) - at);
      Buffer::Page& p = buffer_->page(*base_, page);
      buffer_->log_unchanged(page, p, from, from + len, original_size_);
      std::memcpy(p.bytes.data() + from, in + (at - offset), len);
      add_span(p.spans, static_cast<uint16_t>(from), static_cast<uint16_t>(from + len));
      at += len;
    }
    size_ = std::max<uint64_t>(size_, offset + n);
    if (buffer_->pages.size() > Buffer::kMaxPages) flush();
    return;
  }
  if (active_) save_range(offset, n);
  base_->write_at(offset, buf, n);
  if (active_) size_ = std::max<uint64_t>(size_, offset + n);
}

void TxFile::flush() {
  if (!buffer_ || buffer_->pages.empty()) return;
  Buffer& b = *buffer_;
  std::vector<uint64_t> numbers;
  numbers.reserve(b.pages.size());
  for (const auto& [number, page] : b.pages) numbers.push_back(number);
  std::sort(numbers.begin(), numbers.end());
  std::string run;
  for (size_t i = 0; i < numbers.size();) {
    // A run of consecutive pages (up to 1 MB) goes out as one write, from the first changed
    // byte to the last, never past the file's size.
    size_t j = i + 1;
    while (j < numbers.size() && numbers[j] == numbers[j - 1] + 1 && j - i < 256) ++j;
    const uint64_t start = numbers[i] * kPage + b.pages[numbers[i]].spans.front().first;
    const uint64_t end = std::min<uint64_t>(
        size_, numbers[j - 1] * kPage + b.pages[numbers[j - 1]].spans.back().second);
    run.clear();
    for (size_t k = i; k < j; ++k) run += b.pages[numbers[k]].bytes;
    const char* data = run.data() + (start - numbers[i] * kPage);
    base_->write_at(start, data, static_cast<size_t>(end - start));
    i = j;
  }
  b.pages.clear();
}

void TxFile::truncate(uint64_t new_size) {
  if (buffer_) {
    flush();  // held pages past the new end must not come back
    buffer_->clean.clear();
    const uint64_t now = base_->size(), keep_to = std::min(now, original_size_);
    if (new_size < keep_to) {
      std::string tail(static_cast<size_t>(keep_to - new_size), '\0');
      base_->read_exact(new_size, tail.data(), tail.size());
      buffer_->log_original(new_size, tail.data(), tail.size());
    }
    base_->truncate(new_size);
    size_ = new_size;
    return;
  }
  if (active_) {
    if (new_size < original_size_)
      save_range(new_size, static_cast<size_t>(original_size_ - new_size));
    base_->truncate(new_size);
    size_ = new_size;
    return;
  }
  base_->truncate(new_size);
}

void TxFile::begin(bool buffered) {
  if (active_) throw Error(ErrorCode::kInvalid, "a write is already in progress on " + path());
  original_size_ = base_->size();
  size_ = original_size_;
  undo_.clear();
  buffer_.reset(buffered ? new Buffer : nullptr);
  active_ = true;
}

void TxFile::commit() {
  flush();
  active_ = false;
  undo_.clear();
  buffer_.reset();
}

void TxFile::rollback() {
  if (!active_) return;
  active_ = false;
  // Put back what was there, then cut whatever the write appended.
  if (buffer_) {
    std::unique_ptr<Buffer> b = std::move(buffer_);
    for (auto it = b->log.rbegin(); it != b->log.rend(); ++it)
      base_->write_at(it->offset, b->log_bytes.data() + it->at, it->len);
  }
  for (const auto& [page, bytes] : undo_) base_->write_at(page * kPage, bytes.data(), bytes.size());
  if (base_->size() != original_size_) base_->truncate(original_size_);
  undo_.clear();
}

Transaction::Transaction(std::vector<TxFile*> files, bool buffered) : files_(std::move(files)) {
  files_.erase(std::remove(files_.begin(), files_.end(), nullptr), files_.end());
  size_t started = 0;
  try {
    for (TxFile* f : files_) {
      f->begin(buffered);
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
  // Every file's held pages are written before any file forgets its undo images, so a write
  // that fails can still be undone everywhere.
  try {
    for (TxFile* f : files_) f->flush();
  } catch (...) {
    try {
      rollback();
    } catch (...) {
      // The failed write is the error to report.
    }
    throw;
  }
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
