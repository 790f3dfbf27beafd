#include "app/module_state.h"

#include "tessaly/env.h"

namespace tessaly::app {

void ModuleState::initialize(const std::string& exe_path) {
  using namespace std::chrono;
  BuildDate = year(2025) / November / day(8);
  ExePath = exe_path;
  IniFilePath = path::replace_extension(exe_path, ".ini");  // appended when there is none
  LineBreak = "\r\n";
}

void ModuleState::finalize() {
  *this = ModuleState{};
}

}  // namespace tessaly::app
