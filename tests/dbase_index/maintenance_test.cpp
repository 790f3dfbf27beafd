// Keeping tags in step with record changes: appends, key-changing updates, deletes and recalls
// on copies of the corpus tables, checked against a sort of the records by key and against a
// full rebuild; new tags, dropped tags and new production indexes.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "dbase/index/index_set.h"
#include "index_check.h"
#include "tessaly/error.h"
#include "tessaly/txfile.h"

namespace tessaly::testing {
namespace {

const std::string kMaintenanceCorpus = std::string(TESSALY_CORPUS_DIR) + "/dbase/";

// Casting to a reference makes an index of another class throw std::bad_cast here, where a pointer
// cast would hand the checks a null.
dbase::index::TagIndex& tags_of(const std::unique_ptr<dbase::IndexSet>& ix) {
  return dynamic_cast<dbase::index::TagIndex&>(*ix);
}

// Record numbers are one-based: records[0] is passed as record 1. The source keeps a reference to
// the fixture, so the fixture must outlive it and a later call sees the records as they are then.
// Deleted records are passed too, with their flag in byte 0.
dbase::RecordSource fixture_source(const DbfFixture& t) {
  return [&t](const std::function<void(uint32_t, std::string_view)>& fn) {
    for (size_t i = 0; i < t.records.size(); ++i) fn(static_cast<uint32_t>(i + 1), t.records[i]);
  };
}

// A copy of a corpus table and its index in a temporary folder, opened for writing.
struct Workbench {
  // Declared first and so destroyed last: the index and the table are gone before the folder
  // object is.
  TempDir dir;
  DbfFixture table;
  std::unique_ptr<dbase::IndexSet> ix;
  std::string index_path;

  // With an empty index name only the table is copied and ix stays null, which lets a test create
  // the index itself.
  Workbench(const std::string& dbf, const std::string& index) {
    const std::string copy = dir.copy_in(kMaintenanceCorpus + dbf);
    // The index has to be in the folder before open(), which is given the table's layout and no
    // index path.
    if (!index.empty()) index_path = dir.copy_in(kMaintenanceCorpus + index);
    table = DbfFixture::load(copy);
    if (!index.empty()) ix = dbase::IndexSet::open(*Env::default_env(), table.layout, false);
  }
};

// Random field values that collide often enough to make runs of equal keys.
class Mutator {
 public:
  // The same seed repeats the same run with one standard library. Another library may differ,
  // since uniform_int_distribution is not specified down to its numbers.
  explicit Mutator(const DbfFixture& t, uint32_t seed) : t_(t), rng_(seed) {}

  std::string vary(std::string rec) {
    for (const auto& f : t_.layout.fields) {
      // Each field has one chance in three of changing, so some updates leave a tag's key alone
      // and others move it.
      if (pick(3) != 0) continue;
      // value() has to return exactly f.length bytes. A shorter or longer string would shift the
      // fields that follow it in the record.
      rec.replace(f.offset, f.length, value(f, rec));
    }
    return rec;
  }

