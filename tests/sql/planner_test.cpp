// The planner chooses how a statement reads its tables (index look-ups, scans, hash or nested
// loop joins); the rows must not depend on the choice. Every query here runs under each forced
// plan and must give the same rows (or fail alike), on a keyed Paradox table and on a dBASE
// table with index tags. EXPLAIN shows what was chosen.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sql_fixture.h"

namespace tessaly::testing {
namespace {

class SqlPlanner : public SqlTest {
 protected:
  void SetUp() override {
    // Orders by key; customers; texts that read as dates.
    exec(
        "CREATE TABLE po (id INTEGER, c INTEGER, d DATE, t CHAR(10), n NUMERIC(8,2), "
        "PRIMARY KEY (id))");
    exec(
        "CREATE TABLE \"xo.dbf\" (id NUMERIC(6,0), c NUMERIC(6,0), d DATE, t CHAR(10), "
        "n NUMERIC(8,2))");
    // The same orders again, keyed alike, with secondary indexes: composite, descending, on
    // text, each with duplicates and blanks in its leading field.
    exec(
        "CREATE TABLE ps (id INTEGER, c INTEGER, d DATE, t CHAR(10), n NUMERIC(8,2), "
        "PRIMARY KEY (id))");
    for (const char* t : {"po", "\"xo.dbf\"", "ps"})
      exec(std::string("INSERT INTO ") + t +
           " VALUES (1, 10, '2024-01-01', 'abc', 1.5), (2, 20, '2024-01-02', 'b', 2),"
           " (3, 10, NULL, 'B', NULL), (4, NULL, '2023-12-31', NULL, -1),"
           " (5, 30, '2024-01-01', 'abc  x', 0.25), (6, 20, '2024-02-01', 'zz', 100),"
           " (7, 40, '2024-01-01', '', 3)");
    exec("INSERT INTO \"xo.dbf\" VALUES (3, 50, '2024-03-01', 'dup', 9)");
    exec("CREATE INDEX ix_cn ON ps (c, n)");
    exec("CREATE INDEX t ON ps (t)");
    exec("CREATE INDEX ix_d ON ps (d DESC)");
    exec("CREATE INDEX ix_id ON \"xo.dbf\" (id)");
    exec("CREATE INDEX ix_t ON \"xo.dbf\" (t)");
    exec("CREATE INDEX ix_d ON \"xo.dbf\" (d)");
    exec("CREATE TABLE pc (id INTEGER, name CHAR(10), PRIMARY KEY (id))");
    exec("CREATE TABLE \"xc.dbf\" (id NUMERIC(6,0), name CHAR(10))");
    for (const char* t : {"pc", "\"xc.dbf\""})
      exec(std::string("INSERT INTO ") + t +
           " VALUES (10, 'ten'), (20, 'twenty'), (30, 'thirty'), (50, 'fifty'), (60, 'sixty')");
    exec("CREATE INDEX ix_cid ON \"xc.dbf\" (id)");
    exec("CREATE TABLE strs (s CHAR(12), k INTEGER)");
    exec("INSERT INTO strs VALUES ('2024-01-01', 1), ('1', 2), ('abc', 3)");
    exec("CREATE TABLE nums (x FLOAT, y NUMERIC(6,2))");
    exec("INSERT INTO nums VALUES (2, 2), (2.5, 2.5), (NULL, NULL), (3, 3.00), (1e300, 10)");
  }

  // The rows (sorted, so that only the set counts) or "error", under the given choices.
  std::vector<std::string> run(const std::string& sql, bool indexes, bool hash,
                               bool index_joins = false, bool in_order = false) {
    QueryOptions q;
    q.use_indexes = indexes;
    q.use_hash_joins = hash;
    q.force_index_joins = index_joins;
    Database db(dir_.path(), "PARADOX", {}, q);
    std::vector<std::string> out;
    try {
      StatementResult r = db.execute(sql);
      while (r.rows->next()) {
        std::string line;
        for (const Value& v : r.rows->row()) line += (v.is_null() ? "NULL" : v.to_string()) + "|";
        out.push_back(line);
      }
    } catch (const Error&) {
      return {"error"};
    }
    if (!in_order) std::sort(out.begin(), out.end());
    return out;
  }

