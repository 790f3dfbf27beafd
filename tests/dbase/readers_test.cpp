// What other programs' tables hold and what they expect of ours: numbers with a decimal comma,
// memo pointers that lead nowhere, code pages named by a .cpg file or by the user, and the
// level a new table is made at.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "common/temp_dir.h"
#include "core/byte_order.h"
#include "dbase/header.h"
#include "dbase_fixture.h"
#include "tessaly/codepage.h"
#include "tessaly/error.h"

namespace tessaly::dbase {
namespace {

using namespace test;

// The unqualified testing namespace here is the project's own; gtest's is written ::testing
// wherever these tests need it.
std::string file_bytes(const std::string& path) {
  return testing::read_file_bytes(path);
}

// Overwrites bytes in place. Opening with both in and out keeps the rest of the file, so the patch
// must be no longer than the field it targets or it runs into the next field or record.
void put_bytes(const std::string& path, uint64_t at, const std::string& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Where field `index` of record `recno` starts in the .dbf.
uint64_t field_at(const std::string& path, uint32_t recno, int index) {
  std::string head = file_bytes(path).substr(0, 32);
  std::string all = file_bytes(path);
  // Header length is at byte 8, record length at byte 10, and the final 1 skips the deletion mark
  // that starts a record. With a 65-byte header and 9-byte records, field 0 of record 3 starts at
  // 65 + 2 * 9 + 1 = 84.
  uint64_t at = get_le16(head.data() + 8) + uint64_t{recno - 1} * get_le16(head.data() + 10) + 1;
  // Adds the widths of the fields before this one, taken from byte 16 of each 32-byte descriptor.
  // The unsigned cast keeps widths above 127 from turning negative. Level 7 tables have longer
  // descriptors, so an index above 0 does not work for them.
  for (int i = 0; i < index; ++i) at += static_cast<unsigned char>(all[32 + 32 * i + 16]);
  return at;
}

// Matches on a part of the message, so a caller can check the place and the reason separately.
bool warned(const Table& t, const std::string& what) {
  for (const std::string& w : t.warnings())
    if (w.find(what) != std::string::npos) return true;
  return false;
}

TEST(ReadersNumbers, DecimalCommaReadsAsItsNumber) {
  testing::TempDir dir;
  const std::string path = dir.file("comma.dbf");
  create_table(path, Schema({field("NUM", FieldType::kNumeric, 8, 2)}));
  {
    // The null rows only make records to patch. The block closes the table before its bytes are
    // changed from outside.
    auto t = open_rw(path);
    for (int i = 0; i < 3; ++i) t->insert(Row{Value::null()});
  }
  // Each patch is exactly eight characters, the width of NUM, so it replaces the whole field.
  put_bytes(path, field_at(path, 1, 0), "    1,50");
  put_bytes(path, field_at(path, 2, 0), "  -12,5 ");
  put_bytes(path, field_at(path, 3, 0), "  1,2,3 ");
  auto t = open_table(path);
  std::vector<Row> rows = read_all(*t);
  ASSERT_EQ(rows.size(), 3u);
  // The expected values carry the two decimals the field declares, although record 2 holds just
  // one.
  EXPECT_TRUE(same(rows[0][0], Value::decimal(dec_of("1.50").as_decimal())));
  EXPECT_TRUE(same(rows[1][0], Value::decimal(dec_of("-12.50").as_decimal())));
  // Two commas are no number: NULL, and said where.
  EXPECT_TRUE(rows[2][0].is_null());
  EXPECT_TRUE(warned(*t, path + ": record 3, field NUM: \"1,2,3\" is not a number"));
  // Exactly one warning also proves that the two readable commas are accepted without complaint.
  EXPECT_EQ(t->warnings().size(), 1u);
}

// One way to break a memo and the words the reader must use about it. The damage is a plain
// function pointer, so the lambdas in the table below cannot capture anything.
struct MemoDamage {
  const char* what;
  int version;
  // Breaks the memo of record 1 of the table at `dbf` (memo file `dbt`).
  void (*damage)(const std::string& dbf, const std::string& dbt);
  const char* warning;
};

// Overwrites the ten-character block number in field 0 of record 1, so the memo field must be the
// table's first.
void point_at(const std::string& dbf, const char* pointer) {
  put_bytes(dbf, field_at(dbf, 1, 0), pointer);
}

// These offsets rely on the memos the test writes: 1500 letters first, then a short one. Block 0
// is the file header, so the first memo starts at 512 and covers blocks 1 to 3, which puts block 2
// in its middle. In the 0x8B format its length is at 512 + 4 and becomes 65535. Cutting the 0x83
// file at 512 + 1000 removes the last 500 letters together with the end mark.
const MemoDamage kMemoDamage[] = {
    {"pointer past the end", 0x8B,
     [](const std::string& d, const std::string&) { point_at(d, "        99"); },
     "lies outside the memo file"},
    {"pointer into a memo's middle", 0x8B,
     [](const std::string& d, const std::string&) { point_at(d, "         2"); },
     "runs to the end of the file without an end mark"},
    {"pointer that is no number", 0x8B,
     [](const std::string& d, const std::string&) { point_at(d, "      x1  "); },
     "is not a number"},
    {"length beyond the file", 0x8B,
     [](const std::string&, const std::string& m) { put_bytes(m, 512 + 4, "\xFF\xFF\x00\x00"); },
     "which the file does not hold"},
    {"dBASE III memo without end mark", 0x83,
     [](const std::string&, const std::string& m) { std::filesystem::resize_file(m, 512 + 1000); },
     "runs to the end of the file without an end mark"},
};

// python-dbf and some FoxPro programs write exponent notation when the digits do not fit.
TEST(ReadersNumbers, ExponentNotationReadsAsADouble) {
  testing::TempDir dir;
  const std::string path = dir.file("exp.dbf");
  create_table(path, Schema({field("NUM", FieldType::kNumeric, 10, 2)}));
  {
    auto t = open_rw(path);
    for (int i = 0; i < 3; ++i) t->insert(Row{Value::null()});
  }
  // This text has nine characters in a field of ten, so the last byte keeps what the null insert
  // left there.
  put_bytes(path, field_at(path, 1, 0), "  1.5E+03");
  put_bytes(path, field_at(path, 2, 0), " -2.5e-07 ");
  put_bytes(path, field_at(path, 3, 0), "   1.5E+  ");
  auto t = open_table(path);
  std::vector<Row> rows = read_all(*t);
  ASSERT_EQ(rows.size(), 3u);
  // Exponent text comes back as a double even in a field with two declared decimals, where plain
  // digits give a decimal.
  EXPECT_TRUE(same(rows[0][0], Value::real(1500)));
  EXPECT_TRUE(same(rows[1][0], Value::real(-2.5e-7)));
  EXPECT_TRUE(rows[2][0].is_null());
  // An exponent sign without digits makes the whole text invalid; the reader does not fall back to
  // 1.5.
  EXPECT_TRUE(warned(*t, "\"1.5E+\" is not a number"));
}

// What an F field's text is for a value: the field's decimals when they hold it, more when it
// needs them, exponent notation when the width is too narrow for its digits.
TEST(ReadersNumbers, FloatFieldTextKeepsTheValue) {
  // Each case gives the value, its text in a 20,6 field and its text in an 8,2 field; an empty
  // last text means the narrow field must refuse it. 1.23456789e-5 needs 15 characters in full, so
  // it fits X but becomes 1.23E-05 in Y. For the lowest double, eight characters leave room for
  // one digit, and -2E+308 is beyond the range of a double. Negative zero loses its sign, and
  // 123456.125 gives up decimals to fit Y.
  const std::tuple<Value, std::string, std::string> cases[] = {
      {Value::real(1.5), "            1.500000", "    1.50"},
      {Value::real(1.23456789e-5), "     0.0000123456789", "1.23E-05"},
      {Value::real(1e25), "               1E+25", "   1E+25"},
      {Value::real(-1.7976931348623157e308), "-1.797693134862E+308", ""},
      {Value::real(-0.0), "            0.000000", "    0.00"},
      {Value::decimal(dec_of("123456.125").as_decimal()), "       123456.125000", "123456.1"},
      {Value::text("2.5e-3"), "            0.002500", "  0.0025"},
  };
  for (const auto& [value, x, y] : cases) {
    testing::TempDir d;
    const std::string p = d.file("f.dbf");
    create_table(p, Schema({field("X", FieldType::kNumeric, 20, 6, false, 'F'),
                            field("Y", FieldType::kNumeric, 8, 2, false, 'F')}));
    if (y.empty()) {
      // The temporary table closes at the end of the statement. The next insert must then become
      // record 1, so the refused one may not leave a record behind.
      EXPECT_THROW(open_rw(p)->insert(Row{value, value}), Error) << x;
      open_rw(p)->insert(Row{value, Value::null()});
    } else {
      open_rw(p)->insert(Row{value, value});
    }
    EXPECT_EQ(file_bytes(p).substr(field_at(p, 1, 0), 20), x);
    if (!y.empty()) {
      EXPECT_EQ(file_bytes(p).substr(field_at(p, 1, 1), 8), y) << x;
    }
  }
}

TEST(ReadersMemos, DamagedPointerIsNullAndWarned) {
  for (const MemoDamage& c : kMemoDamage) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string dbf = dir.file("memo.dbf");
    CreateOptions o;
    o.version = c.version;
    create_table(dbf, Schema({field("NOTE", FieldType::kMemo, 10)}), o);
    {
      auto t = open_rw(dbf);
      // 1500 letters fill more than two 512-byte blocks, which the damage cases depend on.
      t->insert(Row{Value::text(std::string(1500, 'a'))});
      t->insert(Row{Value::text("second")});
    }
    const std::string dbt = dir.file("memo.dbt");
    // Both inserts are finished and the table is closed here, so the damage is not overwritten.
    c.damage(dbf, dbt);
    auto t = open_table(dbf);
    std::vector<Row> rows = read_all(*t);
    // A broken memo costs only its own value; both records must still be returned.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0][0].is_null());
    EXPECT_TRUE(warned(*t, dbf + ": record 1, field NOTE: "))
        << ::testing::PrintToString(t->warnings());
    EXPECT_TRUE(warned(*t, c.warning)) << ::testing::PrintToString(t->warnings());
  }
}

TEST(ReadersMemos, EmptyDbtMemoIsBlankPointer) {
  testing::TempDir dir;
  const std::string dbf = dir.file("empty.dbf");
  CreateOptions o;
  o.version = 0x8B;
  create_table(dbf, Schema({field("NOTE", FieldType::kMemo, 10)}), o);
  const auto memo_size = [&] { return std::filesystem::file_size(dir.file("empty.dbt")); };
  // Measured after creation, since a new memo file already has a header. An empty text must add no
  // block to it.
  const auto before = memo_size();
  open_rw(dbf)->insert(Row{Value::text("")});
  EXPECT_EQ(file_bytes(dbf).substr(field_at(dbf, 1, 0), 10), std::string(10, ' '));
  EXPECT_EQ(memo_size(), before);
}

// Binary values go where a memo keeps them as bytes, and are refused where they would come
// back as text.
TEST(ReadersMemos, BinaryValuesGoWhereTheyStayBinary) {
  // The explicit lengths matter: without one, with_nul would end at its zero byte after a single
  // character.
  const std::string plain("\x01\xff\x7f", 3), with_nul("a\0b\xff", 4);
  struct Case {
    uint8_t version;
    FieldType type;
    char native;
    std::string bytes;
    bool kept;
  };
  // In a 0x8B table the kind of the field decides: B and G keep any bytes, while M takes them only
  // when they contain a zero byte. FoxPro memo blocks carry a mark for text or binary, so there M
  // keeps bytes without a zero too.
  const Case cases[] = {
      {0x8B, FieldType::kMemo, 'M', with_nul, true}, {0x8B, FieldType::kMemo, 'M', plain, false},
      {0x8B, FieldType::kBlob, 'B', plain, true},    {0x8B, FieldType::kOle, 'G', plain, true},
      {0x30, FieldType::kMemo, 'M', plain, true},    {0x30, FieldType::kOle, 'G', plain, true},
      {0xF5, FieldType::kMemo, 'M', plain, true},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.file("bin.dbf");
    CreateOptions o;
    o.version = c.version;
    create_table(path,
                 Schema({field("DATA", c.type, 10, 0, false, static_cast<uint8_t>(c.native))}), o);
    // The version prints in decimal, so 0x8B shows as 139 in a failure message.
    const std::string where = std::to_string(c.version) + " " + c.native;
    if (!c.kept) {
      try {
        open_rw(path)->insert(Row{Value::bytes(c.bytes)});
        ADD_FAILURE() << where << ": no error";
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("would read it back as text"), std::string::npos)
            << e.what();
      }
      // The refusal must come before a record is added, not after.
      EXPECT_EQ(open_table(path)->row_count(), 0u) << where;
      continue;
    }
    open_rw(path)->insert(Row{Value::bytes(c.bytes)});
    std::vector<Row> rows = read_all(*open_table(path));
    ASSERT_EQ(rows.size(), 1u) << where;
    EXPECT_TRUE(same(rows[0][0], Value::bytes(c.bytes))) << where << ": " << rows[0][0].to_string();
  }
}

// A table without a code page mark holding "Größe" in code page 850.
std::string unmarked_cp850(const testing::TempDir& dir) {
  const std::string path = dir.file("oem.dbf");
  create_table(path, Schema({field("NAME", FieldType::kChar, 10)}));
  open_rw(path)->insert(Row{Value::text("x")});
  // Byte 29 is the code page mark; zero means the table names no page.
  put_bytes(path, 29, std::string(1, '\0'));
  // The literal is split because a hex escape takes every hex digit that follows, and the e would
  // become part of \xE1. The five bytes replace the x and four blanks; the rest of the field stays
  // blank.
  put_bytes(path, field_at(path, 1, 0),
            "Gr\x94\xE1"
            "e");
  return path;
}

TEST(ReadersCodePages, UnmarkedTableReadsInTheChosenPage) {
  testing::TempDir dir;
  const std::string path = unmarked_cp850(dir);
  OpenOptions o;
  o.codepage = 850;
  auto t = open_table(path, o);
  EXPECT_EQ(read_all(*t)[0][0].as_text(), "Größe");
  // Writing must use the chosen page as well: ß has to become the single byte E1. The file is read
  // while the table is still open, so the update must have reached it by then.
  t->update(t->row_id(0), Row{Value::text("Maße")});
  EXPECT_EQ(file_bytes(path).substr(field_at(path, 1, 0), 4),
            "Ma\xE1"
            "e");
  // Without a choice: Windows ANSI, as before.
  EXPECT_NE(read_all(*open_table(path))[0][0].as_text(), "Maße");
}

TEST(ReadersCodePages, CpgFileNamesThePageForReadingAndWriting) {
  testing::TempDir dir;
  const std::string path = dir.file("gdal.dbf");
  create_table(path, Schema({field("NAME", FieldType::kChar, 12)}));
  open_rw(path)->insert(Row{Value::text("x")});
  put_bytes(path, 29, std::string(1, '\0'));
  put_bytes(path, field_at(path, 1, 0), "Cr\xC3\xA8me");
  // The temporary stream closes at the end of the statement, so the name is on disk before the
  // table opens. The line end after it must not count as part of the name.
  std::ofstream(dir.file("gdal.cpg")) << "UTF-8\n";
  auto t = open_table(path);
  EXPECT_EQ(read_all(*t)[0][0].as_text(), "Crème");
  // Six Cyrillic letters take twelve bytes in UTF-8, exactly the width of NAME, so the field width
  // counts bytes and not characters.
  t->update(t->row_id(0), Row{Value::text("Привет")});
  EXPECT_EQ(file_bytes(path).substr(field_at(path, 1, 0), 12), "Привет");
  // An unknown name is said, and the byte decides.
  std::ofstream(dir.file("gdal.cpg"), std::ios::trunc) << "NO-SUCH-PAGE";
  // The warning is there right after opening, before any row is read.
  EXPECT_TRUE(warned(*open_table(path), "names an unknown code page \"NO-SUCH-PAGE\""));
}

TEST(ReadersCodePages, PageWithoutDriverByteGetsCpgFile) {
  testing::TempDir dir;
  const std::string path = dir.file("utf.dbf");
  CreateOptions o;
  o.codepage = 65001;
  create_table(path, Schema({field("NAME", FieldType::kChar, 12)}), o);
  // UTF-8 has no value for the mark in byte 29, so the mark stays zero and the .cpg file is the
  // one place that records the page.
  EXPECT_EQ(file_bytes(dir.file("utf.cpg")), "UTF-8");
  EXPECT_EQ(file_bytes(path)[29], '\0');
  open_rw(path)->insert(Row{Value::text("Ελλάδα")});
  EXPECT_EQ(read_all(*open_table(path))[0][0].as_text(), "Ελλάδα");
  drop_table(path);
  // A .cpg file left behind would decide the page of a later unmarked table with the same name.
  EXPECT_FALSE(std::filesystem::exists(dir.file("utf.cpg")));
}

TEST(ReadersCodePages, NamesOfCodePages) {
  // Case, blanks, hyphens and common prefixes do not matter. ISO 8859 parts map to 28590 plus the
  // part number, so ISO-8859-5 gives 28595. Zero means unknown, and that includes a well-formed
  // number such as cp9999 and the known but unsupported utf-16.
  const std::pair<const char*, int> cases[] = {
      {"cp850", 850},         {"850", 850},          {"CP-866", 866},
      {"IBM437", 437},        {"OEM 850", 850},      {"ANSI 1252", 1252},
      {"windows-1251", 1251}, {"utf-8", 65001},      {"UTF8", 65001},
      {"LATIN1", 28591},      {"ISO-8859-5", 28595}, {"88591", 28591},
      {"KOI8-R", 20866},      {"cp9999", 0},         {"", 0},
      {"utf-16", 0}};
  for (const auto& [name, number] : cases)
    EXPECT_EQ(CodePage::number_for_name(name), number) << name;
}

TEST(ReadersLevels, LowestLevelThatHoldsTheTypes) {
  struct Case {
    FieldType type;
    char native;
    int min_version;
    uint8_t version;
  };
  // With a minimum of 0 the field type alone decides: timestamps and autoincrement need 0x04, a
  // memo needs 0x83. A minimum only raises the result, as when a plain N field goes from 0x03 to
  // 0x04.
  const Case cases[] = {
      {FieldType::kNumeric, 'N', 0, 0x03},    {FieldType::kNumeric, 'F', 0, 0x03},
      {FieldType::kTimestamp, '@', 0, 0x04},  {FieldType::kAutoInc, '+', 0, 0x04},
      {FieldType::kNumeric, 'N', 0x04, 0x04}, {FieldType::kMemo, 'M', 0, 0x83},
      {FieldType::kMemo, 'M', 0x8B, 0x8B},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.file("lvl.dbf");
    CreateOptions o;
    o.min_version = c.min_version;
    const int size = c.type == FieldType::kNumeric ? 10 : (c.type == FieldType::kMemo ? 10 : 8);
    create_table(path, Schema({field("A", c.type, size, 0, false, static_cast<uint8_t>(c.native))}),
                 o);
    // The cast is needed because a plain char may be signed, and 0x83 would then compare as -125.
    EXPECT_EQ(static_cast<uint8_t>(file_bytes(path)[0]), c.version) << c.native;
  }
}

}  // namespace
}  // namespace tessaly::dbase
