// Cancelling statements through an Interrupt: reading, sorting, joining and writing stop at the
// next row with kCancelled, and a cancelled write leaves the table as it was.
#include "tessaly/interrupt.h"

#include "sql/sql_fixture.h"

namespace tessaly::testing {
namespace {

class SqlInterruptTest : public SqlTest {
 protected:
  // A table of `n` rows: ID 1..n, V = ID * 10.
  void make_numbers(int n) {
    exec("CREATE TABLE nums (id INTEGER, v INTEGER)");
    std::string values;
    for (int i = 1; i <= n; ++i) {
      values += (values.empty() ? "" : ",") + std::string("(") + std::to_string(i) + "," +
                std::to_string(i * 10) + ")";
    }
    exec("INSERT INTO nums (id, v) VALUES " + values);
  }

  // The Error code `fn` fails with under a requested Interrupt (kNoResultSet: it succeeded).
  template <typename Fn>
  ErrorCode code_under_request(Fn&& fn) {
    Interrupt stop;
    stop.request();
    InterruptScope scope(&stop);
    try {
      fn();
    } catch (const Error& e) {
      return e.code();
    }
    return ErrorCode::kNoResultSet;
  }
};

TEST_F(SqlInterruptTest, EveryKindOfStatementStopsAtItsFirstRow) {
  make_numbers(50);
  exec("CREATE TABLE other (id INTEGER)");
  exec("INSERT INTO other (id) VALUES (1), (2)");
  const char* cases[] = {
      "SELECT * FROM nums",
      "SELECT * FROM nums ORDER BY v DESC",
      "SELECT n.id FROM nums n, other o WHERE n.v > o.id",
      "SELECT COUNT(*) FROM nums",
      "UPDATE nums SET v = 0",
      "DELETE FROM nums",
      "INSERT INTO other (id) SELECT id FROM nums",
      "INSERT INTO other (id) VALUES (3)",
  };
  for (const char* sql : cases) {
    EXPECT_EQ(code_under_request([&] {
                StatementResult r = db_.execute(sql);
                if (r.rows)
                  while (r.rows->next()) {
                  }
              }),
              ErrorCode::kCancelled)
        << sql;
  }
  EXPECT_EQ(one("SELECT COUNT(*), SUM(v) FROM nums"), "50|12750");
  EXPECT_EQ(one("SELECT COUNT(*) FROM other"), "2");
}

TEST_F(SqlInterruptTest, AWriteCancelledHalfWayChangesNothing) {
  const int n = 3000;
  make_numbers(n);
  Interrupt stop;
  // The update writes each row as its scan reaches it (a row of work each): a budget of n / 2
  // runs out half way through the writes.
  stop.request_after(n / 2);
  ErrorCode code = ErrorCode::kNoResultSet;
  {
    InterruptScope scope(&stop);
    try {
      db_.execute("UPDATE nums SET v = 0");
    } catch (const Error& e) {
      code = e.code();
    }
  }
  ASSERT_EQ(code, ErrorCode::kCancelled);
  EXPECT_EQ(stop.rows(), static_cast<uint64_t>(n / 2 + 1));
  EXPECT_EQ(one("SELECT COUNT(*), SUM(v), MIN(v) FROM nums"), "3000|45015000|10");
}

TEST_F(SqlInterruptTest, AnOrderByStopsWhileItSortsWhatItRead) {
  const int n = 3000;
  make_numbers(n);
  // Reading the rows takes n rows of work; a budget a little larger runs out in the sort.
  Interrupt stop;
  stop.request_after(n + 10);
  ErrorCode code = ErrorCode::kNoResultSet;
  {
    InterruptScope scope(&stop);
    try {
      StatementResult r = db_.execute("SELECT id FROM nums ORDER BY v DESC");
      while (r.rows->next()) {
      }
    } catch (const Error& e) {
      code = e.code();
    }
  }
  EXPECT_EQ(code, ErrorCode::kCancelled);
  EXPECT_LT(stop.rows(), static_cast<uint64_t>(2 * n));
}

TEST_F(SqlInterruptTest, WorkOutsideAScopeIsNotCountedOrStopped) {
  make_numbers(5);
  Interrupt stop;
  stop.request();
  { InterruptScope scope(&stop); }
  EXPECT_EQ(rows("SELECT id FROM nums WHERE id > 3").size(), 2u);
  EXPECT_EQ(stop.rows(), 0u);
}

}  // namespace
}  // namespace tessaly::testing
