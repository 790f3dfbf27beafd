// tessaly-sql --check: the report of a table or folder check, a line per finding and a summary.
#pragma once

#include <ostream>
#include <vector>

#include "tessaly/check.h"

namespace tessaly::sqltool {

// Writes the report; returns the exit status: 0 when every table is sound or was mended,
// 1 when a problem remains or a table could not be checked.
int report_check(const std::vector<TableCheck>& tables, bool repair, std::ostream& out);

}  // namespace tessaly::sqltool
