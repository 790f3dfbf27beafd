// The index files as the table writes them: secondary indexes follow inserts, validity checks
// refuse bad rows, and an index this engine cannot keep in step stops writes cleanly.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/temp_dir.h"
#include "paradox/index/tree_index.h"
#include "paradox_index/corpus_table.h"
#include "tessaly/error.h"
#include "tessaly/table.h"

namespace tessaly::testing {
namespace {

namespace fs = std::filesystem;

std::string copy_all(TempDir& dir, const std::string& rel) {
  fs::path db(corpus(rel));
  for (const auto& e : fs::directory_iterator(db.parent_path()))
    if (e.path().stem() == db.stem() && e.path().string().find(".oracle") == std::string::npos)
      dir.copy_in(e.path().string());
  return dir.file(db.filename().string());
}

std::map<std::string, std::string> snapshot(const TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path()))
    out[e.path().filename().string()] = slurp(e.path().string());
  return out;
}

// The first field of every record of a .Xnn, decoded as a Long.
std::vector<int64_t> first_longs(const std::string& x) {
  std::vector<int64_t> out;
  for (const auto& b : data_blocks(layout_of(x)))
    for (const auto& r : b.records) {
      uint32_t u = uint32_t(uint8_t(r[0])) << 24 | uint32_t(uint8_t(r[1])) << 16 |
                   uint32_t(uint8_t(r[2])) << 8 | uint8_t(r[3]);
      out.push_back(static_cast<int32_t>(u ^ 0x80000000u));
    }
  return out;
}

TEST(TableWrites, SecondaryIndexesFollowInsertsAndNewIndexes) {
  TempDir dir;
  std::string db = copy_all(dir, "paradoxdriver/joins/C.DB");
  auto t = open_table(db);
  t->insert({Value::integer(4), Value::integer(0), Value::integer(7)});
  t.reset();
  EXPECT_EQ(first_longs(dir.file("C.X02")), (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(first_longs(dir.file("C.X03")), (std::vector<int64_t>{4, 5, 6, 7}));
  auto y = Env::default_env()->open(dir.file("C.Y02"), OpenMode::kRead);
  auto leaves = paradox::idx::read_tree_leaves(*y, paradox::idx::read_header(*y));
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].count, 4u);

  table_format(Format::kParadox).create_index(db, {"BA", {"B", "A"}, false, false}, {});
  ASSERT_TRUE(fs::exists(dir.file("C.XG0")));
  t = open_table(db);
  t->insert({Value::integer(5), Value::integer(-3), Value::integer(1)});
  t.reset();
  EXPECT_EQ(first_longs(dir.file("C.XG0")), (std::vector<int64_t>{1, 4, 5, 6, 7}));
  table_format(Format::kParadox).drop_index(db, "BA", {});
  EXPECT_FALSE(fs::exists(dir.file("C.XG0")));
  EXPECT_FALSE(fs::exists(dir.file("C.YG0")));
}

// Changing fields in place, as UPDATE does, leaves the files exactly as whole-row updates do,
// secondary indexes included; an undone batch leaves them as they were.
TEST(TableWrites, FieldUpdatesInPlaceMatchWholeRowUpdates) {
  TempDir in_place, whole;
  const std::string a = copy_all(in_place, "paradoxdriver/joins/C.DB");
  const std::string b = copy_all(whole, "paradoxdriver/joins/C.DB");
  // Without validity checks, which need whole rows.
  fs::remove(in_place.file("C.VAL"));
  fs::remove(whole.file("C.VAL"));
  const auto before = snapshot(in_place);
  auto change = [](Table& t, bool fields, bool keep) {
    t.begin();
    for (uint64_t i = 0; i < t.row_count(); ++i) {
      const RowId id = t.row_id(i);
      const Row values{Value::integer(int64_t(i) * 3 - 4), Value::integer(20 - int64_t(i))};
      if (fields) {
        t.update_fields(id, {1, 2}, values);
      } else {
        Row r = t.read(id);
        r[1] = values[0];
        r[2] = values[1];
        t.update(id, r);
      }
    }
    if (keep)
      t.commit();
    else
      t.rollback();
  };
  change(*open_table(a), true, false);
  EXPECT_TRUE(snapshot(in_place) == before) << "an undone batch changed the files";
  change(*open_table(a), true, true);
  change(*open_table(b), false, true);
  EXPECT_TRUE(snapshot(in_place) == snapshot(whole)) << "the two ways wrote different files";
  EXPECT_EQ(first_longs(in_place.file("C.X02")), (std::vector<int64_t>{-4, -1, 2}));
  EXPECT_FALSE(snapshot(in_place) == before);
}

TEST(TableWrites, ValidityChecksRefuseRowsAndFillDefaults) {
  TempDir dir;
  std::string db = copy_all(dir, "paradoxdriver/joins/C.DB");
  auto before = snapshot(dir);
  auto t = open_table(db);
  try {
    t->insert({Value::integer(9), Value(), Value::integer(1)});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kConstraint);
    EXPECT_EQ(e.place().field, "A");
  }
  t.reset();
  EXPECT_EQ(snapshot(dir), before);

  TempDir dir2;
  std::string logical = copy_all(dir2, "paradoxdriver/fields/logical.db");
  t = open_table(logical);
  uint64_t n = t->row_count();
  RowId id = t->insert({Value()});
  Row back = t->read(id);
  EXPECT_EQ(t->row_count(), n + 1);
  ASSERT_EQ(back[0].kind(), Value::Kind::kBool);
  EXPECT_TRUE(back[0].as_bool());
}

TEST(TableWrites, AnIndexThatCannotBeKeptInStepStopsWrites) {
  TempDir dir;
  std::string db = copy_all(dir, "paradoxdriver/joins/case.db");
  auto before = snapshot(dir);
  try {
    auto t = open_table(db);
    t->insert({Value::text("x")});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("case.x01"), std::string::npos) << e.what();
  }
  EXPECT_EQ(snapshot(dir), before);
}

}  // namespace
}  // namespace tessaly::testing
