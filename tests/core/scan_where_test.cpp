// A scan given FieldTests must return exactly the records of the plain scan whose values pass
// the tests: a format that tests stored bytes must agree with the decoded values on blanks,
// NULLs, letter case, non-ASCII text and the ordering of texts and numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/field.h"
#include "common/temp_dir.h"
#include "tessaly/table.h"

namespace tessaly {
namespace {

using testing::field;

Value dec(int64_t cents) {
  return Value::decimal(Decimal{cents, 2});
}

// STATUS, AMOUNT, QTY: texts with blanks, case, accents and NULL; numbers with NULL.
std::vector<Row> rows() {
  const char* texts[] = {"SHIPPED", "shipped", "SHIP", "", " SHIPPED", "Zürich", "SHIPPEDX", "A"};
  std::vector<Row> out;
  for (int i = 0; i < 40; ++i) {
    Row r;
    r.push_back(i % 9 == 8 ? Value() : Value::text(texts[i % 8]));
    r.push_back(i % 7 == 6 ? Value() : dec((i - 10) * 5001));
    r.push_back(i % 5 == 4 ? Value() : Value::integer(i % 4));
    out.push_back(std::move(r));
  }
  return out;
}

FieldTest make(int field, FieldTest::Op op, Value c) {
  FieldTest t;
  t.field = field;
  t.op = op;
  t.constant = std::move(c);
  return t;
}

std::vector<RowId> ids(Cursor& c) {
  std::vector<RowId> out;
  while (c.next()) out.push_back(c.id());
  return out;
}

struct Format {
  const char* name;
  const char* file;
  int version;
};

class ScanWhere : public ::testing::TestWithParam<Format> {};

TEST_P(ScanWhere, ReturnsExactlyTheRecordsWhoseValuesPass) {
  testing::TempDir dir;
  const Format& fmt = GetParam();
  const std::string path = dir.file(fmt.file);
  const bool nullable = fmt.version == 0x30;  // Visual FoxPro keeps NULL in character fields
  CreateOptions co;
  co.version = fmt.version;
  co.codepage = 1252;
  create_table(
      path,
      Schema({field("STATUS", FieldType::kChar, 10, 0, nullable),
              field("AMOUNT", FieldType::kNumeric, 10, 2), field("QTY", FieldType::kNumeric, 4)}),
      co);
  {
    auto w = open_table(path);
    for (const Row& r : rows()) w->insert(r);
  }
  if (fmt.version == 0x03) {
    // Other programs pad character fields with NULs, or leave NULs inside them; decoding drops
    // trailing blanks and NULs alike and keeps inner ones.
    std::string bytes = testing::read_file_bytes(path);
    const size_t header = static_cast<uint8_t>(bytes[8]) | static_cast<uint8_t>(bytes[9]) << 8;
    const size_t length = static_cast<uint8_t>(bytes[10]) | static_cast<uint8_t>(bytes[11]) << 8;
    const char* patches[] = {"SHIPPED\0\0 ", "SHIP\0PED  ", "SHIPPED \0X", "\0\0\0\0\0\0\0\0\0\0"};
    for (size_t i = 0; i < 4; ++i) bytes.replace(header + (1 + i) * length + 1, 10, patches[i], 10);
    testing::write_file_bytes(path, bytes);
  }
  auto t = open_table(path);

  using Op = FieldTest::Op;
  const std::vector<std::vector<FieldTest>> cases = {
      {make(0, Op::kEq, Value::text("SHIPPED"))},
      {make(0, Op::kEq, Value::text("SHIPPED   "))},
      {make(0, Op::kNe, Value::text("SHIPPED"))},
      {make(0, Op::kEq, Value::text(""))},
      {make(0, Op::kEq, Value::text("Zürich"))},
      {make(0, Op::kLt, Value::text("SHIPPED"))},
      {make(0, Op::kGe, Value::text("SHIP"))},
      {make(0, Op::kGt, Value::text("Z"))},
      {make(0, Op::kEq, Value::text("SHIPPEDXYZW1"))},  // longer than the field
      {make(1, Op::kGt, dec(50000))},
      {make(1, Op::kLe, dec(-5001))},
      {make(2, Op::kEq, Value::integer(2))},
      {make(0, Op::kEq, Value::text("SHIPPED")), make(1, Op::kGt, dec(0))},
      {make(2, Op::kNe, Value::integer(1)), make(0, Op::kNe, Value::text("A"))},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(std::string(fmt.name) + ", case " + std::to_string(k));
    std::vector<bool> needed(3, true);
    // Expected: the plain scan, keeping what no test rejects on the decoded value.
    std::vector<RowId> expected;
    auto plain = t->scan(&needed);
    while (plain->next()) {
      bool keep = true;
      for (const FieldTest& ft : cases[k]) keep = keep && ft.test(plain->row()[ft.field]) != 0;
      if (keep) expected.push_back(plain->id());
    }
    auto filtered = t->scan_where(&needed, cases[k]);
    EXPECT_EQ(ids(*filtered), expected);
  }
  // The tests really filter: only the exact text passes, NULL and case variants do not.
  auto shipped = t->scan_where(nullptr, {make(0, Op::kEq, Value::text("SHIPPED"))});
  size_t n = 0;
  while (shipped->next()) {
    EXPECT_EQ(shipped->row()[0].as_text(), "SHIPPED");
    ++n;
  }
  EXPECT_EQ(n, fmt.version == 0x03 ? 5u : 4u);
}

INSTANTIATE_TEST_SUITE_P(Formats, ScanWhere,
                         ::testing::Values(Format{"dBASE III", "t.dbf", 0x03},
                                           Format{"Visual FoxPro", "t.dbf", 0x30},
                                           Format{"Paradox", "t.db", 0}),
                         [](const auto& info) {
                           std::string s = info.param.name;
                           for (char& c : s)
                             if (c == ' ') c = '_';
                           return s;
                         });

}  // namespace
}  // namespace tessaly