  // n must be at least 1. With 0, n - 1 wraps to the largest size_t, which is why callers test for
  // an empty table first.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::string value(const dbase::FieldLayout& f, const std::string& rec) {
    std::string v;
    switch (f.type) {
      case 'C': {
        if (pick(2) == 0 && !t_.records.empty()) {  // someone else's value: duplicates
          return t_.records[pick(t_.records.size())].substr(f.offset, f.length);
        }
        // Main and MAIN differ only in case, one word starts with a blank and one is empty. With a
        // digit from 0 to 3 added, the 11 words make at most 44 values, so equal keys come up
        // often.
        static const char* words[] = {"Audio", "FILM",     "Main", "zeta",   "Alpha", " lead",
                                      "",      "Sprocket", "a",    "O'Neil", "MAIN"};
        v = words[pick(std::size(words))];
        v += std::to_string(pick(4));
        break;
      }
      case 'N':
      case 'F': {
        // Room is left for the decimals, the point and a sign. A field of length 8 with 2 decimals
        // has 8 - 3 - 1 = 4 integer digits, so limit becomes 10000 and the longest value,
        // -9999.09, just fits.
        const int int_digits = std::max(1, f.length - (f.decimals ? f.decimals + 1 : 0) - 1);
        long long limit = 1;
        for (int i = 0; i < std::min(int_digits, 6); ++i) limit *= 10;
        long long whole = static_cast<long long>(pick(static_cast<size_t>(limit)));
        if (pick(4) == 0) whole = -whole;
        v = std::to_string(whole);
        // Only the last decimal is filled, with 1 to 9: two decimals give .01 to .09, three give
        // .001 to .009.
        if (f.decimals) v += "." + std::string(f.decimals - 1, '0') + std::to_string(1 + pick(9));
        // One number in ten is left blank; the padding below turns the empty string into a field
        // full of blanks.
        if (pick(10) == 0) v = "";
        // Numbers are right-aligned. The length is compared before subtracting because the
        // unsigned difference would wrap if v were the longer one.
        v = std::string(f.length > v.size() ? f.length - v.size() : 0, ' ') + v;
        return v.substr(0, f.length);
      }
      case 'D': {
        if (pick(12) == 0) return std::string(8, ' ');
        char buf[16];
        // Days stop at 28 so that the date exists in any month, February included. Years run from
        // 1900 to 2099.
        std::snprintf(buf, sizeof buf, "%04d%02d%02d", static_cast<int>(1900 + pick(200)),
                      static_cast<int>(1 + pick(12)), static_cast<int>(1 + pick(28)));
        return buf;
      }
      case 'L':
        return pick(2) ? "T" : "F";
      case 'I': {
        uint32_t n = static_cast<uint32_t>(pick(50));
        // A four-byte integer with the low byte first: 42 is stored as 2A 00 00 00. Values from 0
        // to 49 repeat often.
        return std::string{static_cast<char>(n), 0, 0, 0};
      }
      default:
        // Types without a case keep the bytes they had, so the record stays well formed.
        return rec.substr(f.offset, f.length);
    }
    // Only character values get here, as the other cases return. The value is cut or padded with
    // blanks to the field's width.
    v.resize(f.length, ' ');
    return v;
  }

