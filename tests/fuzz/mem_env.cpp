#include "mem_env.h"

#include <algorithm>
#include <cstring>

#include "tessaly/error.h"

namespace tessaly::fuzz {
namespace {

// Files larger than this fail to grow like a full disk: a garbage header must not make the
// engine write gigabytes into memory.
constexpr uint64_t kMaxFileSize = 64u << 20;

class MemFile : public File {
 public:
  MemFile(std::string path, std::shared_ptr<std::string> data, bool writable)
      : path_(std::move(path)), data_(std::move(data)), writable_(writable) {}

  const std::string& path() const override { return path_; }
  size_t read_at(uint64_t offset, void* buf, size_t n) override {
    if (offset >= data_->size()) return 0;
    size_t got = std::min<uint64_t>(n, data_->size() - offset);
    std::memcpy(buf, data_->data() + offset, got);
    return got;
  }
  void write_at(uint64_t offset, const void* buf, size_t n) override {
    check_writable();
    if (offset + n > kMaxFileSize) throw Error(ErrorCode::kIo, path_ + ": no space left on device");
    if (offset + n > data_->size()) data_->resize(offset + n);
    std::memcpy(data_->data() + offset, buf, n);
  }
  uint64_t size() override { return data_->size(); }
  void truncate(uint64_t size) override {
    check_writable();
    if (size > kMaxFileSize) throw Error(ErrorCode::kIo, path_ + ": no space left on device");
    data_->resize(size);
  }
  void sync() override {}

 private:
  void check_writable() const {
    if (!writable_) throw Error(ErrorCode::kIo, path_ + ": file opened read-only");
  }
  std::string path_;
  std::shared_ptr<std::string> data_;
  bool writable_;
};

}  // namespace

void MemEnv::put(const std::string& path, std::string bytes) {
  files_[path] = std::make_shared<std::string>(std::move(bytes));
}

std::unique_ptr<MemEnv> MemEnv::clone() const {
  auto copy = std::make_unique<MemEnv>();
  copy->dirs_ = dirs_;
  for (const auto& [path, data] : files_) copy->put(path, *data);
  return copy;
}

std::unique_ptr<File> MemEnv::open(const std::string& path, OpenMode mode) {
  auto it = files_.find(path);
  switch (mode) {
    case OpenMode::kRead:
    case OpenMode::kReadWrite:
      if (it == files_.end()) throw Error(ErrorCode::kNotFound, path + ": no such file");
      return std::make_unique<MemFile>(path, it->second, mode == OpenMode::kReadWrite);
    case OpenMode::kCreate:
    case OpenMode::kCreatePrivate:
      if (it != files_.end()) throw Error(ErrorCode::kIo, path + ": file exists");
      put(path, "");
      return std::make_unique<MemFile>(path, files_[path], true);
    case OpenMode::kTruncate:
      put(path, "");
      return std::make_unique<MemFile>(path, files_[path], true);
  }
  throw Error(ErrorCode::kInvalid, path + ": unknown open mode");
}

bool MemEnv::is_directory(const std::string& path) {
  if (std::find(dirs_.begin(), dirs_.end(), path) != dirs_.end()) return true;
  std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

void MemEnv::remove(const std::string& path) {
  if (files_.erase(path) == 0) throw Error(ErrorCode::kNotFound, path + ": no such file");
}

void MemEnv::rename(const std::string& from, const std::string& to) {
  auto it = files_.find(from);
  if (it == files_.end()) throw Error(ErrorCode::kNotFound, from + ": no such file");
  auto data = it->second;
  files_.erase(it);
  files_[to] = std::move(data);
}

void MemEnv::make_dir(const std::string& path) {
  if (exists(path) || is_directory(path)) throw Error(ErrorCode::kIo, path + ": file exists");
  dirs_.push_back(path);
}

void MemEnv::remove_dir(const std::string& path) {
  if (!is_directory(path)) throw Error(ErrorCode::kNotFound, path + ": no such directory");
  std::string prefix = path.back() == '/' ? path : path + "/";
  auto it = files_.lower_bound(prefix);
  bool empty = it == files_.end() || it->first.compare(0, prefix.size(), prefix) != 0;
  for (const std::string& d : dirs_) empty &= d.compare(0, prefix.size(), prefix) != 0;
  if (!empty) throw Error(ErrorCode::kIo, path + ": directory not empty");
  dirs_.erase(std::remove(dirs_.begin(), dirs_.end(), path), dirs_.end());
}

std::vector<std::string> MemEnv::list_dir(const std::string& dir) {
  if (!is_directory(dir)) throw Error(ErrorCode::kNotFound, dir + ": no such directory");
  std::vector<std::string> names;
  std::string prefix = dir.back() == '/' ? dir : dir + "/";
  for (auto it = files_.lower_bound(prefix);
       it != files_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    std::string rest = it->first.substr(prefix.size());
    if (rest.find('/') == std::string::npos) names.push_back(rest);
  }
  return names;
}

}  // namespace tessaly::fuzz
