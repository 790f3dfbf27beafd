// tessaly-sql --check and --repair end to end: a folder with a write that died, a stale index
// and a sound table, reported, repaired and reported again.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/dying_writer.h"
#include "common/run_program.h"
#include "common/temp_dir.h"
#include "tessaly/sql.h"

namespace tessaly::testing {
namespace {

const std::string kCheckedTool = TESSALY_BINARY_DIR "/tessaly-sql";

ProgramRun run_sql(const std::vector<std::string>& args) {
  return run_program(kCheckedTool, args);
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> folder_bytes(const TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    out[e.path().filename().string()] = read_file_bytes(e.path().string());
  return out;
}

// Overwrites the one place where `from` occurs in a file with `to` (as long).
void patch_bytes(const std::string& path, const std::string& from, const std::string& to) {
  std::string bytes = read_file_bytes(path);
  size_t at = bytes.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  ASSERT_EQ(bytes.find(from, at + 1), std::string::npos) << from;
  bytes.replace(at, to.size(), to);
  write_file_bytes(path, bytes);
}

class CheckTool : public ::testing::Test {
 protected:
  void SetUp() override {
    Database dbase(dir.path(), "DBASE");
    for (const char* name : {"orders", "stale"}) {
      dbase.execute(std::string("CREATE TABLE ") + name + " (id INTEGER, name CHAR(8))");
      dbase.execute(std::string("INSERT INTO ") + name + " VALUES (1, 'pear'), (2, 'fig')");
      dbase.execute(std::string("CREATE INDEX byname ON ") + name + " (name)");
    }
    // Upper-case names, as DOS programs left them.
    std::filesystem::rename(dir.file("stale.dbf"), dir.file("STALE.DBF"));
    std::filesystem::rename(dir.file("stale.mdx"), dir.file("STALE.MDX"));
    Database paradox(dir.path(), "PARADOX");
    paradox.execute("CREATE TABLE sound (code CHAR(4), name CHAR(8), PRIMARY KEY (code))");
    paradox.execute("INSERT INTO sound VALUES ('k1', 'plum'), ('k2', 'kiwi')");
    paradox.execute("CREATE INDEX name ON sound (name)");
  }
  TempDir dir;
};

TEST_F(CheckTool, ReportsRepairsAndFindsTheFolderSound) {
  const std::map<std::string, std::string> before = folder_bytes(dir);
  // A writer that dies once its changes are in the files, before it commits.
  int died = die_while_writing([&](Env* env) {
    OpenOptions o;
    o.env = env;
    Database(dir.path(), "DBASE", o).execute("UPDATE orders SET name = 'apple' WHERE id = 1");
  });
  ASSERT_EQ(died, DyingEnv::kDied);
  ASSERT_TRUE(std::filesystem::exists(dir.file("orders.dbf-journal")));
  ASSERT_NE(read_file_bytes(dir.file("orders.dbf")), before.at("orders.dbf"));
  // The tag of the other table goes stale: a record changed behind its back.
  patch_bytes(dir.file("STALE.DBF"), "pear", "plum");
  const std::map<std::string, std::string> damaged = folder_bytes(dir);

  ProgramRun r = run_sql({"--check", dir.path()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string d = dir.path() + "/";
  EXPECT_EQ(r.out, "[repairable] " + d + "STALE.MDX: tag BYNAME: 1 stale key (record 1)\n" +
                       "[repairable] " + d +
                       "orders.dbf-journal: left by a write that did not finish; rolling it "
                       "back restores the table\n"
                       "3 tables checked: 1 sound, 0 repaired, 2 with problems, 0 not checked\n"
                       "--repair mends the 2 findings marked [repairable]\n");
  EXPECT_EQ(folder_bytes(dir), damaged) << "a check without --repair changes nothing";

  r = run_sql({"--check", dir.path(), "--repair"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "[repaired] " + d + "STALE.MDX: tag BYNAME: 1 stale key (record 1); rebuilt\n" +
                       "[repaired] " + d +
                       "orders.dbf-journal: rolled back the write that did not finish\n"
                       "3 tables checked: 1 sound, 2 repaired, 0 with problems, 0 not checked\n");
  // The write that died is undone to the byte.
  std::map<std::string, std::string> now = folder_bytes(dir);
  for (const char* f : {"orders.dbf", "orders.mdx", "sound.db", "sound.px"})
    EXPECT_EQ(now.at(f), before.at(f)) << f;
  EXPECT_FALSE(now.count("orders.dbf-journal"));

  r = run_sql({"--check", dir.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "3 tables checked: 3 sound, 0 repaired, 0 with problems, 0 not checked\n");
  // The rebuilt tag finds the changed record.
  r = run_sql({"-d", dir.path(), "--driver", "DBASE", "--format", "csv", "-e",
               "SELECT id FROM STALE WHERE name = 'plum'"});
  EXPECT_EQ(r.out, "id\r\n1\r\n") << r.err;
}

TEST_F(CheckTool, OneTableAndBadUsage) {
  ProgramRun r = run_sql({"-d", dir.path(), "--check", "SOUND.DB"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1 table checked: 1 sound, 0 repaired, 0 with problems, 0 not checked\n");

  r = run_sql({"--check", dir.file("missing.dbf")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing.dbf does not exist"), std::string::npos) << r.err;

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--repair"}, {"--check", dir.path(), "-e", "x"}}) {
    r = run_sql(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tessaly::testing
