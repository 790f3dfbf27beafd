// An Env that keeps its files in memory: the fuzz targets give the engine a fresh set of files
// for every input without touching the disk, and can copy a prepared database cheaply.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tessaly/env.h"

namespace tessaly::fuzz {

class MemEnv : public Env {
 public:
  // Directories are implied by the files in them, plus those added here.
  void add_directory(const std::string& dir) { dirs_.push_back(dir); }
  void put(const std::string& path, std::string bytes);
  // A copy whose files are independent of this Env's.
  std::unique_ptr<MemEnv> clone() const;

  std::unique_ptr<File> open(const std::string& path, OpenMode mode) override;
  bool exists(const std::string& path) override { return files_.count(path) != 0; }
  bool is_directory(const std::string& path) override;
  void remove(const std::string& path) override;
  void rename(const std::string& from, const std::string& to) override;
  std::vector<std::string> list_dir(const std::string& dir) override;
  void make_dir(const std::string& path) override;
  void remove_dir(const std::string& path) override;

 private:
  // Open files share their bytes with this map, so a removed or renamed file stays usable
  // through the handles open on it, as on POSIX.
  std::map<std::string, std::shared_ptr<std::string>> files_;
  std::vector<std::string> dirs_;
};

}  // namespace tessaly::fuzz
