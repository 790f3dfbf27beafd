// The three ways out: a psql script, a sqlite3 shell script, a folder of CSV files. Each gets
// the tables one after another and their rows one at a time, so a dump holds one row at once.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "dump/encode.h"
#include "dump/plan.h"

namespace tessaly::dump {

// What the end of a script checks: each table's name and the rows it must hold.
using RowCounts = std::vector<std::pair<std::string, uint64_t>>;

class DumpWriter {
 public:
  virtual ~DumpWriter() = default;
  // `title`: one line saying what was dumped, for the script's head.
  virtual void begin(const std::string& title) = 0;
  // `source`: the table's file name; `codepage`: its Windows code page.
  virtual void begin_table(const TablePlan& plan, const std::string& source, int codepage) = 0;
  virtual void row(const Row& row) = 0;
  // The table's keys and indexes after its rows. `key_usable` is false when a key field held
  // NULL, which a PostgreSQL primary key refuses: its key becomes a unique index.
  virtual void end_table(bool key_usable) = 0;
  // Takes back what was written of the current table (its read failed half way).
  virtual void abandon_table() = 0;
  virtual void finish(const RowCounts& counts) = 0;
  // The changes made to the current (or last) table's values, per column.
  virtual const std::vector<ColumnIssues>& issues() const = 0;
};

// PostgreSQL and SQLite write one script to `out`; CSV writes NAME.csv files into `out_dir`.
std::unique_ptr<DumpWriter> make_writer(Target target, std::ostream& out,
                                        const std::string& out_dir);

}  // namespace tessaly::dump
