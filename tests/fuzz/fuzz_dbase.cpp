// libFuzzer target over the dBASE readers: an input is a .dbf, then optionally its memo file
// (offered as both .dbt and .fpt) and its production index (as both .mdx and .cdx), separated
// by kPartMark.
#include <cstddef>
#include <cstdint>

#include "exercise.h"
#include "mem_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessaly::fuzz;
  auto parts = split_parts(data, size, 3);
  MemEnv env;
  env.add_directory("/f");
  env.put("/f/t.dbf", parts[0]);
  if (parts.size() > 1) {
    env.put("/f/t.dbt", parts[1]);
    env.put("/f/t.fpt", parts[1]);
  }
  if (parts.size() > 2) {
    env.put("/f/t.mdx", parts[2]);
    env.put("/f/t.cdx", parts[2]);
  }
  exercise_table(env, "/f/t.dbf");
  return 0;
}
