// Failures and damage: a write cut off in the middle (a full disk) leaves the index file exactly
// as it was, and damaged index bytes give a tessaly::Error, never a crash or a wrong answer
// passed off as right.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/fault_env.h"
#include "dbase/index/index_set.h"
#include "index_check.h"
#include "tessaly/error.h"
#include "tessaly/txfile.h"

namespace tessaly::testing {
namespace {

const std::string kCorpus = std::string(TESSALY_CORPUS_DIR) + "/dbase/";

struct Files {
  const char* dbf;
  const char* index;
  bool mdx;
};

const Files kFiles[] = {
    {"mdx-xbase64/CUSTOMER.DBF", "mdx-xbase64/CUSTOMER.MDX", true},
    {"mdx-xbase64/BIGTABLE.DBF", "mdx-xbase64/BIGTABLE.MDX", true},
    {"perl-xbase/rooms.dbf", "perl-xbase/rooms.cdx", false},
};

using Operation = std::function<void(dbase::IndexSet&, DbfFixture&)>;

dbase::RecordSource source(const DbfFixture& t) {
  return [&t](const std::function<void(uint32_t, std::string_view)>& fn) {
    for (size_t i = 0; i < t.records.size(); ++i) fn(static_cast<uint32_t>(i + 1), t.records[i]);
  };
}

// Enough appends to split nodes, and updates that move keys between them.
void appends_and_updates(dbase::IndexSet& ix, DbfFixture& t) {
  const size_t n = t.records.size();
  for (uint32_t i = 0; i < 60; ++i) {
    std::string rec = t.records[i % n];
    const auto& f = t.layout.fields[1];  // a character field in every table here
    rec.replace(f.offset, 3, "Q" + std::to_string(i % 10) + "z");
    ix.insert(static_cast<uint32_t>(t.records.size() + 1), rec);
    t.records.push_back(rec);
  }
  for (uint32_t r = 1; r <= 20; ++r) {
    std::string rec = t.records[r - 1];
    rec[0] = '*';
    rec[t.layout.fields[1].offset] = 'A';
    ix.update(r, t.records[r - 1], rec);
    t.records[r - 1] = rec;
  }
}

const std::vector<std::pair<const char*, Operation>> kOperations = {
    {"appends and updates", appends_and_updates},
    {"rebuild", [](dbase::IndexSet& ix, DbfFixture& t) { ix.rebuild(source(t)); }},
    {"add tag",
     [](dbase::IndexSet& ix, DbfFixture& t) {
       ix.add_tag({"EXTRA", {t.layout.fields[1].name}, false, true}, source(t));
     }},
    {"drop tag", [](dbase::IndexSet& ix, DbfFixture&) { ix.drop_tag(ix.tag_names()[0]); }},
};

TEST(Faults, InterruptedWritesLeaveTheIndexAsItWas) {
  for (const Files& f : kFiles) {
    for (const auto& [what, op] : kOperations) {
      SCOPED_TRACE(std::string(f.index) + ": " + what);
      // How many bytes the operation writes when nothing fails.
      int64_t total = 0;
      {
        TempDir dir;
        dir.copy_in(kCorpus + f.index);
        DbfFixture t = DbfFixture::load(dir.copy_in(kCorpus + f.dbf));
        FaultEnv env;
        auto ix = dbase::IndexSet::open(env, t.layout, false);
        Transaction tx(ix->files());
        op(*ix, t);
        tx.commit();
        total = env.bytes_written();
      }
      ASSERT_GT(total, 0);
      std::vector<int64_t> budgets = {0, 1, 5, 511, total - 1};
      for (int i = 1; i < 12; ++i) budgets.push_back(total * i / 12);
      for (int64_t budget : budgets) {
        SCOPED_TRACE("fails after " + std::to_string(budget) + " of " + std::to_string(total));
        TempDir dir;
        const std::string index = dir.copy_in(kCorpus + f.index);
        DbfFixture t = DbfFixture::load(dir.copy_in(kCorpus + f.dbf));
        const std::string before = read_file_bytes(index);
        FaultEnv env;
        auto ix = dbase::IndexSet::open(env, t.layout, false);
        std::map<std::string, std::vector<uint32_t>> walks;
        for (const auto& tag : ix->tag_names()) walks[tag] = ix->walk(tag);
        env.fail_writes_after(budget);
        try {
          Transaction tx(ix->files());
          op(*ix, t);
          tx.commit();
          ADD_FAILURE() << "the operation did not fail";
        } catch (const Error& e) {
          EXPECT_EQ(e.code(), ErrorCode::kIo) << e.what();
        }
        EXPECT_EQ(read_file_bytes(index), before);
        // The same object reads the restored file correctly.
        for (const auto& [tag, order] : walks) EXPECT_EQ(ix->walk(tag), order) << tag;
      }
    }
  }
}

// A copy of a table whose index file the tests overwrite with damaged bytes.
struct DamageBench {
  TempDir dir;
  DbfFixture table;
  std::string index;

  explicit DamageBench(const Files& f)
      : table(DbfFixture::load(dir.copy_in(kCorpus + f.dbf))),
        index(dir.file(std::filesystem::path(f.index).filename().string())) {}

  // Opens the damaged index and uses it every way a table would; only tessaly::Error may
  // come out.
  void use(const std::string& bytes, const std::string& what) {
    std::ofstream(index, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    try {
      auto ix = dbase::IndexSet::open(*Env::default_env(), table.layout, false);
      if (!ix) return;
      const std::string reason = ix->unsupported_reason();
      for (const auto& tag : ix->tag_names()) ix->walk(tag);
      if (!reason.empty()) return;
      Transaction tx(ix->files());
      ix->insert(static_cast<uint32_t>(table.records.size() + 1), table.records[0]);
      ix->update(2, table.records[1], table.records[2]);
    } catch (const Error&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << ": " << e.what();
    }
  }
};

TEST(Damage, FlippedBytesGiveErrorsNotCrashes) {
  for (const Files& f : kFiles) {
    if (std::string(f.index).find("BIGTABLE") != std::string::npos) continue;  // same format
    const std::string original = read_file_bytes(kCorpus + f.index);
    DamageBench bench(f);
    const size_t step = std::max<size_t>(1, original.size() / 300);
    for (size_t at = 0; at < original.size(); at += step) {
      for (uint8_t value :
           {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(original[at] ^ 0x55)}) {
        if (static_cast<uint8_t>(original[at]) == value) continue;
        std::string damaged = original;
        damaged[at] = static_cast<char>(value);
        bench.use(damaged, std::string(f.index) + " byte " + std::to_string(at));
      }
    }
  }
}

TEST(Damage, TruncatedFilesGiveErrors) {
  for (const Files& f : kFiles) {
    const std::string original = read_file_bytes(kCorpus + f.index);
    DamageBench bench(f);
    for (size_t len :
         {size_t{0}, size_t{1}, size_t{100}, size_t{511}, size_t{512}, size_t{1024}, size_t{1500},
          size_t{2047}, size_t{2048}, size_t{3000}, original.size() / 2, original.size() - 1}) {
      const std::string what = std::string(f.index) + " cut to " + std::to_string(len);
      bench.use(original.substr(0, len), what);
      // A cut inside the header is always reported.
      if (len < 1024) {
        EXPECT_THROW(dbase::IndexSet::open(*Env::default_env(), bench.table.layout, true), Error)
            << what;
      }
    }
  }
}

}  // namespace
}  // namespace tessaly::testing
