// Tag builds sort within a memory budget: with one so small that every build spills to
// temporary files, the index file comes out byte for byte as sorted in memory, repeated keys
// in record order as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/temp_dir.h"
#include "core/external_sort.h"
#include "tessaly/error.h"
#include "tessaly/table.h"

namespace tessaly::testing {
namespace {

// The files of a table after adding tags, a pack (which rebuilds every tag) and dropping a
// tag, each sort under `budget`. `version` 0x30 makes a FoxPro table (.cdx), 0 a dBASE one.
std::map<std::string, std::string> dbsort_files_after_writes(size_t budget, int version) {
  struct BudgetScope {
    size_t old;
    explicit BudgetScope(size_t b) : old(ExternalSort::set_default_budget(b)) {}
    ~BudgetScope() { ExternalSort::set_default_budget(old); }
  } scope(budget);
  TempDir dir;
  const std::string dbf = dir.file("SORTED.DBF");
  Schema schema({{"NAME", FieldType::kChar, 10}, {"AMT", FieldType::kNumeric, 8}});
  CreateOptions opts;
  opts.version = version;
  create_table(dbf, schema, opts);
  constexpr int kRows = 4000;
  {
    auto t = open_table(dbf);
    t->begin();
    // Few distinct names: long runs of repeated keys whose order is the record order.
    for (int i = 0; i < kRows; ++i)
      t->insert({Value::text("n" + std::to_string(i * 7919 % 37)),
                 Value::integer(i * 7919 % (kRows / 2))});
    t->commit();
  }
  TableFormat& fmt = table_format(Format::kDbase);
  fmt.create_index(dbf, {"NAME", {"NAME"}, false, false}, {});
  fmt.create_index(dbf, {"AMTU", {"AMT"}, true, false}, {});
  fmt.create_index(dbf, {"NAMED", {"NAME"}, false, true}, {});
  IndexSpec refuses{"AMTC", {"AMT"}, false, false};
  refuses.distinct = true;
  if (version == 0x30) {
    EXPECT_THROW(fmt.create_index(dbf, refuses, {}), Error);
  }
  {
    auto t = open_table(dbf);
    for (uint64_t n = 0; n < 40; ++n) t->remove(t->row_id(n * 50));
    t->pack();
  }
  fmt.drop_index(dbf, "AMTU", {});
  return folder_bytes(dir.path());
}

TEST(BoundedTagSort, SpilledBuildsWriteTheSameFilesAsInMemory) {
  for (int version : {0, 0x30}) {
    SCOPED_TRACE(version);
    auto in_memory = dbsort_files_after_writes(size_t{64} << 20, version);
    auto spilled = dbsort_files_after_writes(2048, version);
    EXPECT_EQ(in_memory.size(), 2u);  // the table and its index
    ASSERT_EQ(spilled.size(), in_memory.size());
    for (const auto& [name, bytes] : in_memory) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(spilled.count(name));
      EXPECT_TRUE(spilled[name] == bytes);
    }
  }
}

}  // namespace
}  // namespace tessaly::testing