  // A reference, so duplicates are drawn from the records as exercise() has changed them so far,
  // not from the original table.
  const DbfFixture& t_;
  std::mt19937 rng_;
};

// Appends, updates and deletes through the index as the table code would, then checks every
// tag against the records and against a full rebuild.
void exercise(Workbench& w, bool mdx, int operations, uint32_t seed,
              const std::string& unique_field = "") {
  Mutator m(w.table, seed);
  uint32_t next_unique = 1000;
  // Runs after vary() and overwrites whatever that put into the candidate field. With no field
  // named, the record passes through unchanged.
  auto fresh = [&](std::string rec) {
    if (!unique_field.empty()) {  // a candidate key the data must keep unique
      const auto& f = w.table.field(unique_field);
      const uint32_t n = next_unique++;
      // The field is taken to be four bytes wide, low byte first: 1000 is 0x3E8 and is stored as
      // E8 03 00 00. Only two bytes of the counter are written, so the values stay distinct up to
      // 65535.
      rec.replace(f.offset, 4, std::string{static_cast<char>(n), static_cast<char>(n >> 8), 0, 0});
    }
    return rec;
  };
  for (int op = 0; op < operations; ++op) {
    // 0 to 3 append, 4 to 7 change fields, 8 and 9 flip the delete flag. An empty table appends
    // whatever the number, as there is no record to pick.
    const size_t kind = m.pick(10);
    // Each operation is a transaction of its own over the index's files, committed before the next
    // one starts.
    Transaction tx(w.ix->files());
    if (kind < 4 || w.table.records.empty()) {
      const uint32_t recno = static_cast<uint32_t>(w.table.records.size() + 1);
      std::string rec = w.table.records.empty() ? std::string(w.table.layout.record_length, ' ')
                                                : w.table.records[m.pick(w.table.records.size())];
      rec = fresh(m.vary(rec));
      // The record copied as a model may be a deleted one, so the new record's flag is set back to
      // live.
      rec[0] = ' ';
      w.table.store(recno, rec);
      w.ix->insert(recno, rec);
    } else {
      const uint32_t recno = static_cast<uint32_t>(1 + m.pick(w.table.records.size()));
      // A copy, because store() replaces the record while update() still needs the old bytes to
      // work out which keys to take away.
      const std::string old = w.table.records[recno - 1];
      std::string rec = kind < 8 ? fresh(m.vary(old)) : old;
      if (kind >= 8) rec[0] = rec[0] == '*' ? ' ' : '*';  // delete or recall
      w.table.store(recno, rec);
      w.ix->update(recno, old, rec);
    }
    tx.commit();
  }
  auto& tags = tags_of(w.ix);
  expect_consistent(tags, mdx, w.table.records, "after maintenance");
  std::map<std::string, std::vector<uint32_t>> walked;
  // The walks are kept before rebuild() replaces the entries. They are compared as ordered lists,
  // so records with equal keys must also come in the same order both ways.
  for (const auto& name : w.ix->tag_names()) walked[name] = w.ix->walk(name);
  w.ix->rebuild(fixture_source(w.table));
  for (const auto& name : w.ix->tag_names()) EXPECT_EQ(w.ix->walk(name), walked[name]) << name;
  expect_consistent(tags, mdx, w.table.records, "after rebuild");
}

struct Case {
  const char* dbf;
  const char* index;
  bool mdx;
  int operations;
  // The candidate key field that exercise() keeps unique, or an empty string for none.
  const char* unique_field;
};

// The parameterized tests are registered as Corpus/Maintenance, so the plain tests below can use
// the name Maintenance as well.
class Maintenance : public ::testing::TestWithParam<Case> {};

TEST_P(Maintenance, TagsAgreeWithRecordsAndRebuild) {
  const Case& c = GetParam();
  Workbench w(c.dbf, c.index);
  ASSERT_TRUE(w.ix);
  // An index with a reason here refuses inserts, so exercise() could not run on it.
  ASSERT_EQ(w.ix->unsupported_reason(), "");
  exercise(w, c.mdx, c.operations, 7, c.unique_field);
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, Maintenance,
    ::testing::Values(Case{"mdx-xbase64/CUSTOMER.DBF", "mdx-xbase64/CUSTOMER.MDX", true, 400, ""},
                      Case{"mdx-xbase64/ORDERS.DBF", "mdx-xbase64/ORDERS.MDX", true, 300, ""},
                      Case{"mdx-xbase64/MAINT.DBF", "mdx-xbase64/MAINT.MDX", true, 300, ""},
                      Case{"mdx-xbase64/BIGTABLE.DBF", "mdx-xbase64/BIGTABLE.MDX", true, 300, ""},
                      Case{"perl-xbase/rooms.dbf", "perl-xbase/rooms.cdx", false, 600, ""},
                      Case{"infused-dbf/foxprodb/calls.dbf", "infused-dbf/foxprodb/calls.CDX",
                           false, 400, "CALL_ID"}));

TEST(Maintenance, CandidateTagRefusesDuplicates) {
  Workbench w("infused-dbf/foxprodb/calls.dbf", "infused-dbf/foxprodb/calls.CDX");
  const std::string before = read_file_bytes(w.index_path);
  std::string rec = w.table.records[0];  // same CALL_ID as record 1
  try {
    // The transaction lives inside the try block. When insert() throws, it is destroyed without a
    // commit before the file is read again below.
    Transaction tx(w.ix->files());
    // Only the index is offered record 17; the table fixture is not changed.
    w.ix->insert(17, rec);
    tx.commit();
    FAIL() << "duplicate accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kConstraint);
  }
  EXPECT_EQ(read_file_bytes(w.index_path), before);
}

TEST(Maintenance, UniqueTagPassesItsEntryToTheNextRecord) {
  // ORDERS: CUST_UQ keeps the lowest record of each customer code. Changing that record's
  // code hands the entry to the next record with the old code, as a rebuild would.
  Workbench w("mdx-xbase64/ORDERS.DBF", "mdx-xbase64/ORDERS.MDX");
  const auto& f = w.table.field("CUSTCODE");
  // walk() gives record numbers in key order, so the first is the record kept for the lowest
  // customer code.
  const uint32_t first = w.ix->walk("CUST_UQ")[0];
  const std::string code = w.table.records[first - 1].substr(f.offset, f.length);
  std::string rec = w.table.records[first - 1];
  w.table.set(rec, "CUSTCODE", "ZZZZZZ");
  const std::string old = w.table.records[first - 1];
  w.table.store(first, rec);
  w.ix->update(first, old, rec);
  expect_consistent(tags_of(w.ix), true, w.table.records, "after the change");
  auto order = w.ix->walk("CUST_UQ");
  // Exactly one entry: with 0 the new key was not added, with 2 the old one was left behind.
  EXPECT_EQ(std::count(order.begin(), order.end(), first), 1);  // now under ZZZZZZ
}

TEST(Maintenance, MissingEntryIsReportedNotPapered) {
  Workbench w("mdx-xbase64/CUSTOMER.DBF", "mdx-xbase64/CUSTOMER.MDX");
  const std::string before = read_file_bytes(w.index_path);
  // The ghost is record 1 with a last name it does not have, and it is passed to update() as the
  // old record. The key to remove can then not be found.
  std::string ghost = w.table.records[0];
  w.table.set(ghost, "LASTNAME", "Nobody");  // a key record 1 never had
  std::string rec = ghost;
  w.table.set(rec, "LASTNAME", "Somebody");
  try {
    Transaction tx(w.ix->files());
    w.ix->update(1, ghost, rec);
    tx.commit();
    FAIL() << "update of a key the index does not hold";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kCorrupt);
    // The error has to name the record as well as the kind of damage.
    EXPECT_EQ(e.place().record, 1);
  }
  EXPECT_EQ(read_file_bytes(w.index_path), before);
}

