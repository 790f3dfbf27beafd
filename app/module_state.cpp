#include "app/module_state.h"

#include "app/paths.h"

namespace tessaly::app {

void ModuleState::initialize(const std::string& exe_path) {
  using namespace std::chrono;
  BuildDate = year(2025) / November / day(8);
  ExePath = exe_path;
  IniFilePath = change_extension(exe_path, ".ini");
  LineBreak = "\r\n";
}

void ModuleState::finalize() {
  *this = ModuleState{};
}

}  // namespace tessaly::app
