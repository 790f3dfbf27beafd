// What every table fuzz target does with the files an input becomes: open the table, read all
// of it every way the table interface offers, then try the writes a user would make. Bad bytes
// must end in a tessaly::Error; anything else (a crash, a sanitizer report, another exception)
// is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessaly/env.h"

namespace tessaly::fuzz {

// Splits a fuzz input into at most `max_parts` files at the separator kPartMark (also in the
// targets' dictionary, so mutations keep it). Missing parts are absent, not empty.
inline constexpr const char* kPartMark = "@@TESSALY-PART@@";
std::vector<std::string> split_parts(const uint8_t* data, size_t size, size_t max_parts);

void exercise_table(Env& env, const std::string& path);

}  // namespace tessaly::fuzz
