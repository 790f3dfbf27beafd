// Writes to .dbf tables: updates in place, deletion marks, memo block reuse, pack, values that
// do not fit, batches, and tables the engine must not write.
#include <gtest/gtest.h>

#include <ctime>

#include "core/byte_order.h"
#include "dbase/header.h"
#include "dbase_fixture.h"
#include "tessaly/error.h"

namespace tessaly::dbase {
namespace {

using namespace test;

// The directory comes from a macro the build has to define. Tests copy files out of it and never
// edit them there.
const std::string kWriteCorpus = std::string(TESSALY_CORPUS_DIR) + "/dbase";

// NAME is only eight wide, which a later test uses to make an insert fail. The memo field gives
// every such table a second file to keep in step.
Schema people() {
  return Schema({field("ID", FieldType::kNumeric, 5), field("NAME", FieldType::kChar, 8),
                 field("NOTE", FieldType::kMemo)});
}

Row person(int id, const std::string& name, const Value& note = Value()) {
  return {Value::integer(id), Value::text(name), note};
}

// Record i gets ID i, name p followed by i, and its own note, so tests can tell records apart by
// number. The table closes on return, which leaves finished files for the caller to read or
// reopen.
std::string make_people(const testing::TempDir& dir, int version, int rows) {
  std::string path = dir.file("people.dbf");
  CreateOptions o;
  o.version = version;
  create_table(path, people(), o);
  auto t = open_rw(path);
  for (int i = 1; i <= rows; ++i)
    t->insert(person(i, "p" + std::to_string(i), Value::text("note " + std::to_string(i))));
  return path;
}

// Returns the count stored at byte 4, which includes records marked as deleted.
uint32_t header_count(const std::string& path) {
  std::string b = testing::read_file_bytes(path);
  return get_le32(b.data() + 4);
}

TEST(Write, UpdateRemoveAndRowPositions) {
  testing::TempDir dir;
  std::string path = make_people(dir, 0, 10);
  auto t = open_rw(path);
  // remove, update and read take record numbers from 1, while row_id takes a position from 0 among
  // the rows still there.
  t->remove(2);
  t->remove(5);
  t->remove(5);  // removing twice changes nothing
  EXPECT_EQ(t->row_count(), 8u);
  // With 2 and 5 gone, the live records are 1, 3, 4, 6, 7, 8, 9 and 10, so position 3 is record 6
  // and position 7 is record 10. Position 8 is past the end and throws.
  EXPECT_EQ(t->row_id(0), 1u);
  EXPECT_EQ(t->row_id(1), 3u);
  EXPECT_EQ(t->row_id(3), 6u);
  EXPECT_EQ(t->row_id(7), 10u);
  EXPECT_THROW(t->row_id(8), Error);
  t->update(6, person(60, "sixty", Value::text("changed")));
  EXPECT_THROW(t->update(2, person(2, "x")), Error);  // a deleted record stays deleted
  EXPECT_THROW(t->read(11), Error);
  // Closes the table so that the header bytes checked below are final.
  t.reset();

  // Removing a record only marks it, so the header still counts ten while row_count gave eight.
  EXPECT_EQ(header_count(path), 10u);
  std::string b = testing::read_file_bytes(path);
  int y = 0, m = 0, d = 0;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  cal::civil_from_days(day(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday), &y, &m, &d);
  // The header keeps the date of the last change as year minus 1900, month and day, in local time.
  // The unsigned cast matters from 2028 on, when the year byte reaches 128.
  EXPECT_EQ(static_cast<uint8_t>(b[1]) + 1900, y);
  EXPECT_EQ(b[2], m);
  EXPECT_EQ(b[3], d);

  auto again = open_table(path);
  std::vector<Row> rows = read_all(*again);
  ASSERT_EQ(rows.size(), 8u);
  // Index 3 is record 6, the updated one. Index 4 is record 7 and shows that its neighbour was not
  // touched.
  EXPECT_EQ(rows[3][0].as_int(), 60);
  EXPECT_EQ(rows[3][1].as_text(), "sixty");
  EXPECT_EQ(rows[3][2].as_text(), "changed");
  EXPECT_EQ(rows[4][1].as_text(), "p7");
}

// Memo writes reuse the old blocks when the new text fits and append otherwise.
class MemoBlocks : public ::testing::TestWithParam<int> {};

TEST_P(MemoBlocks, ReuseWhenItFitsAppendWhenNot) {
  testing::TempDir dir;
  std::string path = make_people(dir, GetParam(), 3);
  std::string memo_path;
  // The memo file is found as the one that is not the .dbf, because its extension depends on the
  // version under test.
  for (const auto& [name, bytes] : snapshot(dir.path()))
    if (name != "people.dbf") memo_path = dir.file(name);
  // Measures the file on disk while the table is open, so the checks rely on each update being
  // written at once.
  auto size = [&] { return testing::read_file_bytes(memo_path).size(); };
  auto t = open_rw(path);
  size_t before = size();
  // Five characters replace the six of "note 2", so the old block is large enough.
  t->update(2, person(2, "p2", Value::text("short")));
  EXPECT_EQ(size(), before) << "a shorter memo takes the old blocks";
  // Only the ID changes. The record is rewritten, but its memo must be recognised as the same.
  t->update(2, person(22, "p2", Value::text("short")));
  EXPECT_EQ(size(), before) << "an unchanged memo is not written again";
  // 3000 characters do not fit in the space of the first short note, which forces new blocks at
  // the end.
  std::string big(3000, 'y');
  t->update(2, person(2, "p2", Value::text(big)));
  size_t grown = size();
  EXPECT_GT(grown, before) << "a longer memo goes to the end";
  // 2000 characters fit in the blocks just written for 3000, so the file keeps its size.
  t->update(2, person(2, "p2", Value::text(big.substr(0, 2000))));
  EXPECT_EQ(size(), grown);
  t->update(3, person(3, "p3", Value()));
  t.reset();
  std::vector<Row> rows = read_all(*open_table(path));
  // Record 1 was never updated; a write into the wrong block would show up here.
  EXPECT_EQ(rows[0][2].as_text(), "note 1");
  EXPECT_EQ(rows[1][2].as_text(), big.substr(0, 2000));
  EXPECT_TRUE(rows[2][2].is_null());
}

// Covers dBASE III, dBASE IV, FoxPro 2 and Visual FoxPro memo files. The suffix is the version in
// decimal, so 0x83 runs as v131.
INSTANTIATE_TEST_SUITE_P(Kinds, MemoBlocks, ::testing::Values(0x83, 0x8B, 0xF5, 0x30),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

TEST(Write, PackDropsDeletedRecordsAndUnusedMemos) {
  testing::TempDir dir;
  std::string path = make_people(dir, 0x8B, 6);
  {
    auto t = open_rw(path);
    t->update(1, person(1, "p1", Value::text(std::string(2000, 'a'))));  // leaves old blocks
    t->remove(2);
    t->remove(4);
    t->remove(6);
  }
  // Taken after the block has closed the table, so it includes the long memo and all the blocks no
  // longer in use.
  size_t memo_before = testing::read_file_bytes(dir.file("people.dbt")).size();
  auto t = open_rw(path);
  t->pack();
  EXPECT_EQ(t->row_count(), 3u);
  // Packing renumbers: the surviving records 1, 3 and 5 become 1, 2 and 3, so record numbers kept
  // from before a pack are no longer valid.
  EXPECT_EQ(t->row_id(2), 3u);
  t.reset();
  std::string dbf = testing::read_file_bytes(path);
  EXPECT_EQ(get_le32(dbf.data() + 4), 3u);
  // The file must be cut to the header, three records and one end mark, with nothing of the old
  // tail left.
  EXPECT_EQ(dbf.size(), get_le16(dbf.data() + 8) + 3u * get_le16(dbf.data() + 10) + 1);
  EXPECT_LT(testing::read_file_bytes(dir.file("people.dbt")).size(), memo_before);
  auto again = open_table(path);
  EXPECT_TRUE(again->warnings().empty());
  std::vector<Row> rows = read_all(*again);
  ASSERT_EQ(rows.size(), 3u);
  // The memos have moved to new blocks, so reading the right texts proves that the pointers in the
  // records were changed to match.
  EXPECT_EQ(rows[0][2].as_text(), std::string(2000, 'a'));
  EXPECT_EQ(rows[1][1].as_text(), "p3");
  EXPECT_EQ(rows[2][2].as_text(), "note 5");
}

TEST(Write, ValuesThatDoNotFitNameFieldAndValue) {
  testing::TempDir dir;
  std::string path = dir.file("t.dbf");
  create_table(
      path, Schema({field("NAME", FieldType::kChar, 4), field("AMOUNT", FieldType::kNumeric, 6, 2),
                    field("DAY", FieldType::kDate), field("M", FieldType::kMemo)}));
  // A valid first record gives the update attempts below something to aim at.
  open_rw(path)->insert({Value::text("ok"), Value::integer(1), Value(), Value::text("m")});
  auto before = snapshot(dir.path());
  struct Bad {
    Row row;
    const char* field;
    const char* value;
  };
  // AMOUNT is six wide with two decimals, so 1000 would need the seven characters of 1000.00, and
  // -100.5 the seven of -100.50. An N field refuses these, where an F field may give up decimals.
  // The date does not exist in the calendar, and a memo does not take a number.
  std::vector<Bad> bad = {
      {{Value::text("toolong"), Value(), Value(), Value()}, "NAME", "toolong"},
      {{Value(), Value::integer(1000), Value(), Value()}, "AMOUNT", "1000"},
      {{Value(), dec_of("-100.5"), Value(), Value()}, "AMOUNT", "-100.5"},
      {{Value(), Value::text("abc"), Value(), Value()}, "AMOUNT", "abc"},
      {{Value(), Value(), Value::text("31.02.2020"), Value()}, "DAY", "31.02.2020"},
      {{Value(), Value(), Value(), Value::integer(5)}, "M", "5"},
  };
  auto t = open_rw(path);
  for (const Bad& b : bad) {
    // Runs each bad row through insert and then update, as both must refuse it with the same code,
    // field and value.
    for (int op = 0; op < 2; ++op) {
      try {
        if (op == 0)
          t->insert(b.row);
        else
          t->update(1, b.row);
        ADD_FAILURE() << "accepted " << b.value;
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::kInvalid);
        EXPECT_EQ(e.place().field, b.field);
        EXPECT_NE(std::string(e.what()).find(b.value), std::string::npos) << e.what();
      }
    }
  }
  EXPECT_THROW(t->insert({Value()}), Error);  // wrong number of values
  t.reset();
  // No refused write may leave a trace, neither in the table nor as a stray block in the memo
  // file.
  EXPECT_EQ(changed_files(snapshot(dir.path()), before), "");
}

TEST(Write, BatchesCommitOrVanishWhole) {
  testing::TempDir dir;
  std::string path = make_people(dir, 0, 2);
  auto before = snapshot(dir.path());
  {
    auto t = open_rw(path);
    t->begin();
    t->insert(person(3, "p3"));
    t->update(1, person(1, "changed", Value::text("x")));
    t->remove(2);
    // One insert and one removal cancel out, so the count is 2 both inside the batch and after the
    // rollback. The name check below is what shows that the update was undone.
    EXPECT_EQ(t->row_count(), 2u);
    t->rollback();
    EXPECT_EQ(t->row_count(), 2u);
    EXPECT_EQ(read_all(*t)[0][1].as_text(), "p1");
  }
  // Compares the files themselves, so a memo written during the batch has to be gone as well.
  EXPECT_EQ(changed_files(snapshot(dir.path()), before), "");
  {
    auto t = open_rw(path);
    t->begin();
    t->insert(person(3, "p3"));
    // A failing write inside the batch takes the whole batch back.
    EXPECT_THROW(t->insert(person(4, "much too long")), Error);
    // The first insert was valid, yet it is gone too. The failed write has already undone the
    // batch, without a call to rollback.
    EXPECT_EQ(t->row_count(), 2u);
  }
  EXPECT_EQ(changed_files(snapshot(dir.path()), before), "");
  {
    auto t = open_rw(path);
    t->begin();
    t->insert(person(3, "p3"));  // closed without commit: undone by the destructor
  }
  EXPECT_EQ(changed_files(snapshot(dir.path()), before), "");
  {
    auto t = open_rw(path);
    t->begin();
    t->insert(person(3, "p3"));
    t->commit();
  }
  // Two original rows plus the committed one; the three batches before it added nothing.
  EXPECT_EQ(open_table(path)->row_count(), 3u);
}

TEST(Write, ReadOnlyTablesRefuseWrites) {
  testing::TempDir dir;
  std::string path = make_people(dir, 0, 1);
  OpenOptions ro;
  ro.read_only = true;
  auto t = open_table(path, ro);
  EXPECT_TRUE(t->read_only());
  try {
    t->insert(person(2, "x"));
    FAIL();
  } catch (const Error& e) {
    // The code differs from the kInvalid of a bad value, so a caller can tell a table it may not
    // write from a row it should correct.
    EXPECT_EQ(e.code(), ErrorCode::kReadOnly);
  }
}

// Damaged files open for reading only, with the reason; nothing is ever written to them.
TEST(Write, DamagedTablesOnlyRead) {
  struct Damaged {
    std::vector<std::string> files;
    const char* reason;
  };
  // The first file of each case is the table, the rest are its companions. MISSMEMO.DBF is copied
  // alone on purpose, because the missing memo file is its damage.
  std::vector<Damaged> cases = {
      {{"generated/odd_count_high.dbf"}, "header says 12 records"},
      {{"infused-dbf/incorrect_record_count/dbase_8b_incorrect_record_count.dbf",
        "infused-dbf/incorrect_record_count/dbase_8b_incorrect_record_count.dbt"},
       "header says 15 records"},
      {{"dans-dbf-lib/dbase3plus/fileExceptions/MISSMEMO.DBF"}, "memo file MISSMEMO.dbt"},
      {{"dbase-rs/stations_with_deleted.dbf"}, "record length"},
  };
  for (const Damaged& c : cases) {
    testing::TempDir dir;
    std::string path;
    for (const std::string& f : c.files) {
      std::string copied = dir.copy_in(kWriteCorpus + "/" + f);
      if (path.empty()) path = copied;
    }
    auto before = snapshot(dir.path());
    // Asking for write access does not throw on a damaged file; the table opens and reports itself
    // as read-only.
    auto t = open_rw(path);
    EXPECT_TRUE(t->read_only()) << c.files[0];
    EXPECT_NE(t->read_only_reason().find(c.reason), std::string::npos) << t->read_only_reason();
    EXPECT_FALSE(t->warnings().empty());
    // Has one value for each field, so insert cannot fail for a wrong number of values.
    Row row(t->schema().size());
    EXPECT_THROW(t->insert(row), Error);
    EXPECT_THROW(t->remove(1), Error);
    EXPECT_THROW(t->pack(), Error);
    t.reset();
    EXPECT_EQ(changed_files(snapshot(dir.path()), before), "") << c.files[0];
  }
}

// Real tables of other programs take edits and keep everything else as it was.
TEST(Write, CorpusTablesTakeEdits) {
  // memo_column counts from 0 and must name a memo field, since the edit puts text there.
  struct Edit {
    std::vector<std::string> files;
    size_t memo_column;
  };
  std::vector<Edit> edits = {
      {{"generated/db4_memo.dbf", "generated/db4_memo.dbt"}, 5},
      {{"generated/fp2_memo_cp850.dbf", "generated/fp2_memo_cp850.fpt"}, 6},
      {{"generated/vfp_nulls.dbf", "generated/vfp_nulls.fpt"}, 8},
      {{"dbfread/memotest.dbf", "dbfread/memotest.FPT"}, 2},
      {{"dans-dbf-lib/clipper5/cars/cars.DBF", "dans-dbf-lib/clipper5/cars/cars.DBT"}, 5},
  };
  for (const Edit& e : edits) {
    testing::TempDir dir;
    std::string path;
    for (const std::string& f : e.files) {
      std::string copied = dir.copy_in(kWriteCorpus + "/" + f);
      if (path.empty()) path = copied;
    }
    auto t = open_rw(path);
    // Without this stop, a table that opened read-only would fail at the update with a less useful
    // message.
    ASSERT_FALSE(t->read_only()) << e.files[0] << ": " << t->read_only_reason();
    std::vector<Row> before = read_all(*t);
    Row changed = before[0];
    changed[e.memo_column] = Value::text("edited memo ü");
    // row_id finds the first live record, which need not be record 1 in a table that holds deleted
    // ones.
    t->update(t->row_id(0), changed);
    // Writes back a row exactly as it was read, memos included, so what the reader returns must
    // also be accepted by the writer. Each table needs at least two live rows for this.
    t->insert(before[1]);
    t.reset();
    auto again = open_table(path);
    std::vector<Row> after = read_all(*again);
    ASSERT_EQ(after.size(), before.size() + 1) << e.files[0];
    EXPECT_EQ(after[0][e.memo_column].as_text(), "edited memo ü") << e.files[0];
    // Starts at 1 because row 0 was edited. The rows after it must be unchanged in every column.
    for (size_t r = 1; r < before.size(); ++r)
      for (size_t c = 0; c < before[r].size(); ++c)
        EXPECT_TRUE(same(after[r][c], before[r][c])) << e.files[0] << " row " << r;
    // The appended copy comes last and must equal the row it was made from.
    for (size_t c = 0; c < before[1].size(); ++c)
      EXPECT_TRUE(same(after.back()[c], before[1][c])) << e.files[0] << " appended, column " << c;
  }
}

}  // namespace
}  // namespace tessaly::dbase
