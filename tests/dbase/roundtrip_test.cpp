// Tables the engine creates and fills read back as written, in every family it can write, and
// carry the header a reader of that family expects.
#include <gtest/gtest.h>

#include "dbase/dbf_table.h"
#include "dbase_fixture.h"
#include "tessaly/error.h"

namespace tessaly::dbase {
namespace {

using namespace test;

// Describes one table to create, fill and read back. The expected rows are given only where the
// format changes a value on the way.
struct RoundTripCase {
  // Becomes part of the gtest test name, so it must be unique and hold only letters and digits.
  const char* name;
  int version;        // asked for; 0 lets the field types choose
  uint8_t want_byte;  // version byte expected in the file
  std::vector<Field> fields;
  std::vector<Row> rows;      // written
  std::vector<Row> expected;  // read back (empty: same as written)
};

// Dereferences the parse result without a check, so the text must be a valid number.
Value dec(const char* s) {
  return Value::decimal(*Decimal::parse(s));
}

// Every case has a filled row and a mostly empty one, because a family's way of storing an absent
// value is as easy to break as its way of storing a value.
std::vector<RoundTripCase> cases() {
  std::vector<RoundTripCase> out;
  // The memo field lifts the chosen version to 0x83. Two things change on the way: 12.5 returns
  // with the field's two decimals as 12.50, and a null NAME returns as empty text because blanks
  // are all the field can hold. The other nulls survive. -9999 fills all five characters of QTY,
  // and the 1500-letter memo needs more than one block.
  out.push_back(
      {"Dbase3",
       0,
       0x83,
       {field("NAME", FieldType::kChar, 10), field("PRICE", FieldType::kNumeric, 8, 2),
        field("QTY", FieldType::kNumeric, 5), field("BORN", FieldType::kDate),
        field("OK", FieldType::kLogical), field("NOTES", FieldType::kMemo)},
       {{Value::text("Anna"), dec("12.5"), Value::integer(42), Value::date(day(1999, 12, 31)),
         Value::boolean(true), Value::text("first memo\r\nsecond line")},
        {Value::text("Café ñ"), dec("-0.01"), Value::integer(-9999), Value::date(day(1, 1, 1)),
         Value::boolean(false), Value::text(std::string(1500, 'x'))},
        {Value(), Value(), Value(), Value(), Value(), Value()}},
       {{Value::text("Anna"), dec("12.50"), Value::integer(42), Value::date(day(1999, 12, 31)),
         Value::boolean(true), Value::text("first memo\r\nsecond line")},
        {Value::text("Café ñ"), dec("-0.01"), Value::integer(-9999), Value::date(day(1, 1, 1)),
         Value::boolean(false), Value::text(std::string(1500, 'x'))},
        {Value::text(""), Value(), Value(), Value(), Value(), Value()}}});
  // The binary value contains both a zero byte and 1A, the byte that ends a dBASE III memo, so it
  // survives only if the reader goes by the stored length. 3.14159 already has the five decimals
  // of RATE, so nothing changes and no expected rows are needed.
  out.push_back(
      {"Dbase4",
       0,
       0x8B,
       {field("RATE", FieldType::kNumeric, 12, 5, false, 'F'), field("PIC", FieldType::kBlob),
        field("DOC", FieldType::kOle)},
       {{dec("3.14159"), Value::bytes(std::string("\x00\x01\x1A\xFF", 4)), Value::bytes("ole")},
        {Value(), Value(), Value()}},
       {}});
  // The null IDs are filled in by the table as 1 and 2. The second row puts real zeros in N and X,
  // which must not be mistaken for blanks. 45296789 milliseconds is 12:34:56.789, so the time has
  // to keep its milliseconds, here on a leap day.
  out.push_back(
      {"Dbase7",
       0,
       0x8C,
       {field("ID", FieldType::kAutoInc), field("N", FieldType::kLong),
        field("X", FieldType::kDouble), field("AT", FieldType::kTimestamp),
        field("MEMO", FieldType::kMemo)},
       {{Value(), Value::integer(-2147483647), Value::real(-199.99),
         Value::timestamp(day(2000, 2, 29) * cal::kMsPerDay + 45296789), Value::text("seven")},
        {Value(), Value::integer(0), Value::real(0.0), Value(), Value()}},
       {{Value::integer(1), Value::integer(-2147483647), Value::real(-199.99),
         Value::timestamp(day(2000, 2, 29) * cal::kMsPerDay + 45296789), Value::text("seven")},
        {Value::integer(2), Value::integer(0), Value::real(0.0), Value(), Value()}}});
  // The version is asked for by number, since a character and a memo field with version 0 give a
  // dBASE table. The second row writes empty text to CITY rather than null, so the rows read back
  // equal the rows written.
  out.push_back({"FoxPro2",
                 0xF5,
                 0xF5,
                 {field("CITY", FieldType::kChar, 20), field("AREA", FieldType::kNumeric, 10, 2),
                  field("STORY", FieldType::kMemo), field("PIC", FieldType::kGraphic)},
                 {{Value::text("Zürich"), dec("87.88"), Value::text("über"), Value::bytes("GIF8")},
                  {Value::text(""), Value(), Value(), Value()}},
                 {}});
  // Version 0x30 is asked for but 0x32 is expected, because the variable-length fields need the
  // higher one. Here a null NAME stays null, unlike in the dBASE III case. V loses the trailing
  // blank of its text, while Q must return two bytes from a six-byte field and also a value that
  // fills all six.
  out.push_back(
      {"VisualFoxPro",
       0x30,
       0x32,
       {field("ID", FieldType::kAutoInc), field("NAME", FieldType::kChar, 12, 0, true),
        field("QTY", FieldType::kLong, 0, 0, true), field("DBL", FieldType::kDouble),
        field("CASH", FieldType::kCurrency, 0, 0, true), field("AT", FieldType::kTimestamp),
        field("V", FieldType::kVarChar, 10, 0, true), field("Q", FieldType::kVarBinary, 6),
        field("MEMO", FieldType::kMemo, 0, 0, true), field("BLOB", FieldType::kBlob)},
       {{Value(), Value::text("Café"), Value::integer(2147483647), Value::real(3.141592653589793),
         dec("-922337203685.4776"), Value::timestamp(day(1899, 12, 30) * cal::kMsPerDay + 1),
         Value::text("ab "), Value::bytes(std::string("\x00\x01", 2)), Value::text("crème"),
         Value::bytes("GIF89a")},
        {Value(), Value(), Value(), Value::real(0.0), Value(), Value(), Value(),
         Value::bytes("full!!"), Value(), Value()}},
       {{Value::integer(1), Value::text("Café"), Value::integer(2147483647),
         Value::real(3.141592653589793), dec("-922337203685.4776"),
         Value::timestamp(day(1899, 12, 30) * cal::kMsPerDay + 1), Value::text("ab"),
         Value::bytes(std::string("\x00\x01", 2)), Value::text("crème"), Value::bytes("GIF89a")},
        {Value::integer(2), Value(), Value(), Value::real(0.0), Value(), Value(), Value(),
         Value::bytes("full!!"), Value(), Value()}}});
  return out;
}

// Holds no state; each case makes its own directory and table in the test body.
class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, ReadsBackWhatWasWritten) {
  const RoundTripCase& c = GetParam();
  testing::TempDir dir;
  std::string path = dir.file("t.dbf");
  CreateOptions opts;
  opts.version = c.version;
  create_table(path, Schema(c.fields), opts);
  {
    auto t = open_rw(path);
    // Stops here with the reason, as inserts into a read-only table would throw and hide it.
    ASSERT_FALSE(t->read_only()) << t->read_only_reason();
    for (const Row& r : c.rows) t->insert(r);
  }
  // Read only after the block above has closed the table, so the bytes are the finished file.
  std::string bytes = testing::read_file_bytes(path);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), c.want_byte);
  // The end mark must follow the last record, also after several inserts have moved the end.
  EXPECT_EQ(bytes.back(), '\x1A');
  auto t = open_table(path);
  // The message is evaluated only when the check fails, so index 0 exists whenever it is used.
  EXPECT_TRUE(t->warnings().empty()) << t->warnings()[0];
  // Both choices are const vectors, so this binds to one of them without copying.
  const std::vector<Row>& want = c.expected.empty() ? c.rows : c.expected;
  std::vector<Row> got = read_all(*t);
  // Has to be fatal: the loops below index both lists by the same row number.
  ASSERT_EQ(got.size(), want.size());
  for (size_t r = 0; r < want.size(); ++r)
    for (size_t f = 0; f < want[r].size(); ++f)
      EXPECT_TRUE(same(got[r][f], want[r][f]))
          << c.name << " row " << r << " field " << c.fields[f].name << ": got "
          << got[r][f].to_string() << ", want " << want[r][f].to_string();
  // The same rows through random access.
  ASSERT_EQ(t->row_count(), want.size());
  // Positions count from 0 and row_id turns one into the record number that read takes.
  Row last = t->read(t->row_id(want.size() - 1));
  EXPECT_TRUE(same(last[0], want.back()[0]));
}

