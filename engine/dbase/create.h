// Making a new, empty .dbf table (and its memo file) from a schema.
#pragma once

#include <string>

#include "tessaly/table.h"

namespace tessaly::dbase {

// The version byte follows the field types: dBASE III+ when it can hold them all, else
// dBASE IV, else dBASE 7. FoxPro 2 and Visual FoxPro tables only when opts.version asks for
// one (0xF5, 0x30). Throws kInvalid / kUnsupported naming the field that cannot be made.
void create_dbf(const std::string& path, const Schema& schema, const CreateOptions& opts);

}  // namespace tessaly::dbase
