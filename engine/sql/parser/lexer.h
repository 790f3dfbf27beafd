// Splits Local SQL text into tokens, keeping each token's line and column for error messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sql/ast/ast.h"

namespace tessaly::sql {

enum class Tok {
  kEnd,
  kIdent,   // plain word (keywords too); text as written
  kQuoted,  // "double quoted" name; text without quotes
  kString,  // 'single quoted'; text without quotes
  kBlob,    // X'hex digits'; text is the digits
  kInteger,
  kDecimal,  // digits with a point
  kReal,     // with an exponent
  kSymbol,   // operators and punctuation: text is the symbol
};

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;
  Pos pos;
};

// Throws a kSyntax Error naming the line and column of bad characters or open strings.
std::vector<Token> tokenize(std::string_view sql);

// How a token reads in an error message: `end of statement`, `'FROM'`, ...
std::string describe(const Token& t);

}  // namespace tessaly::sql
