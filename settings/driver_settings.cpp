#include "settings/driver_settings.h"

#include <filesystem>

#include "settings/profile_file.h"
#include "tessaly/codepage.h"

namespace tessaly::settings {

DriverSettings lookup_driver_settings(const std::string& config_path, Format driver,
                                      std::vector<std::string>* problems) {
  DriverSettings out;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(config_path, ec)) return out;
  const char* section = driver == Format::kDbase ? "DBASE" : "PARADOX";
  try {
    const ProfileFile file = ProfileFile::load(config_path);
    auto where = [&](const char* key, const std::string& value) {
      return config_path + ", [" + section + "] " + key + "=" + value;
    };
    for (const auto& [key, slot] :
         {std::pair<const char*, int*>{"UNMARKED CODEPAGE", &out.codepage},
          {"CODEPAGE", &out.new_codepage}}) {
      if (auto value = file.read(section, key)) {
        *slot = CodePage::number_for_name(*value);
        if (*slot == 0) problems->push_back(where(key, *value) + ": not a known code page");
      }
    }
    if (auto value = file.read(section, "LEVEL")) {
      out.new_level = level_version(driver, *value);
      if (out.new_level == 0) problems->push_back(where("LEVEL", *value) + ": not a table level");
    }
  } catch (const ProfileError& e) {
    problems->push_back(config_path + ": " + e.what());
  }
  return out;
}

}  // namespace tessaly::settings
