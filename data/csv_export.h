// Rows written as a CSV file that spreadsheets read: RFC 4180 (a comma between fields, CR LF
// after each record, a field quoted when it holds a comma, a quote or a line break, quotes
// inside doubled), UTF-8 without a byte-order mark (spreadsheets that read one take it into
// the first column's name), and a header record of the column names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaly/sql.h"

namespace tessaly::data {

// One field as it goes into a record.
std::string csv_field(std::string_view text);
// A value as CSV text: NULL empty, numbers as the engine writes them, dates ISO, binary hex.
std::string csv_text(const Value& value);

// Writes `columns` and the rows `each_row` hands over (it calls its argument once per row) to
// `path`. The file appears only when all went well: it is written under a temporary name
// beside `path` and renamed at the end; a failure, or a cancel that the row source answers,
// removes it and throws. Returns the number of rows written.
int64_t export_csv(const std::string& path, const std::vector<ResultColumn>& columns,
                   const std::function<void(const std::function<void(const Row&)>&)>& each_row);

}  // namespace tessaly::data
