// The dBASE tables the engine writes for the other readers: each version the engine creates,
// the field types dbfread and python-dbf understand, and edits (updates that move memos,
// deletions, appends after deletions) on top of the first inserts.
#include <string>

#include "scenario.h"
#include "tessaly/table.h"

namespace tessaly::interop {
namespace {

Field fld(const char* name, FieldType type, char native, int size, int decimals = 0,
          bool nullable = false) {
  Field f;
  f.name = name;
  f.type = type;
  f.native = static_cast<uint8_t>(native);
  f.size = size;
  f.decimals = decimals;
  f.nullable = nullable;
  return f;
}

Value dec(int64_t mantissa, int scale) {
  return Value::decimal(Decimal{mantissa, scale});
}

const std::string kLatin = "abcdefghij KLMNOP éüßÆ€ 0123456789 ";
const std::string kCyrillic = "Съешь же ещё этих мягких французских булок, да выпей чаю. №Ё ";

// A memo of `n` characters with line breaks, or empty/NULL at n == 0.
Value memo(size_t n, uint32_t start, const std::string& alphabet = kLatin) {
  if (n == 0) return Value::null();
  std::string s = filler(n, alphabet, start);
  for (size_t i = 70; i + 2 < s.size(); i += 71) {
    if (static_cast<unsigned char>(s[i]) < 0x80 && static_cast<unsigned char>(s[i + 1]) < 0x80) {
      s[i] = '\r';
      s[i + 1] = '\n';
    }
  }
  return Value::text(s);
}

// dBASE III+ with a .dbt: the fields every dBASE reader knows, 300 records, then edits.
void db3(const std::string& dir) {
  Schema s({fld("NAME", FieldType::kChar, 'C', 24), fld("QTY", FieldType::kNumeric, 'N', 6),
            fld("PRICE", FieldType::kNumeric, 'N', 12, 2), fld("BORN", FieldType::kDate, 'D', 8),
            fld("ACTIVE", FieldType::kLogical, 'L', 1), fld("NOTES", FieldType::kMemo, 'M', 10)});
  Scenario t(dir + "/db3.dbf", s);
  Lcg r(3);
  const size_t memo_sizes[] = {0, 1, 20, 511, 512, 513, 1500, 4000};
  for (int i = 0; i < 300; ++i) {
    Row row{Value::text((i % 7 == 0 ? "  " : "") + filler(r.range(1, 22), kLatin, i)),
            dec(r.range(-99999, 999999), 0),
            dec(static_cast<int64_t>(r.range(-5000000, 90000000)) * 10 + r.range(0, 9), 2),
            Value::date(ymd(r.range(1900, 2099), r.range(1, 12), r.range(1, 28))),
            Value::boolean(r.next() % 2),
            memo(memo_sizes[i % 8], i)};
    if (i % 23 == 5) row[1] = row[2] = row[3] = row[4] = Value::null();
    t.insert(row);
  }
  // Growing and shrinking memos, a record whose every value changes, deletions spread out.
  Row grown = t.row(3);
  grown[5] = memo(3000, 77);
  t.update(3, grown);
  Row shrunk = t.row(6);
  shrunk[5] = memo(5, 8);
  t.update(6, shrunk);
  t.update(10, Row{Value::text("Zoë"), dec(0, 0), dec(-1, 2), Value::date(ymd(2000, 2, 29)),
                   Value::boolean(false), memo(600, 1)});
  for (size_t i : {299u, 150u, 20u, 0u}) t.remove(i);
  for (int i = 0; i < 5; ++i)
    t.insert(Row{Value::text("appended " + std::to_string(i)), dec(i, 0), dec(i * 101, 2),
                 Value::date(ymd(1999, 12, 31)), Value::boolean(true), memo(100 * i, i)});
  t.finish();
}

// F fields and wide N; with a memo the table is made as dBASE IV (0x8B) with its kind of .dbt.
void db4(const std::string& dir, bool with_memo) {
  std::vector<Field> fields{
      fld("CODE", FieldType::kChar, 'C', 10), fld("RATIO", FieldType::kNumeric, 'F', 19, 6),
      fld("TOTAL", FieldType::kNumeric, 'N', 20, 4), fld("WHEN", FieldType::kDate, 'D', 8),
      fld("OK", FieldType::kLogical, 'L', 1)};
  if (with_memo) fields.push_back(fld("TEXT", FieldType::kMemo, 'M', 10));
  Schema s(fields);
  CreateOptions o;
  if (with_memo) o.version = 0x8B;
  Scenario t(dir + (with_memo ? "/db4memo.dbf" : "/db4.dbf"), s, o);
  Lcg r(4);
  for (int i = 0; i < 60; ++i) {
    Row row{Value::text("C" + std::to_string(i)),
            dec(static_cast<int64_t>(r.range(-999999, 999999)) * 1000 + r.range(0, 999), 6),
            dec(static_cast<int64_t>(r.next()) * 100000 + r.range(0, 99999), 4),
            Value::date(ymd(r.range(1, 9999), r.range(1, 12), r.range(1, 28))),
            Value::boolean(i % 3 == 0)};
    if (with_memo) row.push_back(memo(i % 5 == 4 ? 0 : r.range(1, 2000), i));
    t.insert(row);
  }
  t.remove(7);
  if (with_memo) {
    Row row = t.row(1);
    row[5] = memo(5000, 3);
    t.update(1, row);
  }
  t.finish();
}

// FoxPro 2 (0xF5) with an .fpt: adds General (binary) memos.
void foxpro(const std::string& dir) {
  Schema s({fld("NAME", FieldType::kChar, 'C', 30), fld("AMOUNT", FieldType::kNumeric, 'N', 10, 3),
            fld("FLT", FieldType::kNumeric, 'F', 12, 4), fld("DAY", FieldType::kDate, 'D', 8),
            fld("FLAG", FieldType::kLogical, 'L', 1), fld("MEMO", FieldType::kMemo, 'M', 10),
            fld("PIC", FieldType::kOle, 'G', 10)});
  CreateOptions o;
  o.version = 0xF5;
  Scenario t(dir + "/fox.dbf", s, o);
  Lcg r(5);
  for (int i = 0; i < 80; ++i) {
    std::string blob;
    for (int k = 0; k < (i % 4) * 97; ++k) blob += static_cast<char>(r.next() & 0xFF);
    t.insert(Row{Value::text(filler(r.range(0, 30), kLatin, i)), dec(r.range(-999999, 9999999), 3),
                 dec(r.range(-9999999, 9999999), 4),
                 Value::date(ymd(r.range(1950, 2050), r.range(1, 12), r.range(1, 28))),
                 Value::boolean(r.next() % 2), memo(r.range(0, 900), i),
                 blob.empty() ? Value::null() : Value::bytes(blob)});
  }
  Row row = t.row(2);
  row[5] = memo(2500, 9);
  row[6] = Value::bytes(std::string(1000, '\x5a'));
  t.update(2, row);
  t.remove(40);
  t.finish();
}

// Visual FoxPro (0x30): integer, double, currency, datetime and NULL flags. The nullable fields
// come first: python-dbf 0.96 takes a field's position as its _NullFlags bit where Visual FoxPro
// numbers only the nullable fields, and the two agree only when no other field precedes them.
void vfp(const std::string& dir) {
  Schema s({fld("NAME", FieldType::kChar, 'C', 20, 0, true),
            fld("PRICE", FieldType::kCurrency, 'Y', 8, 4, true),
            fld("WEIGHT", FieldType::kDouble, 'B', 8, 3, true),
            fld("STAMP", FieldType::kTimestamp, 'T', 8, 0, true),
            fld("DAY", FieldType::kDate, 'D', 8, 0, true),
            fld("FLAG", FieldType::kLogical, 'L', 1, 0, true),
            fld("QTY", FieldType::kNumeric, 'N', 10, 3, true),
            fld("NOTE", FieldType::kMemo, 'M', 4, 0, true), fld("ID", FieldType::kLong, 'I', 4)});
  CreateOptions o;
  o.version = 0x30;
  Scenario t(dir + "/vfp.dbf", s, o);
  Lcg r(6);
  for (int i = 0; i < 50; ++i) {
    int64_t day = ymd(r.range(1900, 2100), r.range(1, 12), r.range(1, 28));
    int64_t ms = day * cal::kMsPerDay + static_cast<int64_t>(r.range(0, 86399)) * 1000;
    int64_t id = i == 0 ? -2147483647 : i == 1 ? 2147483647 : r.range(-100000, 100000);
    Row row{Value::text(filler(r.range(1, 20), kLatin, i)),
            dec(static_cast<int64_t>(r.range(-2000000000, 2000000000)) * 1000, 4),
            Value::real(r.range(-1000000, 1000000) / 8.0),
            Value::timestamp(ms),
            Value::date(ymd(r.range(1, 9999), r.range(1, 12), r.range(1, 28))),
            Value::boolean(r.next() % 2),
            dec(r.range(-99999999, 99999999), 3),
            memo(r.range(0, 700), i),
            Value::integer(id)};
    if (i % 6 == 2)
      for (size_t k = 0; k + 1 < row.size(); ++k) row[k] = Value::null();
    t.insert(row);
  }
  Row row = t.row(4);
  row[0] = Value::null();
  row[7] = memo(3333, 4);
  t.update(4, row);
  t.remove(0);
  t.finish();
}

// Code page 866: Cyrillic in character fields and memos.
void cyrillic(const std::string& dir) {
  Schema s({fld("NAME", FieldType::kChar, 'C', 40), fld("NOTE", FieldType::kMemo, 'M', 10)});
  CreateOptions o;
  o.codepage = 866;
  Scenario t(dir + "/cp866.dbf", s, o);
  for (int i = 0; i < 20; ++i)
    t.insert(Row{Value::text(filler(5 + i, kCyrillic, i)), memo(i * 37, i, kCyrillic)});
  t.finish();
}

}  // namespace

void write_dbase_suite(const std::string& dir) {
  db3(dir);
  db4(dir, false);
  db4(dir, true);
  foxpro(dir);
  vfp(dir);
  cyrillic(dir);
}

}  // namespace tessaly::interop
