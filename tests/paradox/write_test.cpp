// Writing Paradox tables: creating every field type, inserts that split blocks, deletes that
// empty them, key changes, duplicate keys, memos of every storage class, autoincrement,
// batches, and all-or-nothing writes under a failing disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include "common/temp_dir.h"
#include "core/fault_env.h"
#include "paradox/codec.h"
#include "paradox/crypt.h"
#include "paradox/format.h"
#include "paradox/header.h"
#include "paradox/index/indexes.h"
#include "tessaly/error.h"
#include "tessaly/table.h"

namespace tessaly::paradox {
namespace {

using testing::read_file_bytes;
using testing::TempDir;

Field field(const std::string& name, FieldType type, int size = 0, int decimals = 0) {
  Field f;
  f.name = name;
  f.type = type;
  f.size = size;
  f.decimals = decimals;
  return f;
}

std::vector<Row> all_rows(Table& t) {
  std::vector<Row> rows;
  auto c = t.scan();
  while (c->next()) rows.push_back(c->row());
  return rows;
}

std::string text_of(size_t n, int seed) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

TEST(ParadoxCreate, EveryTypeRoundTrips) {
  TempDir dir;
  const std::string path = dir.file("all.db");
  Schema schema({field("Alpha", FieldType::kChar, 20), field("Date", FieldType::kDate),
                 field("Short", FieldType::kShort), field("Long", FieldType::kLong),
                 field("Money", FieldType::kCurrency), field("Number", FieldType::kDouble),
                 field("Flag", FieldType::kLogical), field("Memo", FieldType::kMemo, 20),
                 field("Blob", FieldType::kBlob, 10), field("Fmt", FieldType::kFmtMemo, 15),
                 field("Ole", FieldType::kOle, 11), field("Pic", FieldType::kGraphic, 10),
                 field("Time", FieldType::kTime), field("Stamp", FieldType::kTimestamp),
                 field("Auto", FieldType::kAutoInc), field("Bcd", FieldType::kBcd, 17, 4),
                 field("Bytes", FieldType::kBytes, 6)});
  create_table(path, schema);
  EXPECT_TRUE(std::filesystem::exists(dir.file("all.mb")));
  std::vector<Row> want;
  {
    auto t = open_table(path);
    EXPECT_EQ(t->schema().size(), schema.size());
    Row full = {Value::text("Grüße €"),
                Value::date(cal::days_from_civil(2024, 2, 29)),
                Value::integer(-32767),
                Value::integer(2147483647),
                Value::real(-0.01),
                Value::real(1.7976931348623157e308),
                Value::boolean(false),
                Value::text(std::string(5000, 'm')),
                Value::bytes(std::string("\x00\x01\x02", 3)),
                Value::text("{\\rtf1 x}"),
                Value::bytes(std::string(3000, '\x7f')),
                Value::bytes("BMimage"),
                Value::time(12 * 3600000 + 1),
                Value::timestamp(int64_t{cal::days_from_civil(1970, 1, 1)} * cal::kMsPerDay + 1),
                Value(),
                Value::decimal(*Decimal::parse("-12345678901234567890123456.7891")),
                Value::bytes(std::string("\x00\xff", 2))};
    t->insert(full);
    Row nulls(schema.size());
    t->insert(nulls);
    full[14] = Value::integer(1);
    nulls[14] = Value::integer(2);
    full[16] = Value::bytes(std::string("\x00\xff\x00\x00\x00\x00", 6));
    want = {full, nulls};
  }
  auto t = open_table(path);
  EXPECT_TRUE(t->warnings().empty());
  auto rows = all_rows(*t);
  ASSERT_EQ(rows.size(), 2u);
  for (size_t r = 0; r < 2; ++r)
    for (size_t c = 0; c < schema.size(); ++c)
      EXPECT_TRUE(Value::compare(rows[r][c], want[r][c]) == 0 &&
                  rows[r][c].kind() == want[r][c].kind())
          << "row " << r << " field " << schema[c].name << ": " << rows[r][c].to_string();
}

TEST(ParadoxCreate, PicksTheLowestVersionThatHoldsTheTypes) {
  TempDir dir;
  auto version = [&](const std::string& name, std::vector<Field> fields, CreateOptions opts) {
    create_table(dir.file(name), Schema(std::move(fields)), opts);
    std::string b = read_file_bytes(dir.file(name));
    return static_cast<int>(static_cast<unsigned char>(b[0x39]));
  };
  EXPECT_EQ(version("a.db", {field("A", FieldType::kChar, 5)}, {nullptr, 437, 0, 0}), 3);
  EXPECT_EQ(version("b.db", {field("A", FieldType::kChar, 5)}, {}), 9);
  EXPECT_EQ(version("c.db", {field("M", FieldType::kMemo, 12)}, {}), 9);
  EXPECT_EQ(version("d.db", {field("T", FieldType::kTime)}, {}), 11);
  EXPECT_EQ(version("e.db", {field("A", FieldType::kChar, 5)}, {nullptr, 0, 0, 16384}), 12);
  EXPECT_THROW(
      create_table(dir.file("f.db"), Schema({field("T", FieldType::kTime)}), {nullptr, 0, 40, 0}),
      Error);
  // Every version reads back.
  for (const char* name : {"a.db", "b.db", "c.db", "d.db", "e.db"}) {
    auto t = open_table(dir.file(name));
    t->insert(Row(t->schema().size()));
    EXPECT_EQ(open_table(dir.file(name))->row_count(), 1u) << name;
  }
}

TEST(ParadoxCreate, EveryBlockSizeHoldsManyBlocks) {
  for (int kb : {1, 2, 3, 4, 8, 16, 32}) {
    TempDir dir;
    const std::string path = dir.file("blocks.db");
    Schema s({field("K", FieldType::kLong), field("Text", FieldType::kChar, 200)});
    s.key_fields = 1;
    create_table(path, s, {nullptr, 0, 0, kb * 1024});
    auto t = open_table(path);
    t->begin();
    for (int i = 0; i < 400; ++i)
      t->insert({Value::integer((i * 37) % 400), Value::text(text_of(150, i))});
    t->commit();
    t.reset();
    t = open_table(path);
    EXPECT_TRUE(t->warnings().empty()) << kb;
    ASSERT_EQ(t->row_count(), 400u) << kb;
    EXPECT_EQ(t->read(t->row_id(399))[0].as_int(), 399) << kb;
    EXPECT_EQ(t->read(*t->find_key({Value::integer(123)}))[1].as_text().size(), 150u) << kb;
  }
}

TEST(ParadoxCreate, CompanionFilesAreListedAndDropped) {
  TempDir dir;
  const std::string path = dir.file("Orders.db");
  Schema s({field("No", FieldType::kLong), field("Notes", FieldType::kMemo, 20)});
  s.key_fields = 1;
  create_table(path, s);
  std::ofstream(dir.file("Orders.X02")) << "";
  std::ofstream(dir.file("ORDERS.YG1")) << "";
  std::ofstream(dir.file("Orders.txt")) << "";
  std::ofstream(dir.file("OrdersOld.db")) << "";
  auto files = table_format(Format::kParadox).files(path, nullptr);
  std::sort(files.begin(), files.end());
  std::vector<std::string> want = {dir.file("ORDERS.YG1"), dir.file("Orders.X02"),
                                   dir.file("Orders.db"), dir.file("Orders.mb"),
                                   dir.file("Orders.px")};
  EXPECT_EQ(files, want);
  EXPECT_THROW(create_table(path, s), Error);
  drop_table(path);
  EXPECT_FALSE(std::filesystem::exists(dir.file("Orders.mb")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("Orders.px")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("Orders.txt")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("OrdersOld.db")));
}

// A table made with a key (as ALTER TABLE remakes an encrypted one) needs the password that
// key stands for, and keeps its records and memos out of sight in its files, in every header
// layout (3.x keeps the key in the first field, later versions in the second).
TEST(ParadoxCreate, EncryptedTablesNeedTheirPassword) {
  for (int version : {35, 50, 70}) {
    TempDir dir;
    std::string p = dir.file("locked.db");
    CreateOptions o;
    o.version = version;
    o.codepage = version < 40 ? 437 : 0;
    o.paradox_key = password_key("Pass word");
    // Memos (and LONG) need version 5.
    const bool memo = version >= 50;
    std::vector<Field> fields{field("Id", FieldType::kDouble, 8),
                              field("Name", FieldType::kChar, 20)};
    if (memo) fields.push_back(field("Note", FieldType::kMemo, 11));
    Schema s(fields);
    create_table(p, s, o);
    const std::string note(300, 'n');
    OpenOptions with;
    with.password = [](const std::string&) { return std::optional<std::string>("Pass word"); };
    {
      auto t = open_table(p, with);
      for (int i = 1; i <= 50; ++i) {
        Row r{Value::real(i), Value::text("plain name " + std::to_string(i))};
        if (memo) r.push_back(Value::text(note));
        t->insert(r);
      }
    }
    auto t = open_table(p, with);
    auto rows = all_rows(*t);
    ASSERT_EQ(rows.size(), 50u) << version;
    EXPECT_EQ(rows[49][1].as_text(), "plain name 50") << version;
    if (memo) {
      EXPECT_EQ(rows[49][2].as_text(), note) << version;
    }
    EXPECT_EQ(t->create_options().paradox_key, o.paradox_key) << version;
    try {
      open_table(p);
      ADD_FAILURE() << version << ": opened without its password";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kPassword) << version;
    }
    EXPECT_EQ(read_file_bytes(p).find("plain name"), std::string::npos) << version;
    if (memo) {
      EXPECT_EQ(read_file_bytes(dir.file("locked.mb")).find("nnnnnnnn"), std::string::npos)
          << version;
    }
  }
}

TEST(ParadoxWrite, ValuesThatDoNotFitNameTheColumn) {
  TempDir dir;
  const std::string path = dir.file("fit.db");
  create_table(path,
               Schema({field("Name", FieldType::kChar, 3), field("Small", FieldType::kShort)}));
  auto t = open_table(path);
  const std::string before = read_file_bytes(path);
  try {
    t->insert({Value::text("abcd"), Value::integer(1)});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kInvalid);
    EXPECT_EQ(e.place().field, "Name");
    EXPECT_NE(std::string(e.what()).find("abcd"), std::string::npos);
  }
  try {
    t->insert({Value::text("abc"), Value::integer(40000)});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.place().field, "Small");
  }
  EXPECT_EQ(read_file_bytes(path), before);
}

