// libFuzzer target over the Paradox readers: an input is a .db, then optionally its .mb and its
// .px, separated by kPartMark. Encrypted tables are offered a password.
#include <cstddef>
#include <cstdint>

#include "exercise.h"
#include "mem_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessaly::fuzz;
  auto parts = split_parts(data, size, 3);
  MemEnv env;
  env.add_directory("/f");
  env.put("/f/t.db", parts[0]);
  if (parts.size() > 1) env.put("/f/t.mb", parts[1]);
  if (parts.size() > 2) env.put("/f/t.px", parts[2]);
  exercise_table(env, "/f/t.db");
  return 0;
}
