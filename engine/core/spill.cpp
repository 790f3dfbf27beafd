#include "core/spill.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "tessaly/error.h"

namespace tessaly {

SpillFiles::SpillFiles(Env* env, std::string dir, std::string what)
    : env_(env ? env : Env::default_env()), dir_(std::move(dir)), what_(std::move(what)) {
  if (dir_.empty()) {
    const char* t = std::getenv("TMPDIR");
    dir_ = t && *t ? t : "/tmp";
  }
}

SpillFiles::~SpillFiles() {
  remove_all();
}

std::unique_ptr<File> SpillFiles::create() {
  static std::atomic<uint64_t> counter{0};
  // Another process may hold the name already: the exclusive create refuses it (a planted link
  // too), and the next name is tried. Only the user may read the copies of table data.
  for (int attempt = 0;; ++attempt) {
    std::string p = path::join(
        dir_, "tessaly-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp");
    std::unique_ptr<File> f;
    try {
      f = env_->open(p, OpenMode::kCreatePrivate);
    } catch (const std::exception& e) {
      if (attempt >= 8 || !env_->exists(p)) fail(e);
      continue;
    }
    // The name goes at once, the open file stays ours: nothing is left in the folder however
    // the process ends. Where the name cannot go, it is kept for removal at the end.
    try {
      env_->remove(p);
    } catch (const std::exception&) {
      paths_.push_back(p);
    }
    return f;
  }
}

void SpillFiles::remove(const std::string& path) {
  const std::string p = path;  // `path` may be one of paths_, erased below
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (paths_[i] != p) continue;
    paths_.erase(paths_.begin() + static_cast<ptrdiff_t>(i));
    try {
      env_->remove(p);
    } catch (const std::exception&) {
      // A file that cannot be removed is left to the system's clean-up of its temporary folder.
    }
    return;
  }
}

void SpillFiles::remove_all() {
  while (!paths_.empty()) remove(paths_.back());
}

void SpillFiles::fail(const std::exception& e) const {
  throw Error(ErrorCode::kIo,
              what_ + " could not use its temporary file in " + dir_ + ": " + e.what());
}

SpillWriter::SpillWriter(std::unique_ptr<File> file, size_t buffer)
    : file_(std::move(file)), cap_(buffer) {
  buf_.reserve(cap_);
}

void SpillWriter::append(const char* data, uint32_t n) {
  if (buf_.size() + 4 + n > cap_ && !buf_.empty()) {
    file_->write_at(offset_, buf_.data(), buf_.size());
    offset_ += buf_.size();
    buf_.clear();
  }
  char len[4];
  std::memcpy(len, &n, 4);
  buf_.append(len, 4);
  buf_.append(data, n);
}

std::unique_ptr<File> SpillWriter::finish() {
  if (!buf_.empty()) file_->write_at(offset_, buf_.data(), buf_.size());
  offset_ += buf_.size();
  buf_.clear();
  buf_.shrink_to_fit();
  return std::move(file_);
}

SpillReader::SpillReader(std::unique_ptr<File> file, size_t buffer) : file_(std::move(file)) {
  buf_.resize(buffer);
}

bool SpillReader::fill(size_t need) {
  if (end_ - at_ >= need) return true;
  // Keep the unread tail, then read after it.
  std::memmove(buf_.data(), buf_.data() + at_, end_ - at_);
  end_ -= at_;
  at_ = 0;
  if (buf_.size() < need) buf_.resize(need);
  while (end_ < need) {
    size_t got = file_->read_at(offset_, buf_.data() + end_, buf_.size() - end_);
    if (got == 0) return false;
    offset_ += got;
    end_ += got;
  }
  return true;
}

bool SpillReader::next() {
  if (started_) at_ += 4 + len_;
  started_ = true;
  if (!fill(4)) {
    if (at_ != end_) throw Error::corrupt(file_->path(), "a record is cut short");
    return false;
  }
  std::memcpy(&len_, buf_.data() + at_, 4);
  if (!fill(4 + size_t{len_})) throw Error::corrupt(file_->path(), "a record is cut short");
  return true;
}

}  // namespace tessaly