  std::string plan(const std::string& sql, QueryOptions q = {}) {
    Database db(dir_.path(), "PARADOX", {}, q);
    StatementResult r = db.execute("EXPLAIN " + sql);
    std::string out;
    while (r.rows->next()) out += r.rows->row()[0].as_text() + "\n";
    return out;
  }
};

TEST_F(SqlPlanner, EveryPlanGivesTheSameRows) {
  const char* const queries[] = {
      "SELECT * FROM {O} WHERE id = 3",
      "SELECT * FROM {O} WHERE id = 3.0",
      "SELECT * FROM {O} WHERE id = 2.5",
      "SELECT * FROM {O} WHERE 3 = id",
      "SELECT * FROM {O} WHERE id IN (1, 3, 3, 99, NULL)",
      "SELECT * FROM {O} WHERE id IN (2.0, 2.5)",
      "SELECT * FROM {O} WHERE id NOT IN (1, 3)",
      "SELECT * FROM {O} WHERE id BETWEEN 2 AND 5",
      "SELECT * FROM {O} WHERE id > 4",
      "SELECT * FROM {O} WHERE id >= 4.5 AND id < 7",
      "SELECT * FROM {O} WHERE id < 3.5",
      "SELECT * FROM {O} WHERE id > 2 AND id <= 2",
      "SELECT * FROM {O} WHERE t = 'abc'",
      "SELECT * FROM {O} WHERE t = 'abc   '",
      "SELECT * FROM {O} WHERE t = ''",
      "SELECT * FROM {O} WHERE t IN ('B', 'b', 'zz')",
      "SELECT * FROM {O} WHERE t BETWEEN 'a' AND 'b'",
      "SELECT * FROM {O} WHERE t > 'abc'",
      "SELECT * FROM {O} WHERE c = 10",
      "SELECT * FROM {O} WHERE c IN (10, 40, 99, NULL)",
      "SELECT * FROM {O} WHERE c BETWEEN 15 AND 30",
      "SELECT * FROM {O} WHERE c > 10 AND c < 40",
      "SELECT * FROM {O} WHERE c = 20 AND n = 100",
      "SELECT * FROM {O} WHERE c = 10.5",
      "SELECT * FROM {O} WHERE d > '2024-01-01' AND d <= '2024-02-01'",
      "SELECT * FROM {O} WHERE d >= '2023-12-31' AND d < '2024-01-02'",
      "SELECT * FROM {O} WHERE d = '2024-01-01'",
      "SELECT * FROM {O} WHERE d = DATE '2024-01-01' AND id > 1",
      "SELECT * FROM {O} WHERE d BETWEEN '2024-01-01' AND '2024-01-31'",
      "SELECT * FROM {O} WHERE d IN ('2024-01-01')",
      "SELECT * FROM {O} WHERE d IN (SELECT s FROM strs WHERE k = 1)",
      "SELECT * FROM {O} WHERE id IN (SELECT k FROM strs)",
      "SELECT * FROM {O} WHERE t IN (SELECT s FROM strs)",
      "SELECT * FROM {O} WHERE id IN (SELECT s FROM strs)",
      "SELECT * FROM {O} WHERE id = 'abc'",
      "SELECT * FROM {O} WHERE d = 'not a date'",
      "SELECT o.id, c.name FROM {O} o JOIN {C} c ON o.c = c.id",
      "SELECT o.id, c.name FROM {O} o JOIN {C} c ON o.c = c.id WHERE c.id = 20",
      "SELECT o.id, c.name FROM {O} o JOIN {C} c ON o.c = c.id WHERE o.c = 20.0",
      "SELECT o.id, c.name FROM {O} o, {C} c WHERE c.id = o.c AND c.id IN (10, 30)",
      "SELECT o.id, c.name FROM {O} o LEFT JOIN {C} c ON o.c = c.id WHERE o.id < 5",
      "SELECT o.id, c.name FROM {O} o RIGHT JOIN {C} c ON o.c = c.id AND c.id = 20",
      "SELECT o.id, c.name FROM {O} o FULL JOIN {C} c ON o.c = c.id",
      "SELECT o.id, s.k FROM {O} o JOIN strs s ON o.d = s.s",
      "SELECT o.id, s.k FROM {O} o JOIN strs s ON o.id = s.k",
      "SELECT o.id, s.k FROM {O} o JOIN strs s ON o.id = s.s",
      "SELECT o.id, s.k FROM {O} o JOIN strs s ON o.t = s.s WHERE s.k = 3",
      "SELECT a.id, b.id FROM {O} a JOIN {O} b ON a.c = b.c AND a.id < b.id",
      "SELECT DISTINCT c FROM {O} WHERE id >= 2",
      "SELECT c, COUNT(*) FROM {O} WHERE id IN (1, 2, 3, 5) GROUP BY c",
      "SELECT id FROM {O} WHERE id > 1 ORDER BY id DESC",
      "SELECT id FROM {O} o WHERE EXISTS (SELECT * FROM {C} c WHERE c.id = o.c AND c.id = 10)",
      // Joins that can look up the other side's key: by a number of another kind, one that is
      // not whole, one too large for the key, NULL, text with trailing blanks.
      "SELECT c.id, o.id, o.t FROM {C} c JOIN {O} o ON o.id * 10 = c.id",
      "SELECT c.id, o.id FROM {C} c JOIN {O} o ON o.c = c.id AND o.id > 2",
      "SELECT n.x, o.id FROM nums n JOIN {O} o ON o.id = n.x",
      "SELECT n.y, o.id FROM nums n JOIN {O} o ON o.id = n.y WHERE o.t <> 'zz'",
      "SELECT n.x, o.id, o.n FROM nums n JOIN {O} o ON o.n = n.x",
      "SELECT n.y, o.id, o.n FROM nums n JOIN {O} o ON o.n = n.y",
      "SELECT a.t, b.id FROM {O} a JOIN {O} b ON b.t = a.t",
      "SELECT s.s, o.id FROM strs s JOIN {O} o ON o.t = s.s",
      "SELECT s.s, o.id FROM strs s JOIN {O} o ON o.d = s.s",
      "SELECT s.k, o.id FROM strs s JOIN {O} o ON o.id = s.s",
      "SELECT c.name, o.id, x.id FROM {C} c JOIN {O} o ON o.c = c.id JOIN {O} x ON x.id = o.id",
      "SELECT c.name, o.id FROM {C} c LEFT JOIN {O} o ON o.id = c.id / 10",
      "SELECT c.name, o.id FROM {C} c LEFT JOIN {O} o ON o.id = c.id / 10 AND o.n > 1",
      "SELECT c.name, o.id FROM {C} c LEFT JOIN {O} o ON o.id = c.id / 10 AND c.id > 20",
      "SELECT c.name, o.id FROM {O} o RIGHT JOIN {C} c ON c.id = o.c WHERE o.id IS NULL",
      "SELECT n.x, o.id FROM nums n LEFT JOIN {O} o ON o.id = n.x",
  };
  for (const char* q : queries) {
    std::vector<std::string> keyed;  // the rows from po, which ps must repeat
    for (const char* fmt : {"p", "x", "s"}) {
      std::string sql = q;
      const char* orders = fmt[0] == 'p' ? "po" : fmt[0] == 's' ? "ps" : "\"xo.dbf\"";
      for (auto [mark, table] :
           {std::pair{"{O}", orders}, std::pair{"{C}", fmt[0] == 'x' ? "\"xc.dbf\"" : "pc"}})
        for (size_t at; (at = sql.find(mark)) != std::string::npos;) sql.replace(at, 3, table);
      SCOPED_TRACE(sql);
      const auto chosen = run(sql, true, true);
      if (fmt[0] == 'p') keyed = chosen;
      if (fmt[0] == 's') {
        EXPECT_EQ(chosen, keyed);
      }
      EXPECT_EQ(chosen, run(sql, false, true));
      EXPECT_EQ(chosen, run(sql, true, false));
      EXPECT_EQ(chosen, run(sql, false, false));
      EXPECT_EQ(chosen, run(sql, true, true, true));
      EXPECT_EQ(chosen, run(sql, true, false, true));
    }
  }
  // The answers themselves, for the cases that once depended on the plan.
  EXPECT_EQ(run("SELECT id FROM po WHERE d IN (SELECT s FROM strs WHERE k = 1)", true, true),
            (std::vector<std::string>{"1|", "5|", "7|"}));
  EXPECT_EQ(run("SELECT o.id FROM po o JOIN strs s ON o.id = s.s", true, true),
            (std::vector<std::string>{"error"}));
  EXPECT_EQ(run("SELECT id, t FROM \"xo.dbf\" WHERE id = 3", true, true),
            (std::vector<std::string>{"3|B|", "3|dup|"}));
}

TEST_F(SqlPlanner, ExplainShowsIndexUse) {
  EXPECT_NE(plan("SELECT * FROM po WHERE id = 3").find("Index look-up po.db by primary key (id)"),
            std::string::npos)
      << plan("SELECT * FROM po WHERE id = 3");
  EXPECT_NE(plan("SELECT * FROM \"xo.dbf\" WHERE id IN (3, 4)").find("by index IX_ID (id)"),
            std::string::npos)
      << plan("SELECT * FROM \"xo.dbf\" WHERE id IN (3, 4)");
  EXPECT_NE(plan("SELECT * FROM \"xo.dbf\" WHERE t = 'b'").find("by index IX_T (t)"),
            std::string::npos);
  // A one-sided range reads a dBASE table through its tag row by row: a scan is cheaper.
  EXPECT_NE(plan("SELECT * FROM \"xo.dbf\" WHERE id > 3").find("Scan xo.dbf"), std::string::npos);
  QueryOptions no_index;
  no_index.use_indexes = false;
  EXPECT_EQ(plan("SELECT * FROM po WHERE id = 3", no_index).find("Index"), std::string::npos);
}

TEST_F(SqlPlanner, SecondaryIndexesServeLookUpsAndJoins) {
  const std::string eq = plan("SELECT * FROM ps WHERE c = 10");
  EXPECT_NE(eq.find("Index look-up ps.db by index ix_cn (c, n) for ps.c = 10"), std::string::npos)
      << eq;
  const std::string desc = plan("SELECT * FROM ps WHERE d BETWEEN '2024-01-01' AND '2024-01-31'");
  EXPECT_NE(desc.find("by index ix_d (d)"), std::string::npos) << desc;
  QueryOptions forced;
  forced.force_index_joins = true;
  const std::string join = plan("SELECT s.k, o.id FROM strs s LEFT JOIN ps o ON o.c = s.k", forced);
  EXPECT_NE(join.find("for each row: Index look-up ps.db by index ix_cn (c, n) = s.k"),
            std::string::npos)
      << join;
  // Rows come back once each, in the index's order: by c, then n (blank first), then key.
  EXPECT_EQ(run("SELECT id FROM ps WHERE c IN (20, 10)", true, true, false, true),
            (std::vector<std::string>{"3|", "1|", "2|", "6|"}));
  EXPECT_EQ(run("SELECT id FROM ps WHERE d BETWEEN '2023-01-01' AND '2025-01-01'", true, true,
                false, true),
            (std::vector<std::string>{"6|", "2|", "1|", "5|", "7|", "4|"}));
}

TEST_F(SqlPlanner, StaleOrDamagedSecondaryIndexesAreNotRead) {
  namespace fs = std::filesystem;
  const std::string query = "SELECT id FROM ps WHERE c BETWEEN 15 AND 30";
  // The index files as they are, then a write the index follows, then the old files back:
  // an index that misses a row that has come into the range. The plan still names the index
  // (it is compared with the records only when searched), the rows come from a scan.
  std::vector<std::pair<fs::path, std::string>> saved;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("ps.", 0) == 0 && name != "ps.db" && name != "ps.px") {
      std::ifstream in(e.path(), std::ios::binary);
      saved.emplace_back(e.path(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }
  ASSERT_FALSE(saved.empty());
  exec("UPDATE ps SET c = 25 WHERE id = 1");
  const std::vector<std::string> want{"1|", "2|", "5|", "6|"};
  EXPECT_EQ(run(query, true, true), want);
  EXPECT_NE(plan(query).find("by index ix_cn"), std::string::npos) << plan(query);
  for (const auto& [file, bytes] : saved) std::ofstream(file, std::ios::binary) << bytes;
  EXPECT_EQ(run(query, true, true), want);
  EXPECT_EQ(rows(query + " ORDER BY id"), (std::vector<std::string>{"1", "2", "5", "6"}));
  // Data files cut back to their headers, which still count every record: the index cannot
  // be read, the table still can.
  exec("UPDATE ps SET c = 20 WHERE id = 1");
  EXPECT_NE(plan(query).find("by index ix_cn"), std::string::npos) << plan(query);
  for (const auto& [file, bytes] : saved)
    if (file.extension().string().substr(0, 2) == ".X" ||
        file.extension().string().substr(0, 2) == ".x")
      fs::resize_file(file, static_cast<uint8_t>(bytes[2]) | static_cast<uint8_t>(bytes[3]) << 8);
  EXPECT_EQ(run(query, true, true), want);
  EXPECT_EQ(rows(query + " ORDER BY id"), (std::vector<std::string>{"1", "2", "5", "6"}));
}

TEST_F(SqlPlanner, SecondaryIndexesWrittenByParadoxAreRead) {
  namespace fs = std::filesystem;
  const fs::path from = fs::path(TESSALY_CORPUS_DIR) / "paradox/paradoxdriver";
  for (const char* table : {"joins/C", "db/AREACODES"})
    for (const auto& e : fs::directory_iterator((from / table).parent_path()))
      if (e.path().stem() == (from / table).filename() && e.path().extension() != ".json")
        fs::copy_file(e.path(), fs::path(dir_.path()) / e.path().filename());
  const std::string p = plan("SELECT * FROM C WHERE B IN (4, 6)");
  EXPECT_NE(p.find("Index look-up C.DB by index B (B)"), std::string::npos) << p;
  // An index on text under a language sort order, which orders it unlike the query: not
  // searched.
  const std::string text = plan("SELECT * FROM AREACODES WHERE State = 'NY'");
  EXPECT_NE(text.find("Scan AREACODES.DB"), std::string::npos) << text;
  EXPECT_EQ(run("SELECT AC FROM AREACODES WHERE State = 'NY'", true, true).size(), 14u);
  for (const char* q :
       {"SELECT * FROM C WHERE B IN (4, 6)", "SELECT * FROM C WHERE A BETWEEN 2 AND 3",
        "SELECT * FROM C WHERE A = 3", "SELECT x.B, y.B FROM C x LEFT JOIN C y ON y.A = x.C"}) {
    SCOPED_TRACE(q);
    const auto chosen = run(q, true, true);
    EXPECT_FALSE(chosen.empty());
    EXPECT_EQ(chosen, run(q, false, true));
    EXPECT_EQ(chosen, run(q, true, false, true));
  }
}

TEST_F(SqlPlanner, SecondaryIndexFollowsWritesOfTheSameSession) {
  // db_ keeps the table open: its index is read, written by the UPDATE, read again.
  EXPECT_EQ(rows("SELECT id FROM ps WHERE c = 30"), (std::vector<std::string>{"5"}));
  exec("UPDATE ps SET c = 30 WHERE id IN (1, 2)");
  exec("DELETE FROM ps WHERE id = 5");
  exec("INSERT INTO ps VALUES (9, 30, NULL, 'new', NULL)");
  EXPECT_EQ(rows("SELECT id FROM ps WHERE c = 30 ORDER BY id"),
            (std::vector<std::string>{"1", "2", "9"}));
  EXPECT_EQ(rows("SELECT id FROM ps WHERE c IN (10, 30) AND n IS NULL ORDER BY id"),
            (std::vector<std::string>{"3", "9"}));
}

TEST_F(SqlPlanner, ExplainShowsIndexJoins) {
  // One order by key: its customer is looked up by key rather than all customers hashed.
  for (int id = 100; id < 120; ++id)
    exec("INSERT INTO pc VALUES (" + std::to_string(id) + ", 'more')");
  const std::string p =
      plan("SELECT o.id, c.name FROM pc c JOIN po o ON o.c = c.id WHERE o.id = 2");
  EXPECT_NE(p.find("Index nested-loop join (inner) on o.c = c.id"), std::string::npos) << p;
  EXPECT_NE(p.find("  Index look-up po.db by primary key (id) for o.id = 2"), std::string::npos)
      << p;
  EXPECT_NE(p.find("  for each row: Index look-up pc.db by primary key (id) = o.c"),
            std::string::npos)
      << p;
  // Every order: hashing the customers reads less than a look-up per order.
  const std::string all = plan("SELECT o.id, c.name FROM pc c JOIN po o ON o.c = c.id");
  EXPECT_NE(all.find("Hash join (inner)"), std::string::npos) << all;
  QueryOptions forced;
  forced.force_index_joins = true;
  const std::string f =
      plan("SELECT o.id, c.name FROM po o JOIN \"xc.dbf\" c ON o.c = c.id", forced);
  EXPECT_NE(f.find("for each row: Index look-up xc.dbf by index IX_CID (id) = o.c"),
            std::string::npos)
      << f;
  const std::string left =
      plan("SELECT o.id, c.name FROM po o LEFT JOIN pc c ON o.c = c.id AND c.name > 'a'", forced);
  EXPECT_NE(left.find("Index nested-loop join (left) on o.c = c.id"), std::string::npos) << left;
  EXPECT_NE(left.find("= o.c where c.name > 'a'"), std::string::npos) << left;
}

TEST_F(SqlPlanner, ExplainShowsEqualitiesCarriedAcrossJoins) {
  const std::string p =
      plan("SELECT o.id FROM \"xo.dbf\" o JOIN pc c ON o.c = c.id WHERE c.id = 20");
  // The customer comes by key, the orders' scan tests o.c = 20 on the raw records.
  EXPECT_NE(p.find("Index look-up pc.db by primary key (id) for c.id = 20"), std::string::npos)
      << p;
  EXPECT_NE(p.find("Scan xo.dbf where o.c = 20 [raw]"), std::string::npos) << p;
  EXPECT_NE(p.find("Hash join (inner) on "), std::string::npos) << p;
}

TEST_F(SqlPlanner, KeyOrderStandsInForTheSort) {
  exec("CREATE TABLE pk2 (a INTEGER, b INTEGER, v CHAR(4), PRIMARY KEY (a, b))");
  exec("INSERT INTO pk2 VALUES (2, 1, 'x'), (1, 5, 'y'), (2, 0, 'z'), (1, 1, 'w'), (-4, 9, 'v')");
  const char* const queries[] = {
      "SELECT id, c FROM po ORDER BY id",
      "SELECT id, c FROM po WHERE id BETWEEN 2 AND 6 ORDER BY id",
      "SELECT id FROM po WHERE id IN (5, 1, 3, 3) ORDER BY id",
      "SELECT id, n FROM po WHERE id > 2 AND n > 0 ORDER BY 1",
      "SELECT DISTINCT id FROM po WHERE c = 10 ORDER BY id",
      "SELECT id, t FROM po WHERE t >= 'a' ORDER BY id",
      "SELECT id FROM po ORDER BY id DESC",
      "SELECT a, b, v FROM pk2 ORDER BY a",
      "SELECT a, b, v FROM pk2 WHERE a = 2 ORDER BY a",
      "SELECT v, a FROM pk2 WHERE a >= 1 ORDER BY a",
  };
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    const auto sorted = run(sql, false, true, false, true);
    EXPECT_EQ(run(sql, true, true, false, true), sorted);
    std::vector<std::string> set = sorted;
    std::sort(set.begin(), set.end());
    EXPECT_EQ(run(sql, true, true), set);
  }
  for (const char* sql : {"SELECT id, c FROM po WHERE id BETWEEN 2 AND 6 ORDER BY id",
                          "SELECT a, v FROM pk2 ORDER BY a"}) {
    const std::string p = plan(sql);
    EXPECT_NE(p.find("in key order for ORDER BY"), std::string::npos) << p;
    EXPECT_EQ(p.find("Sort"), std::string::npos) << p;
  }
  // Descending, by a field that is not the key's first, or by text: sorted.
  for (const char* sql :
       {"SELECT id FROM po ORDER BY id DESC", "SELECT a, b FROM pk2 ORDER BY b",
        "SELECT id, d FROM po ORDER BY d", "SELECT id FROM \"xo.dbf\" ORDER BY id"}) {
    const std::string p = plan(sql);
    EXPECT_EQ(p.find("in key order"), std::string::npos) << p;
  }
}

TEST_F(SqlPlanner, DbaseTagStandsInForTheSortWhereItNarrows) {
  // xo's last record repeats id 3 and its dates are out of order: only the tag's order sorts.
  const char* const queries[] = {
      "SELECT id FROM \"xo.dbf\" WHERE id BETWEEN 2 AND 6 ORDER BY id",
      "SELECT id FROM \"xo.dbf\" WHERE id IN (7, 3, 1, NULL, 3) ORDER BY id",
      "SELECT d FROM \"xo.dbf\" WHERE d BETWEEN '2023-01-01' AND '2024-12-31' ORDER BY d",
  };
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    const std::string p = plan(sql);
    EXPECT_NE(p.find("in key order for ORDER BY"), std::string::npos) << p;
    EXPECT_EQ(p.find("Sort"), std::string::npos) << p;
    EXPECT_EQ(run(sql, true, true, false, true), run(sql, false, true, false, true));
  }
  // Open at one end, a tag is not the access; by text, the sort collates.
  for (const char* sql : {"SELECT id FROM \"xo.dbf\" WHERE id > 2 ORDER BY id",
                          "SELECT t FROM \"xo.dbf\" WHERE t BETWEEN 'a' AND 'z' ORDER BY t"}) {
    const std::string p = plan(sql);
    EXPECT_EQ(p.find("in key order"), std::string::npos) << p;
  }
}

TEST_F(SqlPlanner, DistinctAndGroupingCompareAsFiltersDo) {
  // One column of text and dates: the text reads as a date beside a date, as in a filter.
  const std::string mixed = "CASE WHEN k = 1 THEN s ELSE DATE '2024-01-01' END";
  EXPECT_EQ(one("SELECT COUNT(*) FROM strs WHERE " + mixed + " = DATE '2024-01-01'"), "3");
  EXPECT_EQ(rows("SELECT DISTINCT " + mixed + " FROM strs").size(), 1u);
  EXPECT_EQ(rows("SELECT " + mixed + ", COUNT(*) FROM strs GROUP BY " + mixed),
            (std::vector<std::string>{"2024-01-01|3"}));
  EXPECT_EQ(one("SELECT COUNT(DISTINCT " + mixed + ") FROM strs"), "1");
  EXPECT_EQ(rows("SELECT s FROM strs WHERE k = 1 UNION SELECT d FROM po WHERE id = 1").size(), 1u);
  EXPECT_EQ(rows("SELECT d FROM po UNION SELECT s FROM strs WHERE k = 1").size(), 5u);
  EXPECT_EQ(rows("SELECT s FROM strs WHERE k = 1 INTERSECT SELECT d FROM po"),
            (std::vector<std::string>{"2024-01-01"}));
  EXPECT_EQ(rows("SELECT s FROM strs WHERE k = 1 EXCEPT SELECT d FROM po").size(), 0u);
  // Text beside a number: refused, as a filter refuses to compare them.
  const std::string refused = "CASE WHEN k = 2 THEN s ELSE 1 END";
  EXPECT_NE(error_of("SELECT * FROM strs WHERE " + refused + " = 1"), "");
  EXPECT_NE(error_of("SELECT DISTINCT " + refused + " FROM strs"), "");
  EXPECT_NE(error_of("SELECT COUNT(*) FROM strs GROUP BY " + refused), "");
  EXPECT_NE(error_of("SELECT k FROM strs UNION SELECT s FROM strs"), "");
  // NULL goes with NULL and apart from the rest, whatever else the column holds.
  EXPECT_EQ(rows("SELECT DISTINCT CASE WHEN k = 1 THEN s WHEN k = 2 THEN DATE '2024-01-01' END "
                 "FROM strs"),
            (std::vector<std::string>{"2024-01-01", "NULL"}));
}

TEST_F(SqlPlanner, ExplainTakesOnlySelections) {
  EXPECT_NE(error_of("EXPLAIN DELETE FROM po"), "");
  EXPECT_NE(error_of("EXPLAIN SELECT * FROM nosuch"), "");
  EXPECT_EQ(names("EXPLAIN SELECT 1"), (std::vector<std::string>{"PLAN"}));
}

}  // namespace
}  // namespace tessaly::testing
