/*
 * Makes raw names usable in the target database: identifier() cleans and shortens one,
 * NameSet::take() then keeps it apart from those already taken, and quote_name() writes it in
 * quoted form.
 */
#include "dump/names.h"

namespace tessaly::dump {
namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string folded_name(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// `s` cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[end] is the first byte dropped; while it continues a character, the cut moves back. With a
  // two-byte character at offsets 62 and 63 and `max` 63, `end` becomes 62.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::string identifier(std::string_view raw, std::string_view fallback) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7F ? '_' : ascii_lower(c);
  }
  // Outer blanks are invisible in a listing and easy to get wrong when typing the name.
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return std::string(fallback);
  out.erase(0, first);
  out.erase(out.find_last_not_of(' ') + 1);
  return std::string(cut_utf8(out, kMaxIdentifierBytes));
}

std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void NameSet::reserve(std::string_view name) {
  taken_.insert(folded_name(name));
}

std::string NameSet::take(std::string_view wanted) {
  std::string name(cut_utf8(wanted, kMaxIdentifierBytes));
  // insert() both tests and claims the folded name, so a failed try leaves the set as it was.
  for (int n = 2; !taken_.insert(folded_name(name)).second; ++n) {
    const std::string suffix = "_" + std::to_string(n);
    // Built from `wanted` each time, so "_3" replaces "_2"; a 63-byte ASCII name keeps 61 bytes
    // before "_2".
    name = std::string(cut_utf8(wanted, kMaxIdentifierBytes - suffix.size())) + suffix;
  }
  return name;
}

}  // namespace tessaly::dump
