// The command line of tessaly-sql, parsed into what the tool needs to run.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dump/plan.h"

namespace tessaly::sqltool {

enum class OutputFormat { kTable, kCsv, kJson };

// What the command line asked for.
struct Options {
  std::string directory = ".";
  std::optional<std::string> driver;  // "PARADOX" or "DBASE"; unset: the configured default
  int codepage = 0;  // --codepage: tables that do not say theirs (0: the configured one)
  std::optional<OutputFormat> format;  // unset: table on a terminal, csv otherwise
  std::optional<std::string> password_file;
  std::optional<std::string> statement;  // -e
  std::optional<std::string> script;     // FILE; unset (or "-"): standard input
  std::optional<std::string> check;      // --check: the folder or table to check
  bool repair = false;                   // --repair: mend what the check finds
  std::optional<dump::Target> dump;      // --dump: the tables as a script or CSV files
  std::optional<std::string> out;        // --out: the folder of the CSV files
  std::vector<std::string> tables;       // with --dump: the tables named (none: all)
  bool help = false;
};

// A command line the tool cannot make sense of (exit status 2 with the usage line).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

extern const char* const kUsage;
// The usage line followed by what each option does (for --help).
extern const char* const kHelp;

// `args` without the program name. Throws UsageError.
Options parse_options(const std::vector<std::string>& args);

}  // namespace tessaly::sqltool
