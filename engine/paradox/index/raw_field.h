// Field bytes as index files and the validity file hold them: decoded to a Value (minimum,
// maximum and default of a .val) and ordered the way index records are sorted.
// Internal to engine/paradox/index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessaly/codepage.h"
#include "tessaly/value.h"

namespace tessaly::paradox::idx {

// Decodes one field of Paradox type `type` (width `bytes`, BCD `decimals`). Alpha text goes
// through `cp` when given. Types without a scalar value (memos, blobs) give nullopt.
std::optional<Value> decode_field(std::string_view bytes, uint8_t type, uint16_t decimals,
                                  const CodePage* cp);

// How text fields compare in a secondary index.
enum class TextOrder {
  kBytes,     // the 'ascii' sort order: plain byte order
  kFoldCase,  // other sort orders: letters compared without regard to case
};

// Compares two encoded values of one field. Numbers, dates and logicals are stored so that
// byte order is value order. Sets *uncertain when the order of the two values under the
// table's sort order is not known to this engine (text differing only in letter case, or
// holding characters outside ASCII, under a language sort order).
int compare_field(std::string_view a, std::string_view b, uint8_t type, TextOrder order,
                  bool* uncertain);

}  // namespace tessaly::paradox::idx