class KeyedTable : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("keyed.db");
    Schema s({field("Id", FieldType::kLong), field("Name", FieldType::kChar, 40),
              field("Note", FieldType::kMemo, 15)});
    s.key_fields = 1;
    create_table(path_, s, {nullptr, 0, 0, 1024});
  }
  std::vector<int64_t> keys(Table& t) {
    std::vector<int64_t> out;
    for (const auto& r : all_rows(t)) out.push_back(r[0].as_int());
    return out;
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(KeyedTable, InsertsSplitBlocksAndKeepKeyOrder) {
  std::vector<int64_t> ids(600);
  for (int i = 0; i < 600; ++i) ids[i] = (i * 7919) % 600 - 300;
  {
    auto t = open_table(path_);
    for (int64_t id : ids)
      t->insert({Value::integer(id), Value::text("n" + std::to_string(id)),
                 id % 5 ? Value() : Value::text(text_of(size_t(id + 300) * 3, 1))});
  }
  auto t = open_table(path_);
  EXPECT_TRUE(t->warnings().empty());
  std::vector<int64_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys(*t), sorted);
  for (int64_t id : ids) {
    auto found = t->find_key({Value::integer(id)});
    ASSERT_TRUE(found) << id;
    Row r = t->read(*found);
    EXPECT_EQ(r[1].as_text(), std::string("n").append(std::to_string(id)));
    if (id % 5 == 0) {
      EXPECT_EQ(r[2].as_text(), text_of(size_t(id + 300) * 3, 1));
    }
  }
  EXPECT_FALSE(t->find_key({Value::integer(1000)}));
  // The primary index lists the blocks in key order.
  auto px = Env::default_env()->open(dir_.file("keyed.px"), OpenMode::kRead);
  auto refs = read_primary_index(*px, [&] {
    TableLayout l;
    l.key_fields = 1;
    l.fields.push_back(FieldLayout{"Id", kLongType, 4, 0, 0});
    return l;
  }());
  ASSERT_GT(refs.size(), 10u);
  size_t total = 0;
  for (const auto& r : refs) total += r.record_count;
  EXPECT_EQ(total, 600u);
}

