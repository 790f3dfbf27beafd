// The sqllogictest runner's own logic, against a scripted executor instead of the engine.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "cli/fake_result.h"
#include "common/temp_dir.h"
#include "slt/known_failures.h"
#include "slt/md5.h"
#include "slt/runner.h"
#include "slt/script.h"
#include "tessaly/error.h"

namespace tessaly::slt {
namespace {

using testing::FakeResult;

TEST(SltScript, ParsesRecordsConditionsAndBlocks) {
  const char* text =
      "hash-threshold 8\r\n"
      "\r\n"
      "# a comment\r\n"
      "statement ok\r\n"
      "CREATE TABLE t1(a INTEGER,\r\n"
      "  b INTEGER)\r\n"
      "\r\n"
      "skipif mysql # not compatible\r\n"
      "onlyif postgresql\r\n"
      "query IT rowsort label-7\r\n"
      "SELECT a, b\r\n"
      "FROM t1\r\n"
      "----\r\n"
      "1\r\n"
      "x y\r\n"
      "\r\n"
      "statement error\r\n"
      "DROP TABLE nothing\r\n"
      "\r\n"
      "query R valuesort\r\n"
      "SELECT 1\r\n"
      "\r\n"
      "halt\r\n";
  std::vector<Record> r = parse_script(text);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].kind, Record::Kind::kHashThreshold);
  EXPECT_EQ(r[0].threshold, 8);

  EXPECT_EQ(r[1].kind, Record::Kind::kStatement);
  EXPECT_FALSE(r[1].expect_error);
  EXPECT_EQ(r[1].sql, "CREATE TABLE t1(a INTEGER,\n  b INTEGER)");
  EXPECT_EQ(r[1].line, 4);

  EXPECT_EQ(r[2].kind, Record::Kind::kQuery);
  EXPECT_EQ(r[2].types, "IT");
  EXPECT_EQ(r[2].sort, SortMode::kRowSort);
  EXPECT_EQ(r[2].label, "label-7");
  EXPECT_EQ(r[2].sql, "SELECT a, b\nFROM t1");
  EXPECT_TRUE(r[2].has_expected);
  EXPECT_EQ(r[2].expected, (std::vector<std::string>{"1", "x y"}));
  ASSERT_EQ(r[2].conditions.size(), 2u);
  EXPECT_FALSE(r[2].conditions[0].only_if);
  EXPECT_EQ(r[2].conditions[0].engine, "mysql");
  EXPECT_TRUE(r[2].conditions[1].only_if);

  EXPECT_TRUE(r[3].expect_error);
  EXPECT_EQ(r[4].kind, Record::Kind::kQuery);
  EXPECT_EQ(r[4].sort, SortMode::kValueSort);
  EXPECT_FALSE(r[4].has_expected);
  EXPECT_EQ(r[5].kind, Record::Kind::kHalt);
}

TEST(SltScript, HaltAndMalformedRecords) {
  std::vector<Record> r = parse_script(
      "halt\n\nquery I sideways\nSELECT 1\n----\n1\n\nfrobnicate now\nmore\n\n"
      "hash-threshold many\n\nonlyif sqlite\n");
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].kind, Record::Kind::kHalt);
  EXPECT_EQ(r[1].kind, Record::Kind::kInvalid);
  EXPECT_NE(r[1].problem.find("sideways"), std::string::npos);
  EXPECT_EQ(r[2].kind, Record::Kind::kInvalid);
  EXPECT_EQ(r[2].line, 8);
  EXPECT_EQ(r[3].kind, Record::Kind::kInvalid);
  EXPECT_EQ(r[4].kind, Record::Kind::kInvalid);  // a condition with nothing after it
}

TEST(SltScript, ConditionsAsPostgresql) {
  EXPECT_TRUE(applies_to({}, kEngineName));
  EXPECT_FALSE(applies_to({{false, "postgresql"}}, kEngineName));
  EXPECT_TRUE(applies_to({{false, "mysql"}}, kEngineName));
  EXPECT_FALSE(applies_to({{true, "mysql"}}, kEngineName));
  EXPECT_TRUE(applies_to({{true, "postgresql"}}, kEngineName));
  EXPECT_FALSE(applies_to({{false, "mysql"}, {true, "sqlite"}}, kEngineName));
}