TEST(TagChanges, AddAndDropTagsKeepTheOthers) {
  Workbench w("mdx-xbase64/CUSTOMER.DBF", "mdx-xbase64/CUSTOMER.MDX");
  const auto before = w.ix->walk("CITYSTATE");
  w.ix->add_tag({"CITYNAME", {"CITY", "LASTNAME"}, false, false}, fixture_source(w.table));
  w.ix->add_tag({"BALDESC", {"BALANCE"}, false, true}, fixture_source(w.table));
  w.ix->add_tag({"MIXED", {"STATE", "JOINED", "CUSTNO"}, true, false}, fixture_source(w.table));
  // The tag is stored as UPLAST; the lower-case spelling shows that names match without regard to
  // case.
  w.ix->drop_tag("uplast");
  // The remaining tags keep their order and new ones go to the end in the order they were added.
  EXPECT_EQ(w.ix->tag_names(),
            (std::vector<std::string>{"CUSTNO", "LASTNAME", "JOINED", "JOINDTOS", "CITYSTATE",
                                      "BALANCE", "CITYNAME", "BALDESC", "MIXED"}));
  EXPECT_EQ(w.ix->walk("CITYSTATE"), before);
  for (const auto& t : tags_of(w.ix).tags()) {
    if (t.name == "MIXED") {
      // A key of several fields is joined as text, so the date goes through DTOS() and the number
      // through STR() with its width and decimals.
      EXPECT_EQ(t.expression, "STATE+DTOS(JOINED)+STR(CUSTNO,6,0)");
      EXPECT_TRUE(t.unique);
    }
  }
  expect_consistent(tags_of(w.ix), true, w.table.records, "after add and drop");
  // The rewritten file opens afresh and takes further changes.
  w.ix.reset();
  w.ix = dbase::IndexSet::open(*Env::default_env(), w.table.layout, false);
  exercise(w, true, 150, 11);

  // CITYNAME was added above, TOOLONGNAME1 has 12 characters, 9LIVES starts with a digit and
  // NOSUCH is not a field. Names are refused with kInvalid or kConstraint, key fields with
  // kUnsupported.
  const std::vector<std::pair<IndexSpec, ErrorCode>> bad = {
      {{"CITYNAME", {"CITY"}, false, false}, ErrorCode::kConstraint},
      {{"TOOLONGNAME1", {"CITY"}, false, false}, ErrorCode::kInvalid},
      {{"9LIVES", {"CITY"}, false, false}, ErrorCode::kInvalid},
      {{"NOTES", {"NOTES"}, false, false}, ErrorCode::kUnsupported},
      {{"GHOST", {"NOSUCH"}, false, false}, ErrorCode::kUnsupported},
      {{"ACTIVE", {"ACTIVE"}, false, false}, ErrorCode::kUnsupported},
  };
  for (const auto& [spec, code] : bad) {
    const std::string bytes = read_file_bytes(w.index_path);
    try {
      w.ix->add_tag(spec, fixture_source(w.table));
      // ADD_FAILURE(), unlike FAIL(), does not leave the test, so the remaining specifications are
      // still tried.
      ADD_FAILURE() << spec.name << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), code) << spec.name << ": " << e.what();
    }
    EXPECT_EQ(read_file_bytes(w.index_path), bytes);
  }
  EXPECT_THROW(w.ix->drop_tag("NOSUCH"), Error);
}