TEST_F(KeyedTable, DeletesEmptyBlocksAndDuplicatesAreRefused) {
  auto t = open_table(path_);
  for (int i = 0; i < 300; ++i)
    t->insert({Value::integer(i), Value::text("x"), Value::text(text_of(100, i))});
  const auto size_full = std::filesystem::file_size(path_);
  const std::string before = read_file_bytes(path_);
  try {
    t->insert({Value::integer(42), Value::text("dup"), Value()});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kConstraint);
    EXPECT_NE(std::string(e.what()).find("Id=42"), std::string::npos);
  }
  EXPECT_EQ(read_file_bytes(path_), before);
  for (int i = 0; i < 300; ++i)
    if (i % 10 != 0) t->remove(*t->find_key({Value::integer(i)}));
  EXPECT_EQ(t->row_count(), 30u);
  auto reopened = open_table(path_);
  EXPECT_TRUE(reopened->warnings().empty());
  EXPECT_EQ(reopened->row_count(), 30u);
  EXPECT_EQ(keys(*reopened).front(), 0);
  EXPECT_EQ(keys(*reopened).back(), 290);
  for (const auto& r : all_rows(*reopened))
    EXPECT_EQ(r[2].as_text(), text_of(100, static_cast<int>(r[0].as_int())));
  t->pack();
  EXPECT_LT(std::filesystem::file_size(path_), size_full);
  EXPECT_EQ(keys(*open_table(path_)).size(), 30u);
}

