// Statements written to do harm: names that would lead elsewhere on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/temp_dir.h"
#include "tessaly/error.h"
#include "tessaly/sql.h"

namespace tessaly::testing {
namespace {

namespace fs = std::filesystem;

// Every statement that names a table, each with a name that holds a control character. The
// NUL ones point at a file outside the database folder that the system's calls would reach.
TEST(SqlHostile, TableNamesWithControlCharactersTouchNoFile) {
  TempDir dir;
  fs::create_directories(dir.file("db"));
  fs::create_directories(dir.file("outside"));
  const std::string victim = dir.file("outside/victim.txt");
  write_file_bytes(victim, "not a table");
  Database db(dir.file("db"), "PARADOX");
  db.execute("CREATE TABLE t (a INTEGER)");

  const std::string nul = std::string("\"../outside/victim.txt") + '\0' + "\"";
  struct Case {
    std::string sql;
    std::string where;  // the position the message names
  };
  const Case cases[] = {
      {"DROP TABLE " + nul, "line 1, column 12"},
      {"DROP TABLE IF EXISTS " + nul, "line 1, column 22"},
      {"SELECT * FROM " + nul, "line 1, column 15"},
      {"SELECT * FROM t, " + nul + " x", "line 1, column 18"},
      {"INSERT INTO " + nul + " VALUES (1)", "line 1, column 13"},
      {"UPDATE " + nul + " SET a = 1", "line 1, column 8"},
      {"DELETE FROM " + nul, "line 1, column 13"},
      {"CREATE TABLE " + nul + " (a INTEGER)", "line 1, column 14"},
      {"ALTER TABLE " + nul + " ADD b INTEGER", "line 1, column 13"},
      {"CREATE INDEX i ON " + nul + " (a)", "line 1, column 19"},
      {"DROP INDEX " + nul + ".i", "line 1, column 12"},
      {"DROP INDEX " + nul, "line 1, column 12"},
      {"SELECT * FROM\n  'new\nline'", "line 2, column 3"},
      {"CREATE TABLE \"tab\there\" (a INTEGER)", "line 1, column 14"},
      {"CREATE TABLE \"esc\x1b[2J\" (a INTEGER)", "line 1, column 14"},
      {"CREATE TABLE \"del\x7f\" (a INTEGER)", "line 1, column 14"},
      {"CREATE TABLE \"\x1f.db\" (a INTEGER)", "line 1, column 14"},
  };
  for (const Case& c : cases) {
    try {
      db.execute(c.sql);
      ADD_FAILURE() << "no error for " << c.sql;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kInvalid) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("control character"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file_bytes(victim), "not a table") << c.sql;
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir.file("db"))) {
      EXPECT_EQ(entry.path().filename(), "t.db") << c.sql;
      ++files;
    }
    EXPECT_EQ(files, 1u) << c.sql;
  }
  // Printable names of other kinds, a path among them, keep working.
  db.execute("CREATE TABLE \"../outside/ok table\" (a INTEGER)");
  EXPECT_TRUE(fs::exists(dir.file("outside/ok table.db")));
}

}  // namespace
}  // namespace tessaly::testing
