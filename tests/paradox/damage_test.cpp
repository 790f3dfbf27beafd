// Damaged Paradox files: flipped and cut-off bytes give a clear error or a warning and the
// rest of the table, never a crash, and a damaged table is never written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/temp_dir.h"
#include "tessaly/error.h"
#include "tessaly/sql.h"
#include "tessaly/table.h"

namespace tessaly::paradox {
namespace {

using testing::read_file_bytes;
using testing::TempDir;
using testing::write_file_bytes;

const std::string kCorpus = std::string(TESSALY_CORPUS_DIR) + "/paradox/";

// Opens and reads everything it can; returns false when the table could not be opened.
bool read_all(const std::string& path, const std::string& password,
              std::vector<std::string>* warnings) {
  OpenOptions opts;
  opts.password = [&](const std::string&) { return std::optional<std::string>(password); };
  std::unique_ptr<Table> t;
  try {
    t = open_table(path, opts);
  } catch (const Error& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
    return false;
  }
  try {
    auto c = t->scan();
    while (c->next()) {
    }
    for (uint64_t i = 0; i < t->row_count(); i += 7) t->read(t->row_id(i));
    if (t->key_fields() > 0 && t->row_count() > 0) {
      Row r = t->read(t->row_id(t->row_count() / 2));
      t->find_key(Row(r.begin(), r.begin() + t->key_fields()));
    }
  } catch (const Error&) {
    // A block that breaks while reading is reported as an error; that is fine.
  }
  *warnings = t->warnings();
  if (!warnings->empty()) {
    EXPECT_TRUE(t->read_only());
    EXPECT_THROW(t->insert(Row(t->schema().size())), Error);
  }
  return true;
}

struct Case {
  const char* table;
  const char* companion;  // "" when none
  const char* password;
};

class DamagedTable : public ::testing::TestWithParam<Case> {};

TEST_P(DamagedTable, FlippedAndCutBytesNeverCrash) {
  const Case c = GetParam();
  TempDir dir;
  const std::string db = dir.copy_in(kCorpus + c.table);
  const std::string original = read_file_bytes(db);
  std::string mb, mb_original;
  if (*c.companion) {
    mb = dir.copy_in(kCorpus + c.companion);
    mb_original = read_file_bytes(mb);
  }
  std::mt19937 rng(12345);
  int opened = 0, warned = 0;
  for (int round = 0; round < 80; ++round) {
    std::string bytes = original, blob = mb_original;
    std::string& target = (!mb.empty() && round % 3 == 2) ? blob : bytes;
    if (round % 5 == 4) {
      target.resize(rng() % target.size());
    } else {
      int flips = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < flips; ++i) target[rng() % target.size()] = static_cast<char>(rng());
    }
    write_file_bytes(db, bytes);
    if (!mb.empty()) write_file_bytes(mb, blob);
    std::vector<std::string> warnings;
    if (read_all(db, c.password, &warnings)) ++opened;
    if (!warnings.empty()) ++warned;
    // Reading never writes.
    EXPECT_TRUE(read_file_bytes(db) == bytes);
  }
  EXPECT_GT(opened, 0);
  EXPECT_GT(warned, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Paradox, DamagedTable,
    ::testing::Values(Case{"generated/memo7.db", "generated/memo7.mb", ""},
                      Case{"generated/keyed7.db", "", ""},
                      Case{"generated/alltypes7.db", "generated/alltypes7.mb", ""},
                      Case{"generated/crypt7.db", "", "Secret7"},
                      Case{"paradoxdriver/areas/AREACODE.DB", "", ""},
                      Case{"rparadox/mushrooms.db", "rparadox/mushrooms.mb", ""}));

TEST(DamagedTable, CutOffFileReadsWhatRemainsWithAWarning) {
  TempDir dir;
  const std::string db = dir.copy_in(kCorpus + "generated/big7.db");
  std::string bytes = read_file_bytes(db);
  write_file_bytes(db, bytes.substr(0, bytes.size() / 2 + 100));
  auto t = open_table(db);
  EXPECT_FALSE(t->warnings().empty());
  EXPECT_TRUE(t->read_only());
  EXPECT_NE(t->read_only_reason().find("damaged"), std::string::npos);
  EXPECT_GT(t->row_count(), 2000u);
  EXPECT_LT(t->row_count(), 5000u);
  uint64_t n = 0;
  auto c = t->scan();
  while (c->next()) ++n;
  EXPECT_EQ(n, t->row_count());
  try {
    t->remove(t->row_id(0));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kReadOnly);
  }
}

// A data block chain that loops or leads past the end of the file: the table warns and says
// records were lost, and SQL fails rather than answer with the records before the break.
TEST(DamagedTable, BrokenBlockChainIsDamageNotAShortAnswer) {
  struct Case {
    const char* what;
    uint16_t link;  // the next-block link written into block 2
  } cases[] = {{"loops back", 1}, {"loops onto itself", 2}, {"beyond the file", 99}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string db = dir.file("chain.db");
    CreateOptions o;
    o.block_size = 1024;
    Field id{"Id", FieldType::kLong, 4};
    Field text{"Text", FieldType::kChar, 198};  // five records to a block
    create_table(db, Schema({id, text}), o);
    {
      auto t = open_table(db);
      for (int i = 1; i <= 20; ++i) t->insert({Value::integer(i), Value::text("row")});
    }
    std::string bytes = read_file_bytes(db);
    const size_t header = static_cast<unsigned char>(bytes[2]) |
                          static_cast<size_t>(static_cast<unsigned char>(bytes[3])) << 8;
    ASSERT_EQ(bytes.size(), header + 4 * 1024u);
    bytes[header + 1024] = static_cast<char>(c.link & 0xFF);
    bytes[header + 1024 + 1] = static_cast<char>(c.link >> 8);
    write_file_bytes(db, bytes);

    auto t = open_table(db);
    uint64_t n = 0;
    auto cur = t->scan();
    while (cur->next()) ++n;
    EXPECT_EQ(n, 10u) << c.what;
    EXPECT_FALSE(t->warnings().empty()) << c.what;
    EXPECT_NE(t->rows_lost().find("chain"), std::string::npos) << c.what << ": " << t->rows_lost();
    EXPECT_TRUE(t->read_only()) << c.what;

    Database sql(dir.path(), "PARADOX");
    for (const char* statement :
         {"SELECT COUNT(*) FROM chain", "SELECT * FROM chain WHERE Id > 0",
          "SELECT Id FROM chain ORDER BY Id DESC", "ALTER TABLE chain ADD extra INTEGER"}) {
      try {
        auto r = sql.execute(statement);
        if (r.rows)
          while (r.rows->next()) {
          }
        ADD_FAILURE() << c.what << ": no error for " << statement;
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::kCorrupt) << c.what << ": " << e.what();
        EXPECT_NE(std::string(e.what()).find("chain.db"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(read_file_bytes(db), bytes) << c.what;
  }
}

TEST(DamagedTable, BadHeaderIsAClearError) {
  TempDir dir;
  const std::string db = dir.copy_in(kCorpus + "generated/keyed7.db");
  std::string bytes = read_file_bytes(db);
  bytes[0x21] = 0;  // no fields
  bytes[0x22] = 0;
  write_file_bytes(db, bytes);
  try {
    open_table(db);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kCorrupt);
    EXPECT_NE(std::string(e.what()).find("keyed7.db"), std::string::npos);
  }
  write_file_bytes(db, "short");
  EXPECT_THROW(open_table(db), Error);
}

}  // namespace
}  // namespace tessaly::paradox
