// The three output formats of tessaly-sql, on result sets made in memory.
#include "sql/output.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/fake_result.h"

namespace tessaly::sqltool {
namespace {

using testing::FakeResult;

std::string render(OutputFormat f, std::vector<ResultSet*> results) {
  std::ostringstream out;
  ResultWriter w(out, f);
  for (ResultSet* r : results) w.write(*r);
  return out.str();
}

std::vector<ResultColumn> columns(std::vector<std::pair<std::string, FieldType>> spec) {
  std::vector<ResultColumn> cols;
  for (auto& [name, type] : spec) cols.push_back({name, type});
  return cols;
}

// One row holding every value kind, and a row of NULLs.
FakeResult every_kind() {
  return FakeResult(
      columns({{"I", FieldType::kLong},
               {"D", FieldType::kDouble},
               {"N", FieldType::kNumeric},
               {"C", FieldType::kChar},
               {"M", FieldType::kMemo},
               {"DT", FieldType::kDate},
               {"T", FieldType::kTime},
               {"TS", FieldType::kTimestamp},
               {"L", FieldType::kLogical},
               {"B", FieldType::kBlob}}),
      {{Value::integer(-5), Value::real(0.1), Value::decimal(Decimal{-50, 2}),
        Value::text("say \"hi\",\\ \x01  "), Value::text("two\nlines  "),
        Value::date(cal::days_from_civil(2024, 3, 1)), Value::time(3723004),
        Value::timestamp(int64_t{cal::days_from_civil(1999, 12, 31)} * cal::kMsPerDay + 86399000),
        Value::boolean(false), Value::bytes(std::string("\x00\xff", 2))},
       Row(10)});
}

TEST(Output, JsonKeepsTypesAndEscapes) {
  FakeResult r = every_kind();
  EXPECT_EQ(
      render(OutputFormat::kJson, {&r}),
      "{\"columns\":[{\"name\":\"I\",\"type\":\"INTEGER\"},{\"name\":\"D\",\"type\":\"FLOAT\"},"
      "{\"name\":\"N\",\"type\":\"NUMERIC\"},{\"name\":\"C\",\"type\":\"CHAR\"},"
      "{\"name\":\"M\",\"type\":\"MEMO\"},{\"name\":\"DT\",\"type\":\"DATE\"},"
      "{\"name\":\"T\",\"type\":\"TIME\"},{\"name\":\"TS\",\"type\":\"TIMESTAMP\"},"
      "{\"name\":\"L\",\"type\":\"BOOLEAN\"},{\"name\":\"B\",\"type\":\"BLOB\"}],\"rows\":[\n"
      "[-5,0.1,-0.50,\"say \\\"hi\\\",\\\\ \\u0001\",\"two\\nlines  \",\"2024-03-01\","
      "\"01:02:03.004\",\"1999-12-31 23:59:59\",false,\"00ff\"],\n"
      "[null,null,null,null,null,null,null,null,null,null]\n]}\n");
}

TEST(Output, JsonEmptyResultAndNonFiniteNumbers) {
  FakeResult empty(columns({{"A", FieldType::kChar}}), {});
  FakeResult inf(columns({{"X", FieldType::kDouble}}), {{Value::real(1.0 / 0.0)}});
  EXPECT_EQ(render(OutputFormat::kJson, {&empty, &inf}),
            "{\"columns\":[{\"name\":\"A\",\"type\":\"CHAR\"}],\"rows\":[]}\n"
            "{\"columns\":[{\"name\":\"X\",\"type\":\"FLOAT\"}],\"rows\":[\n[null]\n]}\n");
}

TEST(Output, CsvQuotesWhatNeedsIt) {
  FakeResult r = every_kind();
  FakeResult second(columns({{"a,b", FieldType::kChar}}), {{Value::text("")}, {Value()}});
  EXPECT_EQ(render(OutputFormat::kCsv, {&r, &second}),
            "I,D,N,C,M,DT,T,TS,L,B\r\n"
            "-5,0.1,-0.50,\"say \"\"hi\"\",\\ \x01\",\"two\nlines  \",2024-03-01,01:02:03.004,"
            "1999-12-31 23:59:59,false,00ff\r\n"
            ",,,,,,,,,\r\n"
            "\n"
            "\"a,b\"\r\n"
            "\"\"\r\n"
            "\r\n");
}

TEST(Output, TableAlignsColumns) {
  FakeResult r(columns({{"ID", FieldType::kLong}, {"NAME", FieldType::kChar}}),
               {{Value::integer(7), Value::text("Zoë  ")},
                {Value::integer(1234), Value::text("a\tb")},
                {Value(), Value()}});
  FakeResult none(columns({{"X", FieldType::kChar}}), {});
  EXPECT_EQ(render(OutputFormat::kTable, {&r, &none}),
            "ID   | NAME\n"
            "-----+-----\n"
            "   7 | Zoë\n"
            "1234 | a\\tb\n"
            "     |\n"
            "(3 rows)\n"
            "\n"
            "X\n"
            "-\n"
            "(0 rows)\n");
}

// Output larger than the writer's buffer arrives whole and in order, in every format.
TEST(Output, LargeResultsStreamWhole) {
  std::vector<Row> rows;
  std::string csv = "N,T\r\n", json_tail;
  for (int i = 0; i < 20000; ++i) {
    std::string t = "row " + std::to_string(i);
    rows.push_back({Value::integer(i), Value::text(t)});
    csv += std::to_string(i) + "," + t + "\r\n";
    json_tail += (i ? ",\n[" : "\n[") + std::to_string(i) + ",\"" + t + "\"]";
  }
  auto cols = columns({{"N", FieldType::kLong}, {"T", FieldType::kChar}});
  FakeResult for_csv(cols, rows), for_json(cols, rows), for_table(cols, rows);
  EXPECT_EQ(render(OutputFormat::kCsv, {&for_csv}), csv);
  std::string json = render(OutputFormat::kJson, {&for_json});
  EXPECT_EQ(json.substr(json.find("\"rows\":[") + 8), json_tail + "\n]}\n");
  std::string table = render(OutputFormat::kTable, {&for_table});
  // Columns are sized from the first rows; later, wider values still print whole.
  EXPECT_NE(table.find("\n19999 | row 19999\n(20000 rows)\n"), std::string::npos);
  EXPECT_EQ(table.rfind("N   | T\n----+--------\n  0 | row 0\n", 0), 0u);
}

TEST(Output, DisplayTextTrimsCharacterDataOnly) {
  EXPECT_EQ(display_text(Value::text("ab  "), FieldType::kChar), "ab");
  EXPECT_EQ(display_text(Value::text("   "), FieldType::kVarChar), "");
  EXPECT_EQ(display_text(Value::text("ab  "), FieldType::kMemo), "ab  ");
  EXPECT_EQ(display_text(Value(), FieldType::kChar), "");
  EXPECT_EQ(display_text(Value::boolean(true), FieldType::kLogical), "true");
}

}  // namespace
}  // namespace tessaly::sqltool
