// The dBASE family (.dbf with .dbt/.fpt memos and .mdx/.cdx production indexes).
#pragma once

#include "tessaly/table.h"

namespace tessaly::dbase {

TableFormat& format();

}  // namespace tessaly::dbase
