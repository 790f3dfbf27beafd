#include "settings/profile_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tessaly::settings {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What one line of the file is, as far as lookups care.
struct Line {
  enum Kind { kOther, kSection, kKey } kind = kOther;
  std::string_view name;   // section or key name, blanks trimmed
  std::string_view value;  // key value, blanks trimmed
};

Line classify(std::string_view text) {
  std::string_view t = trim_blanks(text);
  if (t.empty() || t.front() == ';') return {};
  if (t.front() == '[') {
    t.remove_prefix(1);
    size_t close = t.find(']');
    return {Line::kSection, trim_blanks(t.substr(0, close)), {}};
  }
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return {};
  return {Line::kKey, trim_blanks(t.substr(0, eq)), trim_blanks(t.substr(eq + 1))};
}

// Index of the first header of `section`, or npos.
size_t find_section(const std::vector<std::string>& lines, std::string_view section) {
  for (size_t i = 0; i < lines.size(); ++i) {
    Line l = classify(lines[i]);
    if (l.kind == Line::kSection && same_name(l.name, section)) return i;
  }
  return std::string::npos;
}

// One past the last line of the section whose header is at `header`.
size_t section_end(const std::vector<std::string>& lines, size_t header) {
  size_t i = header + 1;
  while (i < lines.size() && classify(lines[i]).kind != Line::kSection) ++i;
  return i;
}

bool is_quote(char c) {
  return c == '"' || c == '\'';
}

bool wrapped_in_quotes(std::string_view v) {
  return v.size() >= 2 && is_quote(v.front()) && v.front() == v.back();
}

// Cuts `v` to at most `max` characters, counting a UTF-8 sequence as one character.
std::string_view cut_characters(std::string_view v, size_t max) {
  size_t chars = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    bool starts_character = (static_cast<unsigned char>(v[i]) & 0xC0) != 0x80;
    if (starts_character && chars++ == max) return v.substr(0, i);
  }
  return v;
}

ProfileError io_error(const std::string& what, const std::string& path, int err) {
  return ProfileError("cannot " + what + " settings file " + path + ": " + std::strerror(err));
}

// Writes `content` to `tmp`, flushed to the disk. Returns 0 or the errno of the failure.
int write_fully(const fs::path& tmp, const std::string& content) {
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return errno;
  int err = 0;
  if (std::fwrite(content.data(), 1, content.size(), f) != content.size()) err = errno;
  if (!err && std::fflush(f) != 0) err = errno;
#if defined(__unix__) || defined(__APPLE__)
  if (!err && ::fsync(::fileno(f)) != 0) err = errno;
#endif
  if (std::fclose(f) != 0 && !err) err = errno;
  return err;
}

}  // namespace

ProfileFile ProfileFile::load(const std::string& path) {
  ProfileFile profile(path);
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return profile;
  if (ec) throw io_error("read", path, ec.value());
  if (fs::is_directory(st)) throw io_error("read", path, EISDIR);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw io_error("read", path, errno ? errno : EACCES);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw io_error("read", path, EIO);
  std::string_view rest = text;
  if (rest.substr(0, kBom.size()) == kBom) rest.remove_prefix(kBom.size());
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    profile.lines_.emplace_back(line);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return profile;
}

std::optional<std::string> ProfileFile::read(std::string_view section, std::string_view key) const {
  size_t header = find_section(lines_, section);
  if (header == std::string::npos) return std::nullopt;
  size_t end = section_end(lines_, header);
  for (size_t i = header + 1; i < end; ++i) {
    Line l = classify(lines_[i]);
    if (l.kind != Line::kKey || !same_name(l.name, key)) continue;
    std::string_view v = l.value;
    if (wrapped_in_quotes(v)) v = v.substr(1, v.size() - 2);
    if (v.empty()) return std::nullopt;
    return std::string(cut_characters(v, kMaxValueLength));
  }
  return std::nullopt;
}

void ProfileFile::write(std::string_view section, std::string_view key, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    throw ProfileError("settings value for " + std::string(key) + " holds a line break");
  }
  std::string stored(value);
  if (!value.empty() &&
      (is_blank(value.front()) || is_blank(value.back()) || wrapped_in_quotes(value))) {
    stored = "\"" + stored + "\"";
  }

  size_t header = find_section(lines_, section);
  if (header == std::string::npos) {
    if (!lines_.empty() && !trim_blanks(lines_.back()).empty()) lines_.emplace_back();
    lines_.push_back(std::string("[").append(section).append("]"));
    lines_.push_back(std::string(key) + "=" + stored);
    return;
  }
  size_t end = section_end(lines_, header);
  size_t insert_at = header + 1;
  for (size_t i = header + 1; i < end; ++i) {
    Line l = classify(lines_[i]);
    if (l.kind != Line::kKey) continue;
    if (same_name(l.name, key)) {
      lines_[i] = std::string(l.name) + "=" + stored;
      return;
    }
    insert_at = i + 1;
  }
  lines_.insert(lines_.begin() + insert_at, std::string(key) + "=" + stored);
}

void ProfileFile::save() const {
  save_lines(path_, lines_);
}

void save_lines(const std::string& path, const std::vector<std::string>& lines) {
  std::string content;
  for (const std::string& line : lines) content += line + "\r\n";

  // Replace the file a link points at, not the link.
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    target = fs::canonical(target, ec);
    if (ec) throw io_error("resolve", path, ec.value());
  }

  fs::path tmp = target;
  tmp += ".tmp";
  if (int err = write_fully(tmp, content)) {
    fs::remove(tmp, ec);
    throw io_error("write", path, err);
  }
  fs::file_status old = fs::status(target, ec);
  if (!ec && fs::exists(old)) fs::permissions(tmp, old.permissions(), ec);
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw io_error("replace", path, ec.value());
  }
}

}  // namespace tessaly::settings
