// check_table: Paradox indexes made stale behind the table's back, a journal whose writer is
// alive, and damage that is reported but left alone.
#include "tessaly/check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/temp_dir.h"
#include "core/journal.h"
#include "tessaly/sql.h"

namespace tessaly {
namespace {

using testing::read_file_bytes;
using testing::TempDir;
using testing::write_file_bytes;
using State = Finding::State;

void patch(const std::string& path, const std::string& from, const std::string& to) {
  std::string bytes = read_file_bytes(path);
  size_t at = bytes.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  bytes.replace(at, to.size(), to);
  write_file_bytes(path, bytes);
}

std::string lines(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings)
    out += std::to_string(static_cast<int>(f.state)) + " " +
           std::filesystem::path(f.file).filename().string() + ": " + f.what + "\n";
  return out;
}

TEST(Check, ParadoxIndexesThatDisagreeAreRebuilt) {
  TempDir dir;
  Database db(dir.path(), "PARADOX");
  db.execute("CREATE TABLE t (code CHAR(4), name CHAR(8), PRIMARY KEY (code))");
  db.execute("INSERT INTO t VALUES ('k001', 'pear'), ('k002', 'fig'), ('k003', 'plum')");
  db.execute("CREATE INDEX name ON t (name)");
  const std::string table = dir.file("t.db");
  EXPECT_EQ(lines(check_table(table, {}, false)), "");

  // The first key of the data block changes (still in order), and so does an indexed name.
  patch(table, "k001", "k000");
  patch(table, "pear", "lime");
  std::vector<Finding> found = check_table(table, {}, false);
  ASSERT_EQ(found.size(), 2u) << lines(found);
  EXPECT_EQ(found[0].state, State::kRepairable);
  EXPECT_EQ(std::filesystem::path(found[0].file).filename(), "t.px");
  EXPECT_EQ(found[1].state, State::kRepairable);
  EXPECT_EQ(std::filesystem::path(found[1].file).filename(), "t.x02") << lines(found);
  EXPECT_NE(found[1].what.find("index name: 1 of 3 entries differ"), std::string::npos)
      << found[1].what;

  found = check_table(table, {}, true);
  ASSERT_EQ(found.size(), 2u) << lines(found);
  for (const Finding& f : found) EXPECT_EQ(f.state, State::kRepaired) << lines(found);
  EXPECT_EQ(lines(check_table(table, {}, false)), "");
}

// Indexes other programs wrote, in step with their tables, fill their blocks their own way:
// none of that may count as disagreement.
TEST(Check, IndexesOfOtherProgramsAgreeWithTheirTables) {
  for (const char* rel :
       {"paradox/paradoxdriver/db/AREACODES.DB", "paradox/paradoxdriver/joins/C.DB",
        "paradox/paradoxdriver/joins/multiple.db", "dbase/mdx-xbase64/CUSTOMER.DBF",
        "dbase/mdx-xbase64/ORDERS.DBF", "dbase/infused-dbf/foxprodb/calls.dbf"}) {
    SCOPED_TRACE(rel);
    TempDir dir;
    const std::filesystem::path table = std::filesystem::path(TESSALY_CORPUS_DIR) / rel;
    for (const auto& e : std::filesystem::directory_iterator(table.parent_path()))
      if (e.path().stem() == table.stem() && !e.path().string().ends_with(".json"))
        dir.copy_in(e.path().string());
    EXPECT_EQ(lines(check_table(dir.file(table.filename().string()), {}, false)), "");
  }
}

TEST(Check, AMissingPrimaryIndexIsMadeAgain) {
  TempDir dir;
  Database db(dir.path(), "PARADOX");
  db.execute("CREATE TABLE t (code CHAR(4), PRIMARY KEY (code))");
  db.execute("INSERT INTO t VALUES ('a'), ('b')");
  const std::string px = dir.file("t.px");
  const std::string bytes = read_file_bytes(px);
  std::filesystem::remove(px);
  std::vector<Finding> found = check_table(dir.file("t.db"), {}, true);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].state, State::kRepaired) << lines(found);
  EXPECT_EQ(read_file_bytes(px), bytes);
}

TEST(Check, TheJournalOfALiveWriterIsLeftAlone) {
  TempDir dir;
  Database(dir.path(), "DBASE").execute("CREATE TABLE t (id INTEGER)");
  const std::string table = dir.file("t.dbf");
  OpenOptions writer;
  writer.lock = LockMode::kExclusive;
  auto held = open_table(table, writer);
  const std::string journal = Journal::path_for(table);
  write_file_bytes(journal, "a journal being written");
  OpenOptions o;
  o.lock_timeout_ms = 0;
  for (bool repair : {false, true}) {
    std::vector<Finding> found = check_table(table, o, repair);
    ASSERT_EQ(found.size(), 1u) << lines(found);
    EXPECT_EQ(found[0].state, State::kNotChecked);
    EXPECT_EQ(found[0].file, journal);
    EXPECT_NE(found[0].what.find("in use"), std::string::npos) << found[0].what;
    EXPECT_EQ(read_file_bytes(journal), "a journal being written");
  }
  // A writer whose journal is not there yet keeps the check out all the same.
  held.reset();
  std::filesystem::remove(journal);
  held = open_table(table, writer);
  std::vector<Finding> found = check_table(table, o, false);
  ASSERT_EQ(found.size(), 1u) << lines(found);
  EXPECT_EQ(found[0].state, State::kNotChecked);
}

TEST(Check, DamageIsReportedAndLeftAsItIs) {
  TempDir dir;
  Database db(dir.path(), "DBASE");
  db.execute("CREATE TABLE t (id INTEGER, note BLOB(10,1))");
  db.execute("INSERT INTO t VALUES (1, 'some text')");
  std::filesystem::remove(dir.file("t.dbt"));
  const std::string table = dir.file("t.dbf");
  const std::string bytes = read_file_bytes(table);
  std::vector<Finding> found = check_table(table, {}, true);
  ASSERT_FALSE(found.empty());
  for (const Finding& f : found) EXPECT_EQ(f.state, State::kProblem) << lines(found);
  EXPECT_NE(lines(found).find("t.dbt is missing"), std::string::npos) << lines(found);
  EXPECT_EQ(read_file_bytes(table), bytes);
  EXPECT_FALSE(std::filesystem::exists(dir.file("t.dbt")));
}

}  // namespace
}  // namespace tessaly
