// Folders beside a table in which new files for it are made before they take the table's place
// (CREATE TABLE, ALTER TABLE): made there under the table's own names, the files already hold
// those names wherever a format stores them. A process that dies leaves its folder behind; the
// folder's name tells which table it served, and the next writer of that table removes it.
#pragma once

#include <string>

#include "tessaly/env.h"

namespace tessaly {

class WorkDir {
 public:
  // Makes the folder `path`; a folder of that name already there is a leftover and goes first.
  WorkDir(Env* env, std::string path);
  ~WorkDir();  // removes the folder and whatever is still in it
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path::join(path_, name); }

  // Removes the folder `path` and everything in it, if it exists.
  static void remove(Env* env, const std::string& path);

  // Where ALTER TABLE rebuilds `table_path`. The rebuild holds the table's exclusive lock while
  // the folder exists, so whoever holds a lock on the table and finds it knows it is left over.
  static std::string for_rebuild(const std::string& table_path);
  // A new folder name for creating `table_path` in this process; every such name starts with
  // create_prefix(), by which the next CREATE of the table finds the leftovers.
  static std::string for_create(const std::string& table_path);
  static std::string create_prefix(const std::string& table_path);

 private:
  Env* env_;
  std::string path_;
};

}  // namespace tessaly