TEST(TagChanges, NewProductionIndexes) {
  for (const auto& [dbf, mdx] : std::vector<std::pair<std::string, bool>>{
           {"mdx-xbase64/ORDERS.DBF", true}, {"infused-dbf/foxprodb/calls.dbf", false}}) {
    SCOPED_TRACE(dbf);
    Workbench w(dbf, "");
    w.ix = dbase::create_index_set(*Env::default_env(), w.table.layout);
    ASSERT_TRUE(w.ix);
    EXPECT_TRUE(w.ix->tag_names().empty());
    // A second create must be refused, since the table has its production index by now.
    EXPECT_THROW(dbase::create_index_set(*Env::default_env(), w.table.layout), Error);
    const auto& fields = w.table.layout.fields;
    w.ix->add_tag({"FIRST", {fields[0].name}, false, false}, fixture_source(w.table));
    w.ix->add_tag({"SECOND", {fields[1].name}, false, true}, fixture_source(w.table));
    if (mdx) {
      w.ix->add_tag({"BOTH", {"CUSTCODE", "ODATE"}, false, false}, fixture_source(w.table));
    } else {
      w.ix->add_tag({"CONTACT", {"CONTACT_ID"}, true, false}, fixture_source(w.table));
      EXPECT_THROW(w.ix->add_tag({"SUBJECT", {"SUBJECT"}, false, false}, fixture_source(w.table)),
                   Error);
    }
    expect_consistent(tags_of(w.ix), mdx, w.table.records, "new index");
    // Opened while the first object still exists, so the tag names compared below have been read
    // back from the file.
    auto again = dbase::IndexSet::open(*Env::default_env(), w.table.layout, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tag_names(), w.ix->tag_names());
    w.ix = std::move(again);
    // No unique field is passed although CONTACT was made with the unique flag, so repeated
    // CONTACT_ID values must be accepted here.
    exercise(w, mdx, 200, 5);
  }
}

}  // namespace
}  // namespace tessaly::testing

namespace tessaly::testing {
namespace {

TEST(TagChanges, UnsupportedTagBlocksWritesUntilDropped) {
  Workbench w("mdx-xbase64/CUSTOMER.DBF", "mdx-xbase64/CUSTOMER.MDX");
  // The index is closed before its bytes are changed from outside, and opened again afterwards to
  // read them.
  w.ix.reset();
  {
    // UPLAST's header (page 12) gets a key expression this engine does not evaluate.
    std::fstream f(w.index_path, std::ios::in | std::ios::out | std::ios::binary);
    // The length is given because the plain constructor would stop at the NUL: 17 characters of
    // expression and the terminator make 18.
    const std::string expr("SOUNDEX(LASTNAME)\0", 18);
    // Pages are 512 bytes, so page 12 starts at 6144 and the expression, 24 bytes in, at 6168.
    f.seekp(12 * 512 + 24);
    f.write(expr.data(), static_cast<std::streamsize>(expr.size()));
  }
  w.ix = dbase::IndexSet::open(*Env::default_env(), w.table.layout, false);
  const std::string reason = w.ix->unsupported_reason();
  EXPECT_NE(reason.find("UPLAST"), std::string::npos) << reason;
  EXPECT_NE(reason.find("SOUNDEX"), std::string::npos) << reason;
  EXPECT_EQ(w.ix->walk("UPLAST").size(), 32u);  // still readable
  const std::string before = read_file_bytes(w.index_path);
  // Walking the tag needs only its stored entries, but an insert or a rebuild would have to
  // compute its key. Both must throw before changing the file.
  EXPECT_THROW(w.ix->insert(33, w.table.records[0]), Error);
  EXPECT_THROW(w.ix->rebuild(fixture_source(w.table)), Error);
  EXPECT_EQ(read_file_bytes(w.index_path), before);
  // Dropping the tag needs no key, so it is still allowed and makes the index writable again.
  w.ix->drop_tag("UPLAST");
  EXPECT_EQ(w.ix->unsupported_reason(), "");
  exercise(w, true, 60, 3);
}

}  // namespace
}  // namespace tessaly::testing
