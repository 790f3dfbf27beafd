#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/temp_dir.h"
#include "core/fault_env.h"
#include "tessaly/codepage.h"
#include "tessaly/error.h"
#include "tessaly/txfile.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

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

// A buffered transaction against a plain string model: random writes (across pages, past the
// end), reads, truncations and flushes in the middle, then commit or rollback.
TEST(TxFile, BufferedTransactionsMatchAModel) {
  TempDir dir;
  std::string p = dir.file("t.bin");
  uint32_t x = 7;
  auto rnd = [&](uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % n;
  };
  for (int round = 0; round < 40; ++round) {
    std::string original(rnd(20000), '\0');
    for (char& c : original) c = static_cast<char>('a' + rnd(26));
    {
      auto f = Env::default_env()->open(p, OpenMode::kTruncate);
      f->write_at(0, original.data(), original.size());
    }
    TxFile f(Env::default_env()->open(p, OpenMode::kReadWrite));
    std::string model = original;
    {
      Transaction tx({&f}, true);
      for (int op = 0; op < 60; ++op) {
        uint32_t kind = rnd(10);
        if (kind < 5) {
          std::string bytes(1 + rnd(kind == 0 ? 9000 : 60), '\0');
          for (char& c : bytes) c = static_cast<char>('A' + rnd(26));
          size_t at = rnd(static_cast<uint32_t>(model.size() + 6000));
          f.write_at(at, bytes.data(), bytes.size());
          if (model.size() < at + bytes.size()) model.resize(at + bytes.size(), '\0');
          model.replace(at, bytes.size(), bytes);
        } else if (kind < 8) {
          size_t at = rnd(static_cast<uint32_t>(model.size() + 100));
          std::string got(rnd(9000), '?');
          size_t n = f.read_at(at, got.data(), got.size());
          got.resize(n);
          ASSERT_EQ(got, at < model.size() ? model.substr(at, got.size()) : "") << round;
          ASSERT_EQ(n, at < model.size() ? std::min(got.capacity(), model.size() - at) : 0u)
              << round;
        } else if (kind == 8) {
          size_t to = rnd(static_cast<uint32_t>(model.size() + 5000));
          f.truncate(to);
          model.resize(to, '\0');
        } else {
          f.flush();
        }
        ASSERT_EQ(f.size(), model.size()) << round;
      }
      if (round % 2 == 0) tx.commit();
    }
    EXPECT_EQ(slurp(p), round % 2 == 0 ? model : original) << round;
  }
}

// Tables rewrite whole blocks and indexes to change a few bytes of them. A journaled
// transaction against a model: rewrites of the model's own bytes with a few changes (near and
// far apart), zeros written past the end, truncations and flushes; commit, or a rollback that
// can only put back what the journal kept.
TEST(TxFile, RewritesOfMostlyUnchangedBytesMatchAModel) {
  TempDir dir;
  std::string p = dir.file("t.bin");
  Env* env = Env::default_env();
  uint32_t x = 11;
  auto rnd = [&](uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % n;
  };
  for (int round = 0; round < 40; ++round) {
    std::string original(rnd(200000), '\0');
    for (char& c : original) c = static_cast<char>(rnd(4) == 0 ? 0 : 'a' + rnd(26));
    {
      auto f = env->open(p, OpenMode::kTruncate);
      f->write_at(0, original.data(), original.size());
    }
    TxFile f(env->open(p, OpenMode::kReadWrite));
    std::string model = original;
    {
      Transaction tx(env, p, {&f});
      for (int op = 0; op < 40; ++op) {
        const uint32_t kind = rnd(12);
        size_t at = rnd(static_cast<uint32_t>(model.size() + 3000));
        if (kind < 7) {
          std::string bytes(1 + rnd(kind == 0 ? 150000 : 5000), '\0');
          for (size_t i = 0; i < bytes.size(); ++i)
            if (at + i < model.size()) bytes[i] = model[at + i];
          for (uint32_t k = rnd(6), gap = 1 + rnd(80); k > 0; --k) {
            bytes[rnd(static_cast<uint32_t>(bytes.size()))] ^= static_cast<char>(1 + rnd(255));
            if (bytes.size() > gap) bytes[bytes.size() - gap] = 'Q';
          }
          f.write_at(at, bytes.data(), bytes.size());
          if (model.size() < at + bytes.size()) model.resize(at + bytes.size(), '\0');
          model.replace(at, bytes.size(), bytes);
        } else if (kind < 9) {
          std::string got(rnd(9000), '?');
          got.resize(f.read_at(at, got.data(), got.size()));
          ASSERT_EQ(got, at < model.size() ? model.substr(at, got.size()) : "") << round;
        } else if (kind == 9) {
          at = model.size() + rnd(3);
          std::string zeros(1 + rnd(5000), '\0');
          f.write_at(at, zeros.data(), zeros.size());
          model.resize(at + zeros.size(), '\0');
        } else if (kind == 10) {
          f.truncate(at);
          model.resize(at, '\0');
        } else {
          f.flush();
        }
        ASSERT_EQ(f.size(), model.size()) << round;
      }
      if (round % 2 == 0) tx.commit();
    }
    EXPECT_EQ(slurp(p), round % 2 == 0 ? model : original) << round;
    EXPECT_FALSE(env->exists(p + "-journal")) << round;
  }
}

