// The order of field bytes in a secondary index: how the records of a .Xnn are sorted.
// Internal to engine/paradox/index.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessaly::paradox::idx {

// How text fields compare in a secondary index.
enum class TextOrder {
  kBytes,     // the 'ascii' sort order: plain byte order
  kFoldCase,  // other sort orders: letters compared without regard to case
};

// Compares two encoded values of one field. Numbers, dates and logicals are stored so that
// byte order is value order. Sets *uncertain when the order of the two values under the
// table's sort order is not known to this engine: under a language sort order, text that
// differs only in letter case, or first differs in a character outside ASCII or in
// punctuation that such orders may place elsewhere.
int compare_field(std::string_view a, std::string_view b, uint8_t type, TextOrder order,
                  bool* uncertain);

}  // namespace tessaly::paradox::idx