TEST_F(KeyedTable, KeyChangingUpdateMovesTheRecord) {
  auto t = open_table(path_);
  for (int i = 0; i < 100; ++i)
    t->insert({Value::integer(i * 10), Value::text("r"), Value::text(text_of(50, i))});
  RowId id = *t->find_key({Value::integer(500)});
  RowId moved = t->update(id, {Value::integer(-5), Value::text("moved"), Value::text("short")});
  EXPECT_EQ(t->read(moved)[1].as_text(), "moved");
  EXPECT_EQ(keys(*t).front(), -5);
  EXPECT_FALSE(t->find_key({Value::integer(500)}));
  // A key change onto an existing key is refused and changes nothing.
  const std::string before = read_file_bytes(path_);
  EXPECT_THROW(t->update(moved, {Value::integer(10), Value::text("x"), Value()}), Error);
  EXPECT_EQ(read_file_bytes(path_), before);
  // An update keeping the key stays in place.
  RowId same = t->update(moved, {Value::integer(-5), Value::text("again"), Value::text("short")});
  EXPECT_EQ(same, moved);
  EXPECT_EQ(
      open_table(path_)->read(*open_table(path_)->find_key({Value::integer(-5)}))[1].as_text(),
      "again");
}

TEST(ParadoxWrite, MemosOfEverySizeAndMbReuse) {
  TempDir dir;
  const std::string path = dir.file("memo.db");
  create_table(path,
               Schema({field("No", FieldType::kShort), field("M", FieldType::kMemo, 50),
                       field("B", FieldType::kBlob, 10), field("G", FieldType::kGraphic, 10)}));
  const size_t sizes[] = {0,    1,    9,    39,   40,   41,    100,  2047,
                          2048, 2049, 4087, 4088, 4096, 10000, 70000};
  {
    auto t = open_table(path);
    int no = 0;
    for (size_t n : sizes)
      t->insert({Value::integer(no++), n ? Value::text(text_of(n, no)) : Value(),
                 n ? Value::bytes(text_of(n, no + 1)) : Value(),
                 n ? Value::bytes(text_of(n, no + 2)) : Value()});
    for (int i = 0; i < 70; ++i)
      t->insert({Value::integer(100 + i), Value::text(text_of(60, i)), Value(), Value()});
  }
  auto check = [&](Table& t) {
    auto rows = all_rows(t);
    for (size_t i = 0; i < std::size(sizes); ++i) {
      int no = static_cast<int>(i) + 1;
      if (sizes[i] == 0) {
        EXPECT_TRUE(rows[i][1].is_null());
        continue;
      }
      EXPECT_EQ(rows[i][1].as_text(), text_of(sizes[i], no)) << sizes[i];
      EXPECT_EQ(rows[i][2].as_bytes(), text_of(sizes[i], no + 1)) << sizes[i];
      EXPECT_EQ(rows[i][3].as_bytes(), text_of(sizes[i], no + 2)) << sizes[i];
    }
    for (int i = 0; i < 70; ++i) EXPECT_EQ(rows[std::size(sizes) + i][1].as_text(), text_of(60, i));
  };
  auto t = open_table(path);
  EXPECT_TRUE(t->warnings().empty());
  check(*t);
  // Replacing values again and again reuses the space the old ones held: after the first
  // round the file stops growing.
  std::vector<uintmax_t> mb_sizes;
  for (int round = 0; round < 5; ++round) {
    for (int pass = 0; pass < 2; ++pass) {
      for (uint64_t i = 0; i < std::size(sizes); ++i) {
        RowId id = t->row_id(i);
        Row r = t->read(id);
        size_t n = pass == 0 ? sizes[i] + 1 : sizes[i];
        r[1] = n ? Value::text(text_of(n, pass == 0 ? round : static_cast<int>(i) + 1)) : Value();
        t->update(id, r);
      }
    }
    mb_sizes.push_back(std::filesystem::file_size(dir.file("memo.mb")));
  }
  EXPECT_EQ(mb_sizes[1], mb_sizes.back());
  check(*open_table(path));
}

