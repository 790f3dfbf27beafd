#include "app/paths.h"

namespace tessaly::app {

std::string normalise_directory(const std::string& dir) {
  if (dir.size() > 1 && dir.back() == '/') return dir.substr(0, dir.size() - 1);
  return dir;
}

}  // namespace tessaly::app
