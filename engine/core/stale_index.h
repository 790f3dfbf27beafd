// An index file that does not hold what a rebuild from the table's records would write: what
// the formats tell a check of the table (tessaly/check.h).
#pragma once

#include <string>

namespace tessaly {

struct StaleIndex {
  std::string file;         // the index file
  std::string index;        // the tag or secondary index; "" for a Paradox primary index
  std::string what;         // what differs
  bool rebuildable = true;  // false: the records themselves break a rule of the index
};

}  // namespace tessaly
