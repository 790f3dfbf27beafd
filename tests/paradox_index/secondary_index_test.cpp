// Secondary indexes: recognised on open, rebuilt from the records exactly as the corpus has
// them, created and dropped, refused when their order cannot be reproduced, and all or
// nothing under a failing disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/temp_dir.h"
#include "core/fault_env.h"
#include "paradox/index/data_file.h"
#include "paradox/index/tree_index.h"
#include "paradox_index/corpus_table.h"
#include "paradox_index/index_check.h"
#include "paradox_index/pxlib_view.h"
#include "tessaly/error.h"
#include "tessaly/txfile.h"

namespace tessaly::testing {
namespace {

namespace fs = std::filesystem;
using paradox::SecondaryIndexes;

// Copies a corpus table with every companion file whose name starts like it.
std::string copy_table(TempDir& dir, const std::string& rel, const std::string& only_ext = "") {
  fs::path db(corpus(rel));
  std::string stem = db.stem().string();
  for (const auto& e : fs::directory_iterator(db.parent_path())) {
    std::string n = e.path().filename().string();
    if (n.find(".oracle") != std::string::npos || e.path().stem().string() != stem) continue;
    std::string ext = e.path().extension().string();
    if (!only_ext.empty() && only_ext.find(ext) == std::string::npos) continue;
    dir.copy_in(e.path().string());
  }
  return dir.file(db.filename().string());
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(SecondaryIndex, RecognisesEveryCorpusIndex) {
  struct Case {
    const char* table;
    std::vector<std::string> names;
    const char* reason;  // "" when the indexes can be written, else a word of the reason
  } cases[] = {
      {"paradoxdriver/joins/C.DB", {"A", "B"}, ""},
      {"paradoxdriver/db/AREACODES.DB", {"ste"}, ""},
      {"paradoxdriver/joins/multiple.db", {"FK", "FK2"}, ""},
      {"paradoxdriver/joins/case.db", {"C"}, "case.x01"},
      {"paradoxdriver/joins/indexed.db", {"Descending"}, "indexed.xg0"},
      {"generated/keyed7.db", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto l = layout_of(corpus(c.table));
    auto s = SecondaryIndexes::open(*Env::default_env(), l, true);
    EXPECT_EQ(sorted(s->names()), sorted(c.names));
    EXPECT_EQ(s->files().size(), 2 * c.names.size());
    std::string reason = s->unsupported_reason();
    if (*c.reason == '\0') {
      EXPECT_EQ(reason, "");
    } else {
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
  }
}

TEST(SecondaryIndex, ADamagedIndexStopsWritesButNotReading) {
  TempDir dir;
  std::string db = copy_table(dir, "paradoxdriver/joins/C.DB");
  {
    auto f = Env::default_env()->open(dir.file("C.X03"), OpenMode::kReadWrite);
    f->write_at(0x04, "\x2a", 1);  // file type
  }
  { auto other = Env::default_env()->open(dir.file("C.XLS"), OpenMode::kCreate); }
  auto l = layout_of(db);
  auto s = SecondaryIndexes::open(*Env::default_env(), l, false);
  EXPECT_EQ(sorted(s->names()), sorted({"A", "C.X03"}));
  std::string reason = s->unsupported_reason();
  EXPECT_NE(reason.find("C.X03"), std::string::npos) << reason;
  EXPECT_NE(reason.find("file type"), std::string::npos) << reason;
  EXPECT_THROW(s->rebuild(source_of(data_blocks(l))), Error);
  s->drop("c.x03");
  EXPECT_FALSE(fs::exists(dir.file("C.X03")));
  EXPECT_FALSE(fs::exists(dir.file("C.Y03")));
  EXPECT_TRUE(fs::exists(dir.file("C.XLS")));
  EXPECT_EQ(s->unsupported_reason(), "");
}

TEST(SecondaryIndex, RebuildReproducesTheCorpusFiles) {
  for (const char* rel : {"paradoxdriver/joins/C.DB", "paradoxdriver/db/AREACODES.DB",
                          "paradoxdriver/joins/multiple.db"}) {
    SCOPED_TRACE(rel);
    TempDir dir;
    std::string db = copy_table(dir, rel);
    auto l = layout_of(db);
    auto s = SecondaryIndexes::open(*Env::default_env(), l, false);
    ASSERT_FALSE(s->files().empty());
    Transaction tx(s->files());
    s->rebuild(source_of(data_blocks(l)));
    tx.commit();
    for (TxFile* f : s->files()) {
      std::string name = path::filename(f->path());
      SCOPED_TRACE(name);
      std::string before = slurp(fs::path(corpus(rel)).parent_path().string() + "/" + name);
      std::string after = slurp(f->path());
      paradox::idx::Header h = paradox::idx::read_header(*f);
      ASSERT_EQ(after.size(), before.size());
      // Header as it was; blocks equal over the records they hold.
      size_t used = h.header_size;
      if (h.file_blocks) used += 6 + size_t(h.num_records) * h.record_size;
      EXPECT_EQ(after.substr(0, used), before.substr(0, used));
    }
  }
}

TEST(SecondaryIndex, RebuildSortsByTheIndexedFieldsThenTheKey) {
  TempDir dir;
  std::string db = copy_table(dir, "paradoxdriver/db/AREACODES.DB");
  auto l = layout_of(db);
  auto blocks = data_blocks(l);
  size_t state = l.fields[1].offset;
  // A lower-case state sorts among the upper-case ones under the table's language order.
  blocks[0].records[5].replace(state, 2, "aa");
  auto s = SecondaryIndexes::open(*Env::default_env(), l, false);
  Transaction tx(s->files());
  s->rebuild(source_of(blocks));
  tx.commit();
  auto recs = x_records(path::replace_extension(db, ".XG0"));
  ASSERT_EQ(recs.size(), 370u);
  size_t first_letter = 0;
  while (recs[first_letter][0] == '-') ++first_letter;
  EXPECT_EQ(recs[first_letter].substr(0, 2), "aa");
  EXPECT_EQ(recs[first_letter + 1].substr(0, 2), "AB");
  for (size_t i = first_letter + 2; i < recs.size(); ++i) {
    int c = recs[i - 1].compare(0, 3, recs[i], 0, 3);
    EXPECT_LE(c, 0) << "record " << i;
    if (c == 0) {
      EXPECT_LT(recs[i - 1].substr(3, 5), recs[i].substr(3, 5)) << "record " << i;
    }
  }
}

TEST(SecondaryIndex, TextThatDiffersOnlyInCaseIsRefusedUnderALanguageOrder) {
  TempDir dir;
  std::string db = copy_table(dir, "paradoxdriver/db/AREACODES.DB");
  std::string before = slurp(path::replace_extension(db, ".XG0"));
  auto l = layout_of(db);
  auto blocks = data_blocks(l);
  size_t state = l.fields[1].offset;
  blocks[0].records[5].replace(state, 2, "Nj");
  blocks[0].records[6].replace(state, 2, "NJ");
  auto s = SecondaryIndexes::open(*Env::default_env(), l, false);
  try {
    Transaction tx(s->files());
    s->rebuild(source_of(blocks));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kUnsupported);
    EXPECT_EQ(e.place().field, "State");
    EXPECT_NE(std::string(e.what()).find("ste"), std::string::npos) << e.what();
  }
  EXPECT_EQ(slurp(path::replace_extension(db, ".XG0")), before);
}

TEST(SecondaryIndex, UnkeyedTablesRefuseRebuildWithTheReason) {
  TempDir dir;
  std::string db = copy_table(dir, "paradoxdriver/joins/case.db");
  auto l = layout_of(db);
  auto s = SecondaryIndexes::open(*Env::default_env(), l, false);
  try {
    s->rebuild(source_of(data_blocks(l)));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kUnsupported);
    EXPECT_NE(std::string(e.what()).find("case.x01"), std::string::npos) << e.what();
  }
}

TEST(SecondaryIndex, CreateWritesWhatParadoxWrote) {
  TempDir dir;
  std::string db = copy_table(dir, "paradoxdriver/joins/C.DB", ".DB.PX");
  auto l = layout_of(db);
  auto s = SecondaryIndexes::open(*Env::default_env(), l, false);
  EXPECT_TRUE(s->names().empty());
  s->create({"B", {"b"}, false, false}, source_of(data_blocks(l)));
  EXPECT_EQ(s->names(), std::vector<std::string>{"B"});
  std::string x = dir.file("C.X03"), y = dir.file("C.Y03");
  ASSERT_TRUE(fs::exists(x));
  ASSERT_TRUE(fs::exists(y));
  std::string theirs_x = corpus("paradoxdriver/joins/C.X03");
  EXPECT_EQ(x_records(x), x_records(theirs_x));
  auto hx = paradox::idx::read_header(*Env::default_env()->open(x, OpenMode::kRead));
  auto tx = paradox::idx::read_header(*Env::default_env()->open(theirs_x, OpenMode::kRead));
  EXPECT_EQ(hx.file_type, tx.file_type);
  EXPECT_EQ(hx.key_fields, tx.key_fields);
  EXPECT_EQ(hx.index_field, tx.index_field);
  ASSERT_EQ(hx.fields.size(), tx.fields.size());
  for (size_t i = 0; i < hx.fields.size(); ++i) EXPECT_EQ(hx.fields[i].name, tx.fields[i].name);
  {
    auto xf = Env::default_env()->open(x, OpenMode::kRead);
    auto tf = Env::default_env()->open(theirs_x, OpenMode::kRead);
    auto a = paradox::idx::read_data_file_info(*xf, hx);
    auto b = paradox::idx::read_data_file_info(*tf, tx);
    EXPECT_EQ(a.field_numbers, b.field_numbers);
    EXPECT_EQ(a.sort_order_name, b.sort_order_name);
  }
  auto yf = Env::default_env()->open(y, OpenMode::kRead);
  auto theirs_y = Env::default_env()->open(corpus("paradoxdriver/joins/C.Y03"), OpenMode::kRead);
  auto ours = paradox::idx::read_tree_leaves(*yf, paradox::idx::read_header(*yf));
  auto want = paradox::idx::read_tree_leaves(*theirs_y, paradox::idx::read_header(*theirs_y));
  ASSERT_EQ(ours.size(), want.size());
  EXPECT_EQ(ours[0].key, want[0].key);
  EXPECT_EQ(ours[0].count, want[0].count);
  EXPECT_EQ(pxlib_view(x), std::make_pair(3, std::string("Blk Num")));
}

TEST(SecondaryIndex, NamedCompositeIndexesAreCreatedReopenedAndDropped) {
  TempDir dir;
  std::string db = copy_table(dir, "paradoxdriver/joins/C.DB");
  auto l = layout_of(db);
  auto records = source_of(data_blocks(l));
  {
    auto s = SecondaryIndexes::open(*Env::default_env(), l, false);
    s->create({"ByBA", {"B", "A"}, false, false}, records);
    s->create({"Second", {"A"}, false, false}, records);  // named: not the field's own name
  }
  ASSERT_TRUE(fs::exists(dir.file("C.XG0")));
  ASSERT_TRUE(fs::exists(dir.file("C.XG1")));
  auto s = SecondaryIndexes::open(*Env::default_env(), l, false);
  EXPECT_EQ(sorted(s->names()), sorted({"A", "B", "ByBA", "Second"}));
  EXPECT_EQ(s->unsupported_reason(), "");
  auto by_ba = x_records(dir.file("C.XG0"));
  ASSERT_EQ(by_ba.size(), 3u);
  EXPECT_EQ(by_ba[0].size(), 4u + 4u + 4u + 2u);  // B, A, the key C, block number
  Transaction tx(s->files());
  s->rebuild(records);
  tx.commit();
  EXPECT_EQ(x_records(dir.file("C.XG0")), by_ba);
  s->drop("bybA");
  EXPECT_FALSE(fs::exists(dir.file("C.XG0")));
  EXPECT_FALSE(fs::exists(dir.file("C.YG0")));
  EXPECT_EQ(sorted(s->names()), sorted({"A", "B", "Second"}));
  try {
    s->drop("nope");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kNotFound);
  }
}

TEST(SecondaryIndex, DescendingIndexesOfParadox7Tables) {
  TempDir dir;
  std::string db = copy_table(dir, "generated/keyed7.db");
  auto l = layout_of(db);
  auto s = SecondaryIndexes::open(*Env::default_env(), l, false);
  s->create({"Richest", {"Amount"}, false, true}, source_of(data_blocks(l)));
  std::string x = dir.file("keyed7.xg0");
  ASSERT_TRUE(fs::exists(x));
  auto recs = x_records(x);
  ASSERT_EQ(recs.size(), 600u);
  for (size_t i = 1; i < recs.size(); ++i)
    EXPECT_GE(recs[i - 1].substr(0, 8), recs[i].substr(0, 8)) << "record " << i;
  auto hx = paradox::idx::read_header(*Env::default_env()->open(x, OpenMode::kRead));
  auto info = paradox::idx::read_data_file_info(*Env::default_env()->open(x, OpenMode::kRead), hx);
  EXPECT_EQ(info.field_numbers[0], 0x8003);  // field 3, descending
  EXPECT_EQ(info.index_name, "Richest");
  EXPECT_EQ(SecondaryIndexes::open(*Env::default_env(), l, true)->names(),
            std::vector<std::string>{"Richest"});
  EXPECT_EQ(pxlib_view(x), std::make_pair(600, std::string("Blk Num")));
}

TEST(SecondaryIndex, CreateRefusesWhatItCannotWrite) {
  TempDir dir;
  std::string db = copy_table(dir, "paradoxdriver/joins/C.DB");
  auto l = layout_of(db);
  auto records = source_of(data_blocks(l));
  auto s = SecondaryIndexes::open(*Env::default_env(), l, false);
  struct Case {
    IndexSpec spec;
    ErrorCode code;
  } cases[] = {
      {{"U", {"B"}, true, false}, ErrorCode::kUnsupported},
      {{"Q", {"Nope"}, false, false}, ErrorCode::kNotFound},
      {{"A", {"A"}, false, false}, ErrorCode::kInvalid},  // exists
      {{"E", {}, false, false}, ErrorCode::kInvalid},
      {{"D", {"B"}, false, true}, ErrorCode::kUnsupported},  // descending needs Paradox 7
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.name);
    try {
      s->create(c.spec, records);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
  }
  EXPECT_FALSE(fs::exists(dir.file("C.XG0")));
  TempDir dir2;
  auto unkeyed = layout_of(copy_table(dir2, "generated/big7.db"));
  auto u = SecondaryIndexes::open(*Env::default_env(), unkeyed, false);
  EXPECT_THROW(u->create({"I", {"Id"}, false, false}, records), Error);
}

TEST(SecondaryIndex, AFailedWriteLeavesEveryFileAsItWas) {
  TempDir dir;
  std::string db = copy_table(dir, "paradoxdriver/db/AREACODES.DB");
  auto l = layout_of(db);
  auto blocks = data_blocks(l);
  for (auto& b : blocks)
    for (auto& r : b.records) std::swap(r[l.fields[1].offset], r[l.fields[1].offset + 1]);
  FaultEnv env;
  auto s = SecondaryIndexes::open(env, l, false);
  std::vector<std::string> paths;
  for (TxFile* f : s->files()) paths.push_back(f->path());
  std::vector<std::string> before;
  for (const auto& p : paths) before.push_back(slurp(p));
  int failures = 0;
  for (int64_t budget : {0, 100, 2048, 4000, 16384, 18000, 19000}) {
    SCOPED_TRACE(budget);
    try {
      Transaction tx(s->files());
      env.fail_writes_after(budget);
      s->rebuild(source_of(blocks));
      tx.commit();
      env.fail_writes_after(-1);
      break;  // the budget was enough; the rest would succeed too
    } catch (const Error& e) {
      ++failures;
      EXPECT_EQ(e.code(), ErrorCode::kIo);
    }
    env.fail_writes_after(-1);
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(slurp(paths[i]), before[i]) << paths[i];
  }
  EXPECT_GE(failures, 3);
}

TEST(SecondaryIndex, AFailedCreateLeavesNoFilesBehind) {
  TempDir dir;
  std::string db = copy_table(dir, "generated/keyed7.db");
  auto l = layout_of(db);
  auto records = source_of(data_blocks(l));
  auto before = sorted([&] {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir.path())) v.push_back(e.path().string());
    return v;
  }());
  FaultEnv env;
  auto s = SecondaryIndexes::open(env, l, false);
  for (int64_t budget : {0, 1000, 4096, 8000}) {
    SCOPED_TRACE(budget);
    env.fail_writes_after(budget);
    EXPECT_THROW(s->create({"ByName", {"Name"}, false, false}, records), Error);
    env.fail_writes_after(-1);
    std::vector<std::string> now;
    for (const auto& e : fs::directory_iterator(dir.path())) now.push_back(e.path().string());
    EXPECT_EQ(sorted(now), before);
    EXPECT_TRUE(s->names().empty());
  }
  s->create({"ByName", {"Name"}, false, false}, records);
  EXPECT_EQ(x_records(dir.file("keyed7.xg0")).size(), 600u);
}

TEST(PrimaryIndex, AFailedWriteLeavesTheFileAsItWas) {
  TempDir dir;
  std::string db = copy_table(dir, "paradoxdriver/areas/ZIPCODES.DB", ".DB.PX");
  auto l = layout_of(db);
  auto refs = block_refs(data_blocks(l));
  refs.pop_back();  // a different index than the one on disk
  std::string px = dir.file("ZIPCODES.PX");
  std::string before = slurp(px);
  FaultEnv env;
  for (int64_t budget : {0, 1000, 2048, 5000, 9000}) {
    SCOPED_TRACE(budget);
    TxFile f(env.open(px, OpenMode::kReadWrite));
    try {
      Transaction tx({&f});
      env.fail_writes_after(budget);
      paradox::write_primary_index(f, l, refs);
      ADD_FAILURE() << "the write did not fail";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kIo);
    }
    env.fail_writes_after(-1);
    EXPECT_EQ(slurp(px), before);
  }
}

}  // namespace
}  // namespace tessaly::testing
