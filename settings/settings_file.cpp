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

}  // namespace tessaly::settings
