// Upper and lower case of UTF-8 text by the Unicode simple case mappings (one code point to
// one), so every script with letter case is mapped and the number of characters stays.
#pragma once

#include <string>
#include <string_view>

namespace tessaly {

// Bytes that are not valid UTF-8 are kept as they are.
std::string utf8_upper(std::string_view text);
std::string utf8_lower(std::string_view text);

}  // namespace tessaly
