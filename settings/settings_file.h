// The program's own settings file: which values it keeps under which section and key, the
// commented file written on first start, and the read and write passes run when the window is
// shown and closed.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::settings {

// What a read pass finds. Statements are as stored (see decode_statement).
struct StoredSettings {
  std::string web_location;
  std::string database_dir;
  std::array<std::string, 3> statements;
};

// The eleven lines of a new settings file, for the executable named `exe_file_name`, pointing
// the help at `help_location`.
std::vector<std::string> default_file_lines(const std::string& exe_file_name,
                                            const std::string& help_location);

// Reads the settings at `ini_path`; keys that are missing give the empty text, and the database
// directory then is `home_dir`. Throws ProfileError when the file exists but cannot be read.
StoredSettings read_settings(const std::string& ini_path, const std::string& home_dir);

// Stores the database directory and the three editor texts (trimmed and encoded) at `ini_path`,
// keeping everything else in the file. All or nothing: throws ProfileError and leaves the file
// as it was when the write fails.
void write_settings(const std::string& ini_path, const std::string& database_dir,
                    const std::array<std::string, 3>& editor_texts);

// How the window was laid out when it last closed, kept in a section of its own ("Window") so
// that the read and write passes above stay as they are.
struct WindowLayout {
  std::optional<std::array<int, 4>> geometry;  // left, top, width, height
  bool maximized = false;
  // Grid column widths by table file name (as opened; matched without regard to case).
  std::map<std::string, std::vector<int>> column_widths;
};

// The stored position and size (nullopt when missing or not four numbers) and whether the
// window was maximised. Throws ProfileError as read_settings does.
WindowLayout read_layout(const std::string& ini_path);
// The stored column widths of table `table` (empty when none are stored).
std::vector<int> read_column_widths(const std::string& ini_path, const std::string& table);
// Stores `layout`, keeping everything else in the file; throws ProfileError when it fails.
void write_layout(const std::string& ini_path, const WindowLayout& layout);

}  // namespace tessaly::settings
