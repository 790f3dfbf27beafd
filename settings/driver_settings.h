// The per-driver keys of the engine configuration: what code page tables that do not say
// theirs are read in, and the level and code page new tables get.
//
//   [DBASE]                     ([PARADOX] likewise)
//   UNMARKED CODEPAGE=850       tables without a code page mark
//   LEVEL=4                     new tables: at least this level
//   CODEPAGE=866                new tables: this code page
#pragma once

#include <string>
#include <vector>

#include "tessaly/sql.h"

namespace tessaly::settings {

// The keys of section `driver` ("DBASE" or "PARADOX") of the configuration at `config_path`.
// A missing file or key leaves the format's own choice (0); a value that names no code page
// or level is left out with a line in *problems saying which.
DriverSettings lookup_driver_settings(const std::string& config_path, Format driver,
                                      std::vector<std::string>* problems);

}  // namespace tessaly::settings
