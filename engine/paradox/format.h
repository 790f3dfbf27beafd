// The Paradox family (.db with .mb blobs, .px primary and .Xnn/.Ynn secondary indexes, .val).
#pragma once

#include <vector>

#include "core/stale_index.h"
#include "tessaly/append_rows.h"
#include "tessaly/table.h"

namespace tessaly::paradox {

TableFormat& format();

// The indexes of an open table that disagree with its records, and the rebuild of those (one
// journaled write under the exclusive lock).
std::vector<StaleIndex> stale_indexes(Table& table);
void rebuild_indexes(Table& table, const std::vector<StaleIndex>& stale);

// append_rows() (tessaly/append_rows.h) between two tables of this format; nullopt, having
// done nothing, when either is not one or they cannot take this way.
std::optional<uint64_t> append_rows(Table& target, Table& source, const std::vector<int>& from,
                                    const std::vector<bool>* needed,
                                    const std::function<bool(const Row&)>& keep,
                                    const ConvertField& convert);

}  // namespace tessaly::paradox
