// Where table names of a statement lead: the file in the database directory (default driver's
// extension for bare names, quoted paths relative to the directory), and the tables a statement
// has open, shared with the result set that outlives the statement's execution.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sql/ast/ast.h"
#include "tessaly/sql.h"
#include "tessaly/table.h"

namespace tessaly::sql {

// Tables a Database keeps open, without a lock, between its statements, so that a statement
// does not read again what the one before it knew. A result set hands its tables back when it
// is done, which may be on another thread than the one running the next statement.
class KeptTables {
 public:
  // Lets go of `t`'s lock and keeps it, unless something else still holds it; a table whose
  // lock cannot be let go is closed instead.
  void keep(std::string path, std::shared_ptr<Table> t);
  // The table kept for `path` (the most recently kept), no longer kept; null when none.
  std::shared_ptr<Table> take(const std::string& path);
  void clear();

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<Table>>> tables_;  // most recent last
};

class Catalog {
 public:
  Catalog(std::string directory, std::string default_extension, OpenOptions options,
          QueryOptions query = {});

  // Tables to take up instead of opening them again: one is used when the lock it takes finds
  // its files as it last saw them, else it is closed and the table opened afresh.
  void use_kept(KeptTables* kept) { kept_ = kept; }
  // At the end of a statement that went well: its tables that nothing else holds (a result
  // set) give up their locks and go to the kept ones.
  void keep_open();

  // The path a table name stands for (not checked for existence).
  std::string path_of(const std::string& name) const;
  // The path as found on disk (letter case may differ), or nullopt.
  std::optional<std::string> existing(const std::string& name) const;
  // Opens the named table once per statement; throws kNotFound naming the table and position.
  // The table keeps `lock` (a write's target: kExclusive, taken before anything is read) until
  // the statement and its result set are done with it.
  Table* open(const std::string& name, Pos pos, LockMode lock = LockMode::kShared);
  Env* env() const;
  const OpenOptions& options() const { return options_; }
  const QueryOptions& query() const { return query_; }
  // The engine configuration's settings of one driver: the code page of tables that do not say
  // theirs (unless OpenOptions::codepage is set), and what new tables are made as.
  void set_driver_settings(Format format, const DriverSettings& s) {
    drivers_[static_cast<int>(format)] = s;
  }
  const DriverSettings& driver_settings(Format format) const {
    return drivers_[static_cast<int>(format)];
  }
  const std::string& directory() const { return directory_; }
  const std::string& default_extension() const { return default_extension_; }

  // How many times open() has handed out `t` (a statement that reads the table it writes
  // opens it more than once).
  size_t uses(const Table* t) const;
  // The open tables, for a result set to keep alive.
  std::vector<std::shared_ptr<Table>> tables() const;
  // The same with the paths they were opened by, for handing them to the kept ones later.
  const std::vector<std::pair<std::string, std::shared_ptr<Table>>>& open_tables() const {
    return open_;
  }
  // Whether a table opened so far keeps its records encrypted.
  bool any_encrypted() const;
  // The statement's local date and time (timestamp milliseconds): read at the first call, so
  // that every row and subquery of the statement sees the same CURRENT_TIMESTAMP.
  int64_t statement_time();

 private:
  Table* find_or_open(const std::string& name, Pos pos, LockMode lock);

  std::string directory_;
  std::string default_extension_;
  OpenOptions options_;
  QueryOptions query_;
  std::vector<std::pair<std::string, std::shared_ptr<Table>>> open_;
  DriverSettings drivers_[2];
  std::optional<int64_t> time_;
  KeptTables* kept_ = nullptr;
  std::vector<const Table*> handed_out_;  // one entry per open() answered
};

}  // namespace tessaly::sql
