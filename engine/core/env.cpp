// Env and File helpers shared by every Env.
#include "tessaly/env.h"

#include <cctype>

#include "tessaly/error.h"

namespace tessaly {
namespace {

// Finds files whose names may differ in letter case and splits or joins '/'-separated paths as
// plain strings. Env::resolve tries the path as given, then lists its directory and lets
// resolve_in choose an entry. The path functions never touch the file system.
bool same_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

void File::read_exact(uint64_t offset, void* buf, size_t n) {
  size_t got = read_at(offset, buf, n);
  // A short read throws, naming the first byte that could not be read: offset 100 with 20 bytes
  // got reports byte 120.
  if (got != n)
    throw Error::corrupt(path(), "unexpected end of file at byte " + std::to_string(offset + got));
}

std::optional<std::string> Env::resolve(const std::string& p) {
  if (exists(p)) return p;
  const std::string dir = path::directory(p);
  try {
    return resolve_in(p, list_dir(dir.empty() ? "." : dir));
  } catch (const Error&) {
    // A directory that cannot be listed counts as no match, not as an error.
    return std::nullopt;
  }
}

std::optional<std::string> resolve_in(const std::string& p, const std::vector<std::string>& names) {
  const std::string dir = path::directory(p);
  const std::string name = path::filename(p);
  const std::string* match = nullptr;
  for (const std::string& n : names) {
    // An exact name wins even after a case-insensitive match; otherwise the first such match in
    // list order is kept.
    if (n == name) return p;
    if (!match && same_ignoring_case(n, name)) match = &n;
  }
  if (!match) return std::nullopt;
  return dir.empty() ? *match : path::join(dir, *match);
}

std::optional<Env::Stamp> Env::stamp(const std::string& path) {
  if (!exists(path)) return std::nullopt;
  // The second field stays 0, so stamps made here differ only by size.
  return Stamp{open(path, OpenMode::kRead)->size(), 0};
}

namespace path {

std::string directory(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  // Keeps the root apart from "", which means no directory part.
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string filename(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string extension(const std::string& p) {
  // Searching the last component alone keeps "a.b/c" from yielding ".b/c".
  std::string name = filename(p);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

std::string replace_extension(const std::string& p, const std::string& ext) {
  std::string old = extension(p);
  // Only the last extension goes: "t.tar.gz" with ".x" gives "t.tar.x"; without one, ext is
  // appended.
  return p.substr(0, p.size() - old.size()) + ext;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (!name.empty() && name[0] == '/') return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace path
}  // namespace tessaly
