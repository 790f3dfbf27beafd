// The list of sqllogictest records that are expected to fail, each with its reason: records
// whose statement the file formats themselves refuse. One line per record:
//   DRIVER  SCRIPT:LINE  reason...
// SCRIPT is matched against the end of the script path; '#' starts a comment line.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace tessaly::slt {

struct KnownFailure {
  std::string driver;  // PARADOX or DBASE
  std::string script;  // e.g. evidence/in1.test
  int line = 0;
};

// Throws std::runtime_error naming the file and line when the list cannot be read.
std::vector<KnownFailure> read_known_failures(const std::string& path);

// Lines of `script_path` expected to fail under `driver`.
std::set<int> known_lines(const std::vector<KnownFailure>& list, const std::string& driver,
                          const std::string& script_path);

}  // namespace tessaly::slt
