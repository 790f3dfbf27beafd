// The process-wide state that every handler of the main window shares: set up once before the
// window exists and cleared when the program ends.
#pragma once

#include <chrono>
#include <string>

namespace tessaly::app {

// The application title: window caption, default error report caption, first line of About.
inline constexpr const char* kApplicationTitle = "Norvane 7 Paradox App";

struct ModuleState {
  std::string ExePath;      // full path of the running executable
  std::string IniFilePath;  // the settings file: ExePath with its extension changed to ".ini"
  std::string LineBreak;    // joins the lines of every multi-line message: CR LF
  std::chrono::year_month_day BuildDate{};  // shown by the About box
  std::string DatabaseDir;                  // the directory whose tables are opened, normalised
  std::string DefaultDriver;  // the connection's default driver: "PARADOX", "DBASE", ...
  std::string WebLocation;    // where the Local SQL help lives
  std::string SqlText;        // the statement last taken from an SQL editor

  // Module initialization for the executable at `exe_path`.
  void initialize(const std::string& exe_path);
  // Module finalization: every text back to empty.
  void finalize();
};

}  // namespace tessaly::app
