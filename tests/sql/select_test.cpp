// Selections: clauses, NULL semantics, joins of both formats, subqueries, grouping, ordering,
// arithmetic and result column names.
#include <gtest/gtest.h>

#include "sql_fixture.h"

namespace tessaly::testing {
namespace {

using Rows = std::vector<std::string>;

class SqlSelect : public SqlTest {
 protected:
  void SetUp() override {
    exec("CREATE TABLE emp (id INTEGER, name CHAR(10), dept INTEGER, salary NUMERIC(8,2))");
    exec(
        "INSERT INTO emp VALUES (1, 'Ann', 10, 1000.50), (2, 'Bob', 10, 2000), "
        "(3, 'Cid', 20, NULL), (4, 'Dee', NULL, 500.25)");
    exec("CREATE TABLE \"dept.dbf\" (id INTEGER, title CHAR(12))");
    exec("INSERT INTO \"dept.dbf\" VALUES (10, 'Sales'), (20, 'Lab'), (30, 'Empty')");
  }
};

TEST_F(SqlSelect, WhereOrderAndNulls) {
  EXPECT_EQ(rows("SELECT name FROM emp WHERE salary > 900 ORDER BY name DESC"),
            (Rows{"Bob", "Ann"}));
  // NULL sorts first ascending, last descending.
  EXPECT_EQ(rows("SELECT id FROM emp ORDER BY dept, id"), (Rows{"4", "1", "2", "3"}));
  EXPECT_EQ(rows("SELECT id FROM emp ORDER BY dept DESC, id"), (Rows{"3", "1", "2", "4"}));
  // Comparisons with NULL are unknown: neither = nor <> holds.
  EXPECT_EQ(rows("SELECT id FROM emp WHERE dept = NULL OR dept <> NULL"), Rows{});
  EXPECT_EQ(rows("SELECT id FROM emp WHERE NOT (dept = 10) ORDER BY id"), (Rows{"3"}));
  EXPECT_EQ(rows("SELECT id FROM emp WHERE dept IS NULL"), (Rows{"4"}));
  EXPECT_EQ(one("SELECT COUNT(*), COUNT(dept), COUNT(DISTINCT dept), SUM(salary) FROM emp"),
            "4|3|2|3500.75");
  EXPECT_EQ(one("SELECT 1 FROM emp WHERE id = 1 AND (NULL OR TRUE)"), "1");
  EXPECT_EQ(rows("SELECT id FROM emp WHERE id NOT IN (1, NULL)"), Rows{});
  // Positions and aliases in ORDER BY.
  EXPECT_EQ(rows("SELECT name AS n, id FROM emp WHERE id < 3 ORDER BY 2 DESC"),
            (Rows{"Bob|2", "Ann|1"}));
  EXPECT_EQ(rows("SELECT id * -1 AS neg FROM emp ORDER BY neg"), (Rows{"-4", "-3", "-2", "-1"}));
}

TEST_F(SqlSelect, JoinsAcrossFormats) {
  EXPECT_EQ(rows("SELECT e.name, d.title FROM emp e JOIN \"dept.dbf\" d ON e.dept = d.id "
                 "ORDER BY e.id"),
            (Rows{"Ann|Sales", "Bob|Sales", "Cid|Lab"}));
  EXPECT_EQ(rows("SELECT e.name, d.title FROM emp e LEFT JOIN \"dept.dbf\" d ON e.dept = d.id "
                 "ORDER BY e.id"),
            (Rows{"Ann|Sales", "Bob|Sales", "Cid|Lab", "Dee|NULL"}));
  EXPECT_EQ(rows("SELECT d.title, e.name FROM emp e RIGHT JOIN \"dept.dbf\" d ON e.dept = d.id "
                 "WHERE e.id IS NULL"),
            (Rows{"Empty|NULL"}));
  EXPECT_EQ(rows("SELECT e.id, d.id FROM emp e FULL JOIN \"dept.dbf\" d ON e.dept = d.id "
                 "ORDER BY 1, 2"),
            (Rows{"NULL|30", "1|10", "2|10", "3|20", "4|NULL"}));
  // A LEFT JOIN's ON condition on the inner side does not drop outer rows.
  EXPECT_EQ(rows("SELECT e.id, d.title FROM emp e LEFT JOIN \"dept.dbf\" d "
                 "ON e.dept = d.id AND d.title = 'Lab' ORDER BY e.id"),
            (Rows{"1|NULL", "2|NULL", "3|Lab", "4|NULL"}));
  // Self join and comma join with a non-equality condition.
  EXPECT_EQ(rows("SELECT a.name, b.name FROM emp a, emp b WHERE a.dept = b.dept AND a.id < b.id"),
            (Rows{"Ann|Bob"}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM emp a, emp b WHERE a.id < b.id"), "6");
  EXPECT_EQ(one("SELECT COUNT(*) FROM emp CROSS JOIN \"dept.dbf\""), "12");
}

TEST_F(SqlSelect, ManyTableJoinsFollowTheirConditions) {
  // Six tables of 300 rows: any cross product of three or more of them would not finish.
  std::string values;
  for (int i = 1; i <= 300; ++i)
    values += std::string(i > 1 ? "," : "") + "(" + std::to_string(i) + ")";
  for (int t = 1; t <= 6; ++t) {
    std::string name = "j" + std::to_string(t) + (t % 2 ? "" : ".dbf");
    exec("CREATE TABLE \"" + name + "\" (id INTEGER)");
    exec("INSERT INTO \"" + name + "\" VALUES " + values);
  }
  EXPECT_EQ(one("SELECT COUNT(*), SUM(j1.id) FROM j5, \"j2.dbf\", j3, \"j6.dbf\", j1, \"j4.dbf\" "
                "WHERE j1.id = \"j2.dbf\".id AND j3.id = \"j2.dbf\".id AND j3.id = \"j4.dbf\".id "
                "AND j5.id = \"j4.dbf\".id + 1 AND \"j6.dbf\".id = j5.id AND j1.id < 100"),
            "99|4950");
}

TEST_F(SqlSelect, Subqueries) {
  EXPECT_EQ(rows("SELECT name FROM emp WHERE dept IN (SELECT id FROM \"dept.dbf\" "
                 "WHERE title = 'Lab')"),
            (Rows{"Cid"}));
  EXPECT_EQ(rows("SELECT title FROM \"dept.dbf\" d WHERE NOT EXISTS "
                 "(SELECT 1 FROM emp e WHERE e.dept = d.id)"),
            (Rows{"Empty"}));
  // Correlated scalar subquery in the select list.
  EXPECT_EQ(rows("SELECT d.title, (SELECT COUNT(*) FROM emp e WHERE e.dept = d.id) FROM "
                 "\"dept.dbf\" d ORDER BY 2 DESC, 1"),
            (Rows{"Sales|2", "Lab|1", "Empty|0"}));
  EXPECT_EQ(rows("SELECT id FROM emp WHERE salary >= ALL (SELECT salary FROM emp WHERE salary "
                 "IS NOT NULL)"),
            (Rows{"2"}));
  EXPECT_EQ(rows("SELECT id FROM emp WHERE salary < ANY (SELECT salary FROM emp) ORDER BY id"),
            (Rows{"1", "4"}));
  // NOT IN over a set holding NULL is never true.
  EXPECT_EQ(rows("SELECT id FROM emp WHERE id NOT IN (SELECT dept FROM emp)"), Rows{});
  // Subqueries of a grouped selection read its group keys.
  EXPECT_EQ(
      rows("SELECT dept, (SELECT COUNT(*) FROM \"dept.dbf\" d WHERE d.id > e.dept) FROM emp e "
           "WHERE dept IS NOT NULL GROUP BY dept HAVING EXISTS (SELECT 1 FROM \"dept.dbf\" d "
           "WHERE d.id = e.dept) ORDER BY dept"),
      (Rows{"10|2", "20|1"}));
  EXPECT_NE(error_of("SELECT (SELECT id FROM emp) FROM emp").find("more than one row"),
            std::string::npos);
}

// An aggregate whose argument reads only outer columns belongs to the outer query: it makes
// that query grouped and the subquery sees its value as an outer reference.
TEST_F(SqlSelect, AggregatesOfOuterColumnsBelongToTheOuterQuery) {
  struct Case {
    const char* sql;
    Rows want;
  } cases[] = {
      {"SELECT (SELECT SUM(e.salary) FROM \"dept.dbf\" d WHERE d.id = 10) FROM emp e", {"3500.75"}},
      // COUNT(*) counts the subquery's rows, SUM(e.id) the outer ones.
      {"SELECT (SELECT COUNT(*) + SUM(e.id) FROM \"dept.dbf\") FROM emp e", {"13"}},
      // The same aggregate in both places is computed once.
      {"SELECT SUM(id), (SELECT SUM(e.id) FROM \"dept.dbf\" WHERE id = 10) FROM emp e", {"10|10"}},
      // Per group of a grouped outer query, also inside the subquery's WHERE.
      {"SELECT dept, (SELECT MAX(e.salary) FROM \"dept.dbf\" d WHERE d.id = e.dept) FROM emp e "
       "GROUP BY dept ORDER BY dept",
       {"NULL|NULL", "10|2000.00", "20|NULL"}},
      {"SELECT dept FROM emp e GROUP BY dept HAVING EXISTS (SELECT 1 FROM \"dept.dbf\" d "
       "WHERE d.id = MIN(e.dept) + 10) ORDER BY dept",
       {"10", "20"}},
      // An argument with a column of the subquery keeps the aggregate there.
      {"SELECT (SELECT COUNT(d.id) FROM \"dept.dbf\" d WHERE d.id > e.dept) FROM emp e "
       "ORDER BY 1",
       {"0", "1", "2", "2"}},
      {"SELECT (SELECT SUM(d.id + e.id) FROM \"dept.dbf\" d) FROM emp e WHERE e.id = 1", {"63"}},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.want) << c.sql;
  // The outer query is grouped now: its plain columns must be group keys, and its WHERE
  // cannot hold the aggregate.
  EXPECT_NE(error_of("SELECT id, (SELECT SUM(e.id) FROM \"dept.dbf\") FROM emp e").find("GROUP BY"),
            std::string::npos);
  EXPECT_NE(error_of("SELECT id FROM emp e WHERE id > (SELECT SUM(e.id) FROM \"dept.dbf\")")
                .find("not allowed"),
            std::string::npos);
  EXPECT_NE(
      error_of("UPDATE emp SET id = (SELECT SUM(emp.id) FROM \"dept.dbf\")").find("not allowed"),
      std::string::npos);
}

TEST_F(SqlSelect, GroupingDistinctAndUnion) {
  EXPECT_EQ(rows("SELECT dept, COUNT(*), SUM(salary), MIN(name), MAX(salary) FROM emp "
                 "GROUP BY dept ORDER BY dept"),
            (Rows{"NULL|1|500.25|Dee|500.25", "10|2|3000.50|Ann|2000.00", "20|1|NULL|Cid|NULL"}));
  EXPECT_EQ(rows("SELECT dept FROM emp GROUP BY dept HAVING COUNT(*) > 1"), (Rows{"10"}));
  EXPECT_EQ(rows("SELECT dept * 2 FROM emp GROUP BY dept * 2 ORDER BY 1"),
            (Rows{"NULL", "20", "40"}));
  EXPECT_EQ(one("SELECT AVG(id), MAX(name) FROM emp WHERE id > 100"), "NULL|NULL");
  EXPECT_EQ(rows("SELECT DISTINCT dept FROM emp ORDER BY dept"), (Rows{"NULL", "10", "20"}));
  EXPECT_EQ(rows("SELECT dept FROM emp UNION SELECT id FROM \"dept.dbf\" ORDER BY 1"),
            (Rows{"NULL", "10", "20", "30"}));
  EXPECT_EQ(rows("SELECT dept FROM emp WHERE dept = 10 UNION ALL SELECT 10 FROM emp WHERE id = 1"),
            (Rows{"10", "10", "10"}));
  EXPECT_NE(error_of("SELECT name, COUNT(*) FROM emp GROUP BY dept").find("GROUP BY"),
            std::string::npos);
  EXPECT_NE(error_of("SELECT id FROM emp WHERE COUNT(*) > 1").find("not allowed"),
            std::string::npos);
}

TEST_F(SqlSelect, ExpressionsAndFunctions) {
  struct Case {
    const char* expr;
    const char* value;
  };
  const Case cases[] = {
      {"7 / 2", "3"},
      {"-7 / 2", "-3"},
      {"7 / 0", "NULL"},
      {"7 % 3", "1"},
      {"1.50 + 1", "2.50"},
      {"2.5 * 2", "5.0"},
      {"1.5E3 + 0", "1500"},
      {"'ab' || 'cd'", "abcd"},
      {"'a  ' = 'a'", "true"},
      {"NULL + 1", "NULL"},
      {"ABS(-3)", "3"},
      {"UPPER('abc') || LOWER('DEF')", "ABCdef"},
      {"SUBSTRING('hello' FROM 2 FOR 3)", "ell"},
      {"TRIM('  x  ')", "x"},
      {"TRIM(LEADING '0' FROM '007')", "7"},
      {"CHAR_LENGTH('héllo')", "5"},
      {"CAST('12' AS INTEGER) + 1", "13"},
      {"CAST(2.567 AS NUMERIC(5,2))", "2.57"},
      {"CAST(7 AS CHAR(5)) || '!'", "7!"},
      {"EXTRACT(MONTH FROM DATE '2024-03-01')", "3"},
      {"DATE '2024-03-01' = '3/1/2024'", "true"},
      {"DATE '2024-03-01' + 1", "2024-03-02"},
      {"COALESCE(NULL, NULL, 3)", "3"},
      {"NULLIF(2, 2)", "NULL"},
      {"CASE WHEN 1 > 2 THEN 'a' WHEN 2 > 1 THEN 'b' END", "b"},
      {"CASE 3 WHEN 1 THEN 'a' ELSE 'z' END", "z"},
      {"'abc' LIKE 'a_c'", "true"},
      {"'a%c' LIKE 'a!%c' ESCAPE '!'", "true"},
      {"'abc' LIKE 'b%'", "false"},
      {"5 BETWEEN 1 AND NULL", "NULL"},
      {"9223372036854775807 + 1 > 0", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(std::string("SELECT ") + c.expr), c.value) << c.expr;
  EXPECT_NE(error_of("SELECT 'a' + 1").find("cannot apply +"), std::string::npos);
  EXPECT_NE(error_of("SELECT CAST('x1' AS INTEGER)").find("'x1'"), std::string::npos);
}

TEST_F(SqlSelect, ResultColumnNames) {
  EXPECT_EQ(names("SELECT id, name AS who, COUNT(*), SUM(salary), id + 1, id FROM emp GROUP BY "
                  "id, name"),
            (Rows{"id", "who", "COUNT", "SUM OF salary", "EXPR", "id_1"}));
  EXPECT_EQ(names("SELECT * FROM \"dept.dbf\""), (Rows{"id", "title"}));
}

TEST_F(SqlSelect, NameErrorsSayWhat) {
  EXPECT_NE(error_of("SELECT nope FROM emp").find("column nope at line 1, column 8"),
            std::string::npos);
  EXPECT_NE(error_of("SELECT id FROM emp, \"dept.dbf\"").find("ambiguous"), std::string::npos);
  EXPECT_NE(error_of("SELECT * FROM missing").find("table missing"), std::string::npos);
  EXPECT_NE(error_of("SELECT x.id FROM emp").find("correlation name x at line 1, column 8"),
            std::string::npos);
  EXPECT_NE(error_of("SELECT frob(id) FROM emp").find("function FROB"), std::string::npos);
}

TEST_F(SqlSelect, TableNamesResolveByFileAndCase) {
  EXPECT_EQ(one("SELECT COUNT(*) FROM EMP"), "4");
  EXPECT_EQ(one("SELECT COUNT(*) FROM 'emp.db'"), "4");
  EXPECT_EQ(one("SELECT COUNT(*) FROM \"" + dir_.file("emp.db") + "\""), "4");
  EXPECT_EQ(one("SELECT \"dept.dbf\".title FROM \"dept.dbf\" WHERE \"dept.dbf\".id = 20"), "Lab");
}

// A parenthesised set operation is one member of the chain around it: the chain applies left
// to right, the parentheses first.
TEST_F(SqlSelect, ParenthesisedSetOperationsCombineAsAWhole) {
  struct Case {
    const char* sql;
    Rows gives;
  };
  const Case cases[] = {
      {"SELECT 1 UNION (SELECT 2 UNION SELECT 3) EXCEPT SELECT 2", {"1", "3"}},
      {"SELECT 1 EXCEPT (SELECT 1 EXCEPT SELECT 1)", {"1"}},
      {"SELECT 1 INTERSECT (SELECT 1 UNION SELECT 2)", {"1"}},
      {"SELECT 1 UNION ALL (SELECT 1 UNION SELECT 1)", {"1", "1"}},
      {"(SELECT 1 UNION SELECT 2) EXCEPT SELECT 1", {"2"}},
      {"SELECT 1 UNION (SELECT 2 EXCEPT (SELECT 2 UNION SELECT 3))", {"1"}},
      {"(SELECT 3 UNION SELECT 1) UNION ALL (SELECT 2 UNION SELECT 3) ORDER BY 1",
       {"1", "2", "3", "3"}},
      {"(SELECT dept FROM emp WHERE dept IS NOT NULL UNION SELECT id FROM \"dept.dbf\") "
       "INTERSECT (SELECT 20 UNION SELECT 30)",
       {"20", "30"}},
      {"SELECT id FROM emp WHERE dept IN (SELECT 30 UNION (SELECT 20 EXCEPT SELECT 30))", {"3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.gives) << c.sql;
  EXPECT_NE(error_of("SELECT 1 UNION (SELECT 1, 2 UNION SELECT 3, 4)").find("numbers of columns"),
            std::string::npos);
}

// CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP are one instant per statement: the clock is
// read once, whatever the rows, subqueries and writes of the statement.
class SqlStatementTime : public SqlTest {
 protected:
  SqlStatementTime() : SqlTest("PARADOX", {}, clock()) {}
  static QueryOptions clock() {
    QueryOptions q;
    // Each reading moves on by a day and a second.
    q.local_time = [] { return kStart + ++reads * (cal::kMsPerDay + 1000); };
    return q;
  }
  void SetUp() override {
    reads = 0;
    exec("CREATE TABLE t (id INTEGER, ts TIMESTAMP)");
    exec("INSERT INTO t VALUES (1, NULL), (2, NULL), (3, NULL)");
  }
  static constexpr int64_t kStart = 738000 * cal::kMsPerDay + 12 * 3600000;  // noon
  static inline int reads = 0;
};

TEST_F(SqlStatementTime, CurrentValuesAreFixedOncePerStatement) {
  const int before = reads;
  Rows r = rows(
      "SELECT CURRENT_TIMESTAMP, CURRENT_DATE, CURRENT_TIME, "
      "(SELECT MAX(CURRENT_TIMESTAMP) FROM t AS x WHERE x.id <> t.id) FROM t "
      "WHERE CURRENT_DATE = CAST(CURRENT_TIMESTAMP AS DATE)");
  EXPECT_EQ(reads, before + 1);
  const Value now = Value::timestamp(kStart + reads * (cal::kMsPerDay + 1000));
  const std::string date =
      cal::format_date(static_cast<int32_t>(now.as_timestamp() / cal::kMsPerDay));
  const std::string line = now.to_string() + "|" + date + "|12:00:" + (reads < 10 ? "0" : "") +
                           std::to_string(reads) + "|" + now.to_string();
  EXPECT_EQ(r, (Rows{line, line, line}));

  exec("UPDATE t SET ts = CURRENT_TIMESTAMP");
  EXPECT_EQ(reads, before + 2);
  const std::string written =
      Value::timestamp(kStart + reads * (cal::kMsPerDay + 1000)).to_string();
  EXPECT_EQ(rows("SELECT COUNT(*), MIN(ts), MAX(ts) FROM t"),
            (Rows{"3|" + written + "|" + written}));
  EXPECT_EQ(reads, before + 2);  // a statement without them does not read the clock
}

}  // namespace
}  // namespace tessaly::testing