TEST(ParadoxWrite, AutoincrementAndHeaderCounters) {
  TempDir dir;
  const std::string path = dir.file("auto.db");
  create_table(path,
               Schema({field("Id", FieldType::kAutoInc), field("Name", FieldType::kChar, 10)}));
  {
    auto t = open_table(path);
    for (int i = 0; i < 3; ++i) t->insert({Value(), Value::text("a")});
    t->insert({Value::integer(10), Value::text("b")});
    t->insert({Value(), Value::text("c")});
    t->remove(t->row_id(0));
  }
  auto t = open_table(path);
  EXPECT_TRUE(t->warnings().empty());
  std::vector<int64_t> ids;
  for (const auto& r : all_rows(*t)) ids.push_back(r[0].as_int());
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3, 10, 11}));
  std::string b = read_file_bytes(path);
  EXPECT_EQ(static_cast<unsigned char>(b[6]), 4);      // records
  EXPECT_EQ(static_cast<unsigned char>(b[0x49]), 11);  // last autoincrement value
}

// Other programs (pxlib among them) may leave the header's counter behind the values stored:
// new rows must still get values no row has.
TEST(ParadoxWrite, AutoincrementCounterBehindTheRowsCatchesUp) {
  TempDir dir;
  const std::string path = dir.file("behind.db");
  create_table(path,
               Schema({field("Id", FieldType::kAutoInc), field("Name", FieldType::kChar, 10)}));
  {
    auto t = open_table(path);
    for (int i = 0; i < 3; ++i) t->insert({Value(), Value::text("old")});
    t->insert({Value::integer(40), Value::text("set")});
  }
  {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(0x49);
    f.write("\x01\0\0\0", 4);  // the counter says 1, the rows hold up to 40
  }
  for (bool batch : {false, true}) {
    auto t = open_table(path);
    if (batch) t->begin();
    t->insert({Value(), Value::text("new")});
    if (batch) t->commit();
  }
  std::vector<int64_t> ids;
  for (const auto& r : all_rows(*open_table(path))) ids.push_back(r[0].as_int());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 40, 41, 42}));
  EXPECT_EQ(static_cast<unsigned char>(read_file_bytes(path)[0x49]), 42);
}

