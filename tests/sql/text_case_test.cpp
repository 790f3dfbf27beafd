// UPPER and LOWER map every script with letter case, one code point to one; a result the
// table's code page cannot hold is refused when it is written, as any such text is.
#include <gtest/gtest.h>

#include "sql_fixture.h"

namespace tessaly::testing {
namespace {

using Rows = std::vector<std::string>;

TEST(SqlTextCase, UpperAndLowerFollowUnicode) {
  TempDir dir;
  Database db(dir.path(), "PARADOX");
  struct Case {
    const char* expr;
    const char* value;
  };
  const Case cases[] = {
      {"UPPER('öçñ åé')", "ÖÇÑ ÅÉ"},
      {"LOWER('Å ÖÇÑ')", "å öçñ"},
      {"UPPER('ÿ')", "Ÿ"},            // Latin-1 to Latin Extended-A
      {"UPPER('µ')", "Μ"},            // micro sign to Greek capital mu
      {"UPPER('straße')", "STRAßE"},  // no single capital: one code point stays one
      {"UPPER('ı ſ')", "I S"},
      {"LOWER('İ')", "i"},
      {"UPPER('ǆ ǅ')", "Ǆ Ǆ"},
      {"LOWER('ǅ')", "ǆ"},
      {"UPPER('αβγ άς')", "ΑΒΓ ΆΣ"},
      {"LOWER('ΑΒΓ ΆΣ')", "αβγ άσ"},
      {"UPPER('жёлтый ўї')", "ЖЁЛТЫЙ ЎЇ"},
      {"LOWER('ЖЁЛТЫЙ ЎЇ')", "жёлтый ўї"},
      {"UPPER('աբգ')", "ԱԲԳ"},        // Armenian
      {"UPPER('ａｂｃ')", "ＡＢＣ"},  // fullwidth forms
      {"UPPER('𐐨𐐩')", "𐐀𐐁"},          // Deseret: four bytes in UTF-8
      {"LOWER('𐐀𐐁')", "𐐨𐐩"},
      {"UPPER('中文 123 !')", "中文 123 !"},
      {"CHAR_LENGTH(UPPER('ﬀß'))", "2"},
  };
  for (const Case& c : cases) {
    auto r = db.execute(std::string("SELECT ") + c.expr);
    ASSERT_TRUE(r.rows->next()) << c.expr;
    EXPECT_EQ(r.rows->row()[0].to_string(), c.value) << c.expr;
  }
  // Bytes that are not UTF-8 pass through; the letters around them are mapped.
  auto r = db.execute("SELECT UPPER('a\xff\xc3z')");
  ASSERT_TRUE(r.rows->next());
  EXPECT_EQ(r.rows->row()[0].as_text(), "A\xff\xc3Z");
}

class SqlTextCaseWrite : public SqlTest, public ::testing::WithParamInterface<const char*> {
 protected:
  SqlTextCaseWrite() : SqlTest(GetParam()) {}
};

// A new table's code page (1252) holds 'µ' but not the Greek capital UPPER makes of it, nor
// Cyrillic: the write is refused with the code page named, and nothing is written.
TEST_P(SqlTextCaseWrite, ResultsTheCodePageCannotHoldAreRefused) {
  exec("CREATE TABLE w (id INTEGER, c CHAR(10))");
  exec("INSERT INTO w VALUES (1, 'µ'), (2, 'ÿ')");
  for (const char* sql : {"INSERT INTO w VALUES (3, UPPER('µ'))", "UPDATE w SET c = UPPER(c)",
                          "INSERT INTO w VALUES (3, LOWER('Ж'))"}) {
    const std::string m = error_of(sql);
    EXPECT_NE(m.find("code page"), std::string::npos) << sql << ": " << m;
    EXPECT_EQ(rows("SELECT id, c FROM w ORDER BY id"), (Rows{"1|µ", "2|ÿ"})) << sql;
  }
  // What the code page holds is written: Ÿ is in 1252.
  exec("UPDATE w SET c = UPPER(c) WHERE id = 2");
  EXPECT_EQ(rows("SELECT c FROM w WHERE id = 2"), (Rows{"Ÿ"}));
}

INSTANTIATE_TEST_SUITE_P(Drivers, SqlTextCaseWrite, ::testing::Values("PARADOX", "DBASE"));

}  // namespace
}  // namespace tessaly::testing
