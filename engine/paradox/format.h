// The Paradox family (.db with .mb blobs, .px primary and .Xnn/.Ynn secondary indexes, .val).
#pragma once

#include <vector>

#include "core/stale_index.h"
#include "tessaly/table.h"

namespace tessaly::paradox {

TableFormat& format();

// The indexes of an open table that disagree with its records, and the rebuild of those (one
// journaled write under the exclusive lock).
std::vector<StaleIndex> stale_indexes(Table& table);
void rebuild_indexes(Table& table, const std::vector<StaleIndex>& stale);

}  // namespace tessaly::paradox
