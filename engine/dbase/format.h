// The dBASE family (.dbf with .dbt/.fpt memos and .mdx/.cdx production indexes).
#pragma once

#include <vector>

#include "core/stale_index.h"
#include "tessaly/append_rows.h"
#include "tessaly/table.h"

namespace tessaly::dbase {

TableFormat& format();

// The production-index tags of an open table that disagree with its records, and the rebuild
// of the whole index from the records (one journaled write under the exclusive lock).
std::vector<StaleIndex> stale_indexes(Table& table);
void rebuild_indexes(Table& table, const std::vector<StaleIndex>& stale);

// append_rows() (tessaly/append_rows.h) between two tables of this format; nullopt, having
// done nothing, when either is not one or they cannot take this way.
std::optional<uint64_t> append_rows(Table& target, Table& source, const std::vector<int>& from,
                                    const std::vector<bool>* needed,
                                    const std::function<bool(const Row&)>& keep,
                                    const ConvertField& convert);

}  // namespace tessaly::dbase
