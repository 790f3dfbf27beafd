// UNIQUE and PRIMARY KEY on dBASE tables: tags that refuse duplicates where the production
// index can say so (FoxPro "candidate"), the format's own unique tags everywhere else.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sql_fixture.h"
#include "tessaly/table.h"

namespace tessaly::testing {
namespace {

using Rows = std::vector<std::string>;

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DbaseConstraints : public SqlTest {
 protected:
  DbaseConstraints() : SqlTest("DBASE") {}

  // A Visual FoxPro table (its production index is a .cdx) made outside SQL.
  void make_foxpro(const std::string& name) {
    Field id{"id", FieldType::kLong};
    Field text{"name", FieldType::kChar, 8};
    CreateOptions o;
    o.version = 0x30;
    create_table(dir_.file(name + ".dbf"), Schema({id, text}), o);
  }
  IndexSpec spec_of(const std::string& table, const std::string& tag) {
    for (const IndexSpec& s : open_table(dir_.file(table))->indexes())
      if (s.name == tag) return s;
    ADD_FAILURE() << "no tag " << tag << " in " << table;
    return {};
  }
};

TEST_F(DbaseConstraints, CandidateTagsRefuseRepeatedKeysAndChangeNothing) {
  make_foxpro("v");
  exec("CREATE UNIQUE INDEX byid ON v (id)");
  IndexSpec s = spec_of("v.dbf", "BYID");
  EXPECT_TRUE(s.unique && s.distinct);  // read back from the .cdx tag header
  exec("INSERT INTO v VALUES (1, 'a'), (2, 'b')");
  const std::string dbf = bytes_of(dir_.file("v.dbf")), cdx = bytes_of(dir_.file("v.cdx"));
  struct Case {
    const char* sql;
    const char* shown;  // the key as the message shows it
  } cases[] = {
      {"INSERT INTO v VALUES (3, 'c'), (1, 'again')", "\"1\""},
      {"UPDATE v SET id = 2 WHERE name = 'a'", "\"2\""},
      {"UPDATE v SET id = id + 1", "\"2\""},
  };
  for (const Case& c : cases) {
    std::string e = error_of(c.sql);
    for (const char* part : {"v.dbf", "BYID", c.shown, "refuses duplicates"})
      EXPECT_NE(e.find(part), std::string::npos) << c.sql << ": " << e;
    EXPECT_EQ(bytes_of(dir_.file("v.dbf")), dbf) << c.sql;
    EXPECT_EQ(bytes_of(dir_.file("v.cdx")), cdx) << c.sql;
  }
  // Keys that stay apart are fine, also when a row takes a key another row just gave up.
  exec("UPDATE v SET id = 3 WHERE id = 2");
  exec("INSERT INTO v VALUES (2, 'c')");
  EXPECT_EQ(rows("SELECT id, name FROM v ORDER BY id"), (Rows{"1|a", "2|c", "3|b"}));
  // A refusing tag cannot be made over keys that already repeat.
  exec("INSERT INTO v VALUES (9, 'c')");
  EXPECT_NE(error_of("CREATE UNIQUE INDEX byname ON v (name)").find("refuses duplicates"),
            std::string::npos);
}

TEST_F(DbaseConstraints, UniqueTagsWithoutTheMarkKeepTheirOwnRule) {
  // A FoxPro unique tag made by another program: the first record of a key is indexed, later
  // ones are stored all the same.
  make_foxpro("f");
  OpenOptions o;
  table_format(Format::kDbase).create_index(dir_.file("f.dbf"), {"BYID", {"id"}, true, false}, o);
  EXPECT_FALSE(spec_of("f.dbf", "BYID").distinct);
  exec("INSERT INTO f VALUES (1, 'a'), (1, 'b')");
  EXPECT_EQ(one("SELECT COUNT(*) FROM f WHERE id = 1"), "2");
  // A dBASE IV .mdx has no mark for refusing: SQL's PRIMARY KEY becomes a unique tag there.
  exec("CREATE TABLE d (id INTEGER PRIMARY KEY, name CHAR(5))");
  IndexSpec s = spec_of("d.dbf", "PRIMARY");
  EXPECT_TRUE(s.unique);
  EXPECT_FALSE(s.distinct);
  exec("INSERT INTO d VALUES (1, 'a'), (1, 'b')");
  EXPECT_EQ(one("SELECT COUNT(*) FROM d"), "2");
}

TEST_F(DbaseConstraints, AlterKeepsTheRefusal) {
  make_foxpro("v");
  exec("CREATE UNIQUE INDEX byid ON v (id)");
  exec("INSERT INTO v VALUES (1, 'a')");
  exec("ALTER TABLE v ADD note CHAR(3)");
  EXPECT_TRUE(spec_of("v.dbf", "BYID").distinct);
  EXPECT_NE(error_of("INSERT INTO v VALUES (1, 'b', 'x')").find("BYID"), std::string::npos);
}

}  // namespace
}  // namespace tessaly::testing
