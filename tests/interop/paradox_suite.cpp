// The Paradox tables the engine writes for pxlib: a keyed table grown by inserts in random key
// order (block splits), emptied in the middle by deletes and refilled; an unkeyed table with
// every memo and blob kind at the sizes where the .mb layout changes; a composite key in an old
// version; a code page other than the default; a table at every level the engine creates.
#include <algorithm>
#include <numeric>
#include <string>

#include "scenario.h"
#include "tessaly/table.h"

namespace tessaly::interop {
namespace {

Field fld(const char* name, FieldType type, uint8_t native, int size, int decimals = 0) {
  Field f;
  f.name = name;
  f.type = type;
  f.native = native;
  f.size = size;
  f.decimals = decimals;
  return f;
}

const std::string kLatin = "Paradox tables: àçéîöü ÆØÅ €1234567890 ";
const std::string kCyrillic = "Широкая электрификация южных губерний даст мощный толчок. ";

std::string bytes_of(Lcg& r, size_t n) {
  std::string b;
  for (size_t i = 0; i < n; ++i) b += static_cast<char>(r.next() & 0xFF);
  if (!b.empty() && b[0] == 0) b[0] = 1;  // a Bytes value starting with 0 reads as NULL in pxlib
  return b;
}

Value text_or_null(size_t n, const std::string& alphabet, uint32_t start) {
  return n == 0 ? Value::null() : Value::text(filler(n, alphabet, start));
}

void keyed(const std::string& dir) {
  Schema s({fld("ID", FieldType::kLong, 0x04, 4), fld("NAME", FieldType::kChar, 0x01, 30),
            fld("QTY", FieldType::kShort, 0x03, 2), fld("PRICE", FieldType::kCurrency, 0x05, 8),
            fld("WEIGHT", FieldType::kDouble, 0x06, 8), fld("DAY", FieldType::kDate, 0x02, 4),
            fld("OK", FieldType::kLogical, 0x09, 1), fld("NOTE", FieldType::kMemo, 0x0C, 20),
            fld("AT", FieldType::kTime, 0x14, 4), fld("STAMP", FieldType::kTimestamp, 0x15, 8),
            fld("AMOUNT", FieldType::kBcd, 0x17, 17, 2), fld("RAW", FieldType::kBytes, 0x18, 8)});
  s.key_fields = 1;
  Scenario t(dir + "/keyed.db", s);
  Lcg r(11);
  auto make = [&](int id) {
    Row row{Value::integer(id),
            Value::text(filler(r.range(1, 30), kLatin, id)),
            Value::integer(r.range(-32767, 32767)),
            Value::real(r.range(-10000000, 10000000) / 100.0),
            Value::real(r.range(-1000000, 1000000) / 7.0),
            Value::date(ymd(r.range(1, 9999), r.range(1, 12), r.range(1, 28))),
            Value::boolean(r.next() % 2),
            text_or_null(r.range(0, 3) == 0 ? 0 : r.range(1, 300), kLatin, id),
            Value::time(r.range(0, 86399999)),
            Value::timestamp(static_cast<int64_t>(ymd(r.range(1900, 2100), 1 + (id + 1200) % 12,
                                                      1 + (id + 1400) % 28)) *
                                 cal::kMsPerDay +
                             r.range(0, 86399) * 1000),
            Value::decimal(Decimal{r.range(-99999999, 99999999), 2}),
            Value::bytes(bytes_of(r, 8))};
    if (id % 17 == 3)
      for (size_t k = 1; k < row.size(); ++k) row[k] = Value::null();
    return row;
  };
  // Keys in a shuffled order: inserts land in the middle of full blocks and split them.
  std::vector<int> ids(1500);
  std::iota(ids.begin(), ids.end(), -200);
  for (size_t i = ids.size() - 1; i > 0; --i) std::swap(ids[i], ids[r.next() % (i + 1)]);
  for (int id : ids) t.insert(make(id));
  // Deleting a run of 500 consecutive keys empties whole blocks in the middle of the chain.
  for (int n = 0; n < 500; ++n) t.remove(300);
  // Key-changing and memo-growing updates, then refill part of the emptied range.
  Row moved = t.row(10);
  moved[0] = Value::integer(100000);
  t.update(10, moved);
  Row grown = t.row(20);
  grown[7] = Value::text(filler(5000, kLatin, 3));
  t.update(20, grown);
  for (int id = 400; id < 520; id += 3) t.insert(make(id));
  t.finish();
}

void blobs(const std::string& dir) {
  Schema s({fld("N", FieldType::kAutoInc, 0x16, 4), fld("MEMO", FieldType::kMemo, 0x0C, 11),
            fld("FMT", FieldType::kFmtMemo, 0x0E, 10), fld("BLOB", FieldType::kBlob, 0x0D, 10),
            fld("OLE", FieldType::kOle, 0x0F, 10), fld("TAG", FieldType::kChar, 0x01, 5)});
  Scenario t(dir + "/blobs.db", s);
  Lcg r(12);
  const int sizes[] = {0,   1,    9,    10,   11,   39,   40,   41,   100,  229,   230,
                       231, 1000, 2047, 2048, 2049, 4000, 4087, 4088, 4096, 10000, 70000};
  int n = 0;
  for (int size : sizes) {
    for (int variant = 0; variant < 2; ++variant) {
      ++n;
      t.insert(Row{Value::integer(n), text_or_null(size, kLatin, n),
                   size ? Value::text(filler(size / 2 + 1, kLatin, n + 7)) : Value::null(),
                   size ? Value::bytes(bytes_of(r, size)) : Value::null(),
                   variant ? Value::bytes(bytes_of(r, size + 3)) : Value::null(),
                   Value::text(std::to_string(size))});
    }
  }
  // More small memos than one shared .mb block holds.
  for (int i = 0; i < 80; ++i)
    t.insert(Row{Value::integer(++n), Value::text(filler(20 + i % 30, kLatin, i)), Value::null(),
                 Value::bytes(bytes_of(r, 15 + i % 40)), Value::null(), Value::text("small")});
  // Replace big blobs by small ones and small ones by big ones; free some by deleting.
  Row a = t.row(42);
  a[1] = Value::text("short now");
  a[3] = Value::bytes(bytes_of(r, 3));
  t.update(42, a);
  Row b = t.row(50);
  b[1] = Value::text(filler(9000, kLatin, 1));
  t.update(50, b);
  for (size_t i : {40u, 30u, 3u}) t.remove(i);
  t.insert(Row{Value::integer(++n), Value::text(filler(3000, kLatin, 2)), Value::null(),
               Value::null(), Value::null(), Value::text("last")});
  t.finish();
}

// Only types Paradox 3.0 knows: the engine picks the old version; composite key, 4 KiB blocks.
void composite(const std::string& dir) {
  Schema s({fld("REGION", FieldType::kChar, 0x01, 10), fld("NUM", FieldType::kShort, 0x03, 2),
            fld("CITY", FieldType::kChar, 0x01, 40), fld("POP", FieldType::kDouble, 0x06, 8),
            fld("BUDGET", FieldType::kCurrency, 0x05, 8),
            fld("FOUNDED", FieldType::kDate, 0x02, 4)});
  s.key_fields = 2;
  CreateOptions o;
  o.block_size = 4096;
  Scenario t(dir + "/composite.db", s, o);
  Lcg r(13);
  const char* regions[] = {"NORTH", "SOUTH", "EAST", "WEST", "CENTRAL"};
  for (int i = 0; i < 700; ++i) {
    int region = r.range(0, 4);
    t.insert(Row{Value::text(regions[region]), Value::integer(i),
                 Value::text("City " + std::to_string(i * 7919 % 1000)),
                 Value::real(r.range(0, 9000000)), Value::real(r.range(0, 100000000) / 100.0),
                 Value::date(ymd(r.range(1000, 2020), r.range(1, 12), r.range(1, 28)))});
  }
  for (int n = 0; n < 150; ++n) t.remove(t.size() / 2);
  t.finish();
}

void cyrillic(const std::string& dir) {
  Schema s({fld("NAME", FieldType::kChar, 0x01, 40), fld("NOTE", FieldType::kMemo, 0x0C, 30)});
  CreateOptions o;
  o.codepage = 866;
  Scenario t(dir + "/cp866.db", s, o);
  for (int i = 0; i < 30; ++i)
    t.insert(Row{Value::text(filler(1 + i, kCyrillic, i)), text_or_null(i * 41, kCyrillic, i)});
  t.finish();
}

// One keyed table at each level the engine creates, with the field types that level adds, in
// code page 850 where the level marks one (3.x tables have none: 437). Named levelNN_cpCCC.db.
void levels(const std::string& dir) {
  const std::string western = "Größe àçé ÆÅ ñ ü ";  // in code pages 437 and 850
  for (int version : {30, 35, 40, 50, 70}) {
    std::vector<Field> fields{
        fld("ID", FieldType::kShort, 0x03, 2), fld("NAME", FieldType::kChar, 0x01, 24),
        fld("DAY", FieldType::kDate, 0x02, 4), fld("PRICE", FieldType::kCurrency, 0x05, 8),
        fld("RATIO", FieldType::kDouble, 0x06, 8)};
    if (version >= 40) fields.push_back(fld("NOTE", FieldType::kMemo, 0x0C, 15));
    if (version >= 50) {
      fields.push_back(fld("BIG", FieldType::kLong, 0x04, 4));
      fields.push_back(fld("OK", FieldType::kLogical, 0x09, 1));
      fields.push_back(fld("AT", FieldType::kTimestamp, 0x15, 8));
      fields.push_back(fld("AMOUNT", FieldType::kBcd, 0x17, 17, 3));
    }
    Schema s(fields);
    s.key_fields = 1;
    CreateOptions o;
    o.version = version;
    o.codepage = version >= 40 ? 850 : 437;
    Scenario t(
        dir + "/level" + std::to_string(version) + "_cp" + std::to_string(o.codepage) + ".db", s,
        o);
    Lcg r(static_cast<uint64_t>(version));
    for (int id = 40; id > 0; --id) {
      Row row{Value::integer(id * 3),
              Value::text(filler(static_cast<size_t>(r.range(1, 24)), western, id)),
              Value::date(ymd(r.range(1900, 2100), r.range(1, 12), r.range(1, 28))),
              Value::real(r.range(-1000000, 1000000) / 100.0),
              Value::real(r.range(-1000000, 1000000) / 8.0)};
      if (version >= 40)
        row.push_back(id % 5 == 0 ? Value::null()
                                  : Value::text(filler(static_cast<size_t>(id * 7), western, id)));
      if (version >= 50) {
        row.push_back(Value::integer(r.range(-2000000000, 2000000000)));
        row.push_back(Value::boolean(id % 2 == 0));
        row.push_back(
            Value::timestamp(static_cast<int64_t>(ymd(2000 + id, 1 + id % 12, 1)) * cal::kMsPerDay +
                             r.range(0, 86399) * 1000));
        row.push_back(Value::decimal(Decimal{r.range(-99999999, 99999999), 3}));
      }
      t.insert(row);
    }
    for (int n = 0; n < 5; ++n) t.remove(t.size() / 3);
    t.finish();
  }
}

}  // namespace

void write_paradox_suite(const std::string& dir) {
  keyed(dir);
  blobs(dir);
  composite(dir);
  cyrillic(dir);
  levels(dir);
}

}  // namespace tessaly::interop
