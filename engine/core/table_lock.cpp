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

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string folder_of(const std::string& table_path) {
  const std::string dir = path::directory(table_path);
  return dir.empty() ? "." : dir;
}

bool has_name(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

TableLock::TableLock(Env* env, std::string table_path, LockScheme scheme, int timeout_ms,
                     FilesIn files)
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

bool TableLock::foreign_lock_held(const std::vector<std::string>& names) {
  const std::string dir = path::directory(path_);
  for (const std::string& name : scheme_.foreign_lock_files) {
    auto found = resolve_in(path::join(dir, name), names);
    if (!found) continue;
    try {
      // A lock file nobody holds a lock on was left by a program that ended: it means nothing.
      // Any lock counts, shared ones too (an exclusive one would conflict with each).
      if (env_->open(*found, OpenMode::kRead)->lock_conflicts(0, 0, LockKind::kExclusive))
        return true;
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
      if (!file_->try_lock(start, len, LockKind::kExclusive)) return false;
      // Back to what was held before this attempt.
      auto give_back = [&] {
        if (mode_ == LockMode::kShared) {
          file_->try_lock(start, 1, LockKind::kShared);
          if (len > 1) file_->unlock(start + 1, len - 1);
        } else {
          file_->unlock(start, len);
        }
        folder_current_ = false;
        return false;
      };
      std::vector<std::unique_ptr<File>> taken;
      try {
        // The folder is looked at with the lock held, so that what it shows stays true while
        // the write runs: a journal or a work folder only comes or goes under this lock.
        const std::vector<std::string>& names = folder().names;
        if (foreign_lock_held(names)) return give_back();
        for (const auto& c : scheme_.companions) {
          auto found = resolve_in(path::replace_extension(path_, c.extension), names);
          if (!found) continue;
          auto f = env_->open(*found, OpenMode::kReadWrite);
          if (!f->try_lock(c.offset, c.length, LockKind::kExclusive)) return give_back();
          taken.push_back(std::move(f));
        }
      } catch (...) {
        give_back();
        throw;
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

const TableLock::FolderSeen& TableLock::folder() {
  if (folder_current_) return folder_;
  const std::string dir = folder_of(path_);
  // The stamp first: whatever the names show after it is no older than it.
  const std::optional<Env::Stamp> stamp = env_->stamp(dir);
  const bool same = stamp && stamp->modified_ns != 0 && folder_.stamp == stamp && !folder_.racy;
  if (!same) {
    FolderSeen f;
    f.stamp = stamp;
    f.names = env_->list_dir(dir);
    f.clean = !left_behind_in(path_, f.names);
    f.journal = has_name(f.names, path::filename(Journal::path_for(path_)));
    f.files = files_ ? files_(f.names) : std::vector<std::string>{path_};
    f.racy = !stamp || stamp->modified_ns == 0 || racy(stamp->modified_ns, now_ns());
    folder_ = std::move(f);
  }
  folder_current_ = true;
  return folder_;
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
  const int64_t now = now_ns();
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
  const FolderSeen& f = folder();
  std::vector<Seen> now = look(f.files, !f.journal);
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

// Work folders of CREATE TABLE runs of this table's name, among the folder's `names`. Once the
// table exists they are left over: a CREATE dies at the latest just after moving the table's
// file in, before it removes its then empty folder.
std::vector<std::string> create_leftovers(const std::string& table_path,
                                          const std::vector<std::string>& names) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string prefix = lower(WorkDir::create_prefix(table_path));
  const std::string dir = path::directory(table_path);
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (name.size() > prefix.size() && lower(name.substr(0, prefix.size())) == prefix)
      out.push_back(path::join(dir, name));
  return out;
}

}  // namespace

bool TableLock::left_behind(Env* env, const std::string& table_path) {
  return left_behind_in(table_path, env->list_dir(folder_of(table_path)));
}

bool TableLock::left_behind_in(const std::string& table_path,
                               const std::vector<std::string>& names) {
  return has_name(names, path::filename(Journal::path_for(table_path))) ||
         has_name(names, path::filename(WorkDir::for_rebuild(table_path))) ||
         !create_leftovers(table_path, names).empty();
}

bool TableLock::recover_if_needed(bool* changed) {
  if (folder().clean) return false;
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
    for (const std::string& leftover : create_leftovers(path_, folder().names))
      WorkDir::remove(env_, leftover);
  } catch (const Error&) {
    // Only a leftover: the table is whole without it, and the next lock tries again.
  }
  if (held != LockMode::kExclusive) try_mode(held);
  // The names changed: the next look lists them again.
  folder_current_ = false;
  folder_.racy = true;
  return true;
}

bool TableLock::acquire(LockMode want) {
  if (want == mode_) return false;
  folder_current_ = false;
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
  recover_if_needed(&changed);
  // With a lock held no journal comes or goes but the holder's: the names tell whether there
  // is one.
  const FolderSeen& f = folder();
  std::vector<Seen> now = look(f.files, !f.journal);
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
