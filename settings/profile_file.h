// A settings file of the classic initialization-file form ("[Section]", "Key=Value", ";"
// comments), read and edited the way the Windows profile-file calls do it: section and key names
// match without regard to letter case, a value is replaced where it stands, and every other line
// of the file (comments, blank lines, unknown keys) is kept as it was. Saving writes a new file
// beside the old one and renames it over, so a failed save leaves the old file untouched.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::settings {

// A failure to read or write a settings file; the message names the file and the cause.
class ProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ProfileFile {
 public:
  // The longest value a read gives back; longer stored values are cut (a 2048-byte buffer
  // holding its terminating zero, as the profile-file calls have it).
  static constexpr size_t kMaxValueLength = 2047;

  // Reads the file at `path`. A missing file gives an empty profile; a file that exists but
  // cannot be read (a directory, no permission) throws ProfileError.
  static ProfileFile load(const std::string& path);

  // The value of `key` in `section`, or nullopt when there is no such key or it holds nothing
  // after the "=". Blanks around the value are dropped, one pair of matching quotes around it
  // is removed, and the result is cut to kMaxValueLength characters.
  std::optional<std::string> read(std::string_view section, std::string_view key) const;

  // Sets `key` in `section`: replaces the first such key in place, or adds the key at the end
  // of the section's keys, or adds the section at the end of the file. A value that would lose
  // its outer blanks or quotes on the next read is written in double quotes. Throws
  // ProfileError when the value holds a CR or LF, which would break the file's line structure.
  void write(std::string_view section, std::string_view key, std::string_view value);

  // Writes the whole file with CR LF line ends: into a new file beside it, then renamed over
  // it. Throws ProfileError and leaves the old file as it was when that fails.
  void save() const;

  const std::string& path() const { return path_; }
  // The file's lines as they will be saved (without line ends).
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  explicit ProfileFile(std::string path) : path_(std::move(path)) {}

  std::string path_;
  std::vector<std::string> lines_;
};

// Writes `lines`, each ended by CR LF, as the whole file at `path`, by the same write-beside-
// then-rename route as ProfileFile::save. Throws ProfileError on failure.
void save_lines(const std::string& path, const std::vector<std::string>& lines);

}  // namespace tessaly::settings
