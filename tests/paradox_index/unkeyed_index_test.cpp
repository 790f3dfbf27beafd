// Secondary indexes of unkeyed tables, through the table interface: such a table stays
// readable, its writes stop while the index exists, no new index is made for it, and dropping
// the index lifts the stop unless something else holds it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/temp_dir.h"
#include "paradox/table.h"
#include "paradox_index/corpus_table.h"
#include "paradox_index/pxlib_view.h"
#include "tessaly/error.h"
#include "tessaly/table.h"

namespace tessaly::testing {
namespace {

namespace fs = std::filesystem;

// Every file of the folder with its bytes.
std::map<std::string, std::string> file_snapshot(const TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
  }
  return out;
}

struct UnkeyedCase {
  const char* table;  // under paradoxdriver/joins/
  const char* index;
  const char* field;  // the indexed field
  std::vector<const char*> index_files;
  uint64_t rows;
  Value new_value;
};

const std::vector<UnkeyedCase>& unkeyed_cases() {
  static const std::vector<UnkeyedCase> cases = {
      {"case.db", "C", "C", {"case.x01", "case.y01"}, 1, Value::text("new")},
      {"indexed.db",
       "Descending",
       "Indexed",
       {"indexed.xg0", "indexed.yg0"},
       0,
       Value::integer(-7)},
  };
  return cases;
}

std::string copy_case(const TempDir& dir, const UnkeyedCase& c) {
  std::string base = std::string("paradoxdriver/joins/");
  for (const char* f : c.index_files) dir.copy_in(corpus(base + f));
  return dir.copy_in(corpus(base + c.table));
}

TEST(UnkeyedIndex, WritesStopUntilTheIndexIsDropped) {
  for (const auto& c : unkeyed_cases()) {
    SCOPED_TRACE(c.table);
    TempDir dir;
    std::string db = copy_case(dir, c);
    auto& fmt = table_format(Format::kParadox);
    {
      auto t = open_table(db);
      EXPECT_EQ(t->row_count(), c.rows);
      if (c.rows) {
        EXPECT_EQ(t->read(t->row_id(0))[0].as_text(), "case");
      }
      EXPECT_TRUE(t->read_only());
      EXPECT_NE(t->read_only_reason().find(c.index_files[0]), std::string::npos)
          << t->read_only_reason();
      try {
        t->insert({c.new_value});
        ADD_FAILURE() << "insert allowed";
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::kReadOnly) << e.what();
      }
    }
    // No new index while the old one stops writes, nor once it is gone: neither would be
    // kept in step.
    auto refuse_new_index = [&](ErrorCode code) {
      auto before = file_snapshot(dir);
      try {
        fmt.create_index(db, {"Other", {c.field}, false, false}, {});
        ADD_FAILURE() << "index made";
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), code) << e.what();
      }
      EXPECT_EQ(file_snapshot(dir), before);
    };
    refuse_new_index(ErrorCode::kReadOnly);
    fmt.drop_index(db, c.index, {});
    for (const char* f : c.index_files) EXPECT_FALSE(fs::exists(dir.file(f))) << f;
    refuse_new_index(ErrorCode::kUnsupported);
    {
      auto t = open_table(db);
      EXPECT_FALSE(t->read_only()) << t->read_only_reason();
      t->insert({c.new_value});
    }
    EXPECT_EQ(open_table(db)->row_count(), c.rows + 1);
    EXPECT_EQ(pxlib_view(db).first, static_cast<int>(c.rows + 1));
  }
}

TEST(UnkeyedIndex, TheOpenTableIsWritableOnceItsIndexIsDropped) {
  TempDir dir;
  const UnkeyedCase& c = unkeyed_cases()[0];
  std::string db = copy_case(dir, c);
  auto t = open_table(db);
  ASSERT_TRUE(t->read_only());
  auto* px = dynamic_cast<paradox::ParadoxTable*>(t.get());
  ASSERT_NE(px, nullptr);
  px->drop_index("c");  // names match without regard to letter case
  EXPECT_FALSE(t->read_only());
  EXPECT_EQ(t->read_only_reason(), "");
  t->insert({Value::text("more")});
  EXPECT_EQ(t->row_count(), 2u);
}

TEST(UnkeyedIndex, DropIsRefusedWhileSomethingElseStopsWrites) {
  struct Stop {
    const char* what;
    bool open_read_only;
    bool write_protect;
  } stops[] = {
      {"opened read-only", true, false},
      {"write-protected", false, true},
  };
  for (const auto& s : stops) {
    SCOPED_TRACE(s.what);
    TempDir dir;
    const UnkeyedCase& c = unkeyed_cases()[0];
    std::string db = copy_case(dir, c);
    if (s.write_protect) {
      auto f = Env::default_env()->open(db, OpenMode::kReadWrite);
      f->write_at(0x38, "\x01", 1);
    }
    auto before = file_snapshot(dir);
    OpenOptions o;
    o.read_only = s.open_read_only;
    try {
      table_format(Format::kParadox).drop_index(db, c.index, o);
      ADD_FAILURE() << "dropped";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kReadOnly) << e.what();
    }
    EXPECT_EQ(file_snapshot(dir), before);
  }
}

}  // namespace
}  // namespace tessaly::testing
