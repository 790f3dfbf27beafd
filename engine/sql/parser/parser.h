// Builds the syntax tree of one Local SQL statement. Syntax errors are kSyntax Errors that name
// the offending token and its line and column.
#pragma once

#include <string_view>

#include "sql/ast/ast.h"

namespace tessaly::sql {

Statement parse(std::string_view sql);

}  // namespace tessaly::sql
