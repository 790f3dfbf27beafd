// A disk that fills up in the middle of a write: whatever the write had done is undone, and
// the table's files (data, memo, index) are byte for byte what they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/fault_env.h"
#include "dbase_fixture.h"
#include "tessaly/error.h"

namespace tessaly::dbase {
namespace {

using namespace test;

const std::string kAtomicCorpus = std::string(TESSALY_CORPUS_DIR) + "/dbase";

// One write to be interrupted. `make` runs once per test and builds the starting files; `write`
// runs again on a new copy of them for each budget, so it must rely only on what `make` left
// there.
struct Scenario {
  const char* name;
  std::function<std::string(const testing::TempDir&)> make;  // returns the table's path
  std::function<void(Table&)> write;
};

// Five rows whose memos grow from 100 to 500 bytes: row 3 holds 300 times 'd'. Row 2 is left
// deleted so that a pack has a record to drop, and the scenarios change only the other rows.
std::string people(const testing::TempDir& dir, int version) {
  std::string path = dir.file("p.dbf");
  CreateOptions o;
  o.version = version;
  create_table(path,
               Schema({field("ID", FieldType::kNumeric, 5), field("NAME", FieldType::kChar, 8),
                       field("NOTE", FieldType::kMemo)}),
               o);
  auto t = open_rw(path);
  for (int i = 1; i <= 5; ++i)
    t->insert({Value::integer(i), Value::text(std::string("n").append(std::to_string(i))),
               Value::text(std::string(100 * i, 'a' + static_cast<char>(i)))});
  t->remove(2);
  return path;
}

// The memo and index files are copied beside the table, so that writes to it have all three to
// keep in step.
std::string customer(const testing::TempDir& dir) {
  for (const char* f : {"CUSTOMER.DBF", "CUSTOMER.DBT", "CUSTOMER.MDX"})
    dir.copy_in(kAtomicCorpus + "/mdx-xbase64/" + f);
  return dir.file("CUSTOMER.DBF");
}

// Takes the row by value, so the caller's row stays as it was and calls can be nested to change
// several columns.
Row with(Row row, size_t column, Value v) {
  row[column] = std::move(v);
  return row;
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;
  for (int version : {0x83, 0x8B, 0xF5}) {
    // The version is captured by value because the scenario is run long after this loop has ended.
    auto make = [version](const testing::TempDir& d) { return people(d, version); };
    std::string v = std::to_string(version);
    out.push_back(
        {"insert", make, [](Table& t) {
           t.insert({Value::integer(9), Value::text("new"), Value::text(std::string(1200, 'z'))});
         }});
    out.push_back({"update", make, [](Table& t) {
                     t.update(3, {Value::integer(3), Value::text("longer"),
                                  Value::text(std::string(2500, 'q'))});
                   }});
    out.push_back({"pack", make, [](Table& t) { t.pack(); }});
  }
  out.push_back({"remove", [](const testing::TempDir& d) { return people(d, 0x83); },
                 [](Table& t) { t.remove(4); }});
  // The disk may fill in any of the three changes or in the commit. The error then leaves before
  // the commit is done, and the earlier changes must vanish as well.
  out.push_back({"batch", [](const testing::TempDir& d) { return people(d, 0x30); },
                 [](Table& t) {
                   t.begin();
                   t.insert({Value::integer(7), Value::text("b"), Value::text("batch")});
                   t.update(1, {Value::integer(1), Value::text("b1"), Value::text("x")});
                   t.remove(3);
                   t.commit();
                 }});
  out.push_back({"indexed insert", customer, [](Table& t) {
                   Row r = t.read(t.row_id(0));
                   t.insert(with(r, 1, Value::text("Zyx")));
                 }});
  out.push_back({"indexed update", customer, [](Table& t) {
                   Row r = t.read(t.row_id(3));
                   t.update(t.row_id(3),
                            with(with(r, 1, Value::text("Aaron")), 0, Value::integer(999)));
                 }});
  // The removal belongs to the preparation, so only the pack itself is measured and interrupted.
  out.push_back({"indexed pack",
                 [](const testing::TempDir& d) {
                   std::string path = customer(d);
                   open_rw(path)->remove(3);
                   return path;
                 },
                 [](Table& t) { t.pack(); }});
  return out;
}

// GoogleTest finds this by the argument's namespace and shows the scenario's name in its messages.
void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

class FullDisk : public ::testing::TestWithParam<Scenario> {};

TEST_P(FullDisk, LeavesTheFilesAsTheyWere) {
  const Scenario& s = GetParam();
  testing::TempDir base;
  std::string path = s.make(base);
  auto copy_base = [&](const testing::TempDir& to) {
    for (const auto& e : std::filesystem::directory_iterator(base.path()))
      to.copy_in(e.path().string());
    return to.file(path::filename(path));
  };
  // How much the write writes when nothing fails.
  int64_t total = 0;
  {
    testing::TempDir dir;
    std::string p = copy_base(dir);
    FaultEnv env;
    auto t = open_rw(p, &env);
    ASSERT_FALSE(t->read_only()) << t->read_only_reason();
    s.write(*t);
    // Read while the table is still open, so anything written on closing is not part of the total.
    total = env.bytes_written();
  }
  ASSERT_GT(total, 0);
  // About 80 budgets spread over the write: a total of 4000 gives steps of 50, from 0 to 3950.
  // Short writes step by at least one byte, since a step of 0 would never end.
  int64_t step = std::max<int64_t>(1, total / 80);
  int failures = 0;
  for (int64_t budget = 0; budget < total; budget += step) {
    testing::TempDir dir;
    std::string p = copy_base(dir);
    auto before = snapshot(dir.path());
    FaultEnv env;
    {
      // The table closes at the end of this block, before the folder is compared and while `env`
      // still exists.
      auto t = open_rw(p, &env);
      // Set after opening, so that the limit meets the write and not the opening.
      env.fail_writes_after(budget);
      try {
        s.write(*t);
      } catch (const Error& e) {
        ++failures;
        EXPECT_EQ(e.code(), ErrorCode::kIo) << e.what();
      }
    }
    ASSERT_EQ(changed_files(snapshot(dir.path()), before), "")
        << s.name << ": budget " << budget << " of " << total;
  }
  // Without a single failure the loop would have tested no undoing at all.
  EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Writes, FullDisk, ::testing::ValuesIn(scenarios()), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  // Test names allow no blanks, and "insert" occurs once per version, so the index keeps them
  // unique: "indexed insert" becomes "indexed_insert_11".
  return n + "_" + std::to_string(info.index);
});

TEST(FullDisk, CreateLeavesNothingBehind) {
  Schema schema({field("A", FieldType::kChar, 5), field("M", FieldType::kMemo)});
  for (int64_t budget = 0; budget < 700; budget += 50) {
    testing::TempDir dir;
    FaultEnv env;
    env.fail_writes_after(budget);
    CreateOptions o;
    o.env = &env;
    try {
      create_table(dir.file("t.dbf"), schema, o);
      // Both outcomes are allowed at each budget, but nothing between them: the table with its
      // memo file, or an empty folder.
      EXPECT_EQ(snapshot(dir.path()).size(), 2u);
    } catch (const Error& e) {
      EXPECT_TRUE(snapshot(dir.path()).empty()) << "budget " << budget;
    }
  }
}

}  // namespace
}  // namespace tessaly::dbase
