#include "core/journal.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <random>

#include "core/byte_words.h"
#include "tessaly/error.h"

namespace tessaly {
namespace {

static_assert(std::endian::native == std::endian::little, "the journal is written little-endian");

constexpr char kMagic[8] = {'T', 'S', 'L', 'Y', 'J', 'R', 'N', '1'};
constexpr size_t kRecordHead = 4 + 8 + 4;  // file, offset, length
constexpr size_t kMaxRecord = size_t{1} << 20;

// A 64-bit checksum, a word at a time: enough to tell a torn or stale record from a whole one.
uint64_t checksum(uint64_t seed, const char* p, size_t n) {
  constexpr uint64_t k1 = 0x9E3779B185EBCA87ull, k2 = 0xC2B2AE3D27D4EB4Full;
  uint64_t h = seed ^ (n * k1);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) h = std::rotl(h ^ (words::load(p + i) * k2), 31) * k1;
  uint64_t tail = 0;
  std::memcpy(&tail, p + i, n - i);
  h = std::rotl(h ^ (tail * k2), 31) * k1;
  h ^= h >> 33;
  h *= k2;
  h ^= h >> 29;
  return h;
}

// Host order, not core/byte_order.h: only this program reads a journal back, and the assert
// above pins that order to little-endian, so it matches the tables' own bookkeeping.
template <typename T>
void put(std::string* out, T v) {
  out->append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <typename T>
T get(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A journal read back: its header and where each whole record's bytes lie.
struct Parsed {
  std::vector<Journal::Target> targets;
  struct Record {
    uint32_t file;
    uint64_t offset;
    uint64_t at;  // of the bytes, in the journal
    uint32_t len;
  };
  std::vector<Record> records;
};

// False when the header does not check out (the write never reached the files).
bool parse(File& f, const std::string& dir, Parsed* out) {
  const uint64_t size = f.size();
  std::string head(static_cast<size_t>(std::min<uint64_t>(size, 1 << 20)), '\0');
  head.resize(f.read_at(0, head.data(), head.size()));
  size_t pos = 0;
  auto need = [&](size_t n) { return pos + n <= head.size(); };
  if (!need(16) || std::memcmp(head.data(), kMagic, 8) != 0) return false;
  pos = 8;
  const uint32_t salt = get<uint32_t>(head.data() + pos);
  const uint32_t count = get<uint32_t>(head.data() + pos + 4);
  pos += 8;
  if (count > 4096) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!need(2)) return false;
    const uint16_t len = get<uint16_t>(head.data() + pos);
    pos += 2;
    if (!need(size_t{len} + 9)) return false;
    Journal::Target t;
    const std::string name = head.substr(pos, len);
    // Only names beside the journal: never a path elsewhere.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\0", 2)) != std::string::npos)
      return false;
    t.path = path::join(dir, name);
    pos += len;
    t.original_size = get<uint64_t>(head.data() + pos);
    t.created = (head[pos + 8] & 1) != 0;
    t.removed = (head[pos + 8] & 2) != 0;
    pos += 9;
    out->targets.push_back(std::move(t));
  }
  if (!need(8) || get<uint64_t>(head.data() + pos) != checksum(salt, head.data(), pos))
    return false;
  uint64_t at = pos + 8;
  std::string buf;
  while (at + kRecordHead + 8 <= size) {
    char rh[kRecordHead];
    f.read_exact(at, rh, kRecordHead);
    const uint32_t file = get<uint32_t>(rh);
    const uint64_t offset = get<uint64_t>(rh + 4);
    const uint32_t len = get<uint32_t>(rh + 12);
    if (file >= count || len > kMaxRecord || at + kRecordHead + len + 8 > size) break;
    buf.resize(kRecordHead + len + 8);
    f.read_exact(at, buf.data(), buf.size());
    if (get<uint64_t>(buf.data() + kRecordHead + len) !=
        checksum(salt, buf.data(), kRecordHead + len))
      break;
    out->records.push_back(Parsed::Record{file, offset, at + kRecordHead, len});
    at += kRecordHead + len + 8;
  }
  return true;
}

// Applies a parsed journal to the files it names: records last to first (a range saved twice
// was saved first with its original bytes), then the sizes; files the write created go, files
// it removed come back.
void apply(Env* env, File& journal, const Parsed& p) {
  std::vector<std::unique_ptr<File>> files;
  for (const auto& t : p.targets) {
    if (t.created) {
      files.push_back(nullptr);
    } else if (env->exists(t.path)) {
      files.push_back(env->open(t.path, OpenMode::kReadWrite));
    } else if (t.removed) {
      files.push_back(env->open(t.path, OpenMode::kCreate));
    } else {
      files.push_back(nullptr);
    }
  }
  std::string buf;
  for (auto it = p.records.rbegin(); it != p.records.rend(); ++it) {
    File* f = files[it->file].get();
    if (!f) continue;
    buf.resize(it->len);
    journal.read_exact(it->at, buf.data(), buf.size());
    f->write_at(it->offset, buf.data(), buf.size());
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i]) continue;
    if (files[i]->size() != p.targets[i].original_size)
      files[i]->truncate(p.targets[i].original_size);
    files[i]->sync();
  }
  files.clear();
  for (const auto& t : p.targets)
    if (t.created && env->exists(t.path)) env->remove(t.path);
  // The names of files made again (or removed) must outlast a power cut before the journal goes.
  if (!p.targets.empty()) env->sync_dir(path::directory(p.targets.front().path));
}

