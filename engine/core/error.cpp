/*
 * Builds the text that errors carry: the place of a fault is appended to its message, the system's
 * reason follows a failed file operation, and long text is shortened for quoting. An Error made
 * with a place keeps the message both ways, with the place for what() and without it in bare_.
 */
#include "tessaly/error.h"

#include <cerrno>
#include <cstring>

namespace tessaly {
namespace {

std::string with_place(const std::string& message, const ErrorPlace& place) {
  std::string where;
  auto add = [&where](const std::string& part) {
    if (!where.empty()) where += ", ";
    where += part;
  };
  if (!place.file.empty()) add("table " + place.file);
  // Negative means no record, so record 0 is still named.
  if (place.record >= 0) add("record " + std::to_string(place.record));
  if (!place.field.empty()) add("field " + place.field);
  if (where.empty()) return message;
  return message + " (" + where + ")";
}

}  // namespace

Error::Error(ErrorCode code, const std::string& message)
    : std::runtime_error(message), code_(code), bare_(message) {}

Error::Error(ErrorCode code, const std::string& message, const ErrorPlace& place)
    : std::runtime_error(with_place(message, place)), code_(code), bare_(message), place_(place) {}

Error Error::io(const std::string& path, const std::string& what) {
  // Read first, because building the strings below may change errno.
  int err = errno;
  std::string text = what + " " + path;
  if (err != 0) text += ": " + std::string(std::strerror(err));
  return Error(ErrorCode::kIo, text);
}

std::string excerpt(std::string_view text) {
  constexpr size_t kShown = 64;
  auto starts_character = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  size_t characters = 0, cut = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    if (!starts_character(text[i])) continue;
    // The cut is the first byte of the 65th character, never the middle of one, and counting goes
    // on for the total: 70 two-byte characters keep 128 bytes, then "... (70 characters)".
    if (characters == kShown) cut = i;
    ++characters;
  }
  if (characters <= kShown) return std::string(text);
  std::string out(text.substr(0, cut));
  out += "... (";
  out += std::to_string(characters);
  out += " characters)";
  return out;
}

Error Error::corrupt(const std::string& path, const std::string& what) {
  return Error(ErrorCode::kCorrupt, path + " is damaged: " + what);
}

}  // namespace tessaly
