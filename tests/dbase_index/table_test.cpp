// The index kept by the table itself: writes through tessaly::open_table leave every tag in
// step with the records, and a write that fails in the middle leaves the index as it was.
#include "tessaly/table.h"

#include <gtest/gtest.h>

#include <random>

#include "core/fault_env.h"
#include "dbase/header.h"
#include "dbase/index/index_set.h"
#include "dbase/index/tag_index.h"
#include "index_check.h"
#include "tessaly/error.h"

namespace tessaly::testing {
namespace {

const std::string kTableCorpus = std::string(TESSALY_CORPUS_DIR) + "/dbase/";

// Reads table and index from their files, independently of open_table(), so call it once the table
// is closed. A failed ASSERT_TRUE leaves only this helper, not the calling test.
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
  // The index path is not needed afterwards: open_table() is given the table alone and has to find
  // the index beside it.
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
      // pick() needs at least one row, which the limit on removals further down preserves.
      RowId id = table->row_id(pick(rows));
      Row row = table->read(id);
      // Seven names and seven digits make 49 values for 120 operations, so keys repeat. Main and
      // MAIN differ only in case.
      row[col] = Value::text(std::string(names[pick(std::size(names))]) + std::to_string(op % 7));
      switch (pick(3)) {
        case 0:
          table->insert(row);
          break;
        case 1:
          table->update(id, row);
          break;
        default:
          // With five rows or fewer nothing is removed, so the table cannot run empty.
          if (rows > 5) table->remove(id);
      }
    }
  }
  // The block above has closed the table by now, so the check sees what reached the files.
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
  // The undone round comes first and must leave both files untouched, so the committed round
  // starts from the original data. The generator runs on, so the second round picks other rows.
  for (bool keep : {false, true}) {
    auto table = open_table(dbf);
    const int col = static_cast<int>(*table->schema().find(c.text_field));
    const uint64_t rows = table->row_count();
    table->begin();
    for (int op = 0; op < 60; ++op) {
      RowId id = table->row_id(std::uniform_int_distribution<uint64_t>(0, rows - 1)(rng));
      // Sixty updates share the nine values Up0 to Up8, so runs of equal keys build up inside the
      // batch.
      table->update_fields(id, {col}, {Value::text("Up" + std::to_string(op % 9))});
    }
    if (keep) {
      table->commit();
    } else {
      table->rollback();
      // Closed before the comparison, so anything written on closing counts too.
      table.reset();
      EXPECT_EQ(read_file_bytes(dbf), dbf_before);
      EXPECT_EQ(read_file_bytes(index), index_before);
    }
  }
  // Guards against a commit that writes nothing, which the consistency check alone would let
  // through.
  EXPECT_NE(read_file_bytes(dbf), dbf_before);
  check_index(dbf, c.mdx, "after field updates in a batch");
}

TEST_P(ThroughTable, FailedWriteLeavesIndexAsItWas) {
  const TableCase& c = GetParam();
  // Different budgets move the failure to different points of the batch; with 0 there is no
  // allowance at all.
  for (int64_t budget : {0, 40, 300, 700}) {
    TempDir dir;
    const std::string dbf = dir.copy_in(kTableCorpus + c.dbf);
    const std::string index = dir.copy_in(kTableCorpus + c.index);
    const std::string before = read_file_bytes(index);
    // Declared before the table, which uses it through a pointer, so that it is destroyed after
    // the table.
    FaultEnv env;
    OpenOptions opts;
    opts.env = &env;
    auto table = open_table(dbf, opts);
    const size_t col = *table->schema().find(c.text_field);
    table->begin();
    Row row = table->read(table->row_id(0));
    bool failed = false;
    try {
      // Set after opening and reading, so that the failure falls on the batch and not on the
      // preparation.
      env.fail_writes_after(budget);
      for (int i = 0; i < 30; ++i) {
        row[col] = Value::text("Zq" + std::to_string(i));
        table->insert(row);
      }
      table->update(table->row_id(1), row);
      // The commit belongs inside the try block: the failure may come only here, when earlier
      // writes were still within the budget.
      table->commit();
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kIo) << e.what();
      failed = true;
    }
    // There is neither commit nor rollback, and the test does not lift the write limit. Closing
    // the table in this state must still leave the index as it was.
    table.reset();
    // If no write failed, the comparison below would say nothing about recovery.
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
  // Only the DBF was copied, so this first call has to create the production index as well as the
  // tag.
  fmt.create_index(dbf, {"BYCUST", {"CUSTCODE", "ODATE"}, false, false}, {});
  fmt.create_index(dbf, {"BYAMT", {"AMOUNT"}, false, true}, {});
  fmt.drop_index(dbf, "BYCUST", {});
  {
    DbfFixture t = DbfFixture::load(dbf);
    // The table's own header must say that it has an index, since that is how the layout learns of
    // it.
    EXPECT_TRUE(t.layout.production_index);
    auto ix = dbase::IndexSet::open(*Env::default_env(), t.layout, true);
    ASSERT_TRUE(ix);
    EXPECT_EQ(ix->tag_names(), std::vector<std::string>{"BYAMT"});
  }
  {
    auto table = open_table(dbf);
    Row row = table->read(table->row_id(3));
    // The changed field is the key of BYAMT, and a negative amount tests the order of signed
    // numbers.
    row[*table->schema().find("AMOUNT")] = Value::decimal(*Decimal::parse("-77.25"));
    table->insert(row);
    table->remove(table->row_id(0));
  }
  check_index(dbf, true, "created index after writes");
}

