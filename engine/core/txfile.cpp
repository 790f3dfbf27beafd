#include "tessaly/txfile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

#include "core/journal.h"
#include "tessaly/error.h"

namespace tessaly {
namespace {

constexpr size_t kChunkSize = 65536;  // bytes per chunk of a buffered file
// Enough that a statement rewriting a large table writes and syncs every few MB; small beside
// the memory a write may take.
std::atomic<size_t> tx_budget{size_t{8} << 20};

}  // namespace

// The memory of one transaction's buffers, shared by its files: the chunks they hold, spare
// chunks to use again, and the journal's records not yet synced (the originals of changed
// bytes, up to about as large as the chunks that changed them). One budget for them all, so
// that a write over a table's data, memo and index files holds what a write to one file would,
// and a file written at random places (an index) may keep most of it while the others need
// little.
class BufferPool {
 public:
  // `files`: the transaction's, which draw on the pool.
  BufferPool(size_t budget, Journal* journal, const std::vector<TxFile*>& files)
      : budget_(std::max(budget, 8 * kChunkSize)), journal_(journal), files_(files) {}

  size_t held() const { return chunk_bytes() + (journal_ ? journal_->pending() : 0); }

  std::unique_ptr<char[]> take() {
    ++chunks_;
    if (spare_.empty()) return std::unique_ptr<char[]>(new char[kChunkSize]);
    std::unique_ptr<char[]> bytes = std::move(spare_.back());
    spare_.pop_back();
    return bytes;
  }
  void give(std::unique_ptr<char[]> bytes) {
    --chunks_;
    if (chunk_bytes() < budget_) spare_.push_back(std::move(bytes));
  }

  // Past the budget the files holding the most are written, until they hold at most a quarter
  // of it and every record is synced; spares past half of it go, which leaves the records
  // room. Only the first flush syncs the journal (the others find nothing left to sync), and
  // each sync is followed by a quarter of the budget of new work or more before the next:
  // never a sync per chunk asked for.
  void make_room() {
    if (held() <= budget_) return;
    std::vector<TxFile*> order = files_;
    std::stable_sort(order.begin(), order.end(), [](const TxFile* a, const TxFile* b) {
      return a->held_chunks() > b->held_chunks();
    });
    for (TxFile* f : order) {
      if (f->held_chunks() == 0) break;
      if (chunks_ * kChunkSize <= budget_ / 4 && (!journal_ || journal_->pending() == 0)) break;
      f->flush();
    }
    while (!spare_.empty() && chunk_bytes() > budget_ / 2) spare_.pop_back();
  }

 private:
  size_t chunk_bytes() const { return (chunks_ + spare_.size()) * kChunkSize; }

  size_t budget_;
  Journal* journal_;
  const std::vector<TxFile*>& files_;
  size_t chunks_ = 0;  // held by the files
  std::vector<std::unique_ptr<char[]>> spare_;
};

// A buffered transaction's state. The file is held in chunks of 64 KB as they are first
// written (so that reads of them need no system call), each with the spans of bytes that
// changed; the original bytes of a span are logged when it first changes, which for scattered
// small changes is a small fraction of the chunks. A flush writes each chunk from its first
// changed byte to its last: the unchanged bytes between are the file's own, so writing them
// again changes nothing even if that write is cut short.
struct TxFile::Buffer {
  static constexpr size_t kSize = kChunkSize;
  // Held chunks are written sooner when that needs no sync of the journal (it holds every
  // original byte they change, as when rows are appended): the same few chunks then serve
  // again while still in the cache, instead of fresh memory for every 64 KB written.
  static constexpr size_t kQuietChunks = 16;
  using Span = std::pair<uint32_t, uint32_t>;  // changed [from, to)
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::vector<Span> spans;  // sorted, disjoint
  };
  // One undo record: `len` original bytes at `offset`, kept at `at` in log_bytes.
  struct Undo {
    uint64_t offset;
    size_t at;
    size_t len;
  };

