// Writes to real tables of the corpus (copied first): a large keyed table with a two-level
// primary index, a keyed table shipped without its index, and an encrypted table.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/temp_dir.h"
#include "paradox/codec.h"
#include "paradox/index/indexes.h"
#include "tessaly/error.h"
#include "tessaly/table.h"

namespace tessaly::paradox {
namespace {

using testing::TempDir;
const std::string kWriteCorpus = std::string(TESSALY_CORPUS_DIR) + "/paradox/";

TableLayout alpha_key(int size) {
  TableLayout l;
  l.key_fields = 1;
  l.fields.push_back(FieldLayout{"Zip", kAlpha, static_cast<uint16_t>(size), 0, 0});
  return l;
}

uint64_t indexed_records(const std::string& px, const TableLayout& l) {
  auto f = Env::default_env()->open(px, OpenMode::kRead);
  uint64_t n = 0;
  for (const auto& b : read_primary_index(*f, l)) n += b.record_count;
  return n;
}

TEST(CorpusWrite, LargeKeyedTableKeepsOrderAndIndex) {
  TempDir dir;
  const std::string db = dir.copy_in(kWriteCorpus + "paradoxdriver/areas/ZIPCODES.DB");
  dir.copy_in(kWriteCorpus + "paradoxdriver/areas/ZIPCODES.PX");
  dir.copy_in(kWriteCorpus + "paradoxdriver/areas/ZIPCODES.VAL");
  auto t = open_table(db);
  const uint64_t n = t->row_count();
  ASSERT_EQ(n, 43185u);
  // New keys in between existing ones land in full blocks and split them.
  t->begin();
  for (int i = 0; i < 300; ++i) {
    char zip[6];
    std::snprintf(zip, sizeof zip, "%05d", 10000 + i * 37);
    std::string key = std::string(zip, 4) + "x";
    t->insert({Value::text(key), Value::text("ZZ"), Value::text("Town " + std::to_string(i))});
  }
  t->commit();
  RowId gone = *t->find_key({Value::text("00401")});
  t->remove(gone);
  t.reset();

  auto again = open_table(db);
  EXPECT_TRUE(again->warnings().empty());
  EXPECT_EQ(again->row_count(), n + 299);
  std::string last;
  auto c = again->scan();
  while (c->next()) {
    const std::string& zip = c->row()[0].as_text();
    EXPECT_LT(last, zip);
    last = zip;
  }
  EXPECT_TRUE(again->find_key({Value::text("1000x")}));
  EXPECT_FALSE(again->find_key({Value::text("00401")}));
  EXPECT_EQ(indexed_records(dir.file("ZIPCODES.PX"), alpha_key(5)), n + 299);
}

TEST(CorpusWrite, KeyedTableWithoutIndexGetsOne) {
  TempDir dir;
  const std::string db = dir.copy_in(kWriteCorpus + "paradoxdriver/areas/STATES.DB");
  auto t = open_table(db);
  t->insert({Value::text("ZZ"), Value::text("Nowhere"), Value::text("000"), Value::text("001")});
  EXPECT_THROW(t->insert({Value::text("AK"), Value::text("dup"), Value(), Value()}), Error);
  t.reset();
  ASSERT_TRUE(std::filesystem::exists(dir.file("STATES.px")));
  EXPECT_EQ(indexed_records(dir.file("STATES.px"), alpha_key(2)), 54u);
  EXPECT_EQ(open_table(db)->row_count(), 54u);
}

TEST(CorpusWrite, EncryptedTableStaysEncrypted) {
  TempDir dir;
  const std::string db = dir.copy_in(kWriteCorpus + "generated/crypt7.db");
  OpenOptions opts;
  opts.password = [](const std::string&) { return std::optional<std::string>("Secret7"); };
  {
    auto t = open_table(db, opts);
    for (int i = 0; i < 200; ++i)
      t->insert({Value::integer(1000 + i), Value::text("new secret " + std::to_string(i)),
                 Value::real(i / 4.0), Value()});
    t->remove(t->row_id(0));
  }
  const std::string bytes = testing::read_file_bytes(db);
  EXPECT_EQ(bytes.find("new secret"), std::string::npos);
  auto t = open_table(db, opts);
  EXPECT_TRUE(t->warnings().empty());
  EXPECT_EQ(t->row_count(), 599u);
  EXPECT_EQ(t->read(t->row_id(598))[1].as_text(), "new secret 199");
  OpenOptions wrong;
  wrong.password = [](const std::string&) { return std::optional<std::string>("Secret8"); };
  EXPECT_THROW(open_table(db, wrong), Error);
}

}  // namespace
}  // namespace tessaly::paradox
