// Tables with a production index: after the table layer's inserts, key-changing updates,
// deletions and pack, every tag walks exactly as a full rebuild of the tags from the records.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/byte_order.h"
#include "dbase/dbf_table.h"
#include "dbase_fixture.h"
#include "tessaly/error.h"

namespace tessaly::dbase {
namespace {

using namespace test;

const std::string kMdxCorpus = std::string(TESSALY_CORPUS_DIR) + "/dbase/mdx-xbase64";

// Maps each tag to its record numbers in key order, so comparing two results checks the set of
// tags as well as the order within each.
std::map<std::string, std::vector<uint32_t>> walk_all(IndexSet& ix) {
  std::map<std::string, std::vector<uint32_t>> out;
  for (const std::string& tag : ix.tag_names()) out[tag] = ix.walk(tag);
  return out;
}

// Every record of the .dbf as stored, read straight from the file.
RecordSource raw_records(const std::string& dbf_path) {
  // The file is read afresh on each call, and the views point into that local buffer, so fn must
  // not keep them. Records are numbered from 1 and include their flag byte; deleted ones are
  // passed on too.
  return [dbf_path](const std::function<void(uint32_t, std::string_view)>& fn) {
    std::string b = testing::read_file_bytes(dbf_path);
    uint32_t count = get_le32(b.data() + 4);
    uint16_t hl = get_le16(b.data() + 8), rl = get_le16(b.data() + 10);
    for (uint32_t i = 0; i < count; ++i)
      fn(i + 1, std::string_view(b.data() + hl + static_cast<size_t>(i) * rl, rl));
  };
}

// The tags as a rebuild from the records makes them, on a copy of the files.
std::map<std::string, std::vector<uint32_t>> rebuilt(const std::string& dir,
                                                     const std::string& dbf_name) {
  // The rebuild works on a copy, leaving the index under test as the table layer wrote it.
  testing::TempDir copy;
  for (const auto& e : std::filesystem::directory_iterator(dir)) copy.copy_in(e.path().string());
  OpenOptions o;
  DbfTable table(copy.file(dbf_name), o);
  IndexSet* ix = table.index();
  Transaction tx(ix->files());
  ix->rebuild(raw_records(copy.file(dbf_name)));
  // The rebuild runs inside a transaction on the index files and is committed before the tags are
  // walked.
  tx.commit();
  return walk_all(*ix);
}

// A different value of the same kind, so that keys move.
Value changed(const Value& v, int n) {
  switch (v.kind()) {
    case Value::Kind::kText: {
      // Empty text gets a character first, so that s[0] exists to be replaced; n = 10 makes it
      // 'K'.
      std::string s = v.as_text().empty() ? "Q" : v.as_text();
      s[0] = static_cast<char>('A' + n % 26);
      return Value::text(s);
    }
    case Value::Kind::kInt:
      // The remainder keeps the number short enough for narrow fields: 12345 with n = 2 becomes
      // 348.
      return Value::integer(v.as_int() % 1000 + n + 1);
    case Value::Kind::kDecimal:
      // Only the mantissa moves: 12.50 with n = 1 is 1250 + 777 at scale 2, or 20.27.
      return Value::decimal(Decimal{v.as_decimal().mantissa + 777 * n, v.as_decimal().scale});
    case Value::Kind::kDate:
      return Value::date(v.as_date() + 40 * n);
    case Value::Kind::kBool:
      return Value::boolean(!v.as_bool());
    default:
      return v;
  }
}

class IndexedWrites : public ::testing::TestWithParam<std::string> {};

TEST_P(IndexedWrites, TagsAgreeWithARebuild) {
  const std::string name = GetParam();
  testing::TempDir dir;
  for (const auto& e : std::filesystem::directory_iterator(kMdxCorpus)) {
    std::string f = e.path().filename().string();
    // The dot keeps out tables whose names merely begin the same way.
    if (f.rfind(name + ".", 0) == 0 && f.find(".json") == std::string::npos)
      dir.copy_in(e.path().string());
  }
  const std::string dbf = name + ".DBF";
  {
    auto t = open_rw(dir.file(dbf));
    ASSERT_FALSE(t->read_only()) << t->read_only_reason();
    std::vector<Row> rows = read_all(*t);
    for (int i = 0; i < 6; ++i) {
      Row r = rows[static_cast<size_t>(i * 5) % rows.size()];
      // Even rounds change the even columns and odd rounds the odd ones; the rest keep their
      // values, so tags on those columns receive duplicate keys.
      for (size_t c = 0; c < r.size(); ++c)
        if (c % 2 == static_cast<size_t>(i % 2)) r[c] = changed(r[c], i);
      t->insert(r);
    }
    for (int i = 0; i < 8; ++i) {
      RowId id = t->row_id(static_cast<uint64_t>(i * 3 + 1));
      Row r = t->read(id);
      for (size_t c = 0; c < r.size(); ++c) r[c] = changed(r[c], i + 10);
      t->update(id, r);
    }
    for (int i = 0; i < 4; ++i) t->remove(t->row_id(static_cast<uint64_t>(i * 4)));
    auto tags = walk_all(*dynamic_cast<DbfTable*>(t.get())->index());
    // Two empty maps would compare equal and prove nothing.
    ASSERT_FALSE(tags.empty());
    // The files are copied while t is still open, so the writes must have reached them by now.
    EXPECT_EQ(tags, rebuilt(dir.path(), dbf)) << name << " after inserts, updates and deletions";
    t->pack();
  }
  OpenOptions o;
  DbfTable after(dir.file(dbf), o);
  // Pack renumbers the records, so the tags are compared with a new rebuild and not with the
  // earlier walk.
  EXPECT_EQ(walk_all(*after.index()), rebuilt(dir.path(), dbf)) << name << " after pack";
}

INSTANTIATE_TEST_SUITE_P(Mdx, IndexedWrites,
                         ::testing::Values("CUSTOMER", "ORDERS", "MAINT", "BIGTABLE"));

TEST(IndexedWrites, CreateAndDropIndexThroughTheFormat) {
  testing::TempDir dir;
  std::string path = dir.file("t.dbf");
  create_table(path,
               Schema({field("NAME", FieldType::kChar, 10), field("N", FieldType::kNumeric, 6)}));
  {
    auto t = open_rw(path);
    for (int i = 0; i < 30; ++i)
      t->insert(
          {Value::text(std::string("n").append(std::to_string((i * 7) % 30))), Value::integer(i)});
  }
  IndexSpec spec;
  spec.name = "BYNAME";
  spec.fields = {"NAME"};
  table_format(Format::kDbase).create_index(path, spec, {});
  // Creating the index must also set the header byte that tells later openings to look for it.
  EXPECT_EQ(static_cast<uint8_t>(testing::read_file_bytes(path)[28]), 1);
  {
    auto t = open_rw(path);
    t->insert({Value::text("a first"), Value::integer(99)});
    auto* dbf = dynamic_cast<DbfTable*>(t.get());
    ASSERT_NE(dbf->index(), nullptr);
    std::vector<uint32_t> order = dbf->index()->walk("BYNAME");
    ASSERT_EQ(order.size(), 31u);
    // "a first" sorts before every name starting with "n", so the record added last, number 31,
    // comes first.
    EXPECT_EQ(order.front(), 31u);
  }
  table_format(Format::kDbase).drop_index(path, "BYNAME", {});
  OpenOptions o;
  DbfTable t(path, o);
  // Dropping the last tag leaves an index set without tags, not a table without an index.
  ASSERT_NE(t.index(), nullptr);
  EXPECT_TRUE(t.index()->tag_names().empty());
}

}  // namespace
}  // namespace tessaly::dbase
