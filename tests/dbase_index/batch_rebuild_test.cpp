// A batch that changes the keys of many records leaves its tags to one rebuild: the tags after
// it agree with the records and with a fresh rebuild, reads through the index within the batch
// see every change made before them, and a batch undone or failing at its commit leaves the files
// as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/fault_env.h"
#include "dbase/format.h"
#include "dbase/index/index_set.h"
#include "dbase/index/tag_index.h"
#include "index_check.h"
#include "tessaly/error.h"
#include "tessaly/table.h"

namespace tessaly::testing {
namespace {

constexpr int kBatchRows = 1500;  // past the switch-over of a batch that changes every record

struct BatchCase {
  const char* name;
  int version;  // dBASE version byte (0: the default): the index is .mdx, or .cdx for FoxPro
  bool mdx;
};

void PrintTo(const BatchCase& c, std::ostream* os) {
  *os << c.name;
}

Field batch_field(const char* name, FieldType type, int size) {
  Field f;
  f.name = name;
  f.type = type;
  f.size = size;
  return f;
}

// A customer number for row i and pass p, scattered so that the tag order differs from
// record order and repeats keys.
int64_t batch_cust(int64_t i, int p) {
  return (i * 7919 + p * 131) % 400;
}

dbase::index::TagIndex& opened_tags(const std::unique_ptr<dbase::IndexSet>& ix) {
  return dynamic_cast<dbase::index::TagIndex&>(*ix);
}

std::unique_ptr<dbase::IndexSet> open_index_of(const std::string& dbf, DbfFixture* t) {
  *t = DbfFixture::load(dbf);
  return dbase::IndexSet::open(*Env::default_env(), t->layout, true);
}

void expect_tags_agree(const std::string& dbf, bool mdx, const std::string& what) {
  DbfFixture t;
  auto ix = open_index_of(dbf, &t);
  ASSERT_TRUE(ix);
  expect_consistent(opened_tags(ix), mdx, t.records, what);
}

// The ids of the rows whose customer lies in [low, high], in tag order (customer, then
// record), worked out from a plain scan.
std::vector<RowId> scanned_in_range(Table& t, size_t cust, int64_t low, int64_t high) {
  std::vector<std::pair<int64_t, RowId>> found;
  auto c = t.scan(nullptr);
  while (c->next()) {
    const int64_t v = c->row()[cust].as_int();
    if (v >= low && v <= high) found.emplace_back(v, c->id());
  }
  std::sort(found.begin(), found.end());
  std::vector<RowId> out;
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

std::vector<RowId> through_index(Table& t, const std::string& tag, int64_t low, int64_t high) {
  std::vector<IndexAccess> all = t.access_indexes();
  auto at =
      std::find_if(all.begin(), all.end(), [&](const IndexAccess& a) { return a.name == tag; });
  EXPECT_NE(at, all.end()) << tag;
  if (at == all.end()) return {};
  KeyRange r;
  r.low = Value::integer(low);
  r.high = Value::integer(high);
  auto c = t.index_scan(static_cast<size_t>(at - all.begin()), r, nullptr);
  std::vector<RowId> out;
  while (c->next()) out.push_back(c->id());
  return out;
}

class BatchRebuild : public ::testing::TestWithParam<BatchCase> {
 protected:
  // A table of kBatchRows rows inserted in one batch, tagged by customer, by name, and by
  // customer for some of the records only (a FOR condition).
  std::string make_table(const TempDir& dir) {
    const BatchCase& c = GetParam();
    const std::string dbf = dir.file("orders.dbf");
    Schema s({batch_field("ID", FieldType::kNumeric, 8),
              batch_field("CUST", FieldType::kNumeric, 6),
              batch_field("NAME", FieldType::kChar, 10)});
    CreateOptions o;
    o.version = c.version;
    o.indexes = {{"BYCUST", {"CUST"}, false, false},
                 {"BYNAME", {"NAME"}, false, true},
                 {"SOME", {}, false, false, "CUST", "CUST < 150"}};
    create_table(dbf, s, o);
    auto t = open_table(dbf);
    t->begin();
    for (int64_t i = 1; i <= kBatchRows; ++i)
      t->insert({Value::integer(i), Value::integer(batch_cust(i, 0)),
                 Value::text("n" + std::to_string(batch_cust(i, 3)))});
    t->commit();
    return dbf;
  }
};

TEST_P(BatchRebuild, TagsAgreeWithRecordsAndARebuild) {
  const BatchCase& c = GetParam();
  TempDir dir;
  const std::string dbf = make_table(dir);
  expect_tags_agree(dbf, c.mdx, "after the inserts");
  {
    auto t = open_table(dbf);
    const int cust = static_cast<int>(*t->schema().find("CUST"));
    const int name = static_cast<int>(*t->schema().find("NAME"));
    t->begin();
    for (int p = 1; p <= 2; ++p) {
      for (int64_t i = 1; i <= kBatchRows; ++i) {
        t->update_fields(static_cast<RowId>(i), {cust, name},
                         {Value::integer(batch_cust(i, p)),
                          Value::text("n" + std::to_string(batch_cust(i, p + 5)))});
        // Reads through the index while the batch is past the switch-over, and again once
        // it is past it a second time.
        if (i == kBatchRows / 2 || i == kBatchRows) {
          EXPECT_EQ(through_index(*t, "BYCUST", 40, 90),
                    scanned_in_range(*t, static_cast<size_t>(cust), 40, 90))
              << "pass " << p << ", row " << i;
        }
      }
    }
    for (RowId id = 3; id <= kBatchRows; id += 3) t->remove(id);
    t->commit();
  }
  expect_tags_agree(dbf, c.mdx, "after the batch");

  // The same rows in the same order as tags rebuilt from scratch.
  const std::string copy = dir.file("copy");
  std::filesystem::create_directories(copy);
  for (const char* f : {"orders.dbf", c.mdx ? "orders.mdx" : "orders.cdx"})
    std::filesystem::copy_file(dir.file(f), copy + "/" + f);
  {
    auto t = open_table(copy + "/orders.dbf");
    dbase::rebuild_indexes(*t, {});
  }
  DbfFixture a, b;
  auto ours = open_index_of(dbf, &a), rebuilt = open_index_of(copy + "/orders.dbf", &b);
  ASSERT_TRUE(ours && rebuilt);
  ASSERT_EQ(ours->tag_names(), rebuilt->tag_names());
  for (const std::string& tag : ours->tag_names())
    EXPECT_EQ(ours->walk(tag), rebuilt->walk(tag)) << tag;
}

TEST_P(BatchRebuild, UndoneBatchLeavesTheFilesAsTheyWere) {
  const BatchCase& c = GetParam();
  TempDir dir;
  const std::string dbf = make_table(dir);
  const std::string index = dir.file(c.mdx ? "orders.mdx" : "orders.cdx");
  const std::string dbf_before = read_file_bytes(dbf), index_before = read_file_bytes(index);
  // Undone while the tags are behind, and after a read through the index has rebuilt them
  // within the batch.
  for (bool read_between : {false, true}) {
    SCOPED_TRACE(read_between ? "read between" : "no read");
    {
      auto t = open_table(dbf);
      const int cust = static_cast<int>(*t->schema().find("CUST"));
      t->begin();
      for (int64_t i = 1; i <= kBatchRows; ++i) {
        t->update_fields(static_cast<RowId>(i), {cust}, {Value::integer(batch_cust(i, 9))});
        if (read_between && i == kBatchRows - 10) through_index(*t, "BYCUST", 0, 400);
      }
      t->rollback();
      // The table goes on as before the batch.
      EXPECT_EQ(through_index(*t, "BYCUST", 40, 90),
                scanned_in_range(*t, static_cast<size_t>(cust), 40, 90));
    }
    EXPECT_EQ(read_file_bytes(dbf), dbf_before);
    EXPECT_EQ(read_file_bytes(index), index_before);
  }
}

// A commit whose writes fail, wherever they stop (before, in and after the rebuild), leaves
// the files as they were.
TEST_P(BatchRebuild, FailedCommitLeavesTheFilesAsTheyWere) {
  const BatchCase& c = GetParam();
  TempDir dir;
  const std::string dbf = make_table(dir);
  const std::string index = dir.file(c.mdx ? "orders.mdx" : "orders.cdx");
  const std::string dbf_before = read_file_bytes(dbf), index_before = read_file_bytes(index);
  int64_t budget = -1;
  auto run = [&](FaultEnv& env) {
    OpenOptions opts;
    opts.env = &env;
    auto t = open_table(dbf, opts);
    const int cust = static_cast<int>(*t->schema().find("CUST"));
    t->begin();
    for (int64_t i = 1; i <= kBatchRows; ++i)
      t->update_fields(static_cast<RowId>(i), {cust}, {Value::integer(batch_cust(i, 7))});
    env.fail_writes_after(budget);
    t->commit();
  };
  // What the whole commit writes, the files put back after.
  int64_t total = 0;
  {
    FaultEnv env;
    run(env);
    total = env.bytes_written();
  }
  write_file_bytes(dbf, dbf_before);
  write_file_bytes(index, index_before);
  ASSERT_GT(total, 0);
  for (int64_t share = 0; share < 5; ++share) {
    budget = total * share / 5;
    SCOPED_TRACE("writes fail after " + std::to_string(budget) + " of " + std::to_string(total) +
                 " bytes");
    FaultEnv env;
    try {
      run(env);
      ADD_FAILURE() << "the commit went through";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kIo) << e.what();
    }
    EXPECT_EQ(read_file_bytes(dbf), dbf_before);
    EXPECT_EQ(read_file_bytes(index), index_before);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, BatchRebuild,
                         ::testing::Values(BatchCase{"DbaseMdx", 0, true},
                                           BatchCase{"FoxproCdx", 0x30, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A tag that refuses repeated keys still refuses one in the middle of a batch that has
// changed many records (a rebuild at the end would only see the last state).
TEST(BatchRebuild, CandidateTagRefusesAtTheRowPastManyChanges) {
  TempDir dir;
  const std::string dbf = dir.file("cand.dbf");
  Schema s(
      {batch_field("ID", FieldType::kNumeric, 8), batch_field("CUST", FieldType::kNumeric, 6)});
  CreateOptions o;
  o.version = 0x30;
  IndexSpec key{"BYID", {"ID"}, true, false};
  key.distinct = true;
  o.indexes = {key, {"BYCUST", {"CUST"}, false, false}};
  create_table(dbf, s, o);
  auto t = open_table(dbf);
  t->begin();
  for (int64_t i = 1; i <= kBatchRows; ++i)
    t->insert({Value::integer(i), Value::integer(batch_cust(i, 0))});
  for (int64_t i = 1; i <= kBatchRows; ++i)
    t->update_fields(static_cast<RowId>(i), {1}, {Value::integer(batch_cust(i, 1))});
  try {
    t->update_fields(5, {0}, {Value::integer(6)});
    ADD_FAILURE() << "a repeated key went in";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kConstraint) << e.what();
  }
}

}  // namespace
}  // namespace tessaly::testing
