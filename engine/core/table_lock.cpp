#include "core/table_lock.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "core/journal.h"
#include "core/work_dir.h"
#include "tessaly/error.h"

namespace tessaly {
namespace {

// Past every table's data and every lock range the formats' programs use.
constexpr uint64_t kWaitByte = 0x100000000ull;
constexpr int kLongestPauseMs = 10;  // between two tries of a blocked lock

}  // namespace

TableLock::TableLock(Env* env, std::string table_path, LockScheme scheme, int timeout_ms,
                     std::function<std::vector<std::string>()> files)
    : env_(env),
      path_(std::move(table_path)),
      scheme_(std::move(scheme)),
      timeout_ms_(timeout_ms),
      files_(std::move(files)) {}

TableLock::~TableLock() {
  try {
    if (mode_ != LockMode::kNone) try_mode(LockMode::kNone);
  } catch (...) {
    // Closing the file below drops the locks in any case.
  }
}

void TableLock::busy() {
  throw Error(ErrorCode::kBusy, "table " + path::filename(path_) + " is in use by another program");
}

bool TableLock::foreign_lock_held() {
  const std::string dir = path::directory(path_);
  for (const std::string& name : scheme_.foreign_lock_files) {
    auto found = env_->resolve(path::join(dir, name));
    if (!found) continue;
    try {
      // A lock file nobody holds a lock on was left by a program that ended: it means nothing.
      if (env_->open(*found, OpenMode::kRead)->lock_conflicts(0, 0, LockKind::kShared)) return true;
    } catch (const Error&) {
      return true;  // cannot tell: assume the other program is there
    }
  }
  return false;
}

bool TableLock::open_file() {
  if (file_) return true;
  // Read-write where allowed: a fcntl write lock needs a descriptor open for writing.
  try {
    file_ = env_->open(path_, OpenMode::kReadWrite);
  } catch (const Error& e) {
    if (e.code() != ErrorCode::kIo) throw;
    file_ = env_->open(path_, OpenMode::kRead);
  }
  return true;
}

bool TableLock::try_mode(LockMode want) {
  const uint64_t start = scheme_.offset, len = scheme_.length;
  if (want == mode_) return true;
  if (want != LockMode::kNone) open_file();
  switch (want) {
    case LockMode::kNone:
      companions_.clear();
      if (file_) file_->unlock(start, len);
      break;
    case LockMode::kShared:
      // Take the reader's byte (an exclusive lock held turns into it), then let the rest go.
      if (!file_->try_lock(start, 1, LockKind::kShared)) return false;
      if (mode_ == LockMode::kExclusive && len > 1) file_->unlock(start + 1, len - 1);
      companions_.clear();
      break;
    case LockMode::kExclusive: {
      if (foreign_lock_held()) return false;
      if (!file_->try_lock(start, len, LockKind::kExclusive)) return false;
      std::vector<std::unique_ptr<File>> taken;
      for (const auto& c : scheme_.companions) {
        auto found = env_->resolve(path::replace_extension(path_, c.extension));
        if (!found) continue;
        auto f = env_->open(*found, OpenMode::kReadWrite);
        if (!f->try_lock(c.offset, c.length, LockKind::kExclusive)) {
          // Back to what was held before this attempt.
          if (mode_ == LockMode::kShared) {
            file_->try_lock(start, 1, LockKind::kShared);
            if (len > 1) file_->unlock(start + 1, len - 1);
          } else {
            file_->unlock(start, len);
          }
          return false;
        }
        taken.push_back(std::move(f));
      }
      companions_ = std::move(taken);
      break;
    }
  }
  mode_ = want;
  return true;
}

bool TableLock::racy(int64_t modified_ns, int64_t now_ns) {
  // Times in whole seconds come from file systems that keep no finer ones (two seconds on
  // some); finer ones from a kernel clock that moves in ticks of at most 10 ms.
  constexpr int64_t kSecond = 1000000000;
  const int64_t tick = modified_ns % kSecond == 0 ? 2 * kSecond : kSecond / 100;
  return modified_ns + tick > now_ns;
}

std::vector<std::string> TableLock::watched_files() const {
  return files_ ? files_() : std::vector<std::string>{path_};
}

std::string TableLock::read_head(const std::string& path, const Env::Stamp& stamp) {
  auto it =
      std::find_if(held_.begin(), held_.end(), [&](const HeldFile& h) { return h.path == path; });
  // A file held open is read again only while the name still leads to it: one put in its
  // place (a rebuild, a copy) has another id.
  if (it == held_.end() || it->file_id == 0 || it->file_id != stamp.file_id) {
    std::unique_ptr<File> f = env_->open(path, OpenMode::kRead);
    if (it == held_.end()) it = held_.insert(held_.end(), HeldFile{path, 0, nullptr});
    it->file = std::move(f);
    it->file_id = stamp.file_id;
  }
  std::string head(scheme_.structure_bytes, '\0');
  head.resize(it->file->read_at(0, head.data(), head.size()));
  if (stamp.file_id == 0) held_.erase(it);  // cannot be told from a file put in its place
  return head;
}

std::vector<TableLock::Seen> TableLock::look(std::vector<std::string> files, bool no_journal) {
  files.push_back(Journal::path_for(path_));
  std::vector<Seen> out(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    Seen& s = out[i];
    s.path = std::move(files[i]);
    if (i + 1 == files.size() && no_journal) continue;
    s.stamp = env_->stamp(s.path);
    if (!s.stamp || scheme_.structure_bytes == 0 || i + 1 == files.size()) continue;
    try {
      s.head = read_head(s.path, *s.stamp);
    } catch (const Error&) {
      s.head = "?";  // gone since the stamp: the next look differs
    }
  }
  std::erase_if(held_, [&](const HeldFile& h) {
    return std::none_of(out.begin(), out.end(), [&](const Seen& s) { return s.path == h.path; });
  });
  // After the stamps: a tick that ended before this is over for every one of them.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (Seen& s : out) s.racy = s.stamp && racy(s.stamp->modified_ns, now);
  return out;
}

void TableLock::settle(Seen* now, const Seen* before) {
  const int64_t m = now->stamp->modified_ns;
  if (m % 1000000000 == 0) return;  // times in whole seconds: left racy
  // Just before the tick of this write. Another write in this tick (its time, or the one it
  // settled on) may have been seen by others: go below that too, so that each write of a
  // tick leaves a time of its own.
  int64_t to = m - 1;
  if (before && before->stamp && before->stamp->modified_ns <= m &&
      before->stamp->modified_ns + 1000000000 / 100 > m)
    to = std::min(m, before->stamp->modified_ns) - 1;
  if (!env_->set_modified(now->path, to)) return;
  std::optional<Env::Stamp> st = env_->stamp(now->path);
  if (!st || st->modified_ns != to || st->size != now->stamp->size) {
    now->stamp = st;  // not what was set: the next lock reads the table again
    return;
  }
  now->stamp = st;
  now->racy = false;
}

void TableLock::note_after_write() {
  // Nobody else writes while the exclusive lock is held: what the files are now is what the
  // holder's own writes left, which it keeps, and the next lock it takes need not read them.
  std::vector<Seen> now = look(watched_files(), false);
  for (Seen& s : now) {
    if (!s.racy) continue;
    const Seen* before = nullptr;
    for (const Seen& b : last_)
      if (b.path == s.path) before = &b;
    settle(&s, before);
  }
  last_ = std::move(now);
  noted_ = true;
  owe_note_ = false;
}

namespace {

// Work folders of CREATE TABLE runs of this table's name. Once the table exists they are left
// over: a CREATE dies at the latest just after moving the table's file in, before it removes its
// then empty folder.
std::vector<std::string> create_leftovers(Env* env, const std::string& table_path) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string prefix = lower(WorkDir::create_prefix(table_path));
  const std::string dir = path::directory(table_path);
  std::vector<std::string> out;
  for (const std::string& name : env->list_dir(dir.empty() ? "." : dir))
    if (name.size() > prefix.size() && lower(name.substr(0, prefix.size())) == prefix)
      out.push_back(path::join(dir, name));
  return out;
}

}  // namespace

