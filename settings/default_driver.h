// Which driver the engine uses by default: the one machine-wide setting of the engine's
// configuration that the program reads. The configuration is an INI file; the program only ever
// reads it.
#pragma once

#include <string>

namespace tessaly::settings {

// Where the engine's configuration lives on this machine.
inline constexpr const char* kEngineConfigPath = "/etc/tessaly/engine.ini";

// The driver used when no configuration can be read.
inline constexpr const char* kFallbackDriver = "PARADOX";

// The "DEFAULT DRIVER" key of section "INIT" in the configuration at `config_path`.
// A missing or unreadable file gives kFallbackDriver; a readable file without the key gives the
// empty text. Never creates or writes anything.
std::string lookup_default_driver(const std::string& config_path);

}  // namespace tessaly::settings
