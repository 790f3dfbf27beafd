// Checking a table for what a crash or another program may have left wrong, and mending what
// can be mended: a journal of a write that never finished, indexes that no longer agree with
// the records. Damage in the data itself is reported, never "repaired".
#pragma once

#include <string>
#include <vector>

#include "tessaly/table.h"

namespace tessaly {

struct Finding {
  enum class State {
    kRepairable,  // wrong, and check_table with repair mends it
    kRepaired,    // was wrong and has been mended
    kProblem,     // wrong, and not something check_table can mend
    kNotChecked,  // the table could not be looked at (in use, encrypted, ...)
  };
  std::string file;  // the file concerned, as found on disk
  std::string what;
  State state = State::kProblem;
};

// Checks the table at `path` (.db or .dbf, any letter case) and its companion files; with
// `repair`, rolls back a journal left by a writer that died and rebuilds the indexes that
// disagree with the records, each under the table's exclusive lock. No findings: the table is
// sound. `options` gives the Env, the password callback and how long to wait for locks; its
// lock and read_only members are chosen here. Throws kNotFound when there is no such table.
std::vector<Finding> check_table(const std::string& path, const OpenOptions& options, bool repair);

// The same for every table of a folder (.db and .dbf files, any letter case), in name order.
// A journal whose table is gone is reported as a table of its own.
struct TableCheck {
  std::string table;
  std::vector<Finding> findings;
};
std::vector<TableCheck> check_folder(const std::string& dir, const OpenOptions& options,
                                     bool repair);

}  // namespace tessaly