bool TableLock::left_behind(Env* env, const std::string& table_path) {
  return env->exists(Journal::path_for(table_path)) ||
         env->exists(WorkDir::for_rebuild(table_path)) ||
         !create_leftovers(env, table_path).empty();
}

bool TableLock::recover_if_needed(bool* changed) {
  if (!left_behind(env_, path_)) return false;
  // With any lock held no live writer owns a journal or a rebuild folder (writers hold the
  // exclusive lock until they are gone), so one found now was left by a writer that died:
  // undo its write.
  const LockMode held = mode_;
  if (held != LockMode::kExclusive) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    while (!try_mode(LockMode::kExclusive)) {
      if (std::chrono::steady_clock::now() >= deadline) busy();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (Journal::recover(env_, path_)) *changed = true;
  try {
    WorkDir::remove(env_, WorkDir::for_rebuild(path_));
    for (const std::string& folder : create_leftovers(env_, path_)) WorkDir::remove(env_, folder);
  } catch (const Error&) {
    // Only a leftover: the table is whole without it, and the next lock tries again.
  }
  if (held != LockMode::kExclusive) try_mode(held);
  return true;
}

bool TableLock::acquire(LockMode want) {
  if (want == mode_) return false;
  if (mode_ == LockMode::kExclusive && owe_note_) note_after_write();
  const bool was_unlocked = mode_ == LockMode::kNone;
  using std::chrono::milliseconds;
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(timeout_ms_);
  // Fairness: a process that has waited marks it with a shared lock on the wait byte, and one
  // that comes fresh gives it the first chance. Without that, a process running statement after
  // statement takes the lock again in the instant between two of them, and a waiter that polls
  // can miss every such gap until its wait runs out.
  if (want != LockMode::kNone && mode_ == LockMode::kNone && open_file() &&
      file_->lock_conflicts(kWaitByte, 1, LockKind::kExclusive))
    std::this_thread::sleep_for(milliseconds(2 * kLongestPauseMs));
  bool waiting = false;
  auto pause = std::chrono::microseconds(200);
  try {
    while (!try_mode(want)) {
      if (std::chrono::steady_clock::now() >= deadline) busy();
      if (!waiting && want != LockMode::kNone)
        waiting = file_->try_lock(kWaitByte, 1, LockKind::kShared);
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, milliseconds(kLongestPauseMs));
    }
  } catch (...) {
    if (waiting) file_->unlock(kWaitByte, 1);
    throw;
  }
  if (waiting) file_->unlock(kWaitByte, 1);
  if (want == LockMode::kNone) return false;
  bool changed = false;
  // The folder's stamp first: whatever its names show after it is no older than it.
  const std::string dir = path::directory(path_);
  const std::optional<Env::Stamp> folder = env_->stamp(dir.empty() ? "." : dir);
  const bool same_folder =
      folder && folder->modified_ns != 0 && folder_.stamp == folder && !folder_.racy;
  const bool clean = (same_folder && folder_.clean) || !recover_if_needed(&changed);
  std::vector<std::string> files = same_folder ? folder_.files : watched_files();
  std::vector<Seen> now = look(files, same_folder && clean);
  folder_ = {};
  if (folder && folder->modified_ns != 0) {
    folder_.stamp = folder;
    folder_.racy =
        racy(folder->modified_ns, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    folder_.clean = clean && !now.back().stamp;
    folder_.files = std::move(files);
  }
  if (noted_) {
    bool same = now.size() == last_.size();
    for (size_t i = 0; same && i < now.size(); ++i)
      same = now[i].path == last_[i].path && now[i].same_file(last_[i]) &&
             !(was_unlocked && last_[i].racy);
    if (!same) changed = true;
  }
  last_ = std::move(now);
  noted_ = true;
  return changed;
}

bool TableLock::begin_write() {
  if (mode_ == LockMode::kExclusive) return false;
  before_write_ = mode_;
  const bool changed = acquire(LockMode::kExclusive);
  write_took_lock_ = true;
  return changed;
}

void TableLock::end_write() {
  // Looked at when the exclusive lock goes (acquire), not after every write of a statement.
  if (mode_ == LockMode::kExclusive) owe_note_ = true;
  if (!write_took_lock_) return;
  write_took_lock_ = false;
  acquire(before_write_);
}

TableLock::WriteScope::~WriteScope() {
  try {
    if (lock_) lock_->end_write();
  } catch (...) {
    // Closing the table lets the lock go in any case.
  }
}

LockScheme dbase_lock_scheme(Env* env, const std::string& table_path) {
  LockScheme s;
  if (env->resolve(path::replace_extension(table_path, ".cdx"))) {
    // FoxPro with its structural index: record locks count down from 0x7FFFFFFE, the file lock
    // spans the 0x07FFFFFF bytes that end there; the .cdx is locked at the same byte.
    s.offset = 0x7FFFFFFEull - 0x07FFFFFEull;
    s.length = 0x07FFFFFFull;
    s.companions.push_back({".cdx", 0x7FFFFFFEull, 1});
  } else {
    s.offset = 0x40000000ull;
    s.length = 0x3FFFFFFDull;
  }
  // Record count and header length (.dbf), next free block (memo), root and free pages (index).
  s.structure_bytes = 64;
  return s;
}

LockScheme paradox_lock_scheme(const std::string& table_path) {
  LockScheme s;
  s.offset = 0x40000000ull;
  s.length = 0x3FFFFFFDull;
  std::string stem = path::filename(table_path);
  stem.resize(stem.size() - path::extension(stem).size());
  s.foreign_lock_files = {"PDOXUSRS.LCK", "PARADOX.LCK", stem + ".LCK"};
  // Record count, block counts, first and last block, next autoincrement value (.db, .px, ...).
  s.structure_bytes = 0x58;
  return s;
}

}  // namespace tessaly
