// ORDER BY with bounded memory: the compact row encoding orders exactly like Value::compare,
// sorts that spill to temporary files give the same rows as sorts in memory (stable, NULLs
// first, DESC, hidden and repeated keys), and the temporary files never outlive the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/fault_env.h"
#include "sql/executor/row_codec.h"
#include "sql_fixture.h"
#include "tessaly/collation.h"

namespace tessaly::testing {
namespace {

using Rows = std::vector<std::string>;

int sign(int c) {
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::vector<Value> sample_values() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const int32_t day = cal::days_from_civil(2024, 3, 1);
  return {Value::null(),
          Value::boolean(false),
          Value::boolean(true),
          Value::integer(INT64_MIN),
          Value::integer(-5),
          Value::integer(0),
          Value::integer(7),
          Value::integer(INT64_MAX),
          Value::real(-inf),
          Value::real(-1.5),
          Value::real(-0.0),
          Value::real(0.0),
          Value::real(7.0),
          Value::real(1e300),
          Value::real(nan),
          Value::decimal(Decimal{-5, 0}),
          Value::decimal(Decimal{1250, 2}),
          Value::decimal(Decimal{125, 1}),
          Value::decimal(Decimal{-1999, 2}),
          Value::decimal(Decimal{static_cast<__int128>(1e30) * 1000, 2}),
          Value::text(""),
          Value::text("a"),
          Value::text("a  "),
          Value::text("a\x01"),
          Value::text("ab"),
          Value::text("abcdefghij"),
          Value::text("abcdefghi"),
          Value::text("B"),
          Value::text("\xC3\xA4"),
          Value::date(day),
          Value::date(day + 1),
          Value::timestamp(int64_t{day} * cal::kMsPerDay),
          Value::timestamp(int64_t{day} * cal::kMsPerDay + 1),
          Value::time(0),
          Value::time(3600000),
          Value::bytes(""),
          Value::bytes(std::string("\0", 1)),
          Value::bytes("\xff")};
}

TEST(SortCodec, EncodedValuesRoundTripAndCompareLikeValues) {
  std::vector<Value> values = sample_values();
  std::vector<std::string> enc;
  for (const Value& v : values) {
    std::string s;
    sql::codec::put(s, v);
    sql::codec::View view;
    EXPECT_EQ(sql::codec::read(s.data(), view), s.data() + s.size()) << v.to_string();
    EXPECT_EQ(sql::codec::skip(s.data()), s.data() + s.size()) << v.to_string();
    Value back = Value::text("scratch that must be replaced");
    sql::codec::assign(back, view);
    EXPECT_EQ(back.kind(), v.kind()) << v.to_string();
    EXPECT_EQ(back.to_string(), v.to_string());
    enc.push_back(std::move(s));
  }
  for (size_t i = 0; i < values.size(); ++i)
    for (size_t j = 0; j < values.size(); ++j) {
      sql::codec::View a, b;
      sql::codec::read(enc[i].data(), a);
      sql::codec::read(enc[j].data(), b);
      EXPECT_EQ(sign(sql::codec::compare(a, b)), sign(Value::compare(values[i], values[j])))
          << values[i].to_string() << " vs " << values[j].to_string();
    }
}

TEST(SortCodec, PrefixesNeverContradictTheOrder) {
  std::vector<Value> all = sample_values();
  auto only = [&](std::initializer_list<Value::Kind> kinds) {
    std::vector<Value> out{Value::null()};
    for (const Value& v : all)
      if (std::find(kinds.begin(), kinds.end(), v.kind()) != kinds.end()) out.push_back(v);
    return out;
  };
  using K = Value::Kind;
  std::vector<Value> one_scale{Value::decimal(Decimal{-1999, 2}), Value::decimal(Decimal{1250, 2}),
                               Value::decimal(Decimal{1251, 2})};
  std::vector<Value> doubles{Value::real(-1.5), Value::real(0.0), Value::real(-0.0),
                             Value::real(std::numeric_limits<double>::infinity()),
                             Value::real(std::numeric_limits<double>::quiet_NaN())};
  const std::vector<std::vector<Value>> groups = {
      all,
      only({K::kInt}),
      only({K::kInt, K::kDouble}),
      only({K::kDecimal}),
      one_scale,
      doubles,
      only({K::kText}),
      only({K::kDate, K::kTimestamp}),
      only({K::kTime}),
      only({K::kBool}),
      only({K::kBytes}),
  };
  // Which groups may skip reading the rows on equal prefixes.
  const std::vector<bool> exact = {false, false, false, false, true, true,
                                   false, true,  true,  true,  false};
  for (size_t g = 0; g < groups.size(); ++g) {
    const std::vector<Value>& vals = groups[g];
    std::vector<std::string> enc(vals.size());
    sql::codec::PrefixPlan plan;
    for (size_t i = 0; i < vals.size(); ++i) {
      sql::codec::put(enc[i], vals[i]);
      sql::codec::View v;
      sql::codec::read(enc[i].data(), v);
      plan.note(v);
    }
    EXPECT_EQ(plan.exact(), exact[g]) << "group " << g;
    for (size_t i = 0; i < vals.size(); ++i)
      for (size_t j = 0; j < vals.size(); ++j) {
        sql::codec::View a, b;
        sql::codec::read(enc[i].data(), a);
        sql::codec::read(enc[j].data(), b);
        int c = Value::compare(vals[i], vals[j]);
        if (c < 0) {
          EXPECT_LE(plan.prefix(a), plan.prefix(b))
              << "group " << g << ": " << vals[i].to_string() << " < " << vals[j].to_string();
        }
        if (plan.exact() && c != 0) {
          EXPECT_NE(plan.prefix(a), plan.prefix(b))
              << "group " << g << ": " << vals[i].to_string() << " vs " << vals[j].to_string();
        }
      }
  }
}

// A table of 1,500 rows with many equal keys, NULLs and blanks, and databases over it whose
// sorts may hold only a few kilobytes, with their temporary files in a folder of their own.
class SortSpill : public SqlTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(temp_dir());
    exec(
        "CREATE TABLE t (id INTEGER, grp INTEGER, name CHAR(12), amount NUMERIC(9,2), "
        "score FLOAT, day DATE)");
    const char* names[] = {"'pear'", "'apple '", "'Apple'", "''", "NULL", "'fig'", "'apple'"};
    std::string sql = "INSERT INTO t VALUES ";
    uint32_t x = 12345;
    for (int i = 1; i <= 1500; ++i) {
      x = x * 1103515245u + 12345u;
      uint32_t r = x >> 8;
      if (i > 1) sql += ", ";
      sql += "(" + std::to_string(i) + ", " + (r % 11 == 0 ? "NULL" : std::to_string(r % 7)) +
             ", " + names[r % 7] + ", " +
             (r % 13 == 0 ? "NULL"
                          : std::to_string(static_cast<int>(r % 2001) - 1000) + "." +
                                std::to_string(r % 100)) +
             ", " + (r % 17 == 0 ? "NULL" : std::to_string((r % 50) * 0.25 - 3)) + ", " +
             (r % 5 == 0 ? "NULL"
                         : "'20" + std::to_string(10 + r % 9) + "-0" + std::to_string(1 + r % 9) +
                               "-1" + std::to_string(r % 9) + "'") +
             ")";
    }
    exec(sql);
  }

