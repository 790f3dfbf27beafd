// Statements that change tables: counts, old values, all-or-nothing failures, data definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "core/fault_env.h"
#include "sql_fixture.h"
#include "tessaly/check.h"
#include "tessaly/table.h"

namespace tessaly::testing {
namespace {

using Rows = std::vector<std::string>;

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs each test on both drivers: bare table names get that driver's extension.
class SqlWrite : public SqlTest, public ::testing::WithParamInterface<const char*> {
 protected:
  SqlWrite() : SqlTest(GetParam()) {}
  std::string ext() const { return std::string(GetParam()) == "DBASE" ? ".dbf" : ".db"; }
};

TEST_P(SqlWrite, InsertUpdateDeleteCountAndUseOldValues) {
  exec("CREATE TABLE t (a INTEGER, b INTEGER, s CHAR(5))");
  EXPECT_EQ(exec("INSERT INTO t VALUES (1, 2, 'x'), (3, 4, 'y')"), 2);
  EXPECT_EQ(exec("INSERT INTO t (b, a) VALUES (6, 5)"), 1);
  EXPECT_EQ(exec("INSERT INTO t SELECT a + 10, b + 10, s FROM t WHERE a < 4"), 2);
  // SET expressions all read the row as it was: a swap.
  EXPECT_EQ(exec("UPDATE t SET a = b, b = a WHERE a < 10"), 3);
  EXPECT_EQ(rows("SELECT a, b FROM t ORDER BY a"), (Rows{"2|1", "4|3", "6|5", "11|12", "13|14"}));
  EXPECT_EQ(exec("UPDATE t SET b = (SELECT MAX(a) FROM t) WHERE a = 2"), 1);
  EXPECT_EQ(one("SELECT b FROM t WHERE a = 2"), "13");
  EXPECT_EQ(exec("DELETE FROM t WHERE a > 10"), 2);
  EXPECT_EQ(exec("DELETE FROM t WHERE a > 100"), 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM t"), "3");
  EXPECT_EQ(exec("DELETE FROM t"), 3);
  EXPECT_EQ(one("SELECT COUNT(*) FROM t"), "0");
}

TEST_P(SqlWrite, ValuesThatDoNotFitAreErrorsNamingColumnAndValue) {
  exec("CREATE TABLE t (n NUMERIC(4,1), s CHAR(3), i SMALLINT)");
  std::string e = error_of("INSERT INTO t VALUES (1, 'toolong', 1)");
  EXPECT_NE(e.find("'toolong'"), std::string::npos) << e;
  EXPECT_NE(e.find("column s"), std::string::npos) << e;
  e = error_of("INSERT INTO t (i) VALUES (99999999)");
  EXPECT_NE(e.find("99999999"), std::string::npos) << e;
  EXPECT_NE(e.find("column i"), std::string::npos) << e;
  if (ext() == ".dbf") {  // a dBASE numeric field has a width; Paradox BCD has 32 digits
    e = error_of("INSERT INTO t (n) VALUES (12345)");
    EXPECT_NE(e.find("12345"), std::string::npos) << e;
    EXPECT_NE(e.find("column n"), std::string::npos) << e;
  }
  EXPECT_NE(error_of("INSERT INTO t (n) VALUES (1.25)").find("decimals"), std::string::npos);
  EXPECT_NE(error_of("INSERT INTO t VALUES (1)").find("3 columns but gives 1"), std::string::npos);
  EXPECT_NE(error_of("INSERT INTO t (zz) VALUES (1)").find("column zz"), std::string::npos);
  EXPECT_EQ(one("SELECT COUNT(*) FROM t"), "0");
}

TEST_P(SqlWrite, FailureOnALateRowLeavesTheTableAsItWas) {
  exec("CREATE TABLE src (i INTEGER, s CHAR(10))");
  exec("CREATE TABLE dst (i INTEGER, s CHAR(3))");
  std::string values;
  for (int i = 1; i <= 600; ++i)
    values += std::string(i > 1 ? "," : "") + "(" + std::to_string(i) + ",'" +
              (i == 500 ? "too long" : "ok") + "')";
  exec("INSERT INTO src VALUES " + values);
  exec("INSERT INTO dst VALUES (0, 'old')");
  std::string before = file_bytes(dir_.file("dst" + ext()));
  EXPECT_NE(error_of("INSERT INTO dst SELECT i, s FROM src").find("too long"), std::string::npos);
  EXPECT_NE(error_of("UPDATE dst SET s = 'x' || s").find("xold"), std::string::npos);
  // 500th row makes 1/(i-500) divide by zero -> NULL, fine; a cast error on row 500 is not.
  EXPECT_NE(error_of("UPDATE src SET i = CAST(CASE WHEN i = 500 THEN 'bad' ELSE '1' END AS "
                     "INTEGER)")
                .find("'bad'"),
            std::string::npos);
  EXPECT_EQ(one("SELECT COUNT(*), SUM(i) FROM src"), "600|180300");
  EXPECT_EQ(rows("SELECT i, s FROM dst"), (Rows{"0|old"}));
  EXPECT_EQ(file_bytes(dir_.file("dst" + ext())), before);
}

TEST_P(SqlWrite, AlterTableKeepsData) {
  exec("CREATE TABLE t (a INTEGER, b CHAR(4), c INTEGER)");
  exec("INSERT INTO t VALUES (1, 'one', 10), (2, 'two', 20)");
  exec("ALTER TABLE t ADD d DATE, DROP b");
  EXPECT_EQ(names("SELECT * FROM t"), (Rows{"a", "c", "d"}));
  EXPECT_EQ(rows("SELECT * FROM t ORDER BY a"), (Rows{"1|10|NULL", "2|20|NULL"}));
  exec("UPDATE t SET d = '2024-03-01' WHERE a = 2");
  EXPECT_EQ(one("SELECT d FROM t WHERE a = 2"), "2024-03-01");
  EXPECT_NE(error_of("ALTER TABLE t DROP zz").find("column zz"), std::string::npos);
  EXPECT_NE(error_of("ALTER TABLE t ADD a INTEGER").find("already exists"), std::string::npos);
  // Only the table's own files remain: no leftovers of the rebuild.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().stem().string(), "t") << entry.path();
}

// A table's indexes as sorted "name(fields|expression)[for filter][unique][desc]" lines,
// letter case folded (dBASE keeps tag names in upper case).
Rows index_list(const std::string& path) {
  Rows out;
  for (const IndexSpec& i : open_table(path)->indexes()) {
    std::string line = i.name + "(";
    for (const std::string& f : i.fields) line += f + ",";
    line += i.expression + ")";
    if (!i.filter.empty()) line += " for " + i.filter;
    if (i.unique) line += " unique";
    if (i.descending) line += " desc";
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_P(SqlWrite, AlterTableKeepsIndexes) {
  exec("CREATE TABLE t (k INTEGER PRIMARY KEY, name CHAR(8), qty INTEGER)");
  exec("INSERT INTO t VALUES (1, 'b', 5), (2, 'a', 7)");
  exec("CREATE INDEX name ON t (name)");
  exec("CREATE INDEX byqty ON t (qty, name)");
  const std::string path = dir_.file("t" + ext());
  Rows before = index_list(path);
  // dBASE keeps the primary key as a unique tag; Paradox in the .px, outside this list.
  Rows want = {"byqty(qty,name,)", "name(name,)"};
  if (ext() == ".dbf") want = {"byqty(str(qty,11,0)+name)", "name(name,)", "primary(k,) unique"};
  EXPECT_EQ(before, want);

  exec("ALTER TABLE t ADD note CHAR(5)");
  EXPECT_EQ(index_list(path), before);
  // The indexes are the new table's own: writes keep them in step.
  exec("INSERT INTO t VALUES (3, 'c', 1, 'x')");
  exec("DROP INDEX t.name");
  EXPECT_EQ(index_list(path).size(), before.size() - 1);

  // Dropping a column an index uses is refused, naming both, and changes nothing.
  std::string bytes = file_bytes(path);
  std::string e = error_of("ALTER TABLE t DROP qty");
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(e.find("column qty"), std::string::npos) << e;
  EXPECT_NE(e.find("index byqty"), std::string::npos) << e;
  EXPECT_EQ(file_bytes(path), bytes);
  exec("DROP INDEX t.byqty");
  exec("ALTER TABLE t DROP qty, DROP note");
  EXPECT_EQ(rows("SELECT * FROM t ORDER BY k"), (Rows{"1|b", "2|a", "3|c"}));
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().stem().string(), "t") << entry.path();
}

TEST_P(SqlWrite, CreateDropTablesAndIndexes) {
  EXPECT_NE(error_of("CREATE TABLE t (a INTEGER, a CHAR(2))").find("defined twice"),
            std::string::npos);
  exec("CREATE TABLE t (k INTEGER PRIMARY KEY, name CHAR(8))");
  exec("INSERT INTO t VALUES (2, 'b'), (1, 'a')");
  EXPECT_NE(error_of("CREATE TABLE T (x INTEGER)").find("already exists"), std::string::npos);
  exec("CREATE INDEX byname ON t (name)");
  EXPECT_EQ(rows("SELECT name FROM t WHERE name >= 'a' ORDER BY name"), (Rows{"a", "b"}));
  exec("DROP INDEX t.byname");
  EXPECT_FALSE(error_of("DROP INDEX t.byname").empty());
  exec("DROP TABLE t");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("t" + ext())));
  EXPECT_NE(error_of("DROP TABLE t").find("does not exist"), std::string::npos);
  exec("DROP TABLE IF EXISTS t");
}

// Changing some fields of a record (what UPDATE asks of a table): the others keep their
// values, a repeated field takes the last value, and bad arguments fail without a change.
TEST_P(SqlWrite, FieldUpdatesChangeOnlyTheirFields) {
  exec("CREATE TABLE t (a INTEGER, s CHAR(5), m BLOB(10, 1), n NUMERIC(6, 2))");
  exec("INSERT INTO t VALUES (1, 'one', 'memo', 1.5), (2, 'two', NULL, NULL)");
  const std::string path = dir_.file("t" + ext());
  {
    auto t = open_table(path);
    t->update_fields(t->row_id(1), {3, 1, 3},
                     {Value::integer(7), Value::text("x"), Value::decimal(Decimal{250, 2})});
    t->update_fields(t->row_id(0), {2}, {Value::text("new memo")});
  }
  EXPECT_EQ(rows("SELECT a, s, m, n FROM t ORDER BY a"),
            (Rows{"1|one|new memo|1.50", "2|x|NULL|2.50"}));
  const std::string before = file_bytes(path);
  auto t = open_table(path);
  for (const auto& [fields, values] :
       std::vector<std::pair<std::vector<int>, Row>>{{{9}, {Value::integer(1)}},
                                                     {{-1}, {Value::integer(1)}},
                                                     {{0, 1}, {Value::integer(1)}}}) {
    try {
      t->update_fields(t->row_id(0), fields, values);
      ADD_FAILURE() << "no error for field " << fields[0];
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kInvalid) << e.what();
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  t.reset();
  EXPECT_EQ(file_bytes(path), before);
}

// A Database keeps its tables open between statements; what another program writes meanwhile
// (here another open of the table adds rows, another Database makes the table anew with other
// columns) is
// what the next statement sees and changes.
TEST_P(SqlWrite, TablesKeptOpenSeeWhatOthersWroteBetweenStatements) {
  const std::string path = dir_.file("t" + ext());
  exec("CREATE TABLE t (a INTEGER, s CHAR(5))");
  EXPECT_EQ(exec("INSERT INTO t VALUES (1, 'x')"), 1);
  {
    auto other = open_table(path);
    other->begin();
    for (int i = 2; i <= 200; ++i) other->insert({Value::integer(i), Value::text("y")});
    other->commit();
  }
  EXPECT_EQ(exec("UPDATE t SET s = 'z' WHERE a > 100"), 100);
  EXPECT_EQ(exec("INSERT INTO t VALUES (201, 'w')"), 1);
  EXPECT_EQ(one("SELECT COUNT(*) FROM t WHERE s = 'z'"), "100");
  EXPECT_EQ(open_table(path)->row_count(), 201u);
  Database other(dir_.path(), GetParam());
  other.execute("DROP TABLE t");
  other.execute("CREATE TABLE t (a INTEGER, extra CHAR(3))");
  EXPECT_EQ(exec("INSERT INTO t VALUES (5, 'abc')"), 1);
  EXPECT_EQ(rows("SELECT a, extra FROM t"), (Rows{"5|abc"}));
}

INSTANTIATE_TEST_SUITE_P(Drivers, SqlWrite, ::testing::Values("PARADOX", "DBASE"));

// Tags of another program, with key expressions, FOR conditions, unique and descending
// flags, come through an ALTER as they were.
TEST(SqlAlter, KeepsForeignDbaseTags) {
  TempDir dir;
  for (const char* f : {"ORDERS.DBF", "ORDERS.MDX"})
    dir.copy_in(std::string(TESSALY_CORPUS_DIR) + "/dbase/mdx-xbase64/" + f);
  const std::string path = dir.file("ORDERS.DBF");
  Rows before = index_list(path);
  ASSERT_EQ(before.size(), 12u);
  Database db(dir.path(), "DBASE");
  db.execute("ALTER TABLE orders ADD note CHAR(5)");
  EXPECT_EQ(index_list(path), before);
  auto n = db.execute("SELECT COUNT(*) FROM orders WHERE note = ''");
  ASSERT_TRUE(n.rows->next());
  EXPECT_EQ(n.rows->row()[0].as_int(), 420);
  n.rows.reset();  // an open result keeps its tables' read lock
  // SHIPPED appears only in a FOR condition and inside IIF(): both count as uses.
  try {
    db.execute("ALTER TABLE orders DROP shipped");
    ADD_FAILURE() << "dropping SHIPPED was accepted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("drop the index first"), std::string::npos) << e.what();
  }
  EXPECT_EQ(index_list(path), before);
}

// The rebuilt table is of the old one's kind: version, block size and code page.
TEST(SqlAlter, KeepsTheKindOfTable) {
  struct Case {
    const char* file;
    int version, block_size, codepage;
    std::vector<size_t> header_bytes;  // where the file says so
  } cases[] = {
      {"p.db", 50, 4096, 437, {0x05, 0x39, 0x6A, 0x6B}},  // block size, version, code page
      {"d.dbf", 0, 0, 437, {0, 29}},                      // version byte, language driver
      {"v.dbf", 0x30, 0, 1252, {0, 29}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    CreateOptions o;
    o.version = c.version;
    o.block_size = c.block_size;
    o.codepage = c.codepage;
    Field id{"id", FieldType::kNumeric, 5};
    Field name{"name", FieldType::kChar, 6};
    create_table(dir.file(c.file), Schema({id, name}), o);
    Database db(dir.path(), "PARADOX");
    db.execute(std::string("INSERT INTO \"") + c.file + "\" VALUES (1, 'Äx')");
    std::string before = file_bytes(dir.file(c.file));
    db.execute(std::string("ALTER TABLE \"") + c.file + "\" ADD note CHAR(3)");
    std::string after = file_bytes(dir.file(c.file));
    for (size_t at : c.header_bytes) EXPECT_EQ(before[at], after[at]) << c.file << " byte " << at;
    auto r = db.execute(std::string("SELECT name FROM \"") + c.file + "\"");
    ASSERT_TRUE(r.rows->next());
    EXPECT_EQ(r.rows->row()[0].as_text(), "Äx") << c.file;
  }
}

// A Paradox DELETE closes the gaps its rows leave in one block at once. What it writes must be
// what removing the same rows one at a time (last to first) writes: the same rows left in the
// same blocks, the same indexes, the memos of the removed rows given back.
TEST(SqlDelete, ParadoxGapsClosedAtOnceWriteWhatSingleRemovalsWrite) {
  struct Case {
    const char* name;
    std::vector<std::string> make;  // statements; none for the corpus's encrypted table
    const char* table;
    const char* key;
    std::function<bool(int)> doomed;  // by key
  };
  const Case cases[] = {
      {"keyed, indexed, memos",
       {"CREATE TABLE t (ID INTEGER, NAME CHAR(24), NOTE BLOB(10,1), PRIMARY KEY (ID))",
        "CREATE INDEX NAMEX ON t (NAME)"},
       "t",
       "ID",
       // Rows scattered over every block, whole blocks, the table's first and last rows.
       [](int id) { return id % 3 == 0 || (id >= 500 && id <= 900) || id == 1 || id == 3000; }},
      {"unkeyed",
       {"CREATE TABLE t (ID INTEGER, NAME CHAR(24), NOTE BLOB(10,1))"},
       "t",
       "ID",
       [](int id) { return id % 4 != 1 || id < 40; }},
      {"encrypted",
       {},
       "crypt7",
       "\"Id\"",
       [](int id) { return id % 5 == 0 || id % 5 == 2 || id > 350; }},
  };
  OpenOptions o;
  o.password = [](const std::string&) { return std::optional<std::string>("Secret7"); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir by_sql, by_rows;
    for (TempDir* dir : {&by_sql, &by_rows}) {
      if (c.make.empty()) {
        dir->copy_in(TESSALY_CORPUS_DIR "/paradox/generated/crypt7.db");
        continue;
      }
      Database db(dir->path(), "PARADOX");
      for (const std::string& sql : c.make) db.execute(sql);
      db.execute("INSERT INTO t VALUES (1, 'row 1', 'memo 1')");
      for (int have = 1; have < 3000; have *= 2)
        db.execute("INSERT INTO t SELECT ID + " + std::to_string(have) + ", 'row ' || (ID + " +
                   std::to_string(have) + "), NOTE || ' and more' FROM t WHERE ID + " +
                   std::to_string(have) + " <= 3000");
    }
    const std::string path = std::string(c.table) + ".db";

    // The same rows, one remove() each, last to first.
    OpenOptions w = o;
    w.lock = LockMode::kExclusive;
    std::string doomed_keys;
    size_t single = 0;
    {
      std::unique_ptr<Table> t = open_table(by_rows.file(path), w);
      std::vector<RowId> ids;
      auto cursor = t->scan();
      while (cursor->next()) {
        const int key = static_cast<int>(cursor->row()[0].as_int());
        if (!c.doomed(key)) continue;
        ids.push_back(cursor->id());
        doomed_keys += (doomed_keys.empty() ? "" : ", ") + std::to_string(key);
      }
      cursor.reset();
      t->begin();
      for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        t->remove(*it);
        t->forget_row_ids();
      }
      t->commit();
      single = ids.size();
    }
    Database sql(by_sql.path(), "PARADOX", o);
    const int64_t removed = sql.execute("DELETE FROM " + std::string(c.table) + " WHERE " + c.key +
                                        " IN (" + doomed_keys + ")")
                                .rows_affected;
    ASSERT_GT(single, 0u);
    EXPECT_EQ(static_cast<size_t>(removed), single);
    EXPECT_TRUE(folder_bytes(by_sql.path()) == folder_bytes(by_rows.path())) << "the files differ";
    for (const auto& finding : check_table(by_sql.file(path), o, false))
      ADD_FAILURE() << finding.file << ": " << finding.what;
  }
}

// ALTER rebuilds an encrypted Paradox table encrypted with the same password, asking for it
// once, and its new memos are encrypted as well.
TEST(SqlAlter, KeepsAParadoxTablesEncryption) {
  TempDir dir;
  const std::string p = dir.copy_in(TESSALY_CORPUS_DIR "/paradox/generated/crypt7.db");
  OpenOptions with;
  int asked = 0;
  with.password = [&asked](const std::string&) {
    ++asked;
    return std::optional<std::string>("Secret7");
  };
  Database db(dir.path(), "PARADOX", with);
  db.execute("ALTER TABLE crypt7 ADD note BLOB(10, 1), DROP \"Value\"");
  EXPECT_EQ(asked, 1);
  db.execute("INSERT INTO crypt7 (Id, Text, note) VALUES (401, 'secret row 400', '" +
             std::string(200, 'm') + "')");
  try {
    open_table(p);
    ADD_FAILURE() << "the rebuilt table opened without a password";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kPassword);
  }
  auto r =
      db.execute("SELECT COUNT(*), MIN(Text), MAX(Text), MAX(\"When\"), MAX(note) FROM crypt7");
  ASSERT_TRUE(r.rows->next());
  EXPECT_EQ(r.rows->row()[0].as_int(), 401);
  EXPECT_EQ(r.rows->row()[1].as_text(), "secret row 000");
  EXPECT_EQ(r.rows->row()[2].as_text(), "secret row 400");
  EXPECT_EQ(r.rows->row()[4].as_text(), std::string(200, 'm'));
  EXPECT_EQ(file_bytes(p).find("secret row"), std::string::npos);
  EXPECT_EQ(file_bytes(dir.file("crypt7.mb")).find("mmmmmmmm"), std::string::npos);
}

// A table rebuilt by ALTER stores its own name wherever a freshly made table of that shape
// does (the .mdx header, a dBASE IV memo header, Paradox .db, .px, .Xnn and .Ynn headers), never
// the name of the copy it was built as.
TEST(SqlAlter, StoredNamesAreThoseOfAFreshTable) {
  struct Case {
    const char* driver;
    const char* create;  // %s: the extra column, there from the start in the fresh table
    std::vector<const char*> indexes;
  } cases[] = {
      {"DBASE",
       "CREATE TABLE orders (id INTEGER, name CHAR(8), memo BLOB(10,1)%s)",
       {"CREATE INDEX byname ON orders (name)"}},
      {"PARADOX",
       "CREATE TABLE Orders (id INTEGER, name CHAR(8), memo BLOB(10,1)%s, PRIMARY KEY (id))",
       {"CREATE INDEX name ON Orders (name)", "CREATE INDEX byboth ON Orders (name, id)"}},
  };
  const char* rows =
      "INSERT INTO orders (id, name, memo) VALUES (2, 'pear', 'x'), (1, 'fig', NULL)";
  for (const Case& c : cases) {
    auto create = [&](const std::string& extra) {
      std::string sql = c.create;
      return sql.replace(sql.find("%s"), 2, extra);
    };
    TempDir altered, fresh;
    Database a(altered.path(), c.driver);
    a.execute(create(""));
    a.execute(rows);
    for (const char* ix : c.indexes) a.execute(ix);
    a.execute("ALTER TABLE orders ADD note CHAR(5)");
    Database f(fresh.path(), c.driver);
    f.execute(create(", note CHAR(5)"));
    f.execute(rows);
    for (const char* ix : c.indexes) f.execute(ix);
    auto listing = [](const TempDir& d) {
      std::vector<std::string> out;
      for (const auto& e : std::filesystem::directory_iterator(d.path()))
        out.push_back(e.path().filename().string());
      std::sort(out.begin(), out.end());
      return out;
    };
    ASSERT_EQ(listing(altered), listing(fresh)) << c.driver;
    // The rows and keys are the same, so the files are too, byte for byte (dates included,
    // both being written today).
    for (const std::string& n : listing(fresh)) {
      std::string x = file_bytes(altered.file(n)), y = file_bytes(fresh.file(n));
      auto at = std::mismatch(x.begin(), x.end(), y.begin(), y.end());
      EXPECT_TRUE(x == y) << n << " differs from byte " << (at.first - x.begin()) << " on";
    }
  }
}

class SqlTypes : public SqlTest {};

TEST_F(SqlTypes, TypesMapToTheFormatOrFailNamingColumnAndType) {
  exec(
      "CREATE TABLE p (a SMALLINT, b INTEGER, c FLOAT, d NUMERIC(10,2), e MONEY, f DATE, "
      "g TIME, h TIMESTAMP, i BOOLEAN, j BYTES(4), k BLOB(10,1), l AUTOINC)");
  auto t = open_table(dir_.file("p.db"));
  const char* expected[] = {"SMALLINT", "INTEGER",   "FLOAT",   "BCD",   "MONEY", "DATE",
                            "TIME",     "TIMESTAMP", "BOOLEAN", "BYTES", "MEMO",  "AUTOINC"};
  ASSERT_EQ(t->schema().size(), 12u);
  for (size_t i = 0; i < 12; ++i) EXPECT_STREQ(field_type_name(t->schema()[i].type), expected[i]);
  exec(
      "INSERT INTO p (a, d, f, g, h, i) VALUES (-5, 12.5, '2024-02-29', '13:45:00', "
      "'2024-02-29 13:45:00', TRUE)");
  EXPECT_EQ(one("SELECT a, d, f, g, h, i FROM p"),
            "-5|12.50|2024-02-29|13:45:00|2024-02-29 13:45:00|true");
  std::string e = error_of("CREATE TABLE \"d.dbf\" (x INTEGER, clock TIME)");
  EXPECT_NE(e.find("column clock"), std::string::npos) << e;
  EXPECT_NE(e.find("TIME"), std::string::npos) << e;
  EXPECT_FALSE(std::filesystem::exists(dir_.file("d.dbf")));
  EXPECT_NE(error_of("CREATE TABLE q (a INTEGER, b INTEGER, PRIMARY KEY (b))").find("first"),
            std::string::npos);
  exec("CREATE TABLE k (id INTEGER, name CHAR(5), PRIMARY KEY (id))");
  EXPECT_EQ(open_table(dir_.file("k.db"))->key_fields(), 1);
  // A duplicate key on a late row undoes the rows before it.
  exec("INSERT INTO k VALUES (1, 'a')");
  EXPECT_FALSE(error_of("INSERT INTO k VALUES (2, 'b'), (3, 'c'), (1, 'dup')").empty());
  EXPECT_EQ(rows("SELECT id FROM k"), (Rows{"1"}));
}

class SqlFaults : public SqlTest {
 protected:
  SqlFaults() : SqlTest("PARADOX", options()) {}
  static OpenOptions options() {
    OpenOptions o;
    o.env = &env();
    return o;
  }
  static FaultEnv& env() {
    static FaultEnv e;
    return e;
  }
};

// Every file of the folder with its bytes: what a failed statement must leave as it was.
using Folder = std::map<std::string, std::string>;
Folder folder(const std::string& dir) {
  Folder out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out[e.path().filename().string()] = e.is_directory() ? "<folder>" : file_bytes(e.path());
  return out;
}

// What differs between two folders, by name ("" when nothing does).
std::string changes(const Folder& before, const Folder& after) {
  std::string out;
  for (const auto& [name, bytes] : before) {
    auto it = after.find(name);
    if (it == after.end())
      out += " " + name + " gone;";
    else if (it->second != bytes)
      out += " " + name + " changed;";
  }
  for (const auto& entry : after)
    if (!before.count(entry.first)) out += " " + entry.first + " added;";
  return out;
}

TEST_F(SqlFaults, AlterThatFailsLeavesTheFilesAsTheyWere) {
  // A plain table, and a keyed one with a secondary index and a blob file.
  const std::vector<std::string> cases[] = {
      {"CREATE TABLE % (a INTEGER, b CHAR(4))", "INSERT INTO % VALUES (1, 'one'), (2, 'two')"},
      {"CREATE TABLE % (id INTEGER, name CHAR(8), m BLOB(10, 1), PRIMARY KEY (id))",
       "INSERT INTO % VALUES (1, 'one', 'a memo too long for the record .......'), "
       "(2, 'two', NULL), (3, 'three', 'short')",
       "CREATE INDEX name ON % (name)"},
  };
  for (const auto& c : cases) {
    auto make = [&](const std::string& table) {
      for (std::string sql : c) exec(sql.replace(sql.find('%'), 1, table));
    };
    // A twin altered first tells how many bytes the ALTER writes (its name as long as the
    // table's: the journal holds the file names).
    make("w");
    int64_t start = env().bytes_written();
    exec("ALTER TABLE w ADD c INTEGER");
    const int64_t total = env().bytes_written() - start;
    make("t");
    const Folder before = folder(dir_.path());
    const std::string alter = "ALTER TABLE t ADD c INTEGER";
    for (int64_t budget : {int64_t{0}, int64_t{100}, total / 3, total * 2 / 3, total - 1}) {
      env().fail_writes_after(budget);
      EXPECT_FALSE(error_of(alter).empty()) << c[0] << ": " << budget;
      env().fail_writes_after(-1);
      EXPECT_EQ(changes(before, folder(dir_.path())), "")
          << c[0] << ": after " << budget << " of " << total << " bytes";
    }
    // Each rename the ALTER makes fails in turn, until it makes them all and succeeds.
    int renames = 0;
    for (;; ++renames) {
      env().fail_renames_after(renames);
      const std::string error = error_of(alter);
      env().fail_renames_after(-1);
      if (error.empty()) break;
      EXPECT_EQ(changes(before, folder(dir_.path())), "")
          << c[0] << ": after " << renames << " renames";
    }
    EXPECT_GT(renames, 0) << c[0];
    EXPECT_EQ(rows("SELECT * FROM t"), rows("SELECT * FROM w"));
    exec("DROP TABLE t");
    exec("DROP TABLE w");
  }
}

}  // namespace
}  // namespace tessaly::testing