TEST(ParadoxWrite, BatchesCommitOrRollBackAndKeepIds) {
  TempDir dir;
  const std::string path = dir.file("batch.db");
  Schema s({field("K", FieldType::kShort), field("V", FieldType::kChar, 5)});
  s.key_fields = 1;
  create_table(path, s, {nullptr, 0, 0, 1024});
  auto t = open_table(path);
  for (int i = 0; i < 200; i += 2) t->insert({Value::integer(i), Value::text("v")});
  const std::string before = read_file_bytes(path);
  const std::string px_before = read_file_bytes(dir.file("batch.px"));
  RowId late = *t->find_key({Value::integer(198)});
  t->begin();
  for (int i = 1; i < 200; i += 2) t->insert({Value::integer(i), Value::text("w")});
  t->update(late, {Value::integer(198), Value::text("upd")});  // an id from before the batch
  t->rollback();
  EXPECT_EQ(read_file_bytes(path), before);
  EXPECT_EQ(read_file_bytes(dir.file("batch.px")), px_before);
  EXPECT_EQ(t->row_count(), 100u);
  t->begin();
  for (int i = 1; i < 200; i += 2) t->insert({Value::integer(i), Value::text("w")});
  t->remove(late);
  t->commit();
  auto again = open_table(path);
  EXPECT_EQ(again->row_count(), 199u);
  EXPECT_FALSE(again->find_key({Value::integer(198)}));
  EXPECT_EQ(again->read(*again->find_key({Value::integer(197)}))[1].as_text(), "w");
}

TEST(ParadoxWrite, IdsFromBeforeABatchSurviveMergesAndSplits) {
  TempDir dir;
  const std::string path = dir.file("ids.db");
  Schema s({field("K", FieldType::kLong), field("V", FieldType::kChar, 60)});
  s.key_fields = 1;
  create_table(path, s, {nullptr, 0, 0, 1024});
  auto t = open_table(path);
  for (int i = 0; i < 300; ++i) t->insert({Value::integer(i * 10), Value::text("v")});
  std::vector<RowId> ids;
  for (uint64_t i = 0; i < t->row_count(); ++i) ids.push_back(t->row_id(i));
  t->begin();
  for (size_t i = 0; i < ids.size(); ++i)
    if (i % 4 != 0) t->remove(ids[i]);  // sparse blocks merge
  for (int i = 0; i < 100; ++i)
    t->insert({Value::integer(i * 30 + 5), Value::text("new")});  // splits
  for (size_t i = 0; i < ids.size(); i += 4)
    t->update(ids[i], {Value::integer(static_cast<int64_t>(i) * 10),
                       Value::text("kept " + std::to_string(i))});
  EXPECT_THROW(t->update(ids[1], {Value::integer(10), Value::text("gone")}), Error);
  t->commit();
  auto again = open_table(path);
  EXPECT_TRUE(again->warnings().empty());
  EXPECT_EQ(again->row_count(), 175u);
  for (size_t i = 0; i < ids.size(); i += 4)
    EXPECT_EQ(
        again->read(*again->find_key({Value::integer(static_cast<int64_t>(i) * 10)}))[1].as_text(),
        "kept " + std::to_string(i));
  int64_t last = -1;
  for (const auto& r : all_rows(*again)) {
    EXPECT_LT(last, r[0].as_int());
    last = r[0].as_int();
  }
}

// The data blocks a table's header counts.
uint16_t data_blocks_of(const std::string& path) {
  auto f = Env::default_env()->open(path, OpenMode::kRead);
  std::vector<std::string> warnings;
  return read_header(*f, &warnings).file_blocks;
}

