// The Paradox family (.db with .mb blobs, .px primary and .Xnn/.Ynn secondary indexes, .val).
#pragma once

#include "tessaly/table.h"

namespace tessaly::paradox {

TableFormat& format();

}  // namespace tessaly::paradox
