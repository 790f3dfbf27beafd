#include "sql/binder/catalog.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>

#include "tessaly/error.h"

namespace tessaly::sql {
namespace {

// The user's answers for the tables of one statement, so that a table rebuilt from an
// encrypted one (ALTER TABLE) opens without asking again. Wiped when the statement ends.
class RememberedPasswords {
 public:
  explicit RememberedPasswords(PasswordCallback ask) : ask_(std::move(ask)) {}
  ~RememberedPasswords() {
    for (auto& [path, answer] : answers_)
      if (answer) answer->assign(answer->size(), '\0');
  }
  RememberedPasswords(const RememberedPasswords&) = delete;
  RememberedPasswords& operator=(const RememberedPasswords&) = delete;

  std::optional<std::string> get(const std::string& path) {
    auto it = answers_.find(path);
    if (it == answers_.end()) it = answers_.emplace(path, ask_(path)).first;
    return it->second;
  }

 private:
  PasswordCallback ask_;
  std::map<std::string, std::optional<std::string>> answers_;
};

}  // namespace

Catalog::Catalog(std::string directory, std::string default_extension, OpenOptions options,
                 QueryOptions query)
    : directory_(std::move(directory)),
      default_extension_(std::move(default_extension)),
      options_(std::move(options)),
      query_(std::move(query)) {
  if (options_.password) {
    auto remembered = std::make_shared<RememberedPasswords>(std::move(options_.password));
    options_.password = [remembered](const std::string& path) { return remembered->get(path); };
  }
}

Env* Catalog::env() const {
  return options_.env ? options_.env : Env::default_env();
}

std::string Catalog::path_of(const std::string& name) const {
  std::string p = name;
  if (!format_of(p)) p += default_extension_;
  if (!p.empty() && p[0] == '/') return p;
  return path::join(directory_, p);
}

std::optional<std::string> Catalog::existing(const std::string& name) const {
  return env()->resolve(path_of(name));
}

size_t Catalog::uses(const Table* t) const {
  return static_cast<size_t>(std::count(handed_out_.begin(), handed_out_.end(), t));
}

Table* Catalog::open(const std::string& name, Pos pos, LockMode lock) {
  Table* t = find_or_open(name, pos, lock);
  handed_out_.push_back(t);
  return t;
}

Table* Catalog::find_or_open(const std::string& name, Pos pos, LockMode lock) {
  std::string p = path_of(name);
  // A table kept under the name as written needs no look in the folder: its lock looks at its
  // files, and one that is gone or changed goes the long way below.
  if (kept_ &&
      std::none_of(open_.begin(), open_.end(), [&](const auto& o) { return o.first == p; }))
    if (std::shared_ptr<Table> t = kept_->take(p)) {
      if (t.use_count() == 1 && t->lock_if_unchanged(lock)) {
        open_.emplace_back(p, t);
        return t.get();
      }
    }
  auto found = env()->resolve(p);
  if (!found)
    throw Error(ErrorCode::kNotFound, "table " + name + " (line " + std::to_string(pos.line) +
                                          ", column " + std::to_string(pos.column) +
                                          ") does not exist: no file " + p);
  for (auto& [path, t] : open_) {
    if (path != *found) continue;
    if (lock == LockMode::kExclusive && t->lock_mode() != LockMode::kExclusive)
      t->lock(LockMode::kExclusive);
    return t.get();
  }
  if (kept_) {
    // One another program changed is closed (its lock going with it) and opened afresh.
    std::shared_ptr<Table> t = kept_->take(*found);
    if (t && t.use_count() == 1 && t->lock_if_unchanged(lock)) {
      open_.emplace_back(*found, t);
      return t.get();
    }
  }
  OpenOptions o = options_;
  o.env = env();
  o.lock = lock;
  if (o.codepage == 0)
    if (auto fmt = format_of(*found)) o.codepage = driver_settings(*fmt).codepage;
  std::shared_ptr<Table> t = open_table(*found, o);
  open_.emplace_back(*found, t);
  return t.get();
}

void KeptTables::keep(std::string path, std::shared_ptr<Table> t) {
  // Enough for the tables of any statement; each keeps its files open.
  constexpr size_t kMaxKept = 16;
  if (t.use_count() != 1) return;  // a result set holds it, and its lock, until it is done
  // An encrypted table's password is asked for by each statement that opens it.
  if (t->encrypted()) return;
  try {
    t->lock(LockMode::kNone);
  } catch (...) {
    return;  // closed here
  }
  std::shared_ptr<Table> dropped;  // closed outside the mutex
  std::lock_guard<std::mutex> hold(mutex_);
  if (tables_.size() >= kMaxKept) {
    dropped = std::move(tables_.front().second);
    tables_.erase(tables_.begin());
  }
  tables_.emplace_back(std::move(path), std::move(t));
}

std::shared_ptr<Table> KeptTables::take(const std::string& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) {
    if (it->first != path) continue;
    std::shared_ptr<Table> t = std::move(it->second);
    tables_.erase(std::next(it).base());
    return t;
  }
  return nullptr;
}

void KeptTables::clear() {
  std::vector<std::pair<std::string, std::shared_ptr<Table>>> gone;
  std::lock_guard<std::mutex> hold(mutex_);
  gone.swap(tables_);
}

void Catalog::keep_open() {
  if (!kept_) return;
  for (auto& [path, t] : open_) kept_->keep(path, std::move(t));
  open_.clear();
}

std::vector<std::shared_ptr<Table>> Catalog::tables() const {
  std::vector<std::shared_ptr<Table>> out;
  for (const auto& [p, t] : open_) out.push_back(t);
  return out;
}

bool Catalog::any_encrypted() const {
  for (const auto& [p, t] : open_)
    if (t->encrypted()) return true;
  return false;
}

int64_t Catalog::statement_time() {
  if (time_) return *time_;
  if (query_.local_time) {
    time_ = query_.local_time();
  } else {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm lt{};
    localtime_r(&t, &lt);
    const int64_t days = cal::days_from_civil(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
    time_ = days * cal::kMsPerDay + (lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec) * 1000;
  }
  return *time_;
}

}  // namespace tessaly::sql
