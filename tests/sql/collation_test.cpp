// Text order by the table's collation: Paradox sort orders and dBASE language drivers decide
// how character columns compare and sort; expressions without a table keep code point order.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "sql_fixture.h"
#include "tessaly/table.h"

namespace tessaly::testing {
namespace {

using Rows = std::vector<std::string>;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Gives a new Paradox table the sort order `name` in place of the "ascii" it was created with.
void set_sort_order(const std::string& path, const std::string& name) {
  std::string b = read_all(path);
  size_t header = static_cast<unsigned char>(b[2]) | static_cast<unsigned char>(b[3]) << 8;
  size_t at = b.rfind(std::string("ascii\0", 6), header);
  ASSERT_NE(at, std::string::npos);
  size_t next = b.find_first_not_of('\0', at + 6);
  ASSERT_TRUE(next == std::string::npos || next >= header);  // only padding follows
  b.replace(at, name.size() + 1, name + '\0');
  write_all(path, b);
}

// Gives a new, still empty dBASE table another language driver byte.
void set_language_driver(const std::string& path, uint8_t ldid) {
  std::string b = read_all(path);
  b[29] = static_cast<char>(ldid);
  write_all(path, b);
}

const char* const kWords =
    "('apple'), ('Banana'), ('cherry'), ('Äpfel'), ('Zoo'), ('zebra'), ('Apple')";

class SqlCollation : public SqlTest {
 protected:
  void SetUp() override {
    // The same words in a Paradox table of the international sort order, an "ascii" one and
    // dBASE tables with a Western European, a Swedish (code page 850) and a Danish language driver.
    for (const char* t : {"intl", "plain", "\"we.dbf\"", "\"sv.dbf\"", "\"da.dbf\""})
      exec(std::string("CREATE TABLE ") + t + " (name CHAR(12))");
    set_sort_order(dir_.path() + "/intl.db", "ANSIINTL");
    set_language_driver(dir_.path() + "/we.dbf", 0x58);
    set_language_driver(dir_.path() + "/sv.dbf", 0x16);
    set_language_driver(dir_.path() + "/da.dbf", 0x08);
    for (const char* t : {"intl", "plain", "\"we.dbf\""})
      exec(std::string("INSERT INTO ") + t + " VALUES " + kWords);
    for (const char* t : {"\"sv.dbf\"", "\"da.dbf\""})
      exec(std::string("INSERT INTO ") + t +
           " VALUES ('Zulu'), ('Åse'), ('Ære'), ('Ärger'), ('Øre'), ('Ödla')");
  }
};

TEST_F(SqlCollation, TablesReportTheirCollation) {
  struct Case {
    std::string path;
    Collation want;
  } cases[] = {
      {dir_.path() + "/intl.db", Collation::kInternational},
      {dir_.path() + "/plain.db", Collation::kCodePoint},
      {dir_.path() + "/we.dbf", Collation::kInternational},
      {dir_.path() + "/sv.dbf", Collation::kSwedishFinnish},
      {dir_.path() + "/da.dbf", Collation::kNordic},
      // Files of other programs: Paradox "ANSIINTL", "ascii", "DBWINUS0", a 3.0 header without
      // a name (sort order byte 0); dBASE with the US driver 0x1B and the ANSI driver 0x57.
      {TESSALY_CORPUS_DIR "/paradox/generated/cp1252.db", Collation::kInternational},
      {TESSALY_CORPUS_DIR "/paradox/paradoxdriver/joins/paradox-ascii.db", Collation::kCodePoint},
      {TESSALY_CORPUS_DIR "/paradox/pyparadox/test.db", Collation::kInternational},
      {TESSALY_CORPUS_DIR "/paradox/paradoxdriver/areas/AREACODE.DB", Collation::kCodePoint},
      {TESSALY_CORPUS_DIR "/dbase/dans-dbf-lib/dbase5/cars/cars.DBF", Collation::kCodePoint},
      {TESSALY_CORPUS_DIR "/dbase/generated/gdal_types.dbf", Collation::kCodePoint},
  };
  OpenOptions ro;
  ro.read_only = true;
  for (const Case& c : cases)
    EXPECT_EQ(open_table(c.path, ro)->schema().collation, c.want) << c.path;
}

TEST_F(SqlCollation, OrderAndRangesFollowTheTable) {
  const Rows language = {"Äpfel", "apple", "Apple", "Banana", "cherry", "zebra", "Zoo"};
  const Rows code_point = {"Apple", "Banana", "Zoo", "apple", "cherry", "zebra", "Äpfel"};
  struct Case {
    const char* table;
    Rows order;
    Rows below_b;  // name < 'b'
    const char* min_max;
  } cases[] = {
      {"intl", language, {"Äpfel", "apple", "Apple"}, "Äpfel|Zoo"},
      {"\"we.dbf\"", language, {"Äpfel", "apple", "Apple"}, "Äpfel|Zoo"},
      {"plain", code_point, {"Apple", "Banana", "Zoo", "apple"}, "Apple|Äpfel"},
  };
  for (const Case& c : cases) {
    std::string t = c.table;
    EXPECT_EQ(rows("SELECT name FROM " + t + " ORDER BY name"), c.order) << t;
    Rows desc(c.order.rbegin(), c.order.rend());
    EXPECT_EQ(rows("SELECT name FROM " + t + " ORDER BY 1 DESC"), desc) << t;
    EXPECT_EQ(rows("SELECT name FROM " + t + " WHERE name < 'b' ORDER BY name"), c.below_b) << t;
    EXPECT_EQ(rows("SELECT name FROM " + t + " WHERE 'b' > name ORDER BY name"), c.below_b) << t;
    EXPECT_EQ(one("SELECT MIN(name), MAX(name) FROM " + t), c.min_max) << t;
    // Grouping keeps every distinct text apart and its output sorts like the column.
    EXPECT_EQ(rows("SELECT name FROM " + t + " GROUP BY name ORDER BY name"), c.order) << t;
    EXPECT_EQ(rows("SELECT DISTINCT UPPER(name) FROM " + t +
                   " WHERE name BETWEEN 'a' AND 'c' "
                   "ORDER BY 1"),
              t == "plain" ? Rows({"APPLE"}) : Rows({"ÄPFEL", "APPLE", "BANANA"}))
        << t;
  }
  // A text order never makes different texts equal.
  EXPECT_EQ(rows("SELECT name FROM intl WHERE name = 'APPLE' OR name IN ('ZOO', 'äpfel')"), Rows{});
  EXPECT_EQ(one("SELECT COUNT(DISTINCT name) FROM intl"), "7");
}

TEST_F(SqlCollation, NordicOrdersDiffer) {
  EXPECT_EQ(rows("SELECT name FROM \"sv.dbf\" ORDER BY name"),
            (Rows{"Zulu", "Åse", "Ære", "Ärger", "Ödla", "Øre"}));
  EXPECT_EQ(rows("SELECT name FROM \"da.dbf\" ORDER BY name"),
            (Rows{"Zulu", "Ære", "Ärger", "Ödla", "Øre", "Åse"}));
  EXPECT_EQ(rows("SELECT name FROM \"sv.dbf\" WHERE name > 'Zz' AND name < 'Ö' ORDER BY name"),
            (Rows{"Åse", "Ære", "Ärger"}));
}

TEST_F(SqlCollation, MixedOperandsAndDerivedValues) {
  // Literals and expressions without a table compare by code point.
  EXPECT_EQ(one("SELECT 'a' < 'B', 'Ä' > 'z'"), "false|true");
  // Text computed from a column keeps the column's order.
  EXPECT_EQ(rows("SELECT TRIM(name) || '' AS n FROM intl WHERE name LIKE '%pp%' ORDER BY n"),
            (Rows{"apple", "Apple"}));
  EXPECT_EQ(rows("SELECT CASE WHEN name < 'c' THEN name END AS n FROM intl ORDER BY n"),
            (Rows{"NULL", "NULL", "NULL", "Äpfel", "apple", "Apple", "Banana"}));
  // A language order meets an "ascii" table's column under the language order ...
  EXPECT_EQ(one("SELECT COUNT(*) FROM intl i, plain p WHERE i.name < p.name"),
            one("SELECT COUNT(*) FROM intl a, intl b WHERE a.name < b.name"));
  // ... and two different language orders meet by code point: Danish puts 'Ære' before 'Åse'
  // and Swedish 'Ärger' after it; code points do the opposite of both.
  EXPECT_EQ(rows("SELECT d.name FROM \"da.dbf\" d, \"sv.dbf\" s WHERE s.name = 'Åse' "
                 "AND d.name < s.name ORDER BY d.name"),
            (Rows{"Zulu", "Ärger"}));
  // Equality joins match exact texts only, whatever the orders.
  EXPECT_EQ(one("SELECT COUNT(*) FROM intl i JOIN plain p ON i.name = p.name"), "7");
  // Subqueries carry the order of their column.
  EXPECT_EQ(rows("SELECT name FROM plain WHERE name < ALL (SELECT name FROM intl "
                 "WHERE name > 'b') ORDER BY name"),
            (Rows{"Apple", "apple", "Äpfel"}));
  EXPECT_EQ(rows("SELECT name FROM intl UNION SELECT name FROM plain ORDER BY 1"),
            (Rows{"Äpfel", "apple", "Apple", "Banana", "cherry", "zebra", "Zoo"}));
}

// ALTER rebuilds the table with the same sort order or language driver. (intl.db is a 4.0
// table: its new INTEGER column needs 5.0, which the rebuild moves it to.)
TEST_F(SqlCollation, AlterKeepsTheOrder) {
  for (const char* t : {"intl", "\"we.dbf\"", "\"sv.dbf\"", "\"da.dbf\""}) {
    const std::string table = t;
    Rows before = rows("SELECT name FROM " + table + " ORDER BY name");
    exec("ALTER TABLE " + table + " ADD extra INTEGER");
    EXPECT_EQ(rows("SELECT name FROM " + table + " ORDER BY name"), before) << table;
  }
  EXPECT_EQ(open_table(dir_.path() + "/intl.db")->schema().collation, Collation::kInternational);
  EXPECT_EQ(open_table(dir_.path() + "/sv.dbf")->schema().collation, Collation::kSwedishFinnish);
}

}  // namespace
}  // namespace tessaly::testing
