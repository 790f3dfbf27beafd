// Key look-ups on keyed Paradox tables: the answers must not depend on the state of the .px,
// which find_key uses to go straight to a block (current, out of date, damaged or missing).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/temp_dir.h"
#include "tessaly/table.h"

namespace tessaly::paradox {
namespace {

using testing::read_file_bytes;
using testing::TempDir;
using testing::write_file_bytes;

Field key_field(const std::string& name, FieldType type, int size = 0) {
  Field f;
  f.name = name;
  f.type = type;
  f.size = size;
  return f;
}

// Inserts the keys in a scrambled order, so blocks split in the middle as well as at the end.
void insert_keys(Table& t, int first, int step, int count) {
  t.begin();
  for (int i = 0; i < count; ++i) {
    int k = first + step * ((i * 7919) % count);
    t.insert({Value::integer(k), Value::text("row " + std::to_string(k))});
  }
  t.commit();
}

TEST(ParadoxKeyLookup, AnswersDoNotDependOnTheIndexFile) {
  TempDir dir;
  const std::string path = dir.file("keyed.db");
  // Wide records, a few to a block: the .px needs a level above its leaves.
  Schema s({key_field("K", FieldType::kLong), key_field("Text", FieldType::kChar, 200)});
  s.key_fields = 1;
  create_table(path, s, {nullptr, 0, 0, 1024});
  std::set<int> keys;
  {
    auto t = open_table(path);
    insert_keys(*t, 0, 4, 1500);  // 0, 4, ..., 5996
  }
  for (int k = 0; k < 6000; k += 4) keys.insert(k);
  const std::string old_px = read_file_bytes(dir.file("keyed.px"));
  {
    auto t = open_table(path);
    insert_keys(*t, 2, 8, 700);  // 2, 10, ...: splits blocks the old index knows nothing of
    t->remove(*t->find_key({Value::integer(0)}));  // a block's first record goes
  }
  for (int k = 2; k < 5600; k += 8) keys.insert(k);
  keys.erase(0);
  const std::string new_px = read_file_bytes(dir.file("keyed.px"));
  ASSERT_NE(old_px, new_px);
  ASSERT_GE(new_px.size(), 0x21u);
  ASSERT_GE(static_cast<int>(new_px[0x20]), 2) << "levels of the .px";

  struct Case {
    const char* what;
    std::optional<std::string> px;  // nullopt: no .px file
  } cases[] = {
      {"current index", new_px},
      {"index from before the last writes", old_px},
      {"damaged index", new_px.substr(0, 2048) + std::string(new_px.size() - 2048, '\x5a')},
      {"index cut short", new_px.substr(0, 100)},
      // Blocks are numbered from the root down: the last ones are leaves.
      {"damaged leaves", new_px.substr(0, new_px.size() - 4096) + std::string(4096, '\x11')},
      {"no index", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.px)
      write_file_bytes(dir.file("keyed.px"), *c.px);
    else
      std::filesystem::remove(dir.file("keyed.px"));
    OpenOptions read_only;
    read_only.read_only = true;
    auto t = open_table(path, read_only);
    // From the top down: the blocks the old index knows are met before the block whose first
    // record went.
    for (int k = 6003; k >= -3; --k) {
      auto id = t->find_key({Value::integer(k)});
      ASSERT_EQ(id.has_value(), keys.count(k) == 1) << k;
      if (id) {
        ASSERT_EQ(t->read(*id)[0].as_int(), k);
      }
    }
  }
}

}  // namespace
}  // namespace tessaly::paradox
