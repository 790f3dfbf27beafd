// slt-runner: runs sqllogictest scripts against the engine, one fresh database per file.
#include <cctype>
#include <iostream>
#include <string>
#include <vector>

#include "slt/known_failures.h"
#include "slt/runner.h"

namespace {

constexpr const char* kUsage =
    "usage: slt-runner [-v] [--driver PARADOX|DBASE] [--known-failures LIST] FILE...";

int usage_error(const std::string& why) {
  std::cerr << "slt-runner: " << why << "\n" << kUsage << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string driver = "PARADOX";
  bool verbose = false;
  std::vector<std::string> files;
  std::vector<tessaly::slt::KnownFailure> known;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-v") {
      verbose = true;
    } else if (arg == "--driver") {
      if (++i == argc) return usage_error("--driver needs a value");
      driver = argv[i];
      for (char& c : driver) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (driver != "PARADOX" && driver != "DBASE")
        return usage_error("unknown driver \"" + std::string(argv[i]) + "\"");
    } else if (arg == "--known-failures") {
      if (++i == argc) return usage_error("--known-failures needs a file");
      try {
        known = tessaly::slt::read_known_failures(argv[i]);
      } catch (const std::exception& e) {
        return usage_error(e.what());
      }
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage << "\n";
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      return usage_error("unknown option " + arg);
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) return usage_error("no script given");

  tessaly::slt::Tally total;
  for (const std::string& file : files) {
    tessaly::slt::Tally t = tessaly::slt::run_script_file(
        file, driver, std::cerr, verbose, tessaly::slt::known_lines(known, driver, file));
    if (files.size() > 1)
      std::cout << file << ": " << t.passed << " passed, " << t.failed << " failed, " << t.skipped
                << " skipped" << std::endl;
    total += t;
  }
  if (total.known > 0)
    std::cout << total.known << " of the failures are known and listed with their reasons"
              << std::endl;
  std::cout << total.passed << " passed, " << total.failed << " failed, " << total.skipped
            << " skipped" << std::endl;
  return total.failed == total.known ? 0 : 1;
}
