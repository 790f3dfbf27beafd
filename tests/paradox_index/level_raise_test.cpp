// CREATE INDEX of a descending or unique index raises a Paradox table to level 7 in one
// journaled write, new tables get the level and blocks they need, and a unique index is
// refused, with nothing written, when the rows repeat its values.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/temp_dir.h"
#include "core/fault_env.h"
#include "paradox/header.h"
#include "paradox_index/corpus_table.h"
#include "paradox_index/index_check.h"
#include "paradox_index/pxlib_view.h"
#include "tessaly/error.h"
#include "tessaly/table.h"

namespace tessaly::testing {
namespace {

namespace fs = std::filesystem;

Field raise_field(const std::string& name, FieldType type, int size = 0) {
  Field f;
  f.name = name;
  f.type = type;
  f.size = size;
  return f;
}

// A keyed level 5 table (a Long key) of `rows` rows with a plain secondary index on Name.
std::string level5_table(TempDir& dir, int rows) {
  std::string db = dir.file("raise.db");
  Schema s({raise_field("K", FieldType::kLong), raise_field("Name", FieldType::kChar, 20),
            raise_field("N", FieldType::kLong)});
  s.key_fields = 1;
  table_format(Format::kParadox).create(db, s, {});
  auto t = open_table(db);
  for (int i = 0; i < rows; ++i)
    t->insert(
        {Value::integer(i), Value::text("name" + std::to_string(i % 7)), Value::integer(rows - i)});
  t.reset();
  table_format(Format::kParadox).create_index(db, {"Name", {"Name"}, false, false}, {});
  return db;
}

int version_of(const std::string& file) {
  return paradox::version_of_id(static_cast<uint8_t>(slurp(file)[0x39]));
}

std::map<std::string, std::string> raise_snapshot(const TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path()))
    out[e.path().filename().string()] = slurp(e.path().string());
  return out;
}

TEST(LevelRaise, ADescendingIndexRaisesTheTableAndEveryIndexFile) {
  TempDir dir;
  std::string db = level5_table(dir, 200);
  ASSERT_EQ(version_of(db), 50);
  IndexSpec spec{"ByN", {"N", "Name"}, false, false};
  spec.field_descending = {true, false};
  table_format(Format::kParadox).create_index(db, spec, {});
  for (const char* f : {"raise.db", "raise.px", "raise.x02", "raise.y02", "raise.xg0", "raise.yg0"})
    EXPECT_EQ(version_of(dir.file(f)), 70) << f;
  // Direction byte and per-field directions of the new index.
  std::string xg0 = slurp(dir.file("raise.xg0"));
  EXPECT_EQ(static_cast<uint8_t>(xg0[0x55]), 0x11);
  auto t = open_table(db);
  EXPECT_EQ(t->row_count(), 200u);
  auto specs = t->indexes();
  ASSERT_EQ(specs.size(), 2u);
  const IndexSpec& made = specs[0].name == "ByN" ? specs[0] : specs[1];
  EXPECT_EQ(made.field_descending, (std::vector<bool>{true, false}));
  // Writes after the raise keep every index in step, and pxlib still reads the table.
  t->insert({Value::integer(1000), Value::text("late"), Value::integer(-5)});
  t.reset();
  expect_paradox_indexes_match(db, "after the raise and an insert");
  EXPECT_EQ(pxlib_view(db).first, 201);
  // Highest N first: the first entry of the descending index is the row with N = 200.
  auto recs = x_records(dir.file("raise.xg0"));
  ASSERT_EQ(recs.size(), 201u);
  EXPECT_EQ(recs.front().substr(0, 4), std::string("\x80\x00\x00\xc8", 4));
}

TEST(LevelRaise, AFailureAnywhereLeavesTheTableAtItsOldLevel) {
  TempDir dir;
  std::string db = level5_table(dir, 300);
  const auto before = raise_snapshot(dir);
  IndexSpec spec{"U", {"K", "N"}, true, true};
  int failures = 0;
  for (int64_t budget : {0, 2000, 6000, 12000, 20000, 30000}) {
    SCOPED_TRACE(budget);
    FaultEnv env;
    OpenOptions o;
    o.env = &env;
    env.fail_writes_after(budget);
    try {
      table_format(Format::kParadox).create_index(db, spec, o);
      break;  // enough budget; later ones would succeed too
    } catch (const Error& e) {
      ++failures;
      EXPECT_EQ(e.code(), ErrorCode::kIo) << e.what();
    }
    env.fail_writes_after(-1);
    EXPECT_EQ(raise_snapshot(dir), before);
  }
  EXPECT_GE(failures, 3);
}

TEST(LevelRaise, AUniqueIndexOverRepeatedValuesIsRefusedWithNothingWritten) {
  TempDir dir;
  std::string db = level5_table(dir, 50);
  const auto before = raise_snapshot(dir);
  try {
    table_format(Format::kParadox).create_index(db, {"U", {"Name"}, true, true}, {});
    ADD_FAILURE() << "repeated names made a unique index";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kConstraint);
    EXPECT_NE(std::string(e.what()).find("\"U\""), std::string::npos) << e.what();
  }
  EXPECT_EQ(raise_snapshot(dir), before);  // not raised either
  // Distinct values (with blanks, which clash with nothing) make one.
  auto t = open_table(db);
  t->insert({Value::integer(100), Value::null(), Value::integer(0)});
  t->insert({Value::integer(101), Value::null(), Value::integer(0)});
  t.reset();
  table_format(Format::kParadox).create_index(db, {"U", {"K", "Name"}, true, true}, {});
  EXPECT_EQ(version_of(db), 70);
  expect_paradox_indexes_match(db, "unique index");
}

TEST(LevelRaise, NewTablesGetTheLevelTheirIndexesNeedAndTheLargestBlocks) {
  struct Case {
    bool unique;
    int version;
    uint8_t block_kb;
  } cases[] = {{false, 50, 4}, {true, 70, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unique);
    TempDir dir;
    std::string db = dir.file("made.db");
    Schema s({raise_field("K", FieldType::kLong), raise_field("Name", FieldType::kChar, 20)});
    s.key_fields = 1;
    CreateOptions o;
    if (c.unique) o.indexes.push_back({"U", {"Name"}, true, true});
    create_table(db, s, o);
    std::string raw = slurp(db);
    EXPECT_EQ(version_of(db), c.version);
    EXPECT_EQ(static_cast<uint8_t>(raw[0x05]), c.block_kb);
    auto t = open_table(db);
    for (int i = 0; i < 300; ++i)
      t->insert({Value::integer(i), Value::text("n" + std::to_string(i))});
    t.reset();
    expect_paradox_indexes_match(db, "new table");
    EXPECT_EQ(pxlib_view(db).first, 300);
  }
}

}  // namespace
}  // namespace tessaly::testing
