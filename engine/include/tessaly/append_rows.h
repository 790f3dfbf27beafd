// INSERT...SELECT of plain columns between two tables of the same format, without making each
// value and its stored bytes again where the bytes can be taken as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "tessaly/table.h"

namespace tessaly {

// A value of the source made fit for column `column` of the target, as a row-by-row insert
// converts it; `record` is the target's record number, for messages.
using ConvertField = std::function<Value(const Value& v, size_t column, int64_t record)>;

// Inside target.begin()/commit(): appends the visible rows of `source` that `keep` accepts, in
// table order, column c of `target` taking source column from[c] (-1: NULL). `keep` sees each
// row decoded as far as `needed` asks. Values that cannot be carried over as stored go through
// `convert`. Gives the rows appended, or nullopt, having done nothing, when the tables have no
// such way (other formats, the same table): the caller then inserts row by row.
std::optional<uint64_t> append_rows(Table& target, Table& source, const std::vector<int>& from,
                                    const std::vector<bool>* needed,
                                    const std::function<bool(const Row&)>& keep,
                                    const ConvertField& convert);

}  // namespace tessaly
