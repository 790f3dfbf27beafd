// The dBASE family (.dbf with .dbt/.fpt memos and .mdx/.cdx production indexes).
#pragma once

#include <vector>

#include "core/stale_index.h"
#include "tessaly/table.h"

namespace tessaly::dbase {

TableFormat& format();

// The production-index tags of an open table that disagree with its records, and the rebuild
// of the whole index from the records (one journaled write under the exclusive lock).
std::vector<StaleIndex> stale_indexes(Table& table);
void rebuild_indexes(Table& table, const std::vector<StaleIndex>& stale);

}  // namespace tessaly::dbase
