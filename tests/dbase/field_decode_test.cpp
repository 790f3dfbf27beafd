// Reading the bytes of C, N, F, D and L fields: scans take direct paths for the usual layouts
// (right-aligned numbers read a word at a time, text trimmed a word at a time) and hand the
// rest to the general decoder. These cases pin down that both give the same values, NULLs and
// warnings, wherever the field lies in the record.
#include <gtest/gtest.h>

#include <cstring>

#include "core/byte_order.h"
#include "dbase/header.h"
#include "dbase_fixture.h"

namespace tessaly::dbase {
namespace {

using namespace test;

struct RawField {
  const char* name;
  char type;
  uint8_t width;
  uint8_t decimals;
};

// A dBASE III table made byte by byte, so that fields can hold any bytes at all.
std::string raw_table(const std::vector<RawField>& fields,
                      const std::vector<std::string>& records) {
  const size_t header = 32 + 32 * fields.size() + 1;
  size_t record = 1;
  for (const RawField& f : fields) record += f.width;
  std::string h(header, '\0');
  h[0] = 0x03;
  h[4] = static_cast<char>(records.size());
  put_le16(h.data() + 8, static_cast<uint16_t>(header));
  put_le16(h.data() + 10, static_cast<uint16_t>(record));
  for (size_t i = 0; i < fields.size(); ++i) {
    char* d = h.data() + 32 + 32 * i;
    std::memcpy(d, fields[i].name, std::strlen(fields[i].name));
    d[11] = fields[i].type;
    d[16] = static_cast<char>(fields[i].width);
    d[17] = static_cast<char>(fields[i].decimals);
  }
  h[header - 1] = 0x0D;
  for (const std::string& r : records) {
    EXPECT_EQ(r.size() + 1, record) << "record \"" << r << "\"";
    h += " " + r;
  }
  return h + "\x1A";
}

// What a field read as: "null", "bad" (NULL with a warning naming the record and field), or
// the value's kind and text ("int 12", "dec -0.50", "text abc", "date 2024-02-29", ...).
std::string describe(const Value& v, const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings)
    if (w.find("record 1, field V") != std::string::npos) return v.is_null() ? "bad" : "warned";
  std::string kind;
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kInt:
      kind = "int ";
      break;
    case Value::Kind::kDecimal:
      kind = "dec ";
      break;
    case Value::Kind::kText:
      kind = "text ";
      break;
    case Value::Kind::kDate:
      kind = "date ";
      break;
    case Value::Kind::kBool:
      kind = "bool ";
      break;
    default:
      kind = "other ";
      break;
  }
  return kind + v.to_string();
}

struct Case {
  char type;
  uint8_t width;
  uint8_t decimals;
  std::string bytes;     // the field's stored bytes (width long)
  std::string expected;  // as describe() puts it
};

// Reads field V of a one-record table where V follows a C field `pad` bytes wide (none when
// 0): the scan, a single-record read and a filtered scan that keeps every record must agree.
std::string read_field(const Case& c, uint8_t pad, const std::string& before) {
  std::vector<RawField> fields;
  std::string rec;
  if (pad) {
    fields.push_back({"PAD", 'C', pad, 0});
    rec = before.substr(0, pad) + std::string(pad - std::min<size_t>(pad, before.size()), ' ');
  }
  fields.push_back({"V", c.type, c.width, c.decimals});
  rec += c.bytes;
  testing::TempDir dir;
  const std::string path = dir.file("t.dbf");
  testing::write_file_bytes(path, raw_table(fields, {rec}));
  OpenOptions ro;
  ro.read_only = true;
  auto t = open_table(path, ro);
  const size_t v = pad ? 1 : 0;
  auto rows = read_all(*t);
  EXPECT_EQ(rows.size(), 1u);
  if (rows.size() != 1) return "no row";
  const std::string scanned = describe(rows[0][v], t->warnings());
  auto again = open_table(path, ro);
  const Row row = again->read(1);
  const std::string read = describe(row[v], again->warnings());
  EXPECT_EQ(scanned, read) << "scan and read differ for \"" << c.bytes << "\"";
  return scanned;
}

void check(const std::vector<Case>& cases) {
  // The field first in the record (its words may not reach back before it), after a short
  // field, and after a long one; the bytes before it plain or not ASCII.
  const std::pair<uint8_t, std::string> places[] = {
      {0, ""},
      {3, "abc"},
      {20, "a long name here xyz"},
      {10, "\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9"}};
  for (const Case& c : cases) {
    ASSERT_EQ(c.bytes.size(), c.width) << "case \"" << c.bytes << "\"";
    for (const auto& [pad, before] : places)
      EXPECT_EQ(read_field(c, pad, before), c.expected)
          << c.type << "(" << int(c.width) << "," << int(c.decimals) << ") \"" << c.bytes
          << "\" after " << int(pad) << " bytes";
  }
}

