// Syntax errors name the token, its line and its column; the statement splitter respects
// strings, quoted names and comments.
#include "sql/parser/parser.h"

#include <gtest/gtest.h>

#include "tessaly/error.h"
#include "tessaly/sql.h"

namespace tessaly::sql {
namespace {

struct SyntaxCase {
  const char* sql;
  const char* message_part;
};

TEST(SqlParser, SyntaxErrorsNameTokenLineAndColumn) {
  const SyntaxCase cases[] = {
      {"SELECT a FROM", "line 1, column 14: found end of statement"},
      {"SELECT a\nFROM t\nWHERE a = = 1", "line 3, column 11: found '='"},
      {"SELEKT 1", "line 1, column 1: found 'SELEKT'"},
      {"SELECT 'open", "string not closed (opened at line 1, column 8"},
      {"SELECT 1 FROM t /* never closed", "comment not closed"},
      {"SELECT a FROM t ORDER a", "found 'a' where BY was expected"},
      {"INSERT INTO t VALUES (1,", "line 1, column 25"},
      {"SELECT # FROM t", "unexpected character '#' at line 1, column 8"},
      {"CREATE TABLE t (a INTEGER", "found end of statement where ')' was expected"},
      {"SELECT a FROM t; SELECT b FROM t", "found 'SELECT'"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.sql);
      ADD_FAILURE() << "no error for " << c.sql;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kSyntax) << c.sql;
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
          << c.sql << " -> " << e.what();
    }
  }
}

TEST(SqlParser, AcceptsTheDialectsForms) {
  const char* ok[] = {
      "SELECT DISTINCT o.a AS x, t.* FROM \"orders.dbf\" o, 'cust.db' AS c WHERE o.a = c.b;",
      "SELECT * FROM a LEFT OUTER JOIN b ON a.x = b.x RIGHT JOIN c ON c.y = b.y FULL JOIN d ON 1=1",
      "SELECT a FROM t WHERE a NOT BETWEEN 1 AND 2 OR a NOT IN (1, 2) OR b NOT LIKE 'x%' ESCAPE "
      "'!'",
      "SELECT a FROM t WHERE a > ALL (SELECT b FROM u) AND NOT EXISTS (SELECT 1 FROM u)",
      "SELECT CASE WHEN a IS NULL THEN 1 ELSE 2 END, CASE a WHEN 1 THEN 'one' END FROM t",
      "SELECT SUBSTRING(a FROM 2 FOR 3), TRIM(LEADING '0' FROM b), EXTRACT(YEAR FROM d) FROM t",
      "SELECT CAST(a AS NUMERIC(10,2)), DATE '2024-03-01', CURRENT_DATE, 1.5E3, -- comment\n 2 "
      "FROM t",
      "SELECT COUNT(*), COUNT(DISTINCT a), SUM(ALL b) FROM t GROUP BY c HAVING COUNT(*) > 1 ORDER "
      "BY 1 DESC",
      "SELECT a FROM t UNION SELECT b FROM u UNION ALL SELECT c FROM v ORDER BY 1",
      "INSERT INTO t (a, b) SELECT x, y FROM u",
      "UPDATE t SET a = a + 1, b = (SELECT MAX(x) FROM u) WHERE c = 'it''s'",
      "CREATE TABLE \"sub/new.db\" (id INTEGER, name CHAR(20), price MONEY, PRIMARY KEY (id))",
      "ALTER TABLE t ADD c DATE, DROP b",
      "CREATE UNIQUE INDEX byname ON t (name)",
      "DROP INDEX t.byname",
      "DROP INDEX t.PRIMARY",
  };
  for (const char* sql : ok) {
    EXPECT_NO_THROW(parse(sql)) << sql;
  }
}

TEST(SqlParser, SplitsScriptsOutsideStringsNamesAndComments) {
  auto parts = Database::split_statements(
      "SELECT ';' FROM t; -- a; comment\nSELECT \"x;y\" FROM u /* ; */;\n\n  ;DELETE FROM v");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "SELECT ';' FROM t");
  EXPECT_EQ(parts[1], "-- a; comment\nSELECT \"x;y\" FROM u /* ; */");
  EXPECT_EQ(parts[2], "DELETE FROM v");
}

}  // namespace
}  // namespace tessaly::sql
