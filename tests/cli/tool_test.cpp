// tessaly-sql end to end: the built program on temporary database directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/run_program.h"
#include "common/temp_dir.h"
#include "settings/default_driver.h"

namespace tessaly::testing {
namespace {

const std::string kTool = TESSALY_BINARY_DIR "/tessaly-sql";

ProgramRun sql(const std::vector<std::string>& args, const std::string& input = "") {
  return run_program(kTool, args, input);
}

bool exists(const std::string& p) {
  return std::filesystem::exists(p);
}

// A dBASE table with one row of every common type, and one of NULLs (where dBASE has them: a
// blank character field reads as empty text).
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProgramRun r = sql({"-d", dir.path(), "--driver", "DBASE", "-e",
                        "CREATE TABLE people (ID INTEGER, NAME CHAR(12), BORN DATE, "
                        "AMOUNT NUMERIC(8,2), OK BOOLEAN);"
                        "INSERT INTO people VALUES (1, 'Ann \"A\", Lee', '1990-04-05', 12.5, TRUE);"
                        "INSERT INTO people (id) VALUES (2)"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(exists(dir.file("people.dbf")));
    ASSERT_FALSE(exists(dir.file("people.db")));
  }
  TempDir dir;
};

TEST_F(ToolTest, RowsAffectedGoToStandardError) {
  ProgramRun r = sql({"-d", dir.path(), "--driver", "DBASE", "-e",
                      "UPDATE people SET amount = 1 WHERE id > 0;DELETE FROM people WHERE id = 2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "2 rows affected\n1 rows affected\n");
}

TEST_F(ToolTest, Json) {
  ProgramRun r = sql({"-d", dir.path(), "--driver", "DBASE", "--format", "json", "-e",
                      "SELECT * FROM people ORDER BY id"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\"rows\":[\n[1,\"Ann \\\"A\\\", Lee\",\"1990-04-05\",12.50,true],\n"
                       "[2,\"\",null,null,null]\n]}\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.rfind("{\"columns\":[{\"name\":\"ID\",", 0), 0u) << r.out;
}

TEST_F(ToolTest, CsvAndTable) {
  ProgramRun r = sql({"-d", dir.path(), "--driver", "DBASE", "--format", "csv", "-e",
                      "SELECT id, name FROM people ORDER BY id"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A blank dBASE character field is an empty text, not NULL: quoted.
  EXPECT_EQ(r.out, "ID,NAME\r\n1,\"Ann \"\"A\"\", Lee\"\r\n2,\"\"\r\n");

  r = sql({"-d", dir.path(), "--driver", "DBASE", "--format", "table", "-e",
           "SELECT id, name FROM people ORDER BY id"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID | NAME\n"
            "---+-------------\n"
            " 1 | Ann \"A\", Lee\n"
            " 2 |\n"
            "(2 rows)\n");
}

TEST_F(ToolTest, StatementsFromFileAndStandardInput) {
  std::string script = dir.file("script.sql");
  std::ofstream(script) << "-- count; them\nSELECT COUNT(*) AS N FROM people;\n"
                           "SELECT name FROM people WHERE id = 1;\n";
  ProgramRun from_file = sql({"-d", dir.path(), "--driver", "DBASE", "--format", "csv", script});
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_EQ(from_file.out, "N\r\n2\r\n\nNAME\r\n\"Ann \"\"A\"\", Lee\"\r\n");

  std::ifstream in(script);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  ProgramRun from_stdin = sql({"-d", dir.path(), "--driver", "DBASE", "--format", "csv"}, text);
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(from_stdin.out, from_file.out);
  // The current directory is the default database directory.
  ProgramRun here =
      run_program(kTool, {"--driver", "DBASE", "--format", "csv", "-"}, text, dir.path());
  EXPECT_EQ(here.out, from_file.out) << here.err;
}

TEST_F(ToolTest, DriverDecidesBareTableNames) {
  ProgramRun r = sql({"-d", dir.path(), "--driver", "PARADOX", "-e", "CREATE TABLE k (a INTEGER)"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(dir.file("k.db")));
  // Without --driver: the engine configuration's default driver.
  r = sql({"-d", dir.path(), "-e", "CREATE TABLE d (a INTEGER)"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string configured = settings::lookup_default_driver(settings::kEngineConfigPath);
  for (char& c : configured) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(exists(dir.file(configured == "DBASE" ? "d.dbf" : "d.db")));
}

TEST_F(ToolTest, ErrorsExitOne) {
  ProgramRun r = sql({"-d", dir.path(), "--driver", "DBASE", "-e", "SELEC * FROM people"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("tessaly-sql: ", 0), 0u) << r.err;

  // The first statement's rows are printed; the second fails and stops the script.
  r = sql({"-d", dir.path(), "--driver", "DBASE", "--format", "csv", "-e",
           "SELECT id FROM people WHERE id = 1; SELECT nothing FROM people; DELETE FROM people"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ID\r\n1\r\n");
  EXPECT_NE(r.err.find("statement 2: "), std::string::npos) << r.err;
  EXPECT_NE(sql({"-d", dir.path(), "--driver", "DBASE", "-e", "SELECT COUNT(*) FROM people"})
                .out.find("2"),
            std::string::npos);

  EXPECT_EQ(sql({"-d", dir.file("missing"), "-e", "SELECT 1 FROM people"}).status, 1);
  EXPECT_EQ(sql({"-d", dir.path(), dir.file("missing.sql")}).status, 1);
  EXPECT_EQ(sql({"-d", dir.path(), "-e", "SELECT * FROM nosuchtable"}).status, 1);
}

TEST(Tool, BadUsageExitsTwoWithUsageLine) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--format", "xml"},
                                        {"--driver", "ORACLE", "-e", "x"},
                                        {"-e"},
                                        {"--bogus"},
                                        {"-e", "SELECT 1", "file.sql"}}) {
    ProgramRun r = sql(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("usage: tessaly-sql [-d DIR]"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  ProgramRun help = sql({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: tessaly-sql", 0), 0u);
}

TEST(Tool, EncryptedTableTakesPasswordFromFile) {
  TempDir dir;
  dir.copy_in(TESSALY_CORPUS_DIR "/paradox/generated/crypt7.db");
  std::string good = dir.file("good.txt"), bad = dir.file("bad.txt");
  std::ofstream(good) << "Secret7\n";
  std::ofstream(bad) << "Wrong-Pass-99\n";
  ProgramRun r = sql({"-d", dir.path(), "--format", "csv", "--password-file", good, "-e",
                      "SELECT COUNT(*) AS N FROM \"crypt7.db\""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "N\r\n400\r\n");
  EXPECT_EQ(r.err.find("Secret7"), std::string::npos);

  r = sql({"-d", dir.path(), "--password-file", bad, "-e", "SELECT COUNT(*) FROM \"crypt7.db\""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("Wrong-Pass-99"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Wrong-Pass-99"), std::string::npos);

  // No password file and no terminal to ask on: a clear failure, not a hang.
  r = sql({"-d", dir.path(), "-e", "SELECT COUNT(*) FROM \"crypt7.db\""});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tessaly-sql: "), std::string::npos);

  EXPECT_EQ(
      sql({"-d", dir.path(), "--password-file", dir.file("none.txt"), "-e", "SELECT 1"}).status, 1);
}

}  // namespace
}  // namespace tessaly::testing
