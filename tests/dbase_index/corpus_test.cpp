// Reading the production indexes of the corpus: every .mdx tag walks in the order its
// .tags.json records, and every .cdx tag in the order of its records' keys.
#include <gtest/gtest.h>

#include "common/json.h"
#include "dbase/index/index_set.h"
#include "index_check.h"
#include "tessaly/error.h"
#include "tessaly/txfile.h"

namespace tessaly::testing {
namespace {

const std::string kIndexCorpus = std::string(TESSALY_CORPUS_DIR) + "/dbase/";

dbase::index::TagIndex& tag_index_of(const std::unique_ptr<dbase::IndexSet>& ix) {
  auto* t = dynamic_cast<dbase::index::TagIndex*>(ix.get());
  if (!t) throw std::runtime_error("not a tag index");
  return *t;
}

class MdxCorpus : public ::testing::TestWithParam<const char*> {};

TEST_P(MdxCorpus, TagsWalkAsTheirGeneratorRecorded) {
  const std::string name = GetParam();
  DbfFixture t = DbfFixture::load(kIndexCorpus + "mdx-xbase64/" + name + ".DBF");
  auto ix = dbase::IndexSet::open(*Env::default_env(), t.layout, true);
  ASSERT_TRUE(ix);
  EXPECT_EQ(ix->unsupported_reason(), "");
  Json expected = Json::parse(read_file_bytes(kIndexCorpus + "mdx-xbase64/" + name + ".tags.json"));
  const Json& tags = expected["tags"];
  std::vector<std::string> names;
  for (const Json& tag : tags.items) names.push_back(tag["name"].as_string());
  EXPECT_EQ(ix->tag_names(), names);
  for (const Json& tag : tags.items) {
    SCOPED_TRACE(tag["name"].as_string());
    std::vector<uint32_t> order;
    for (const Json& r : tag["order"].items) order.push_back(static_cast<uint32_t>(r.as_int()));
    EXPECT_EQ(ix->walk(tag["name"].as_string()), order);
    for (const auto& def : tag_index_of(ix).tags()) {
      if (def.name != tag["name"].as_string()) continue;
      EXPECT_EQ(def.expression, tag["expression"].as_string());
      EXPECT_EQ(def.key_type, tag["key_type"].as_string()[0]);
      EXPECT_EQ(def.unique, tag["unique"].boolean);
      EXPECT_EQ(def.descending, tag["descending"].boolean);
      EXPECT_EQ(def.filter, tag["filter"].is_null() ? "" : tag["filter"].as_string());
    }
  }
  // The keys recomputed from the records give the same order and the same key values.
  expect_consistent(tag_index_of(ix), true, t.records, name);
}

INSTANTIATE_TEST_SUITE_P(Tables, MdxCorpus,
                         ::testing::Values("CUSTOMER", "BIGTABLE", "MAINT", "ORDERS"));

struct CdxCase {
  const char* dbf;
  std::vector<std::string> tags;
  bool stale = false;  // the table grew after its index was last written
};

class CdxCorpus : public ::testing::TestWithParam<CdxCase> {};

TEST_P(CdxCorpus, TagsWalkInKeyOrder) {
  const CdxCase& c = GetParam();
  DbfFixture t = DbfFixture::load(kIndexCorpus + c.dbf);
  auto ix = dbase::IndexSet::open(*Env::default_env(), t.layout, true);
  ASSERT_TRUE(ix);
  EXPECT_EQ(ix->unsupported_reason(), "");
  EXPECT_EQ(ix->tag_names(), c.tags);
  if (!c.stale) {
    expect_consistent(tag_index_of(ix), false, t.records, c.dbf);
    return;
  }
  // issue115.cdx still describes the table's first record only: records 2-9 came later
  // without it, and records 4-9 repeat the code "a" that the candidate tag COD allows once.
  // A rebuild of a copy refuses the duplicate and leaves the index as it was.
  for (const std::string& tag : c.tags) EXPECT_EQ(ix->walk(tag), std::vector<uint32_t>{1});
  TempDir dir;
  dir.copy_in(kIndexCorpus + c.dbf);
  const std::string cdx = dir.copy_in(kIndexCorpus + "php-xbase/issue115.cdx");
  const std::string before = read_file_bytes(cdx);
  DbfFixture copy = DbfFixture::load(dir.file("issue115.dbf"));
  auto rw = dbase::IndexSet::open(*Env::default_env(), copy.layout, false);
  try {
    Transaction tx(rw->files());
    rw->rebuild([&](const auto& fn) {
      for (size_t i = 0; i < copy.records.size(); ++i)
        fn(static_cast<uint32_t>(i + 1), copy.records[i]);
    });
    tx.commit();
    FAIL() << "rebuild accepted a duplicate in a candidate tag";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kConstraint);
    EXPECT_EQ(e.place().record, 5);
  }
  EXPECT_EQ(read_file_bytes(cdx), before);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, CdxCorpus,
    ::testing::Values(CdxCase{"perl-xbase/rooms.dbf",
                              {"AUDIO", "FACILITY", "FILM", "MAIN", "ROOMNAME"}},
                      CdxCase{"infused-dbf/foxprodb/calls.dbf", {"CALL_ID", "CONTACT_ID"}},
                      CdxCase{"infused-dbf/foxprodb/types.dbf", {"TYPE_ID"}},
                      CdxCase{"php-xbase/issue115.dbf", {"COD", "DENUMIRE"}, true}));

TEST(IndexOpen, TablesWithoutIndexGetNone) {
  DbfFixture t = DbfFixture::load(kIndexCorpus + "dbfread/people.dbf");
  EXPECT_EQ(dbase::IndexSet::open(*Env::default_env(), t.layout, true), nullptr);
  // The header flag alone (dBASE 7 table whose .mdx is missing) is not an index.
  DbfFixture flagged = DbfFixture::load(kIndexCorpus + "infused-dbf/dbase_8c.dbf");
  EXPECT_EQ(dbase::IndexSet::open(*Env::default_env(), flagged.layout, true), nullptr);
}

TEST(IndexOpen, ReadOnlyIndexRefusesWrites) {
  DbfFixture t = DbfFixture::load(kIndexCorpus + "mdx-xbase64/CUSTOMER.DBF");
  auto ix = dbase::IndexSet::open(*Env::default_env(), t.layout, true);
  ASSERT_TRUE(ix);
  try {
    ix->insert(33, t.records[0]);
    FAIL() << "insert into a read-only index";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kReadOnly);
  }
}

}  // namespace
}  // namespace tessaly::testing
