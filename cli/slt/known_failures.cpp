#include "slt/known_failures.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tessaly::slt {

std::vector<KnownFailure> read_known_failures(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read the known-failures list " + path);
  std::vector<KnownFailure> list;
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    std::istringstream words(text);
    KnownFailure k;
    std::string where;
    if (!(words >> k.driver) || k.driver[0] == '#') continue;
    size_t colon = std::string::npos;
    if (words >> where) colon = where.rfind(':');
    if (colon == std::string::npos || colon == 0)
      throw std::runtime_error(path + ":" + std::to_string(number) +
                               ": expected DRIVER SCRIPT:LINE reason");
    k.script = where.substr(0, colon);
    try {
      k.line = std::stoi(where.substr(colon + 1));
    } catch (const std::exception&) {
      throw std::runtime_error(path + ":" + std::to_string(number) + ": bad line number");
    }
    list.push_back(std::move(k));
  }
  return list;
}

std::set<int> known_lines(const std::vector<KnownFailure>& list, const std::string& driver,
                          const std::string& script_path) {
  std::set<int> lines;
  for (const KnownFailure& k : list) {
    if (k.driver != driver) continue;
    bool same =
        script_path == k.script || (script_path.size() > k.script.size() &&
                                    script_path.compare(script_path.size() - k.script.size(),
                                                        k.script.size(), k.script) == 0 &&
                                    script_path[script_path.size() - k.script.size() - 1] == '/');
    if (same) lines.insert(k.line);
  }
  return lines;
}

}  // namespace tessaly::slt
