// The path rules of the program's own files and the database directory. The general rules
// (directory, file name, extension; "/" as delimiter) are the engine's, in tessaly/env.h
// `path::`; what is here is what only the desktop program needs.
#pragma once

#include <string>

#include "tessaly/env.h"

namespace tessaly::app {

// The directory of the running executable ("/" for one directly under the root).
inline std::string home_directory(const std::string& exe_path) {
  return path::directory(exe_path);
}

// Drops one trailing "/", except from the root "/" itself: a directory read from the settings
// file is joined with table names, and the root must stay a directory.
std::string normalise_directory(const std::string& dir);

}  // namespace tessaly::app
