#include "settings/statement_codec.h"

namespace tessaly::settings {
namespace {

constexpr std::string_view kStoredBreak = "<CR>";

bool is_control(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

bool is_stored_break(std::string_view s) {
  if (s.size() < kStoredBreak.size()) return false;
  return s[0] == '<' && (s[1] == 'c' || s[1] == 'C') && (s[2] == 'r' || s[2] == 'R') && s[3] == '>';
}

}  // namespace

std::string trim_controls(std::string_view text) {
  while (!text.empty() && is_control(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_control(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string encode_statement(std::string_view editor_text) {
  std::string trimmed = trim_controls(editor_text);
  std::string out;
  out.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size(); ++i) {
    char c = trimmed[i];
    if (c == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') ++i;
    if (c == '\r' || c == '\n') {
      out += kStoredBreak;
    } else {
      out += c;
    }
  }
  return out;
}

std::string decode_statement(std::string_view stored) {
  std::string out;
  out.reserve(stored.size());
  size_t i = 0;
  while (i < stored.size()) {
    if (is_stored_break(stored.substr(i))) {
      out += '\n';
      i += kStoredBreak.size();
    } else {
      out += stored[i++];
    }
  }
  return out;
}

}  // namespace tessaly::settings
