// The engine configuration lookup: the three outcomes, and that it never writes.
#include "settings/default_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/temp_dir.h"

namespace fs = std::filesystem;
using tessaly::settings::lookup_default_driver;

namespace {

TEST(DefaultDriver, ReadsTheInitSection) {
  tessaly::testing::TempDir dir;
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"[INIT]\r\nDEFAULT DRIVER=DBASE\r\n", "DBASE"},
      {"[init]\nLANGDRIVER=x\ndefault driver = dbase \n", "dbase"},
      {"[INIT]\r\nLANGDRIVER=x\r\n", ""},
      {"[OTHER]\r\nDEFAULT DRIVER=DBASE\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string path = dir.file("engine.ini");
    std::ofstream(path, std::ios::binary) << c.file;
    EXPECT_EQ(lookup_default_driver(path), c.want) << c.file;
  }
}

TEST(DefaultDriver, FallsBackToParadoxWithoutAReadableFile) {
  tessaly::testing::TempDir dir;
  EXPECT_EQ(lookup_default_driver(dir.file("missing/engine.ini")), "PARADOX");
  EXPECT_EQ(lookup_default_driver(dir.file("engine.ini")), "PARADOX");
  fs::create_directory(dir.file("adir"));
  EXPECT_EQ(lookup_default_driver(dir.file("adir")), "PARADOX");
  // Nothing was created by the lookups.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DefaultDriver, FixedPathIsTheMachineWideConfiguration) {
  EXPECT_STREQ(tessaly::settings::kEngineConfigPath, "/etc/tessaly/engine.ini");
}

}  // namespace