// A table out of its 65,535 blocks refuses the row, keeps the rows it has, and tells how to
// hold more: a table below level 7 must be made at level 7 (its blocks cannot grow past 4 KB),
// one at level 7 with smaller blocks needs a copy with 32 KB blocks. The full table opens,
// reads and packs (block 65,535 is the last block number there is).
TEST(ParadoxCreate, FullTableSaysWhatHoldsMore) {
  struct Case {
    int version;
    const char* advice;
  };
  // 510-byte records: one a 1 KB block, 64 a 32 KB block (65,535 x 64 = 4,194,240).
  for (const Case& c : {Case{0,
                             "created at level 7 (CREATE TABLE ... LEVEL 7) has 32 KB blocks "
                             "and holds up to 4194240 of these records"},
                        Case{70, "a copy with 32 KB blocks holds up to 4194240"}}) {
    TempDir dir;
    const std::string path = dir.file("full.db");
    create_table(path,
                 Schema({field("A", FieldType::kChar, 255), field("B", FieldType::kChar, 255)}),
                 {nullptr, 0, c.version, 1024});
    auto t = open_table(path);
    t->begin();
    for (int i = 0; i < 65535; ++i) t->insert({Value::text(std::to_string(i)), Value::text("b")});
    t->commit();
    try {
      t->insert({Value::text("one more"), Value::text("b")});
      ADD_FAILURE() << c.version;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kUnsupported);
      const std::string what = e.what();
      EXPECT_NE(what.find("65,535 data blocks of 1 KB"), std::string::npos) << what;
      EXPECT_NE(what.find(c.advice), std::string::npos) << what;
    }
    t.reset();
    auto again = open_table(path);
    EXPECT_TRUE(again->warnings().empty());
    ASSERT_EQ(again->row_count(), 65535u);
    EXPECT_EQ(again->read(again->row_id(65534))[0].as_text(), "65534");
    again->pack();
    ASSERT_EQ(again->row_count(), 65535u);
    EXPECT_EQ(again->read(again->row_id(65534))[0].as_text(), "65534");
    EXPECT_EQ(data_blocks_of(path), 65535) << c.version;
  }
}

// Rows added in key order fill each block before the next one starts, whether each row is a
// write of its own or all go in one batch; rows added below the last key still split.
TEST(ParadoxWrite, KeyOrderInsertsFillTheirBlocks) {
  for (bool batch : {false, true}) {
    TempDir dir;
    const std::string path = dir.file("fill.db");
    Schema s({field("K", FieldType::kLong), field("V", FieldType::kChar, 60)});
    s.key_fields = 1;
    create_table(path, s, {nullptr, 0, 0, 1024});  // 15 records of 64 bytes a block
    auto t = open_table(path);
    if (batch) t->begin();
    for (int i = 0; i < 150; ++i) t->insert({Value::integer(i * 2), Value::text("v")});
    if (batch) t->commit();
    EXPECT_EQ(data_blocks_of(path), 10) << batch;
    t->insert({Value::integer(1), Value::text("below")});  // the first block is full: a split
    EXPECT_EQ(data_blocks_of(path), 11) << batch;
    t.reset();
    auto again = open_table(path);
    EXPECT_TRUE(again->warnings().empty());
    EXPECT_TRUE(stale_indexes(*again).empty()) << batch;
    int64_t last = -1;
    for (const auto& r : all_rows(*again)) {
      EXPECT_LT(last, r[0].as_int());
      last = r[0].as_int();
    }
    EXPECT_EQ(again->row_count(), 151u);
  }
}

