// Number text of dBASE N and F fields beyond the plain fixed-point form: the text an F field
// gets for a value, and exponent notation as other programs write it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tessaly/value.h"

namespace tessaly::dbase {

// The text an F field `width` characters wide with `decimals` decimals gets for the number `v`
// (an integer, decimal, double, or text holding a number): the fixed-point text with the
// field's decimals when they hold the value exactly; else with as many decimals as it needs;
// else, when the width is too narrow for that, whichever of the fixed-point text rounded to the
// width or exponent notation ("1.2345678901235E+25") keeps more significant digits. Doubles
// count as the shortest decimal that reads back as the same double. nullopt: `v` is no finite
// number; "": no text of the width holds it.
std::optional<std::string> float_field_text(const Value& v, size_t width, int decimals);

// A number in exponent notation ("1.5E+25", "-2e-07", as python-dbf and some FoxPro programs
// write into numeric fields), read as a double; nullopt for other text.
std::optional<double> exponent_number(std::string_view text);

}  // namespace tessaly::dbase