// A fresh salt per write, so records left in the file by an earlier write never pass: random
// per process (asking the system for randomness at every write costs more than the write's
// bookkeeping), then a different one for each write of the process.
uint32_t fresh_salt() {
  static const uint32_t seed = std::random_device{}();
  static std::atomic<uint32_t> writes{0};
  return seed ^ (writes.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B9u);
}

}  // namespace

Journal::Journal(Env* env, std::string table_path)
    : env_(env),
      table_path_(std::move(table_path)),
      path_(path_for(table_path_)),
      salt_(fresh_salt()) {}

Journal::~Journal() = default;

void Journal::add(size_t file, uint64_t offset, const char* bytes, size_t n) {
  while (n > 0) {
    const size_t len = std::min(n, kMaxRecord);
    const size_t start = pending_.size();
    put(&pending_, static_cast<uint32_t>(file));
    put(&pending_, offset);
    put(&pending_, static_cast<uint32_t>(len));
    pending_.append(bytes, len);
    // The checksum covers the record as it will lie in the journal.
    put(&pending_, checksum(salt_, pending_.data() + start, pending_.size() - start));
    offset += len;
    bytes += len;
    n -= len;
  }
}

void Journal::sync() {
  if (file_ && pending_.empty()) return;
  if (!file_) {
    std::string head(kMagic, sizeof kMagic);
    put(&head, salt_);
    put(&head, static_cast<uint32_t>(targets_.size()));
    for (const auto& t : targets_) {
      const std::string name = path::filename(t.path);
      put(&head, static_cast<uint16_t>(name.size()));
      head += name;
      put(&head, t.original_size);
      head += static_cast<char>((t.created ? 1 : 0) | (t.removed ? 2 : 0));
    }
    put(&head, checksum(salt_, head.data(), head.size()));
    file_ = env_->open(path_, OpenMode::kCreate);
    file_->write_at(0, head.data(), head.size());
    end_ = head.size();
  }
  if (!pending_.empty()) file_->write_at(end_, pending_.data(), pending_.size());
  end_ += pending_.size();
  pending_.clear();
  file_->sync();
  if (end_ > 0 && !synced_dir_) {
    // The journal's name must survive a power cut as well as its bytes.
    env_->sync_dir(path::directory(path_));
    synced_dir_ = true;
  }
}

void Journal::rollback() {
  pending_.clear();
  if (!file_) return;
  Parsed p;
  if (parse(*file_, path::directory(path_), &p)) apply(env_, *file_, p);
  file_.reset();
  env_->remove(path_);
}

void Journal::retire() {
  pending_.clear();
  if (!file_) return;
  // Removing the name commits the write. Its directory is not synced again: a power cut right
  // now may bring the journal back, which undoes this whole write on the next open — never a
  // part of it. Should the removal fail, the journal stays open for rollback().
  env_->remove(path_);
  file_.reset();
}

bool Journal::recover(Env* env, const std::string& table_path, std::string* what) {
  const std::string jp = path_for(table_path);
  if (!env->exists(jp)) return false;
  {
    std::unique_ptr<File> f = env->open(jp, OpenMode::kRead);
    Parsed p;
    if (parse(*f, path::directory(jp), &p)) {
      apply(env, *f, p);
      if (what)
        *what = "rolled back an unfinished write (" + std::to_string(p.records.size()) +
                " saved ranges) from " + jp;
    } else if (what) {
      *what = "removed " + jp + ", the journal of a write that had not yet changed the table";
    }
  }
  env->remove(jp);
  env->sync_dir(path::directory(jp));
  return true;
}

}  // namespace tessaly
