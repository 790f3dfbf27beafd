// Key and FOR expressions evaluated on raw records: each function and operator real tags use,
// the static type and length a new tag takes from them, and clear refusals of the rest.
#include "dbase/index/expr.h"

#include <gtest/gtest.h>

#include "tessaly/error.h"

namespace tessaly::testing {
namespace {

using dbase::index::Expr;

struct Fixture {
  dbase::TableLayout layout;
  Fixture() {
    uint32_t at = 1;
    for (auto [name, type, len, dec] :
         std::vector<std::tuple<const char*, char, int, int>>{{"NAME", 'C', 10, 0},
                                                              {"QTY", 'N', 5, 0},
                                                              {"PRICE", 'N', 8, 2},
                                                              {"DT", 'D', 8, 0},
                                                              {"OK", 'L', 1, 0},
                                                              {"NOTE", 'M', 10, 0}}) {
      dbase::FieldLayout f;
      f.name = name;
      f.type = type;
      f.length = static_cast<uint16_t>(len);
      f.decimals = static_cast<uint8_t>(dec);
      f.offset = at;
      at += f.length;
      layout.fields.push_back(f);
    }
    layout.record_length = static_cast<uint16_t>(at);
  }
  // " " + NAME(10) + QTY(5) + PRICE(8) + DT(8) + OK(1) + NOTE(10)
  std::string record(const std::string& name, const std::string& qty, const std::string& price,
                     const std::string& dt, char ok, char flag = ' ') const {
    auto pad = [](std::string s, size_t n, bool right) {
      return right ? std::string(n - s.size(), ' ') + s : s + std::string(n - s.size(), ' ');
    };
    return std::string(1, flag) + pad(name, 10, false) + pad(qty, 5, true) + pad(price, 8, true) +
           dt + ok + std::string(10, ' ');
  }
};

TEST(Expr, EvaluatesWhatTagsUse) {
  Fixture fx;
  const std::string rec = fx.record(" Smith", "42", "-12.50", "20240229", 'T');
  const std::string del = fx.record("ab", "7", "0.05", "        ", 'F', '*');
  struct Case {
    const char* expr;
    char type;
    size_t length;     // static length of character results
    std::string text;  // C result on `rec`
    double number;     // N result on `rec`
  };
  const std::vector<Case> cases = {
      {"NAME", 'C', 10, " Smith    ", 0},
      {"upper(name)", 'C', 10, " SMITH    ", 0},
      {"LOWER(NAME)", 'C', 10, " smith    ", 0},
      {"DTOS(DT)", 'C', 8, "20240229", 0},
      {"STR(QTY)", 'C', 10, "        42", 0},
      {"STR(PRICE,8,2)", 'C', 8, "  -12.50", 0},
      {"STR(QTY,1)", 'C', 1, "*", 0},
      {"STR(PRICE,6,1)", 'C', 6, " -12.5", 0},
      {"SUBSTR(NAME,2,3)", 'C', 3, "Smi", 0},
      {"SUBSTR(NAME,5)", 'C', 6, "th    ", 0},
      {"LEFT(NAME,3)", 'C', 3, " Sm", 0},
      {"RIGHT(NAME,4)", 'C', 4, "    ", 0},
      {"TRIM(NAME)+\"|\"", 'C', 11, " Smith|", 0},
      {"LTRIM(NAME)", 'C', 10, "Smith    ", 0},
      {"ALLTRIM(NAME)", 'C', 10, "Smith", 0},
      {"NAME-\"x\"", 'C', 11, " Smithx    ", 0},
      {"IIF(OK,\"Y\",\"NO\")", 'C', 2, "Y ", 0},
      {"STR(QTY,4)+NAME", 'C', 14, "  42 Smith    ", 0},
      {"YEAR(DT)*100+MONTH(DT)", 'N', 0, "", 202402},
      {"DAY(DT)", 'N', 0, "", 29},
      {"QTY*2-PRICE/5", 'N', 0, "", 86.5},
      {"-QTY", 'N', 0, "", -42},
      {"VAL(\"  3.5x\")", 'N', 0, "", 3.5},
      {"DT+1-DT", 'N', 0, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    auto e = Expr::compile(c.expr, fx.layout);
    ASSERT_EQ(e->type(), c.type);
    auto v = e->eval(rec);
    if (c.type == 'C') {
      EXPECT_EQ(e->length(), c.length);
      EXPECT_EQ(v.text, c.text);
    } else {
      EXPECT_DOUBLE_EQ(v.number, c.number);
    }
  }
  // Conditions as FOR clauses use them.
  const std::vector<std::tuple<const char*, bool, bool>> conditions = {
      {".NOT.DELETED()", true, false},
      {"!DELETED()", true, false},
      {"DELETED()", false, true},
      {"QTY>10 .AND. OK", true, false},
      {"QTY>10 .OR. NAME=\"a\"", true, true},
      {"NAME=\" Sm\"", true, false},  // = compares the right side's length only
      {"NAME==\" Sm\"", false, false},
      {"TRIM(UPPER(NAME))==\" SMITH\"", true, false},
      {"\"mit\"$NAME", true, false},
      {"PRICE<=-12.5 .AND. PRICE#0", true, false},
      {"NAME<>\"ab\"", true, false},
      {"DT>=DT .AND. .T.", true, true},
      {"OK=.F.", false, true},
  };
  for (const auto& [expr, on_rec, on_del] : conditions) {
    SCOPED_TRACE(expr);
    auto e = Expr::compile(expr, fx.layout);
    ASSERT_EQ(e->type(), 'L');
    EXPECT_EQ(e->eval(rec).logical, on_rec);
    EXPECT_EQ(e->eval(del).logical, on_del);
  }
  // A blank date and blank numbers.
  auto dt = Expr::compile("DTOS(DT)", fx.layout)->eval(del);
  EXPECT_EQ(dt.text, "        ");
  EXPECT_EQ(Expr::compile("DT", fx.layout)->eval(del).julian, 0);
  EXPECT_EQ(Expr::compile("DT", fx.layout)->eval(rec).julian, 2460370);  // 2024-02-29
  auto price = Expr::compile("PRICE", fx.layout)->eval(del);
  EXPECT_TRUE(price.exact);
  EXPECT_EQ(price.text, "0.05");
}

TEST(Expr, RefusesWhatItCannotKeep) {
  Fixture fx;
  for (const char* expr :
       {"NOSUCH", "SOUNDEX(NAME)", "NAME+QTY", "NOTE", "UPPER(QTY)", "SUBSTR(NAME,QTY,2)", "(NAME",
        "NAME)", "\"open", "QTY .AND. OK", "IIF(OK,1,\"a\")", "STR()", "@"}) {
    SCOPED_TRACE(expr);
    try {
      Expr::compile(expr, fx.layout);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kUnsupported);
      EXPECT_NE(std::string(e.what()).find(expr), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tessaly::testing
