#include "core/work_dir.h"

#include <unistd.h>

#include <atomic>

#include "tessaly/error.h"

namespace tessaly {

WorkDir::WorkDir(Env* env, std::string path) : env_(env), path_(std::move(path)) {
  remove(env_, path_);
  env_->make_dir(path_);
}

WorkDir::~WorkDir() {
  try {
    remove(env_, path_);
  } catch (...) {
    // The next writer of the table removes it; the table itself is whole either way.
  }
}

void WorkDir::remove(Env* env, const std::string& path) {
  if (!env->is_directory(path)) return;
  for (const std::string& name : env->list_dir(path)) {
    const std::string p = path::join(path, name);
    if (env->is_directory(p))
      remove(env, p);
    else
      env->remove(p);
  }
  env->remove_dir(path);
}

// Hidden, and with an extension no format claims, so that no listing of tables shows them.
std::string WorkDir::for_rebuild(const std::string& table_path) {
  return path::join(path::directory(table_path),
                    "." + path::filename(table_path) + ".tessaly-alter");
}

std::string WorkDir::create_prefix(const std::string& table_path) {
  return "." + path::filename(table_path) + ".tessaly-create-";
}

std::string WorkDir::for_create(const std::string& table_path) {
  static std::atomic<uint64_t> counter{0};
  return path::join(
      path::directory(table_path),
      create_prefix(table_path) + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

}  // namespace tessaly