// Rewriting a large block to change three bytes of it journals and writes those bytes and the
// few between them, not the block.
TEST(TxFile, ARewriteJournalsAndWritesOnlyWhatChanges) {
  TempDir dir;
  FaultEnv env;
  std::string p = dir.file("t.bin");
  std::string block(40000, 'k');
  {
    auto f = env.open(p, OpenMode::kTruncate);
    f->write_at(0, block.data(), block.size());
  }
  block[10] = 'A';
  block[12] = 'B';
  block[300] = 'C';
  TxFile f(env.open(p, OpenMode::kReadWrite));
  const int64_t before = env.bytes_written();
  {
    Transaction tx(&env, p, {&f});
    f.write_at(0, block.data(), block.size());
    tx.commit();
  }
  EXPECT_EQ(slurp(p), block);
  // The bytes from the first change to the last, the journal's header and two small records.
  EXPECT_LT(env.bytes_written() - before, 1000);
}

// The buffers of a journaled write over several files share one budget: scattered changes and
// appends to three files, each larger than the budget and all together several times it, never
// leave more held than the budget, and the files end as the model says.
TEST(TxFile, AWriteOverSeveralFilesHoldsOneBudget) {
  TempDir dir;
  Env* env = Env::default_env();
  constexpr size_t kBudget = size_t{1} << 20;
  const size_t old_budget = Transaction::set_buffer_budget(kBudget);
  uint32_t x = 5;
  auto rnd = [&](uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % n;
  };
  std::vector<std::string> paths, models;
  std::vector<std::unique_ptr<TxFile>> files;
  for (const char* name : {"t.db", "t.px", "t.x02"}) {
    paths.push_back(dir.file(name));
    std::string bytes(1200000, '\0');
    for (char& c : bytes) c = static_cast<char>('a' + rnd(26));
    env->open(paths.back(), OpenMode::kTruncate)->write_at(0, bytes.data(), bytes.size());
    models.push_back(bytes);
    files.push_back(std::make_unique<TxFile>(env->open(paths.back(), OpenMode::kReadWrite)));
  }
  {
    Transaction tx(env, paths[0], {files[0].get(), files[1].get(), files[2].get()});
    size_t most = 0;
    for (int op = 0; op < 4000; ++op) {
      const size_t k = rnd(3);
      std::string& model = models[k];
      const size_t at = rnd(static_cast<uint32_t>(model.size() + 4000));
      std::string bytes(1 + rnd(3000), '\0');
      for (char& c : bytes) c = static_cast<char>('A' + rnd(26));
      files[k]->write_at(at, bytes.data(), bytes.size());
      if (model.size() < at + bytes.size()) model.resize(at + bytes.size(), '\0');
      model.replace(at, bytes.size(), bytes);
      ASSERT_LE(tx.held(), kBudget) << op;
      most = std::max(most, tx.held());
    }
    EXPECT_GT(most, kBudget / 2);  // the writes were held, not written through
    tx.commit();
  }
  Transaction::set_buffer_budget(old_budget);
  for (size_t k = 0; k < paths.size(); ++k) EXPECT_EQ(slurp(paths[k]), models[k]) << paths[k];
}

TEST(TxFile, BufferedWritesWaitForTheCommit) {
  TempDir dir;
  std::string p = dir.file("t.bin");
  {
    auto f = Env::default_env()->open(p, OpenMode::kTruncate);
    f->write_at(0, "0123456789", 10);
  }
  TxFile f(Env::default_env()->open(p, OpenMode::kReadWrite));
  Transaction tx({&f}, true);
  f.write_at(2, "ab", 2);
  f.write_at(12, "z", 1);
  char b[13];
  ASSERT_EQ(f.read_at(0, b, sizeof b), 13u);
  EXPECT_EQ(std::string(b, 13), std::string("01ab456789\0\0z", 13));
  EXPECT_EQ(slurp(p), "0123456789");  // nothing written yet
  tx.commit();
  EXPECT_EQ(slurp(p), std::string("01ab456789\0\0z", 13));
}

