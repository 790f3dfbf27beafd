#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/fault_env.h"
#include "tessaly/codepage.h"
#include "tessaly/error.h"
#include "tessaly/txfile.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("tessaly-core-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TxFile, RollbackRestoresBytesAndSize) {
  TempDir dir;
  std::string p = dir.file("t.bin");
  std::string original(10000, 'a');
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>('a' + i % 26);
  {
    auto f = Env::default_env()->open(p, OpenMode::kTruncate);
    f->write_at(0, original.data(), original.size());
  }
  TxFile f(Env::default_env()->open(p, OpenMode::kReadWrite));
  {
    Transaction tx({&f});
    f.write_at(4090, "XXXXXXXXXXXX", 12);  // spans a page boundary
    f.write_at(9999, "YYYYYYYYYY", 10);    // grows the file
    f.truncate(5000);                      // and cuts it
    f.write_at(6000, "Z", 1);
    // no commit: the destructor rolls back
  }
  EXPECT_EQ(slurp(p), original);
  {
    Transaction tx({&f});
    f.write_at(0, "committed", 9);
    tx.commit();
  }
  EXPECT_EQ(slurp(p).substr(0, 9), "committed");
}

TEST(FaultEnv, FailsOnceAtTheBudgetThenLetsTheUndoRun) {
  TempDir dir;
  FaultEnv env;
  std::string p = dir.file("t.bin");
  {
    auto f = env.open(p, OpenMode::kTruncate);
    f->write_at(0, "0123456789", 10);
  }
  TxFile f(env.open(p, OpenMode::kReadWrite));
  env.fail_writes_after(4);
  try {
    Transaction tx({&f});
    f.write_at(0, "abcd", 4);
    f.write_at(4, "efgh", 4);  // over budget
    FAIL() << "the second write should fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kIo);
    EXPECT_NE(std::string(e.what()).find("No space left"), std::string::npos);
  }
  EXPECT_EQ(slurp(p), "0123456789");
}

TEST(Env, ResolvesNamesWithoutRegardToCase) {
  TempDir dir;
  { std::ofstream(dir.file("ORDERS.DBF")) << "x"; }
  auto found = Env::default_env()->resolve(dir.file("orders.dbf"));
  ASSERT_TRUE(found);
  EXPECT_EQ(path::filename(*found), "ORDERS.DBF");
  EXPECT_FALSE(Env::default_env()->resolve(dir.file("missing.dbf")));
  EXPECT_EQ(path::extension("/a.b/c"), "");
  EXPECT_EQ(path::replace_extension("/x/T.DBF", ".dbt"), "/x/T.dbt");
  try {
    Env::default_env()->open(dir.file("missing.dbf"), OpenMode::kRead);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kNotFound);
    EXPECT_NE(std::string(e.what()).find("missing.dbf"), std::string::npos);
  }
}

TEST(CodePage, ConvertsBothWaysAndNamesWhatCannotBeStored) {
  auto cp1252 = CodePage::for_windows(1252);
  ASSERT_TRUE(cp1252);
  EXPECT_EQ(cp1252->to_utf8("\x80 caf\xe9"), "\xe2\x82\xac caf\xc3\xa9");
  EXPECT_EQ(cp1252->from_utf8("\xe2\x82\xac caf\xc3\xa9"), "\x80 caf\xe9");
  // The five gaps of 1252 survive a round trip, as on Windows.
  EXPECT_EQ(cp1252->to_utf8("a\x8d\x0a"), "a\xc2\x8d\x0a");
  EXPECT_EQ(cp1252->from_utf8("a\xc2\x8d\x0a\xc2\x81"), "a\x8d\x0a\x81");
  auto cp437 = CodePage::for_windows(437);
  EXPECT_THROW(cp437->from_utf8("\xc2\x81"), Error);
  try {
    cp1252->from_utf8("ok \xd0\x96");  // Cyrillic Zhe
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kInvalid);
    EXPECT_NE(std::string(e.what()).find("\xd0\x96"), std::string::npos);
  }
  auto cp866 = CodePage::for_windows(866);
  ASSERT_TRUE(cp866);
  EXPECT_EQ(cp866->from_utf8("\xd0\x96"), "\x86");
  EXPECT_EQ(CodePage::for_windows(12345), nullptr);
  EXPECT_EQ(cp866->windows_number(), 866);
}

}  // namespace
}  // namespace tessaly
