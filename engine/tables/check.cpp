// The check of a table: its journal first (nothing else can be trusted while a write that did
// not finish is still in the files), then what opening and reading every record reports, then
// whether each index agrees with the records.
#include "tessaly/check.h"

#include <algorithm>

#include "core/journal.h"
#include "core/table_lock.h"
#include "dbase/format.h"
#include "paradox/format.h"
#include "tessaly/error.h"

namespace tessaly {
namespace {

using State = Finding::State;

class Checker {
 public:
  Checker(std::string table, Format format, const OpenOptions& options, bool repair)
      : table_(std::move(table)), format_(format), options_(options), repair_(repair) {}

  std::vector<Finding> run() {
    try {
      if (journal_settled()) examine();
    } catch (const Error& e) {
      add(table_, "cannot be checked: " + e.bare_message(), State::kProblem);
    }
    return std::move(out_);
  }

 private:
  void add(const std::string& file, std::string what, State state) {
    out_.push_back({file, std::move(what), state});
  }

  // False when the journal of an unfinished write stays in the files, so that what they hold
  // now is no state of the table worth checking.
  bool journal_settled() {
    Env* env = options_.env;
    const std::string journal = Journal::path_for(table_);
    if (!env->exists(journal)) return true;
    LockScheme scheme =
        format_ == Format::kDbase ? dbase_lock_scheme(env, table_) : paradox_lock_scheme(table_);
    // A writer holds the write lock until its journal is gone: then the journal is its own.
    if (env->open(table_, OpenMode::kRead)->lock_conflicts(scheme.offset, 1, LockKind::kShared)) {
      add(journal, "belongs to a write in progress: the table is in use by another program",
          State::kNotChecked);
      return false;
    }
    if (!repair_) {
      add(journal, "left by a write that did not finish; rolling it back restores the table",
          State::kRepairable);
      return false;
    }
    TableLock lock(env, table_, std::move(scheme), options_.lock_timeout_ms, nullptr);
    try {
      // Taking the lock rolls back a journal found under it: a fresh lock reports exactly that.
      if (lock.acquire(LockMode::kExclusive))
        add(journal, "rolled back the write that did not finish", State::kRepaired);
    } catch (const Error& e) {
      if (e.code() != ErrorCode::kBusy) throw;
      add(journal, "belongs to a write in progress: the table is in use by another program",
          State::kNotChecked);
      return false;
    }
    return true;
  }

  void examine() {
    OpenOptions o = options_;
    // Read-write, so that the table says what would stop writes; nothing is written unless a
    // repair needs it, and then under the exclusive lock held from the start.
    o.read_only = false;
    o.lock = repair_ ? LockMode::kExclusive : LockMode::kShared;
    std::unique_ptr<Table> t;
    try {
      t = open_table(table_, o);
    } catch (const Error& e) {
      if (e.code() == ErrorCode::kBusy || e.code() == ErrorCode::kPassword)
        add(table_, e.bare_message(), State::kNotChecked);
      else
        add(table_, "cannot be opened: " + e.bare_message(), State::kProblem);
      return;
    }
    read_everything(*t);
    check_indexes(*t);
  }

  // Damage shows while records are decoded, so every record is.
  void read_everything(Table& t) {
    try {
      for (auto cursor = t.scan(); cursor->next();) {
      }
    } catch (const Error& e) {
      add(table_, "cannot be read to the end: " + e.bare_message(), State::kProblem);
    }
    const std::vector<std::string> warnings = t.warnings();
    const std::string prefix = table_ + ": ";
    for (const std::string& w : warnings)
      add(table_, w.starts_with(prefix) ? w.substr(prefix.size()) : w, State::kProblem);
    const std::string reason = t.read_only_reason();
    const bool told = std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
      return reason.find(w) != std::string::npos;
    });
    if (!reason.empty() && !told) add(table_, "writes are refused: " + reason, State::kProblem);
  }

  std::vector<StaleIndex> stale(Table& t) {
    return format_ == Format::kDbase ? dbase::stale_indexes(t) : paradox::stale_indexes(t);
  }

  std::string describe(const StaleIndex& s) const {
    if (s.index.empty()) return s.what;
    return (format_ == Format::kDbase ? "tag " : "index ") + s.index + ": " + s.what;
  }

  void check_indexes(Table& t) {
    std::vector<StaleIndex> found;
    try {
      found = stale(t);
    } catch (const Error& e) {
      add(table_, "its indexes cannot be checked: " + e.bare_message(), State::kProblem);
      return;
    }
    std::vector<StaleIndex> mendable;
    for (const StaleIndex& s : found) {
      if (s.rebuildable)
        mendable.push_back(s);
      else
        add(s.file, describe(s), State::kProblem);
    }
    if (mendable.empty()) return;
    if (!repair_) {
      for (const StaleIndex& s : mendable) add(s.file, describe(s), State::kRepairable);
      return;
    }
    std::string failure;
    try {
      format_ == Format::kDbase ? dbase::rebuild_indexes(t, mendable)
                                : paradox::rebuild_indexes(t, mendable);
      // Trust the result only as far as a second look confirms it.
      for (const StaleIndex& s : stale(t))
        if (s.rebuildable) failure += (failure.empty() ? "" : "; ") + describe(s);
      if (!failure.empty()) failure = "still disagrees after the rebuild: " + failure;
    } catch (const Error& e) {
      failure = "cannot be rebuilt: " + e.bare_message();
    }
    for (const StaleIndex& s : mendable)
      add(s.file, describe(s) + (failure.empty() ? "; rebuilt" : "; " + failure),
          failure.empty() ? State::kRepaired : State::kProblem);
  }

  std::string table_;
  Format format_;
  OpenOptions options_;
  bool repair_;
  std::vector<Finding> out_;
};

}  // namespace

std::vector<Finding> check_table(const std::string& path, const OpenOptions& options, bool repair) {
  OpenOptions o = options;
  if (!o.env) o.env = Env::default_env();
  const std::optional<Format> format = format_of(path);
  if (!format)
    throw Error(
        ErrorCode::kInvalid,
        "\"" + path + "\" is not a table: the name must end in .db (Paradox) or .dbf (dBASE)");
  const std::optional<std::string> found = o.env->resolve(path);
  if (!found || o.env->is_directory(*found))
    throw Error(ErrorCode::kNotFound, "table " + path + " does not exist");
  return Checker(*found, *format, o, repair).run();
}

std::vector<TableCheck> check_folder(const std::string& dir, const OpenOptions& options,
                                     bool repair) {
  OpenOptions o = options;
  if (!o.env) o.env = Env::default_env();
  if (!o.env->is_directory(dir))
    throw Error(ErrorCode::kNotFound, "folder " + dir + " does not exist");
  std::vector<std::string> names = o.env->list_dir(dir);
  std::sort(names.begin(), names.end());
  std::vector<TableCheck> out;
  const std::string suffix = "-journal";
  for (const std::string& name : names) {
    const std::string p = path::join(dir, name);
    if (format_of(name) && !o.env->is_directory(p)) {
      out.push_back({p, check_table(p, o, repair)});
    } else if (name.size() > suffix.size() && name.ends_with(suffix)) {
      const std::string table = p.substr(0, p.size() - suffix.size());
      if (format_of(table) && !o.env->exists(table))
        out.push_back({table,
                       {{p, "the journal of a table that does not exist; it is left alone",
                         State::kProblem}}});
    }
  }
  return out;
}

}  // namespace tessaly