  std::string temp_dir() const { return dir_.file("spill"); }

  QueryOptions budget(size_t bytes) const {
    QueryOptions q;
    q.sort_memory = bytes;
    q.temp_dir = temp_dir();
    return q;
  }

  // Everything in the sorts' own temporary folder, spill files (tessaly-<pid>-<n>.tmp) or not.
  size_t temp_files() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(temp_dir())) {
      (void)e;
      ++n;
    }
    return n;
  }

  static Rows collect(ResultSet& rs) {
    Rows out;
    while (rs.next()) {
      std::string line;
      for (size_t i = 0; i < rs.row().size(); ++i)
        line += (i ? "|" : "") + (rs.row()[i].is_null() ? "NULL" : rs.row()[i].to_string());
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(SortSpill, SpilledSortsMatchAStableSortOfTheRows) {
  struct Case {
    const char* columns;
    std::vector<std::pair<const char*, bool>> keys;  // expression, descending
  };
  const std::vector<Case> cases = {
      {"*", {{"amount", true}, {"id", false}}},
      {"id, name", {{"grp", false}}},  // hidden key, many ties: input order must hold
      {"name, id", {{"name", true}, {"day", false}}},
      {"id", {{"score", false}, {"grp", true}, {"day", false}}},
      {"id, amount", {{"amount", false}, {"amount", true}}},
      {"day, name, score", {{"day", true}}},
  };
  for (const Case& c : cases) {
    // The expected order: the unsorted rows, stably sorted by Value::compare.
    std::string keys, order;
    for (const auto& [e, desc] : c.keys) {
      keys += std::string(e) + ", ";
      order += std::string(order.empty() ? "" : ", ") + e + (desc ? " DESC" : "");
    }
    StatementResult plain = db_.execute("SELECT " + keys + c.columns + " FROM t");
    std::vector<Row> all;
    while (plain.rows->next()) all.push_back(plain.rows->row());
    std::stable_sort(all.begin(), all.end(), [&](const Row& a, const Row& b) {
      for (size_t k = 0; k < c.keys.size(); ++k) {
        int cmp = Value::compare(a[k], b[k]);
        if (cmp != 0) return c.keys[k].second ? cmp > 0 : cmp < 0;
      }
      return false;
    });
    Rows expected;
    for (const Row& r : all) {
      std::string line;
      for (size_t i = c.keys.size(); i < r.size(); ++i)
        line += (i > c.keys.size() ? "|" : "") + (r[i].is_null() ? "NULL" : r[i].to_string());
      expected.push_back(line);
    }
    const std::string sql = std::string("SELECT ") + c.columns + " FROM t ORDER BY " + order;
    for (size_t bytes : {size_t{64} << 20, size_t{16} << 10, size_t{2} << 10, size_t{1}}) {
      Database db(dir_.path(), "PARADOX", {}, budget(bytes));
      StatementResult r = db.execute(sql);
      EXPECT_EQ(collect(*r.rows), expected) << sql << " with " << bytes << " bytes";
      EXPECT_EQ(temp_files(), 0u) << sql << " with " << bytes << " bytes";
    }
  }
}

TEST_F(SortSpill, CollatedTextSortsTheSameWhenSpilled) {
  // A dBASE table with a Western European language driver orders its texts internationally.
  exec("CREATE TABLE \"w.dbf\" (name CHAR(12), n INTEGER)");
  {
    std::fstream f(dir_.file("w.dbf"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(29);
    f.put(static_cast<char>(0x58));
  }
  const char* words[] = {"apple", "Apple", "\xC3\x84pfel",      "banana",
                         "Zoo",   "zebra", "\xC3\xA9t\xC3\xA9", "ete",
                         "",      "  "};
  std::string sql = "INSERT INTO \"w.dbf\" VALUES ";
  for (int i = 0; i < 400; ++i)
    sql += std::string(i ? ", " : "") + "('" + words[(i * 7) % 10] + "', " +
           std::to_string(i % 13) + ")";
  exec(sql);
  StatementResult plain = db_.execute("SELECT name, n FROM \"w.dbf\"");
  std::vector<Row> all;
  while (plain.rows->next()) all.push_back(plain.rows->row());
  std::stable_sort(all.begin(), all.end(), [](const Row& a, const Row& b) {
    int c = collate(Collation::kInternational, a[0].as_text(), b[0].as_text());
    return c != 0 ? c > 0 : Value::compare(a[1], b[1]) < 0;
  });
  Rows expected;
  for (const Row& r : all) expected.push_back(r[0].to_string() + "|" + r[1].to_string());
  for (size_t bytes : {size_t{64} << 20, size_t{2} << 10, size_t{1}}) {
    Database db(dir_.path(), "PARADOX", {}, budget(bytes));
    StatementResult r = db.execute("SELECT name, n FROM \"w.dbf\" ORDER BY name DESC, n");
    EXPECT_EQ(collect(*r.rows), expected) << bytes << " bytes";
  }
}

TEST_F(SortSpill, TemporaryFilesHaveNoNameWhileTheResultIsRead) {
  // The Env counts what the sort writes: a query only writes its runs.
  static FaultEnv env;
  OpenOptions o;
  o.env = &env;
  Database db(dir_.path(), "PARADOX", o, budget(4096));
  const std::string first = rows("SELECT id FROM t ORDER BY name, id")[0];
  {
    const int64_t before = env.bytes_written();
    StatementResult r = db.execute("SELECT * FROM t ORDER BY name, id");
    ASSERT_TRUE(r.rows->next());
    EXPECT_GT(env.bytes_written(), before);  // it did spill
    // Half-read, the runs are open but already gone from the folder: a process killed now
    // leaves nothing behind.
    EXPECT_EQ(temp_files(), 0u);
    EXPECT_EQ(r.rows->row()[0].to_string(), first);
    for (int i = 0; i < 700; ++i) ASSERT_TRUE(r.rows->next());
    EXPECT_EQ(temp_files(), 0u);
  }
  EXPECT_EQ(temp_files(), 0u);  // closed half-way through
  // A correlated subquery reopens its sort for every outer row.
  Rows expected = rows(
      "SELECT id, (SELECT MIN(id) FROM t u WHERE u.grp = t.grp) FROM t WHERE id < 40 "
      "ORDER BY grp DESC, id");
  StatementResult r = db.execute(
      "SELECT id, (SELECT MIN(id) FROM t u WHERE u.grp = t.grp) FROM t WHERE id < 40 "
      "ORDER BY grp DESC, id");
  EXPECT_EQ(collect(*r.rows), expected);
  EXPECT_EQ(temp_files(), 0u);
}

// Rows of an encrypted table are sorted in memory whatever the budget: a temporary file would
// hold them in the clear. The same rows from a clear table do spill under that budget.
TEST_F(SortSpill, RowsOfAnEncryptedTableNeverSpill) {
  dir_.copy_in(TESSALY_CORPUS_DIR "/paradox/generated/crypt7.db");
  static FaultEnv env;
  OpenOptions o;
  o.env = &env;
  o.password = [](const std::string&) { return std::optional<std::string>("Secret7"); };
  Database db(dir_.path(), "PARADOX", o, budget(4096));
  db.execute("CREATE TABLE clear (Id INTEGER, Text CHAR(30))");
  db.execute("INSERT INTO clear SELECT Id, Text FROM crypt7");
  struct Case {
    std::string sql;
    bool may_spill;
  } cases[] = {
      {"SELECT Text, Id FROM clear ORDER BY Text DESC", true},
      {"SELECT Text, Id FROM crypt7 ORDER BY Text DESC", false},
      {"SELECT c.Text, c.Id FROM clear c, crypt7 k WHERE c.Id = k.Id ORDER BY c.Text DESC", false},
      {"SELECT Text, Id FROM clear UNION ALL SELECT Text, Id FROM crypt7 WHERE Id < 0 "
       "ORDER BY 1 DESC",
       false},
  };
  for (const Case& c : cases) {
    const int64_t before = env.bytes_written();
    StatementResult r = db.execute(c.sql);
    Rows got = collect(*r.rows);
    ASSERT_EQ(got.size(), 400u) << c.sql;
    EXPECT_EQ(got.front(), "secret row 399|400") << c.sql;
    EXPECT_EQ(got.back(), "secret row 000|1") << c.sql;
    EXPECT_EQ(env.bytes_written() > before, c.may_spill) << c.sql;
  }
}

TEST_F(SortSpill, FailingTemporaryWriteGivesAClearErrorAndLeavesNothing) {
  static FaultEnv env;
  OpenOptions o;
  o.env = &env;
  Database db(dir_.path(), "PARADOX", o, budget(2048));
  const std::string sql = "SELECT * FROM t ORDER BY amount DESC, id";
  const int64_t before = env.bytes_written();
  collect(*db.execute(sql).rows);
  const int64_t total = env.bytes_written() - before;
  ASSERT_GT(total, 0);
  // Early failures hit the first runs, later ones the merging of runs into fewer.
  for (int64_t written : {int64_t{0}, int64_t{100}, total / 3, total * 2 / 3, total - 1}) {
    env.fail_writes_after(written);
    try {
      StatementResult r = db.execute(sql);
      collect(*r.rows);
      ADD_FAILURE() << "no error after " << written << " bytes";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kIo);
      EXPECT_NE(std::string(e.what()).find("ORDER BY could not use its temporary file"),
                std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos);
    }
    env.fail_writes_after(-1);
    EXPECT_EQ(temp_files(), 0u) << written;
  }
  StatementResult r = db.execute(sql);
  EXPECT_EQ(collect(*r.rows).size(), 1500u);
  EXPECT_EQ(temp_files(), 0u);
}

}  // namespace
}  // namespace tessaly::testing
