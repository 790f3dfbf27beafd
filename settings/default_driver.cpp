#include "settings/default_driver.h"

#include <filesystem>

#include "settings/profile_file.h"

namespace tessaly::settings {

std::string lookup_default_driver(const std::string& config_path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(config_path, ec)) return kFallbackDriver;
  try {
    return ProfileFile::load(config_path).read("INIT", "DEFAULT DRIVER").value_or("");
  } catch (const ProfileError&) {
    return kFallbackDriver;
  }
}

}  // namespace tessaly::settings