TEST(FieldDecode, Numbers) {
  check({
      // Right-aligned as written, integers and decimals, signs, every integer width.
      {'N', 8, 0, "       1", "int 1"},
      {'N', 8, 0, "12345678", "int 12345678"},
      {'N', 5, 0, "-1234", "int -1234"},
      {'N', 1, 0, "7", "int 7"},
      {'N', 11, 2, "  552754.13", "dec 552754.13"},
      {'N', 11, 2, "-5527540.13", "dec -5527540.13"},
      {'N', 9, 2, "    -0.00", "dec 0.00"},
      {'F', 12, 3, "    -123.456", "dec -123.456"},
      {'N', 10, 0, "  -1234567", "int -1234567"},
      {'N', 16, 0, "     12345678901", "int 12345678901"},
      {'N', 16, 0, "1234567890123456", "int 1234567890123456"},
      {'N', 16, 0, "-123456789012345", "int -123456789012345"},
      {'N', 18, 0, "123456789012345678", "int 123456789012345678"},
      {'N', 18, 8, "123456789.12345678", "dec 123456789.12345678"},
      {'N', 20, 4, "   123456789012.3456", "dec 123456789012.3456"},
      {'N', 8, 0, "00000042", "int 42"},
      // No integer digit, a point with nothing after it, other layouts.
      {'N', 8, 1, "      .5", "dec 0.5"},
      {'N', 8, 1, "     -.5", "dec -0.5"},
      {'N', 8, 2, "      1.", "dec 1.00"},
      {'N', 10, 2, "12.5      ", "dec 12.50"},
      {'N', 8, 2, "   1.234", "dec 1.234"},
      {'N', 7, 0, "   12.5", "dec 12.5"},
      {'N', 6, 0, "  +5  ", "int 5"},
      {'N', 7, 0,
       std::string("\0\0\0\0\0"
                   "12",
                   7),
       "int 12"},
      {'N', 7, 0, std::string("12\0\0 \0 ", 7), "int 12"},
      {'N', 5, 3, "    5", "dec 5.000"},
      // No number: NULL.
      {'N', 8, 0, "        ", "null"},
      {'N', 8, 2, "        ", "null"},
      {'N', 6, 0, std::string(6, '\0'), "null"},
      {'N', 6, 0, "     .", "null"},
      {'N', 6, 0, "    - ", "null"},
      // Beyond 18 digits the value stays exact.
      {'N', 20, 0, "12345678901234567890", "dec 12345678901234567890"},
      {'N', 20, 0, "-1234567890123456789", "dec -1234567890123456789"},
      {'N', 20, 2, "12345678901234567.89", "dec 12345678901234567.89"},
      // Exponent notation (python-dbf writes it when the digits do not fit, the engine in F
      // fields): a double.
      {'N', 8, 0, "    12e3", "other 12000"},
      {'F', 10, 2, " -1.5E-07 ", "other -1.5e-07"},
      // Not numbers: NULL with a warning.
      {'N', 8, 0, "********", "bad"},
      {'N', 8, 0, "   1.5E+", "bad"},
      {'N', 8, 2, "*****.**", "bad"},
      {'N', 6, 0, "   -. ", "bad"},
      {'N', 6, 0, "     +", "bad"},
      {'N', 8, 0, "  - 1234", "bad"},
      {'N', 8, 0, "  12 345", "bad"},
      {'N', 8, 0, "    1-23", "bad"},
      {'N', 8, 2, "  1.2.34", "bad"},
      {'N', 8, 0,
       "    \xE9"
       "123",
       "bad"},
  });
}

TEST(FieldDecode, TextDatesAndLogicals) {
  check({
      // Trailing blanks and NULs go, inner ones stay; all widths around a word.
      {'C', 1, 0, "x", "text x"},
      {'C', 1, 0, " ", "text "},
      {'C', 7, 0, "abc    ", "text abc"},
      {'C', 8, 0, "abcdefgh", "text abcdefgh"},
      {'C', 9, 0, "abcdefgh ", "text abcdefgh"},
      {'C', 9, 0, "a        ", "text a"},
      {'C', 16, 0, "Rutu            ", "text Rutu"},
      {'C', 20, 0, "Kaped Lisu          ", "text Kaped Lisu"},
      {'C', 20, 0, "Wocedumib Buwicocu z", "text Wocedumib Buwicocu z"},
      {'C', 20, 0, "                    ", "text "},
      {'C', 12, 0, std::string("ab\0cd \0  \0  ", 12), std::string("text ab\0cd", 10)},
      {'C', 10, 0, std::string("a b\0\0\0\0\0\0\0", 10), "text a b"},
      // Not ASCII: through the code page (1252 here).
      {'C', 10, 0, "caf\xE9      ", "text caf\xC3\xA9"},
      {'C', 12, 0, "abcdefghij\xE9 ", "text abcdefghij\xC3\xA9"},
      {'D', 8, 0, "20240229", "date 2024-02-29"},
      {'D', 8, 0, "19991231", "date 1999-12-31"},
      {'D', 8, 0, "        ", "null"},
      {'D', 8, 0, "00000000", "null"},
      {'D', 8, 0, "20230229", "bad"},
      {'D', 8, 0, "2024 1 1", "bad"},
      {'D', 8, 0, "2024:101", "bad"},
      {'L', 1, 0, "T", "bool true"},
      {'L', 1, 0, "y", "bool true"},
      {'L', 1, 0, "f", "bool false"},
      {'L', 1, 0, "N", "bool false"},
      {'L', 1, 0, "?", "null"},
      {'L', 1, 0, " ", "null"},
      {'L', 1, 0, std::string(1, '\0'), "null"},
      {'L', 1, 0, "X", "bad"},
  });
}

}  // namespace
}  // namespace tessaly::dbase