// A write that fails while a commit writes its held pages leaves every file of the
// transaction as it was, whichever file and page it stops at.
TEST(TxFile, FailedCommitOfABufferedTransactionUndoesEveryFile) {
  TempDir dir;
  FaultEnv env;
  std::string a = dir.file("a.bin"), b = dir.file("b.bin");
  const std::string first(30000, 'a'), second(9000, 'b');
  auto reset = [&] {
    auto f = env.open(a, OpenMode::kTruncate);
    f->write_at(0, first.data(), first.size());
    auto g = env.open(b, OpenMode::kTruncate);
    g->write_at(0, second.data(), second.size());
  };
  // Scattered changes, growth, a truncation that writes held pages early, then the commit.
  auto change = [&] {
    TxFile fa(env.open(a, OpenMode::kReadWrite)), fb(env.open(b, OpenMode::kReadWrite));
    Transaction tx({&fa, &fb}, true);
    for (uint64_t at = 5; at < 30000; at += 700) fa.write_at(at, "XYZ", 3);
    fa.write_at(29990, std::string(40, 'Q').data(), 40);
    fb.write_at(8000, std::string(3000, 'R').data(), 3000);
    fb.truncate(4000);
    fb.write_at(100, "S", 1);
    tx.commit();
  };
  reset();
  const int64_t before = env.bytes_written();
  change();
  const int64_t total = env.bytes_written() - before;
  ASSERT_GT(total, 30000);
  for (int64_t budget : {int64_t{0}, int64_t{100}, total / 10, total / 2, total - 2, total - 1}) {
    reset();
    env.fail_writes_after(budget);
    try {
      change();
      ADD_FAILURE() << "the commit should fail with " << budget << " bytes";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("No space left"), std::string::npos) << e.what();
    }
    env.fail_writes_after(-1);
    EXPECT_EQ(slurp(a), first) << budget;
    EXPECT_EQ(slurp(b), second) << budget;
  }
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

TEST(Env, PrivateCreateIsOwnerOnlyAndNeverFollowsAPlantedName) {
  TempDir dir;
  Env* env = Env::default_env();
  std::string p = dir.file("spill.tmp");
  env->open(p, OpenMode::kCreatePrivate);
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A name someone else made first, file or link to a victim, is refused and left alone.
  std::string victim = dir.file("victim.txt");
  { std::ofstream(victim) << "keep"; }
  std::string link = dir.file("link.tmp");
  fs::create_symlink(victim, link);
  for (const std::string& taken : {p, link})
    EXPECT_THROW(env->open(taken, OpenMode::kCreatePrivate), Error) << taken;
  EXPECT_EQ(slurp(victim), "keep");
}

// The system's calls stop reading a path at its first NUL: every call that takes a path refuses
// one that holds a NUL rather than act on the shorter name.
TEST(Env, RefusesPathsHoldingANul) {
  TempDir dir;
  Env* env = Env::default_env();
  const std::string victim = dir.file("victim.txt");
  { std::ofstream(victim) << "keep"; }
  const std::string bad = victim + std::string(1, '\0') + ".db";
  auto refused = [](auto&& call) {
    try {
      call();
      return false;
    } catch (const Error& e) {
      return e.code() == ErrorCode::kInvalid;
    }
  };
  EXPECT_TRUE(refused([&] { env->remove(bad); }));
  EXPECT_TRUE(refused([&] { env->open(bad, OpenMode::kRead); }));
  EXPECT_TRUE(refused([&] { env->open(bad, OpenMode::kTruncate); }));
  EXPECT_TRUE(refused([&] { env->rename(bad, dir.file("moved")); }));
  EXPECT_TRUE(refused([&] { env->rename(dir.file("other"), bad); }));
  EXPECT_TRUE(refused([&] { env->exists(bad); }));
  EXPECT_TRUE(refused([&] { env->is_directory(bad); }));
  EXPECT_TRUE(refused([&] { env->make_dir(bad); }));
  EXPECT_TRUE(refused([&] { env->remove_dir(bad); }));
  EXPECT_TRUE(refused([&] { env->list_dir(dir.file("") + std::string(1, '\0')); }));
  EXPECT_EQ(slurp(victim), "keep");
}

// Temporary files rely on it: a removed name leaves the open file readable and writable, and
// a new file may take the name meanwhile. Folders are made only where the name is free and
// removed only when empty.
TEST(Env, OpenFileOutlivesItsNameAndFoldersAreMadeExclusively) {
  FaultEnv fault;
  for (Env* env : {Env::default_env(), static_cast<Env*>(&fault)}) {
    TempDir dir;
    std::string p = dir.file("gone.tmp");
    auto f = env->open(p, OpenMode::kCreatePrivate);
    f->write_at(0, "abc", 3);
    env->remove(p);
    EXPECT_FALSE(env->exists(p));
    f->write_at(3, "def", 3);
    char buf[6];
    f->read_exact(0, buf, 6);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    EXPECT_EQ(f->size(), 6u);
    env->open(p, OpenMode::kCreate)->write_at(0, "new", 3);
    f->read_exact(0, buf, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(slurp(p), "new");

    std::string sub = dir.file("work");
    env->make_dir(sub);
    EXPECT_TRUE(env->is_directory(sub));
    EXPECT_EQ(fs::status(sub).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const std::string& taken : {sub, p}) EXPECT_THROW(env->make_dir(taken), Error) << taken;
    env->open(sub + "/x", OpenMode::kCreate);
    EXPECT_THROW(env->remove_dir(sub), Error);  // not empty
    env->remove(sub + "/x");
    env->remove_dir(sub);
    EXPECT_FALSE(env->exists(sub));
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
