// What a table said while it was read, sorted for the report: the values it could not read
// (its warnings "..., record N, field NAME: what", read as NULL) counted per field like the
// dump's own changes, and the warnings about anything else as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessaly/schema.h"

namespace tessaly::dump {

struct UnreadValues {
  uint64_t count = 0;
  std::string first;  // "record N: what" of the first of them
};

struct SortedWarnings {
  std::vector<UnreadValues> fields;  // per field of the schema
  std::vector<std::string> others;   // warnings that name no single value
  // The table stopped listing its problems: the counts are lower bounds.
  bool cut = false;
};

SortedWarnings sort_warnings(const std::vector<std::string>& warnings, const Schema& schema);

}  // namespace tessaly::dump
