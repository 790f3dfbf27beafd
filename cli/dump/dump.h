// tessaly-sql --dump: every table of a database directory (or the ones named) as a script that
// loads them into PostgreSQL or SQLite, or as CSV files.
#pragma once

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "dump/plan.h"
#include "tessaly/sql.h"
#include "tessaly/table.h"

namespace tessaly::dump {

struct DumpRequest {
  Target target = Target::kPostgres;
  std::string directory;
  // Table file names, or names without extension (each table of that name, in both formats);
  // empty: every table of the directory.
  std::vector<std::string> tables;
  std::string out_dir;  // CSV: the folder for the files (made when missing)
  // The password callback for encrypted tables, and the code page of tables that do not say
  // theirs (--codepage); when that is 0, the engine configuration's for the table's driver.
  OpenOptions open;
  std::array<DriverSettings, 2> drivers{};  // by Format
  bool progress = false;                    // a progress line on `report` while a table is read
};

// Writes the dump to `out` (CSV: the files) and what was changed, left out or skipped to
// `report`, a line each. Returns the exit status: 0, or 1 when a table was skipped or lost
// records. Throws tessaly::Error when the output cannot be written.
int run_dump(const DumpRequest& request, std::ostream& out, std::ostream& report);

}  // namespace tessaly::dump
