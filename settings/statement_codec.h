// How an editor's multi-line statement is kept as a one-line settings value: line breaks are
// stored as the four characters "<CR>" and turned back into line breaks when read.
#pragma once

#include <string>
#include <string_view>

namespace tessaly::settings {

// Drops leading and trailing characters with codes 0 to 32 (blanks, tabs, line breaks and the
// other control characters).
std::string trim_controls(std::string_view text);

// Trims the text, then stores every line break as "<CR>": a CR LF pair, and also a lone LF or a
// lone CR, so that no text can add lines, keys or sections to the settings file.
std::string encode_statement(std::string_view editor_text);

// Turns every "<CR>", in any letter case, into an editor line break (LF).
std::string decode_statement(std::string_view stored);

}  // namespace tessaly::settings