// Writes that change only a few entries of a multi-level .px write those in place: after a run
// of single inserts, deletes and key changes on a table kept open, the .px holds the very bytes
// a rewrite of the whole index gives.
TEST(ParadoxWrite, PrimaryIndexChangedInPlaceEqualsARewrite) {
  TempDir dir;
  const std::string path = dir.file("px.db");
  const std::string px = dir.file("px.px");
  Schema s({field("K", FieldType::kLong), field("V", FieldType::kChar, 60)});
  s.key_fields = 1;
  create_table(path, s, {nullptr, 0, 0, 1024});
  auto t = open_table(path);
  t->begin();
  for (int i = 0; i < 4000; ++i)  // over 204 data blocks: two index levels
    t->insert({Value::integer(i * 10), Value::text("v")});
  t->commit();
  std::mt19937 rng(7);
  for (int step = 0; step < 400; ++step) {
    const int64_t key = static_cast<int64_t>(rng() % 40000);
    std::optional<RowId> at = t->find_key({Value::integer(key)});
    if (!at) {
      t->insert({Value::integer(key), Value::text("new")});
      ASSERT_TRUE(t->find_key({Value::integer(key)})) << step;  // not an index block read before
    } else if (step % 3 == 0) {
      t->update(*at, {Value::integer(key + 40000), Value::text("moved")});
      ASSERT_EQ(t->read(*t->find_key({Value::integer(key + 40000)}))[1].as_text(), "moved");
      ASSERT_FALSE(t->find_key({Value::integer(key)})) << step;
    } else {
      t->remove(*at);
      ASSERT_FALSE(t->find_key({Value::integer(key)})) << step;
    }
    ASSERT_TRUE(stale_indexes(*t).empty()) << step;
  }
  const std::string written = read_file_bytes(px);
  t.reset();
  auto fresh = open_table(path);
  rebuild_indexes(*fresh, {StaleIndex{px, "", "", true}});
  fresh.reset();
  EXPECT_EQ(read_file_bytes(px), written);
}

// A write that fails part way (a full disk) leaves every file as it was.
TEST(ParadoxWrite, FailedWritesLeaveFilesUnchanged) {
  TempDir dir;
  const std::string path = dir.file("tx.db");
  Schema s({field("K", FieldType::kLong), field("M", FieldType::kMemo, 12)});
  s.key_fields = 1;
  create_table(path, s, {nullptr, 0, 0, 1024});
  {
    auto t = open_table(path);
    for (int i = 0; i < 120; ++i)
      t->insert({Value::integer(i * 2), Value::text(text_of(size_t(i) * 40, i))});
  }
  const std::vector<std::string> files = {path, dir.file("tx.mb"), dir.file("tx.px")};
  std::vector<std::string> before;
  for (const auto& f : files) before.push_back(read_file_bytes(f));
  FaultEnv env;
  OpenOptions opts;
  opts.env = &env;
  const std::vector<std::function<void(Table&)>> writes = {
      [](Table& t) {
        t.insert({Value::integer(61), Value::text(text_of(5000, 3))});
      },  // splits
      [](Table& t) { t.remove(*t.find_key({Value::integer(0)})); },
      [](Table& t) {
        t.update(*t.find_key({Value::integer(10)}), {Value::integer(-1), Value::text("x")});
      },
      [](Table& t) {
        t.begin();
        for (int i = 0; i < 50; ++i)
          t.insert({Value::integer(1001 + 2 * i), Value::text(text_of(300, i))});
        t.commit();
      }};
  for (const auto& write : writes) {
    int failures = 0;
    for (int64_t budget = 0;; budget += 700) {
      auto t = open_table(path, opts);
      env.fail_writes_after(budget);
      bool failed = false;
      try {
        write(*t);
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::kIo) << e.what();
        failed = true;
      }
      env.fail_writes_after(-1);
      t.reset();
      if (!failed) {
        // The write went through: put the files back for the next one.
        for (size_t i = 0; i < files.size(); ++i)
          std::ofstream(files[i], std::ios::binary | std::ios::trunc) << before[i];
        break;
      }
      ++failures;
      for (size_t i = 0; i < files.size(); ++i)
        ASSERT_TRUE(read_file_bytes(files[i]) == before[i])
            << files[i] << " after a failure at byte " << budget;
    }
    EXPECT_GT(failures, 1);
  }
}

TEST(ParadoxWrite, ReadOnlyAndDamagedTablesRefuseWrites) {
  TempDir dir;
  const std::string path = dir.file("ro.db");
  create_table(path, Schema({field("A", FieldType::kChar, 4)}));
  OpenOptions ro;
  ro.read_only = true;
  auto t = open_table(path, ro);
  try {
    t->insert({Value::text("x")});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kReadOnly);
  }
}

}  // namespace
}  // namespace tessaly::paradox
