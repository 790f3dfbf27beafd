// The path rules the program uses for its own files and the database directory ("/" is the
// delimiter; only the root keeps a trailing one).
#pragma once

#include <string>

namespace tessaly::app {

// Everything before the last "/" of `path`; for a path directly under the root, "/" itself.
// A path without "/" gives the empty text.
std::string extract_directory(const std::string& path);

// The part after the last "/".
std::string extract_file_name(const std::string& path);

// `path` with the extension of its file name (from the last "." of the name on) replaced by
// `ext`; a name without one gets `ext` appended.
std::string change_extension(const std::string& path, const std::string& ext);

// The directory of the running executable.
inline std::string home_directory(const std::string& exe_path) {
  return extract_directory(exe_path);
}

// Drops one trailing "/", except from the root "/" itself.
std::string normalise_directory(const std::string& dir);

}  // namespace tessaly::app
