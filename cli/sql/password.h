// Where tessaly-sql gets the password of an encrypted table: from a file named on the command
// line (for scripts), or from the user at the terminal, typed without echo. Passwords are kept
// in memory only for the run and never printed.
#pragma once

#include <optional>
#include <string>

#include "tessaly/table.h"

namespace tessaly::sqltool {

// The first line of `path` without its line end. Throws tessaly::Error when unreadable.
std::string read_password_file(const std::string& path);

// A callback for OpenOptions: with a password from a file it answers that for every table;
// without, it asks on the controlling terminal each time the engine needs it and gives nullopt
// when there is no terminal or the user ends the input.
PasswordCallback make_password_callback(std::optional<std::string> from_file);

}  // namespace tessaly::sqltool
