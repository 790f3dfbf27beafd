// The index kept by the table itself: writes through tessaly::open_table leave every tag in
// step with the records, and a write that fails in the middle leaves the index as it was.
#include "tessaly/table.h"

#include <gtest/gtest.h>

#include <random>

#include "core/fault_env.h"
#include "dbase/index/index_set.h"
#include "index_check.h"
#include "tessaly/error.h"

namespace tessaly::testing {
namespace {

const std::string kTableCorpus = std::string(TESSALY_CORPUS_DIR) + "/dbase/";

void check_index(const std::string& dbf, bool mdx, const std::string& what) {
  DbfFixture t = DbfFixture::load(dbf);
  auto ix = dbase::IndexSet::open(*Env::default_env(), t.layout, true);
  ASSERT_TRUE(ix);
  expect_consistent(dynamic_cast<dbase::index::TagIndex&>(*ix), mdx, t.records, what);
}

struct TableCase {
  const char* dbf;
  const char* index;
  bool mdx;
  const char* text_field;  // a character field that several tags use
};

class ThroughTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(ThroughTable, WritesKeepTagsInStep) {
  const TableCase& c = GetParam();
  TempDir dir;
  const std::string dbf = dir.copy_in(kTableCorpus + c.dbf);
  dir.copy_in(kTableCorpus + c.index);
  std::mt19937 rng(3);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  {
    auto table = open_table(dbf);
    ASSERT_FALSE(table->read_only()) << table->read_only_reason();
    const size_t col = *table->schema().find(c.text_field);
    static const char* names[] = {"Audio", "FILM", "Main", "zz", "Able", "MAIN", "b"};
    for (int op = 0; op < 120; ++op) {
      const uint64_t rows = table->row_count();
      RowId id = table->row_id(pick(rows));
      Row row = table->read(id);
      row[col] = Value::text(std::string(names[pick(std::size(names))]) + std::to_string(op % 7));
      switch (pick(3)) {
        case 0:
          table->insert(row);
          break;
        case 1:
          table->update(id, row);
          break;
        default:
          if (rows > 5) table->remove(id);
      }
    }
  }
  check_index(dbf, c.mdx, "after writes through the table");
}

// Field changes in a batch (what UPDATE does) keep the tags in step when committed, and
// leave table and index as they were when undone.
TEST_P(ThroughTable, FieldUpdatesInABatchKeepTagsInStep) {
  const TableCase& c = GetParam();
  TempDir dir;
  const std::string dbf = dir.copy_in(kTableCorpus + c.dbf);
  const std::string index = dir.copy_in(kTableCorpus + c.index);
  const std::string dbf_before = read_file_bytes(dbf), index_before = read_file_bytes(index);
  std::mt19937 rng(5);
  for (bool keep : {false, true}) {
    auto table = open_table(dbf);
    const int col = static_cast<int>(*table->schema().find(c.text_field));
    const uint64_t rows = table->row_count();
    table->begin();
    for (int op = 0; op < 60; ++op) {
      RowId id = table->row_id(std::uniform_int_distribution<uint64_t>(0, rows - 1)(rng));
      table->update_fields(id, {col}, {Value::text("Up" + std::to_string(op % 9))});
    }
    if (keep) {
      table->commit();
    } else {
      table->rollback();
      table.reset();
      EXPECT_EQ(read_file_bytes(dbf), dbf_before);
      EXPECT_EQ(read_file_bytes(index), index_before);
    }
  }
  EXPECT_NE(read_file_bytes(dbf), dbf_before);
  check_index(dbf, c.mdx, "after field updates in a batch");
}

TEST_P(ThroughTable, FailedWriteLeavesIndexAsItWas) {
  const TableCase& c = GetParam();
  for (int64_t budget : {0, 40, 300, 700}) {
    TempDir dir;
    const std::string dbf = dir.copy_in(kTableCorpus + c.dbf);
    const std::string index = dir.copy_in(kTableCorpus + c.index);
    const std::string before = read_file_bytes(index);
    FaultEnv env;
    OpenOptions opts;
    opts.env = &env;
    auto table = open_table(dbf, opts);
    const size_t col = *table->schema().find(c.text_field);
    table->begin();
    Row row = table->read(table->row_id(0));
    bool failed = false;
    try {
      env.fail_writes_after(budget);
      for (int i = 0; i < 30; ++i) {
        row[col] = Value::text("Zq" + std::to_string(i));
        table->insert(row);
      }
      table->update(table->row_id(1), row);
      table->commit();
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kIo) << e.what();
      failed = true;
    }
    table.reset();
    EXPECT_TRUE(failed) << "budget " << budget;
    EXPECT_EQ(read_file_bytes(index), before) << "budget " << budget;
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, ThroughTable,
                         ::testing::Values(TableCase{"mdx-xbase64/ORDERS.DBF",
                                                     "mdx-xbase64/ORDERS.MDX", true, "CUSTCODE"},
                                           TableCase{"mdx-xbase64/MAINT.DBF",
                                                     "mdx-xbase64/MAINT.MDX", true, "NAME"},
                                           TableCase{"perl-xbase/rooms.dbf", "perl-xbase/rooms.cdx",
                                                     false, "FACILITY"}));

TEST(ThroughTable, CreateAndDropIndex) {
  TempDir dir;
  const std::string dbf = dir.copy_in(kTableCorpus + "mdx-xbase64/ORDERS.DBF");
  auto& fmt = table_format(Format::kDbase);
  fmt.create_index(dbf, {"BYCUST", {"CUSTCODE", "ODATE"}, false, false}, {});
  fmt.create_index(dbf, {"BYAMT", {"AMOUNT"}, false, true}, {});
  fmt.drop_index(dbf, "BYCUST", {});
  {
    DbfFixture t = DbfFixture::load(dbf);
    EXPECT_TRUE(t.layout.production_index);
    auto ix = dbase::IndexSet::open(*Env::default_env(), t.layout, true);
    ASSERT_TRUE(ix);
    EXPECT_EQ(ix->tag_names(), std::vector<std::string>{"BYAMT"});
  }
  {
    auto table = open_table(dbf);
    Row row = table->read(table->row_id(3));
    row[*table->schema().find("AMOUNT")] = Value::decimal(*Decimal::parse("-77.25"));
    table->insert(row);
    table->remove(table->row_id(0));
  }
  check_index(dbf, true, "created index after writes");
}

}  // namespace
}  // namespace tessaly::testing
