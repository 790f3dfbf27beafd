// How a table orders its character values: the rule a Paradox sort order or a dBASE language
// driver names, reduced to the few orders this engine knows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaly {

// The text orders. Language orders sort letters alphabetically first (A a À á ... B b), then
// by accent, then lower case before upper case, and only then by code point, so two texts
// compare equal exactly when they are the same text: equality, grouping and joins do not
// depend on the collation, only order does.
enum class Collation : uint8_t {
  kCodePoint,      // UTF-8 byte order: Paradox "ascii", FoxPro "machine", US dBASE drivers
  kInternational,  // accented letters with their base letter; ß as ss, æ as ae, œ as oe
  kNordic,         // Danish/Norwegian: Æ (and Ä), Ø (and Ö), Å after Z
  kSwedishFinnish  // Swedish/Finnish: Å, Ä (and Æ), Ö (and Ø) after Z
};

// "code point", "international", "nordic", "swedish-finnish".
const char* collation_name(Collation c);

// Compares two UTF-8 texts under `c`, ignoring trailing blanks: -1, 0 or 1.
int collate(Collation c, std::string_view a, std::string_view b);

// A byte string whose byte order under memcmp is the order of collate() (trailing blanks
// ignored), for sorting many values without comparing them character by character.
std::string collation_key(Collation c, std::string_view text);

}  // namespace tessaly