// Uses the case name as the suffix, so a failure shows its family instead of an index.
INSTANTIATE_TEST_SUITE_P(Families, RoundTrip, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Create, ChoosesTheFamilyFromTheTypes) {
  struct Want {
    std::vector<Field> fields;
    uint8_t byte;
  };
  // A memo field and the other types decide together: an F field alone stays at 0x03, but next to
  // a memo it gives 0x8B where a character field gives 0x83. A long integer needs 0x04 even
  // without a memo.
  std::vector<Want> wants = {
      {{field("A", FieldType::kChar, 5)}, 0x03},
      {{field("A", FieldType::kChar, 5), field("M", FieldType::kMemo)}, 0x83},
      {{field("F", FieldType::kNumeric, 10, 2, false, 'F')}, 0x03},  // dBASE IV without memo
      {{field("F", FieldType::kNumeric, 10, 2, false, 'F'), field("M", FieldType::kMemo)}, 0x8B},
      {{field("I", FieldType::kLong)}, 0x04},
  };
  for (const Want& w : wants) {
    testing::TempDir dir;
    create_table(dir.file("t.dbf"), Schema(w.fields));
    EXPECT_EQ(static_cast<uint8_t>(testing::read_file_bytes(dir.file("t.dbf"))[0]), w.byte);
  }
}

