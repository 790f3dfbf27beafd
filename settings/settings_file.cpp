#include "settings/settings_file.h"

#include "settings/profile_file.h"
#include "settings/statement_codec.h"

namespace tessaly::settings {
namespace {

constexpr const char* kStatementKeys[3] = {"SQLstatement1", "SQLstatement2", "SQLstatement3"};

}  // namespace

std::vector<std::string> default_file_lines(const std::string& exe_file_name,
                                            const std::string& help_location) {
  const std::string rule = ";" + std::string(47, '*');
  return {rule,
          ";* Initialization (INI-)file for " + exe_file_name,
          rule,
          "[Data]",
          "",
          "[SQLhelp]",
          "WebLocation = " + help_location,
          "",
          "[SQL]",
          "",
          ";"};
}

StoredSettings read_settings(const std::string& ini_path, const std::string& home_dir) {
  ProfileFile file = ProfileFile::load(ini_path);
  StoredSettings s;
  s.web_location = file.read("SQLhelp", "WebLocation").value_or("");
  s.database_dir = file.read("Data", "DatabaseDir").value_or(home_dir);
  for (size_t i = 0; i < 3; ++i) s.statements[i] = file.read("SQL", kStatementKeys[i]).value_or("");
  return s;
}

void write_settings(const std::string& ini_path, const std::string& database_dir,
                    const std::array<std::string, 3>& editor_texts) {
  ProfileFile file = ProfileFile::load(ini_path);
  file.write("Data", "DatabaseDir", database_dir);
  for (size_t i = 0; i < 3; ++i)
    file.write("SQL", kStatementKeys[i], encode_statement(editor_texts[i]));
  file.save();
}

namespace {

constexpr const char* kLayoutSection = "Window";

// "1,2,3" as numbers; nullopt when any part is not a whole number.
std::optional<std::vector<int>> layout_numbers(const std::string& text) {
  std::vector<int> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string part = text.substr(at, comma - at);
    if (part.empty() || part.size() > 9 ||
        part.find_first_not_of("-0123456789") != std::string::npos ||
        part.find('-', 1) != std::string::npos)
      return std::nullopt;
    out.push_back(std::stoi(part));
    at = comma + 1;
  }
  return out;
}

std::string layout_text(const std::vector<int>& numbers) {
  std::string out;
  for (size_t i = 0; i < numbers.size(); ++i) out += (i ? "," : "") + std::to_string(numbers[i]);
  return out;
}

std::string columns_key(const std::string& table) {
  return "Columns." + table;
}

}  // namespace

WindowLayout read_layout(const std::string& ini_path) {
  ProfileFile file = ProfileFile::load(ini_path);
  WindowLayout layout;
  if (auto g = layout_numbers(file.read(kLayoutSection, "Geometry").value_or(""));
      g && g->size() == 4)
    layout.geometry = std::array<int, 4>{(*g)[0], (*g)[1], (*g)[2], (*g)[3]};
  layout.maximized = file.read(kLayoutSection, "Maximized").value_or("0") == "1";
  return layout;
}

std::vector<int> read_column_widths(const std::string& ini_path, const std::string& table) {
  ProfileFile file = ProfileFile::load(ini_path);
  return layout_numbers(file.read(kLayoutSection, columns_key(table)).value_or(""))
      .value_or(std::vector<int>());
}

void write_layout(const std::string& ini_path, const WindowLayout& layout) {
  ProfileFile file = ProfileFile::load(ini_path);
  if (layout.geometry) {
    const auto& g = *layout.geometry;
    file.write(kLayoutSection, "Geometry", layout_text({g[0], g[1], g[2], g[3]}));
  }
  file.write(kLayoutSection, "Maximized", layout.maximized ? "1" : "0");
  for (const auto& [table, widths] : layout.column_widths)
    file.write(kLayoutSection, columns_key(table), layout_text(widths));
  file.save();
}

}  // namespace tessaly::settings