TEST(SltRender, ValuesByTypeLetter) {
  struct Case {
    Value v;
    char type;
    const char* want;
  } cases[] = {
      {Value(), 'I', "NULL"},
      {Value(), 'T', "NULL"},
      {Value(), 'R', "NULL"},
      {Value::integer(-42), 'I', "-42"},
      {Value::integer(7), 'R', "7.000"},
      {Value::integer(7), 'T', "7"},
      {Value::real(2.5), 'I', "2"},
      {Value::real(-2.5), 'I', "-2"},
      {Value::real(2.0 / 3), 'R', "0.667"},
      {Value::real(-0.0005), 'R', "-0.001"},
      {Value::decimal(Decimal{-1999, 2}), 'I', "-19"},
      {Value::decimal(Decimal{1999, 2}), 'R', "19.990"},
      {Value::boolean(true), 'I', "1"},
      {Value::text(""), 'T', "(empty)"},
      {Value::text("a\tb\x7f\xc3\xa9"), 'T', "a@b@@@"},
      {Value::text("12abc"), 'I', "12"},
      {Value::text("x"), 'I', "0"},
      {Value::text("1.25"), 'R', "1.250"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(render_value(c.v, c.type), c.want) << c.v.to_string() << " as " << c.type;
}

TEST(SltRender, SortModesAndHash) {
  std::vector<std::vector<std::string>> rows = {{"b", "1"}, {"a", "2"}, {"a", "10"}};
  EXPECT_EQ(arrange(rows, SortMode::kNoSort),
            (std::vector<std::string>{"b", "1", "a", "2", "a", "10"}));
  // Rows and values sort as text, as the format prescribes ("10" before "2").
  EXPECT_EQ(arrange(rows, SortMode::kRowSort),
            (std::vector<std::string>{"a", "10", "a", "2", "b", "1"}));
  EXPECT_EQ(arrange(rows, SortMode::kValueSort),
            (std::vector<std::string>{"1", "10", "2", "a", "a", "b"}));
  EXPECT_EQ(hash_line({"1", "2", "NULL", "(empty)"}),
            "4 values hashing to ff3497fc9a1f7c72caea40c708dc3126");
}

// An executor that answers from a table of canned results, keyed by SQL text.
class Scripted {
 public:
  void rows(const std::string& sql, size_t columns, std::vector<Row> rows) {
    answers_[sql] = {columns, std::move(rows), false};
  }
  void fails(const std::string& sql) { answers_[sql] = {0, {}, true}; }
  void changes(const std::string& sql) { answers_[sql] = {0, {}, false, true}; }
  std::vector<std::string> seen;

  Executor executor() {
    return [this](const std::string& sql) {
      seen.push_back(sql);
      auto it = answers_.find(sql);
      if (it == answers_.end() || it->second.error)
        throw Error(ErrorCode::kSyntax, "cannot run " + sql);
      if (it->second.no_result) return StatementResult{nullptr, 3};
      std::vector<ResultColumn> cols(it->second.columns);
      return FakeResult::statement(cols, it->second.rows);
    };
  }

 private:
  struct Answer {
    size_t columns;
    std::vector<Row> rows;
    bool error;
    bool no_result = false;
  };
  std::map<std::string, Answer> answers_;
};

Tally run(Scripted& db, const std::string& script, std::string* log = nullptr,
          bool verbose = false) {
  std::ostringstream out;
  ScriptRun r("t.test", db.executor(), out, verbose);
  Tally t = r.run(parse_script(script));
  if (log) *log = out.str();
  return t;
}

TEST(SltRun, StatementsPassAndFailAsExpected) {
  Scripted db;
  db.changes("INSERT 1");
  db.fails("BAD");
  std::string log;
  Tally t = run(db,
                "statement ok\nINSERT 1\n\nstatement error\nBAD\n\n"
                "statement ok\nBAD\n\nstatement error\nINSERT 1\n",
                &log);
  EXPECT_EQ(t.passed, 2);
  EXPECT_EQ(t.failed, 2);
  EXPECT_NE(log.find("t.test:7: statement failed: cannot run BAD"), std::string::npos) << log;
  EXPECT_NE(log.find("t.test:10: statement succeeded"), std::string::npos) << log;
}

TEST(SltRun, QueriesCompareListsHashesAndLabels) {
  Scripted db;
  db.rows("Q2", 2, {{Value::integer(2), Value::text("b")}, {Value::integer(1), Value::text("")}});
  std::string sorted = "query IT rowsort\nQ2\n----\n1\n(empty)\n2\nb\n";
  std::string unsorted_wrong = "query IT nosort\nQ2\n----\n1\n(empty)\n2\nb\n";
  std::string hashed =
      "query IT rowsort\nQ2\n----\n" + hash_line({"1", "(empty)", "2", "b"}) + "\n";
  std::string bad_hash = "query IT rowsort\nQ2\n----\n4 values hashing to " + md5_hex("") + "\n";
  std::string too_few_types = "query I rowsort\nQ2\n----\n1\n";
  std::string no_block = "query IT nosort label-a\nQ2\n";

  EXPECT_EQ(run(db, sorted).passed, 1);
  EXPECT_EQ(run(db, unsorted_wrong).failed, 1);
  EXPECT_EQ(run(db, hashed).passed, 1);
  EXPECT_EQ(run(db, bad_hash).failed, 1);
  std::string log;
  EXPECT_EQ(run(db, too_few_types, &log).failed, 1);
  EXPECT_NE(log.find("2 columns, expected 1"), std::string::npos) << log;
  EXPECT_EQ(run(db, no_block).passed, 1);

  // The same label must give the same results: the second label-x query differs.
  db.rows("Q3", 1, {{Value::integer(5)}});
  db.rows("Q4", 1, {{Value::integer(6)}});
  std::string labelled;
  Tally t = run(db,
                "query I nosort label-x\nQ3\n\nquery I nosort label-x\nQ4\n\n"
                "query I nosort label-y\nQ4\n\nquery I nosort label-y\nQ4\n",
                &labelled);
  EXPECT_EQ(t.passed, 3);
  EXPECT_EQ(t.failed, 1);
  EXPECT_NE(labelled.find("t.test:4: results differ from earlier ones of label-x"),
            std::string::npos)
      << labelled;
}

TEST(SltRun, SkipsHaltsAndReportsVerbosely) {
  Scripted db;
  db.rows("Q", 1, {{Value::integer(1)}});
  std::string log;
  Tally t = run(db,
                "hash-threshold 1\n\nskipif postgresql\nquery I nosort\nNOT RUN\n----\n1\n\n"
                "onlyif mysql\nstatement ok\nNOT RUN\n\n"
                "query I nosort\nQ\n----\n2\n\n"
                "onlyif mysql\nhalt\n\n"
                "query I nosort\nQ\n----\n1\n\nhalt\n\nstatement ok\nNOT RUN\n",
                &log, true);
  EXPECT_EQ(t.passed, 1);
  EXPECT_EQ(t.failed, 1);
  EXPECT_EQ(t.skipped, 2);
  for (const std::string& sql : db.seen) EXPECT_NE(sql, "NOT RUN");
  EXPECT_NE(log.find("  SQL: Q\n  expected:\n    2\n  got:\n    1\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace tessaly::slt

namespace tessaly::slt {
namespace {

TEST(SltRun, KnownFailuresAreCountedAndMustStillFail) {
  Scripted db;
  db.changes("INSERT 1");
  db.fails("BAD");
  std::ostringstream out;
  ScriptRun r("t.test", db.executor(), out, false);
  // Line 1 passes although listed; line 4 fails as listed; line 7 fails unlisted.
  r.expect_failures({1, 4});
  Tally t =
      r.run(parse_script("statement ok\nINSERT 1\n\nstatement ok\nBAD\n\nstatement ok\nBAD\n"));
  EXPECT_EQ(t.passed, 0);
  EXPECT_EQ(t.failed, 3);
  EXPECT_EQ(t.known, 1);
  EXPECT_NE(out.str().find("t.test:1: listed as a known failure but passed"), std::string::npos);
  EXPECT_NE(out.str().find("t.test:4: known failure: statement failed"), std::string::npos);
}

TEST(SltKnownFailures, ListsMatchByDriverAndScriptEnd) {
  tessaly::testing::TempDir dir;
  std::string list = dir.file("known.txt");
  std::ofstream(list) << "# comment\n\nPARADOX evidence/in1.test:865 reason words\n"
                         "DBASE select4.test:3136 other\n";
  auto known = read_known_failures(list);
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known_lines(known, "PARADOX", "/x/sqllogictest/evidence/in1.test"), std::set<int>{865});
  EXPECT_TRUE(known_lines(known, "DBASE", "/x/evidence/in1.test").empty());
  EXPECT_TRUE(known_lines(known, "PARADOX", "/x/evidence/xin1.test").empty());
  std::ofstream(list) << "PARADOX no-line-number reason\n";
  EXPECT_THROW(read_known_failures(list), std::runtime_error);
}

}  // namespace
}  // namespace tessaly::slt
