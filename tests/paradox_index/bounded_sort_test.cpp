// Secondary index builds sort within a memory budget: with one so small that every build
// spills to temporary files, the index files come out byte for byte as sorted in memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/temp_dir.h"
#include "core/external_sort.h"
#include "paradox_index/corpus_table.h"
#include "tessaly/error.h"
#include "tessaly/table.h"

namespace tessaly::testing {
namespace {

// The files a keyed table and its indexes end with after CREATE INDEX and an UPDATE of every
// record's indexed fields, built under `budget`.
std::map<std::string, std::string> pxsort_files_after_writes(size_t budget) {
  struct BudgetScope {
    size_t old;
    explicit BudgetScope(size_t b) : old(ExternalSort::set_default_budget(b)) {}
    ~BudgetScope() { ExternalSort::set_default_budget(old); }
  } scope(budget);
  TempDir dir;
  const std::string db = dir.file("SORTED.DB");
  Schema schema(
      {{"ID", FieldType::kLong, 0}, {"NAME", FieldType::kChar, 12}, {"AMT", FieldType::kLong, 0}});
  schema.key_fields = 1;
  CreateOptions opts;
  opts.version = 70;
  create_table(db, schema, opts);
  constexpr int kRows = 4000;
  {
    auto t = open_table(db);
    t->begin();
    // Few distinct names, so the composite index has long runs of ties the key settles.
    for (int i = 0; i < kRows; ++i)
      t->insert({Value::integer(i), Value::text("n" + std::to_string(i * 7919 % 37)),
                 Value::integer(i * 7919 % kRows)});
    t->commit();
  }
  TableFormat& px = table_format(Format::kParadox);
  px.create_index(db, {"BYNAME", {"NAME", "AMT"}, false, true}, {});
  px.create_index(db, {"AMT", {"AMT"}, true, false}, {});
  // Repeated names refuse a unique index, also when the check spills.
  EXPECT_THROW(px.create_index(db, {"UNAME", {"NAME"}, true, false}, {}), Error);
  {
    auto t = open_table(db);
    t->begin();
    for (uint64_t n = 0; n < t->row_count(); ++n) {
      RowId id = t->row_id(n);
      Row r = t->read(id);
      r[1] = Value::text("m" + std::to_string(n * 31 % 53));
      r[2] = Value::integer(static_cast<int64_t>(kRows - 1 - n));
      t->update(id, r);
    }
    t->commit();
  }
  return folder_bytes(dir.path());
}

TEST(BoundedIndexSort, SpilledBuildsWriteTheSameFilesAsInMemory) {
  auto in_memory = pxsort_files_after_writes(size_t{64} << 20);
  auto spilled = pxsort_files_after_writes(2048);
  EXPECT_EQ(in_memory.size(), 6u);  // table, primary index, two secondary pairs
  ASSERT_EQ(spilled.size(), in_memory.size());
  for (const auto& [name, bytes] : in_memory) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(spilled.count(name));
    EXPECT_TRUE(spilled[name] == bytes);
  }
}

}  // namespace
}  // namespace tessaly::testing