  explicit Buffer(BufferPool* p) : pool(p) {}
  ~Buffer() { drop_chunks(); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  BufferPool* pool;            // the chunks' memory
  Journal* journal = nullptr;  // set: undo records go there instead of `log`
  size_t journal_index = 0;
  // The size of the file on disk. Held chunks never outlive a change of it (a flush or a
  // truncation drops them), so below it a held byte outside the spans is the file's own.
  uint64_t disk_size = 0;
  std::unordered_map<uint64_t, Chunk> chunks;
  // Undo records in the order they were taken; rollback applies them last to first, so the
  // bytes saved first (the originals) are the ones that remain.
  std::vector<Undo> log;
  std::string log_bytes;

  // Chunk `number`, read from `file` when not held yet.
  Chunk& chunk(File& file, uint64_t number) {
    auto it = chunks.find(number);
    if (it != chunks.end()) return it->second;
    std::unique_ptr<char[]> bytes = pool->take();
    size_t got = file.read_at(number * kSize, bytes.get(), kSize);
    std::fill(bytes.get() + got, bytes.get() + kSize, '\0');  // past the end
    Chunk& c = chunks[number];
    c.bytes = std::move(bytes);
    return c;
  }

  // Gives back every chunk's memory.
  void drop_chunks() {
    for (auto& [number, c] : chunks) pool->give(std::move(c.bytes));
    chunks.clear();
  }

  void log_original(uint64_t offset, const char* bytes, size_t len) {
    if (journal) {
      journal->add(journal_index, offset, bytes, len);
      return;
    }
    log.push_back(Undo{offset, log_bytes.size(), len});
    log_bytes.append(bytes, len);
  }

  // Logs the bytes [from, to) of chunk `number` that no earlier write of this transaction
  // changed (so they still hold the file's original), as far as they lie before `limit`; then
  // counts them as changed.
  void change(uint64_t number, Chunk& c, size_t from, size_t to, uint64_t limit) {
    const uint64_t at = number * kSize;
    const size_t log_to =
        at + from >= limit ? from : static_cast<size_t>(std::min<uint64_t>(at + to, limit) - at);
    auto& spans = c.spans;
    auto it = std::lower_bound(spans.begin(), spans.end(), Span(from, from));
    if (it != spans.begin() && std::prev(it)->second >= from) --it;
    size_t pos = from;
    auto end = it;
    for (; end != spans.end() && end->first <= to; ++end) {
      if (end->first > pos && pos < log_to)
        log_original(at + pos, c.bytes.get() + pos, std::min<size_t>(end->first, log_to) - pos);
      pos = std::max<size_t>(pos, end->second);
    }
    if (pos < log_to) log_original(at + pos, c.bytes.get() + pos, log_to - pos);
    // The spans met are merged with [from, to).
    uint32_t lo = static_cast<uint32_t>(from), hi = static_cast<uint32_t>(to);
    if (it != end) {
      lo = std::min(lo, it->first);
      hi = std::max(hi, std::prev(end)->second);
    }
    it = spans.erase(it, end);
    spans.insert(it, Span(lo, hi));
  }

  // Equal bytes shorter than this inside a change are written with it: a journal record of
  // its own would cost more than the bytes.
  static constexpr size_t kGap = 32;

  // Puts `len` bytes at `from` of chunk `number`. Bytes that already hold the value written
  // need no undo record and no write; rewriting a whole block or index to change a few of its
  // bytes then journals and writes just those. Bytes past the file's end on disk always count
  // as changed, or the flush would not make the file long enough.
  void write(uint64_t number, Chunk& c, size_t from, const char* in, size_t len, uint64_t limit) {
    const uint64_t at = number * kSize + from;
    const size_t held =
        disk_size > at ? static_cast<size_t>(std::min<uint64_t>(disk_size - at, len)) : 0;
    const char* old = c.bytes.get() + from;
    size_t i = 0;
    while (i < held) {
      // Equal runs are skipped a stride at a time: a table with 32 KB blocks rewrites a whole
      // block for each row it changes, and byte loops over it cost more than the change.
      while (i + kGap <= held && std::memcmp(old + i, in + i, kGap) == 0) i += kGap;
      while (i < held && old[i] == in[i]) ++i;
      if (i == held) break;
      // One past the last differing byte of this change, which ends at kGap equal bytes. A
      // window that differs anywhere moves the end to its last difference: no run of kGap
      // equal bytes can start before that.
      size_t last = i + 1;
      while (last < held) {
        const size_t window = std::min(kGap, held - last);
        if (std::memcmp(old + last, in + last, window) == 0) break;
        size_t k = last + window;
        while (old[k - 1] == in[k - 1]) --k;
        last = k;
      }
      change(number, c, from + i, from + last, limit);
      std::memcpy(c.bytes.get() + from + i, in + i, last - i);
      i = last;
    }
    if (held < len) {
      change(number, c, from + held, from + len, limit);
      std::memcpy(c.bytes.get() + from + held, in + held, len - held);
    }
  }
};

TxFile::TxFile(std::unique_ptr<File> base) : base_(std::move(base)) {}

TxFile::~TxFile() = default;

size_t TxFile::held_chunks() const {
  return buffer_ ? buffer_->chunks.size() : 0;
}

size_t TxFile::read_at(uint64_t offset, void* buf, size_t n) {
  if (!buffer_ || buffer_->chunks.empty()) return base_->read_at(offset, buf, n);
  if (offset >= size_) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  if (n == 0) return 0;
  char* out = static_cast<char*>(buf);
  const auto& chunks = buffer_->chunks;
  constexpr uint64_t kSize = Buffer::kSize;
  const uint64_t first = offset / kSize, last = (offset + n - 1) / kSize;
  // The file's bytes first, unless held chunks cover the whole range; then the held chunks.
  bool covered = true;
  for (uint64_t c = first; c <= last && covered; ++c) covered = chunks.count(c) > 0;
  if (!covered) {
    size_t got = base_->read_at(offset, out, n);
    std::fill(out + got, out + n, '\0');  // past the file's end: written later, held here
  }
  for (uint64_t c = first; c <= last; ++c) {
    auto it = chunks.find(c);
    if (it == chunks.end()) continue;
    uint64_t from = std::max(offset, c * kSize), to = std::min(offset + n, (c + 1) * kSize);
    std::memcpy(out + (from - offset), it->second.bytes.get() + (from - c * kSize), to - from);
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
    constexpr uint64_t kSize = Buffer::kSize;
    const char* in = static_cast<const char*>(buf);
    for (uint64_t at = offset; at < offset + n;) {
      const uint64_t number = at / kSize;
      const size_t from = static_cast<size_t>(at - number * kSize);
      const size_t len =
          static_cast<size_t>(std::min<uint64_t>(offset + n, (number + 1) * kSize) - at);
      Buffer::Chunk& c = buffer_->chunk(*base_, number);
      buffer_->write(number, c, from, in + (at - offset), len, original_size_);
      at += len;
    }
    size_ = std::max<uint64_t>(size_, offset + n);
    // The first sync makes the journal, which the write needs anyway: it may come early while
    // there is little to save, as when rows are appended.
    if (buffer_->chunks.size() > Buffer::kQuietChunks &&
        (!journal_ || journal_->pending() == 0 ||
         (!journal_->started() && journal_->pending() < Buffer::kSize)))
      flush();
    buffer_->pool->make_room();
    return;
  }
  if (active_) save_range(offset, n);
  base_->write_at(offset, buf, n);
  if (active_) size_ = std::max<uint64_t>(size_, offset + n);
}

void TxFile::flush() {
  if (!buffer_ || buffer_->chunks.empty()) return;
  Buffer& b = *buffer_;
  std::vector<std::pair<uint64_t, const Buffer::Chunk*>> order;
  for (const auto& [number, c] : b.chunks)
    if (!c.spans.empty()) order.emplace_back(number, &c);  // else only read, or written unchanged
  if (!order.empty()) {
    if (journal_) journal_->sync();  // the originals are safe before the file changes
    wrote_ = true;
  }
  std::sort(order.begin(), order.end());
  // Each chunk from its first changed byte to its last, never past the file's size.
  for (const auto& [number, c] : order) {
    const uint64_t at = number * Buffer::kSize;
    const uint64_t start = at + c->spans.front().first;
    const uint64_t end = std::min<uint64_t>(size_, at + c->spans.back().second);
    if (start < end) {
      base_->write_at(start, c->bytes.get() + (start - at), static_cast<size_t>(end - start));
      b.disk_size = std::max(b.disk_size, end);
    }
  }
  b.drop_chunks();
}

void TxFile::truncate(uint64_t new_size) {
  if (buffer_) {
    flush();  // held chunks past the new end must not come back
    const uint64_t now = base_->size(), keep_to = std::min(now, original_size_);
    // The cut-off bytes go to the journal a piece at a time, so that cutting a large file
    // holds no more than a piece of it.
    constexpr uint64_t kPiece = uint64_t{4} << 20;
    std::string piece;
    for (uint64_t at = new_size; at < keep_to; at += kPiece) {
      piece.resize(static_cast<size_t>(std::min(kPiece, keep_to - at)));
      base_->read_exact(at, piece.data(), piece.size());
      buffer_->log_original(at, piece.data(), piece.size());
      if (journal_) journal_->sync();
    }
    if (journal_) journal_->sync();
    wrote_ = true;
    base_->truncate(new_size);
    size_ = new_size;
    buffer_->disk_size = new_size;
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

void TxFile::begin(BufferPool* pool, Journal* journal, size_t index) {
  if (active_) throw Error(ErrorCode::kInvalid, "a write is already in progress on " + path());
  if (journal && !pool) throw Error(ErrorCode::kInvalid, "a journaled write is buffered");
  original_size_ = base_->size();
  size_ = original_size_;
  undo_.clear();
  journal_ = journal;
  journal_index_ = index;
  wrote_ = false;
  buffer_.reset(pool ? new Buffer(pool) : nullptr);
  if (buffer_) {
    buffer_->disk_size = original_size_;
    buffer_->journal = journal;
    buffer_->journal_index = index;
  }
  active_ = true;
}

void TxFile::commit() {
  flush();
  active_ = false;
  undo_.clear();
  buffer_.reset();
  journal_ = nullptr;
  created_ = false;
  removed_ = false;
}

void TxFile::rollback() {
  if (!active_) return;
  active_ = false;
  if (journal_) {
    // The Transaction puts the bytes back from the journal; what is held was never written.
    buffer_.reset();
    journal_ = nullptr;
    return;
  }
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
  start(buffered);
}

Transaction::Transaction(Env* env, const std::string& table_path, std::vector<TxFile*> files,
                         std::vector<std::string> to_create)
    : env_(env),
      files_(std::move(files)),
      to_create_(std::move(to_create)),
      journal_(std::make_unique<Journal>(env, table_path)) {
  start(true);
}

size_t Transaction::buffer_budget() {
  return tx_budget.load(std::memory_order_relaxed);
}

size_t Transaction::set_buffer_budget(size_t bytes) {
  return tx_budget.exchange(bytes, std::memory_order_relaxed);
}

size_t Transaction::held() const {
  return pool_ ? pool_->held() : 0;
}

void Transaction::start(bool buffered) {
  files_.erase(std::remove(files_.begin(), files_.end(), nullptr), files_.end());
  first_created_ = files_.size();
  if (buffered) pool_ = std::make_unique<BufferPool>(buffer_budget(), journal_.get(), files_);
  if (journal_) {
    std::vector<Journal::Target> targets;
    for (TxFile* f : files_) targets.push_back({f->path(), f->size(), f->created(), f->removed()});
    for (const std::string& p : to_create_) {
      if (env_->exists(p))
        throw Error(ErrorCode::kInvalid, "cannot make " + p + ": a file of that name is there");
      targets.push_back({p, 0, true, false});
    }
    journal_->set_targets(std::move(targets));
  }
  size_t started = 0;
  try {
    for (TxFile* f : files_) {
      f->begin(pool_.get(), journal_.get(), started);
      ++started;
    }
    if (!to_create_.empty()) journal_->sync();
    // A file the write removes is kept whole in the journal first, from its end in steps so
    // that a large one is never held in memory at once.
    constexpr uint64_t kStep = uint64_t{8} << 20;
    for (TxFile* f : files_)
      for (uint64_t size = f->removed() ? f->size() : 0; size > 0;) {
        size = size > kStep ? size - kStep : 0;
        f->truncate(size);
      }
  } catch (...) {
    try {
      if (journal_) journal_->rollback();
    } catch (...) {
      // The error that stopped the start is the one to report; the journal stays for recovery.
    }
    for (size_t i = 0; i < started; ++i) files_[i]->rollback();
    throw;
  }
}

void Transaction::adopt(TxFile* file) {
  auto it = std::find(to_create_.begin(), to_create_.end(), file->path());
  if (!journal_ || it == to_create_.end())
    throw Error(ErrorCode::kInvalid, file->path() + " is not a file this write makes");
  file->set_created(true);
  file->begin(pool_.get(), journal_.get(),
              first_created_ + static_cast<size_t>(it - to_create_.begin()));
  files_.push_back(file);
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
  // Every file's held chunks are written before any file forgets its undo images, so a write
  // that fails can still be undone everywhere.
  try {
    for (TxFile* f : files_) f->flush();
    if (journal_) {
      // Every file reaches the disk before the journal goes: removing it commits. So do the
      // names of the files made and removed.
      bool names_changed = !to_create_.empty();
      for (TxFile* f : files_)
        if (f->wrote()) f->sync();
      for (TxFile* f : files_) {
        if (!f->removed()) continue;
        env_->remove(f->path());
        names_changed = true;
      }
      if (names_changed) env_->sync_dir(path::directory(journal_->path()));
      journal_->retire();
    }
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
  if (journal_) {
    try {
      journal_->rollback();
    } catch (const std::exception& e) {
      first_error = e.what();
    }
  }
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