TEST(Create, RefusesWhatNoFamilyHolds) {
  // The last member is a piece of the message that shows the table was refused for the intended
  // reason and not another.
  struct Bad {
    std::vector<Field> fields;
    int version;
    const char* says;
  };
  // Version 0 picks among the dBASE families, so VARCHAR has no home there. Names are compared
  // without case, which makes A and a duplicates. A numeric field of width 5 with 4 decimals
  // leaves no place for a digit before the point. INTEGER with 0x03 shows that an explicit version
  // is not quietly raised to 0x04.
  std::vector<Bad> bad = {
      {{field("V", FieldType::kVarChar, 10)}, 0, "VARCHAR"},
      {{field("T", FieldType::kTime)}, 0, "TIME"},
      {{field("A_VERY_LONG_NAME", FieldType::kChar, 5)}, 0, "at most 10"},
      {{field("A", FieldType::kChar, 5), field("a", FieldType::kChar, 5)}, 0, "used twice"},
      {{field("A", FieldType::kChar, 300)}, 0, "1 to 254"},
      {{field("N", FieldType::kNumeric, 5, 4)}, 0, "decimals"},
      {{field("I", FieldType::kLong)}, 0x03, "INTEGER"},
      {{field("A", FieldType::kChar, 5)}, 0x99, "version"},
  };
  for (const Bad& b : bad) {
    testing::TempDir dir;
    CreateOptions o;
    o.version = b.version;
    try {
      create_table(dir.file("t.dbf"), Schema(b.fields), o);
      // Reached only when no error was thrown; the failure is recorded and the loop goes on to the
      // next case.
      ADD_FAILURE() << "created a table it should refuse: " << b.says;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
    }
    // A refused table must leave neither a .dbf nor a memo file in the directory.
    EXPECT_TRUE(snapshot(dir.path()).empty()) << b.says;
  }
}

TEST(Create, MemoFileFollowsTheNameCase) {
  testing::TempDir dir;
  create_table(dir.file("ORDERS.DBF"), Schema({field("M", FieldType::kMemo)}));
  auto files = snapshot(dir.path());
  // An upper-case .DBF gets an upper-case .DBT, which matters where file names are case-sensitive.
  EXPECT_TRUE(files.count("ORDERS.DBT"));
  auto t = open_table(dir.file("orders.dbf"));  // the name matches without regard to case
  // Read-only here would mean that the memo file was not found from the lower-case name.
  EXPECT_FALSE(t->read_only()) << t->read_only_reason();
}

TEST(Create, CodePageMarkAndText) {
  testing::TempDir dir;
  CreateOptions o;
  o.codepage = 866;
  std::string path = dir.file("ru.dbf");
  create_table(path, Schema({field("CITY", FieldType::kChar, 10)}), o);
  open_rw(path)->insert({Value::text("Москва")});
  std::string bytes = testing::read_file_bytes(path);
  // 0x26 is the mark for code page 866. It lets the open below decode the text without being told
  // the page.
  EXPECT_EQ(static_cast<uint8_t>(bytes[29]), 0x26);
  auto t = open_table(path);
  EXPECT_EQ(read_all(*t)[0][0].as_text(), "Москва");
  // A character the page lacks is refused, naming the field.
  try {
    open_rw(path)->insert({Value::text("€")});
    FAIL();
  } catch (const Error& e) {
    // The field is checked through the error's place, which callers can use without parsing the
    // message.
    EXPECT_EQ(e.place().field, "CITY");
  }
}

}  // namespace
}  // namespace tessaly::dbase