// A key over fields of several types is the expression a dBASE program would write for it,
// and the stored key bytes are what that expression gives for each record.
TEST(ThroughTable, CompositeKeysOfMixedTypesAreDbaseExpressions) {
  TempDir dir;
  const std::string dbf = dir.file("mixed.dbf");
  auto field = [](const char* name, FieldType type, int size = 0, int decimals = 0) {
    Field f;
    f.name = name;
    f.type = type;
    f.size = size;
    f.decimals = decimals;
    return f;
  };
  Schema s({field("NAME", FieldType::kChar, 6), field("PRICE", FieldType::kDouble),
            field("QTY", FieldType::kLong), field("DAY", FieldType::kDate),
            field("AMT", FieldType::kNumeric, 7, 2)});
  // The table is created, filled and closed before the index exists, so create_index() has to
  // build the keys from stored records.
  create_table(dbf, s, {});
  {
    auto t = open_table(dbf);
    t->insert({Value::text("ab"), Value::real(20.4), Value::integer(-7),
               Value::date(cal::days_from_civil(1970, 1, 1)),
               Value::decimal(*Decimal::parse("3.5"))});
    // The price has five decimals and STR(PRICE,20,6) writes six, so its key part ends in .567810.
    t->insert({Value::text("ab"), Value::real(-1234.56781), Value::integer(123456),
               Value::date(cal::days_from_civil(1971, 1, 1)),
               Value::decimal(*Decimal::parse("-12.25"))});
  }
  table_format(Format::kDbase)
      .create_index(dbf, {"MIX", {"NAME", "PRICE", "QTY", "DAY", "AMT"}, false, false}, {});
  auto file = Env::default_env()->open(dbf, OpenMode::kRead);
  dbase::Header h = dbase::read_header(*file);
  // read_header() is given an open file and no name, so the path is filled in before
  // IndexSet::open(), which gets only the layout.
  h.layout.path = dbf;
  auto ix = dbase::IndexSet::open(*Env::default_env(), h.layout, true);
  ASSERT_TRUE(ix);
  auto& tags = dynamic_cast<dbase::index::TagIndex&>(*ix);
  ASSERT_EQ(tags.tags().size(), 1u);
  EXPECT_EQ(tags.tags()[0].expression, "NAME+STR(PRICE,20,6)+STR(QTY,11,0)+DTOS(DAY)+STR(AMT,7,2)");
  std::vector<std::string> keys;
  // The widths of the five parts add up to 52 bytes; anything stored after them is left out of the
  // comparison.
  for (const auto& e : tags.entries("MIX")) keys.push_back(e.key.substr(0, 6 + 20 + 11 + 8 + 7));
  ASSERT_EQ(keys.size(), 2u);
  // Sorted as plain bytes, so the expected strings do not depend on the order in which entries()
  // returns them.
  std::sort(keys.begin(), keys.end());
  // Text order of the key bytes: the blanks STR() pads with sort before a minus sign.
  EXPECT_EQ(keys[0], "ab               20.400000         -719700101   3.50");
  // The price takes 12 of its 20 places, so 8 blanks follow the 4 that pad the name. 123456 fills
  // out QTY's 11 places and runs straight into the date 19710101, as the parts have no separator.
  EXPECT_EQ(keys[1], "ab            -1234.567810     12345619710101 -12.25");
}

}  // namespace
}  // namespace tessaly::testing
