// Every folder of the shared corpus dumped with tessaly-sql --dump, loaded into PostgreSQL, the
// sqlite3 shell and CSV files, and read back: the same rows, keys and indexes as the engine
// reads; tables the engine cannot open reported and left out while the others load.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/run_program.h"
#include "common/temp_dir.h"
#include "targets.h"

namespace tessaly::testing {
namespace {

namespace fs = std::filesystem;

const std::string kTool = TESSALY_BINARY_DIR "/tessaly-sql";
const std::string kCorpus = TESSALY_CORPUS_DIR;

// The one password the corpus manifests give for their encrypted tables.
const char* const kCorpusPassword = "Secret7";

std::vector<std::string> corpus_folders() {
  // A set, so a folder with several tables becomes one test case, and the cases come in a fixed
  // order.
  std::set<std::string> out;
  for (const char* part : {"/dbase", "/paradox"}) {
    std::error_code ec;
    // With the error code, a part that cannot be opened adds no folders and throws nothing. The
    // substr() call drops the corpus path and its slash, so dbase/mdx-xbase64 remains.
    for (const auto& e : fs::recursive_directory_iterator(kCorpus + part, ec))
      if (e.is_regular_file() && format_of(e.path().filename().string()))
        out.insert(e.path().parent_path().string().substr(kCorpus.size() + 1));
  }
  return {out.begin(), out.end()};
}

// Looks at this folder alone, as subfolders with tables are test cases of their own.
std::vector<std::string> table_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && format_of(e.path().filename().string()))
      out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class CorpusDump : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = kCorpus + "/" + GetParam();
    password_file_ = work_.file("password");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the tool is started.
    std::ofstream(password_file_) << kCorpusPassword << "\n";
  }

  ProgramRun dump(const std::string& target, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"-d",           dir_,     "--password-file",
                                     password_file_, "--dump", target};
    args.insert(args.end(), more.begin(), more.end());
    return run_program(kTool, args);
  }

  // The engine's reading of each table it can open; the others must be reported skipped.
  std::map<std::string, EngineTable> engine_tables(dump::Target target, const ProgramRun& run) {
    // Takes a finished run because it also checks it: each table that throws here must be named as
    // skipped in the error output, and the exit status must be 1 if anything went wrong, 0
    // otherwise.
    std::map<std::string, EngineTable> out;
    bool failed = false;
    OpenOptions o;
    o.read_only = true;
    // The same password is offered for whichever table asks.
    o.password = [](const std::string&) { return std::optional<std::string>(kCorpusPassword); };
    for (const std::string& file : table_files(dir_)) {
      try {
        EngineTable t = read_engine_table(dir_ + "/" + file, o, target);
        // A table with lost records is still returned and compared, but the tool has to report
        // failure.
        failed = failed || t.lost;
        // PostgreSQL accepts a table without columns; SQLite and CSV have no way to hold one, so
        // it counts as failed and is not expected in the output.
        if (t.schema.size() == 0 && target != dump::Target::kPostgres) {
          failed = true;
          continue;
        }
        out.emplace(file, std::move(t));
      } catch (const std::exception& e) {
        failed = true;
        EXPECT_NE(run.err.find(file + ": skipped: "), std::string::npos)
            << file << " (" << e.what() << ") is not reported:\n"
            << run.err;
      }
    }
    EXPECT_EQ(run.status, failed ? 1 : 0) << run.err;
    return out;
  }

  std::string dir_;
  TempDir work_;
  std::string password_file_;
};

TEST_P(CorpusDump, PostgreSQL) {
  PgServer* pg = PgServer::get();
  // Without a server the test is skipped with the reason and does not fail.
  if (!pg) GTEST_SKIP() << "no PostgreSQL server: " << PgServer::why();
  ProgramRun run = dump("postgresql");
  auto engine = engine_tables(dump::Target::kPostgres, run);
  const std::string script = work_.file("dump.sql");
  write_file_bytes(script, run.out);
  std::string db;
  ProgramRun load = pg->load_into_empty(script, &db);
  ASSERT_EQ(load.status, 0) << load.err;
  const auto names = tables_of_script(run.out);
  // Equal counts here and a name for each file below together rule out extra tables in the script.
  EXPECT_EQ(names.size(), engine.size());
  std::map<std::string, std::vector<Family>> wanted;
  for (const auto& [file, table] : engine) {
    ASSERT_TRUE(names.count(file)) << file;
    // Keyed by the name in the database, because the families decide which SELECT expression each
    // column needs.
    wanted[names.at(file)] = table.families;
  }
  const auto loaded = read_pg_tables(*pg, db, wanted);
  for (const auto& [file, table] : engine)
    expect_same_table(table, loaded.at(names.at(file)), file);
}

TEST_P(CorpusDump, SqliteShell) {
  ProgramRun run = dump("sqlite");
  auto engine = engine_tables(dump::Target::kSqlite, run);
  const std::string path = work_.file("dump.db");
  // The script goes to the shell as its input, with the new database file as the only argument.
  ProgramRun load = run_program("/usr/bin/sqlite3", {path}, run.out);
  ASSERT_EQ(load.status, 0) << load.err << load.out;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const auto names = tables_of_script(run.out);
  EXPECT_EQ(names.size(), engine.size());
  for (const auto& [file, table] : engine) {
    // Reported without leaving the test, so the other tables are still compared and the database
    // is closed at the end.
    if (!names.count(file)) {
      ADD_FAILURE() << file << " is not in the dump";
      continue;
    }
    expect_same_table(table, read_sqlite_table(db, names.at(file), table.families), file);
  }
  sqlite3_close(db);
}

TEST_P(CorpusDump, CsvFiles) {
  const std::string out = work_.file("csv");
  ProgramRun run = dump("csv", {"--out", out});
  auto engine = engine_tables(dump::Target::kCsv, run);
  // The file names are the PostgreSQL script's table names.
  const auto names = tables_of_script(dump("postgresql").out);
  size_t files = 0;
  // The comparison adds 1 for each .csv file and 0 for others, so extra files of other kinds do
  // not matter.
  for (const auto& e : fs::directory_iterator(out)) files += e.path().extension() == ".csv";
  EXPECT_EQ(files, engine.size());
  for (const auto& [file, table] : engine) {
    // Checked before at(), which would throw for a file the script does not name.
    ASSERT_TRUE(names.count(file)) << file;
    TargetTable csv = read_csv_table(out + "/" + names.at(file) + ".csv", table.families);
    expect_same_table(table, csv, file, false);
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusDump, ::testing::ValuesIn(corpus_folders()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // dbase/mdx-xbase64 becomes dbase_mdx_xbase64. Names must also be
                           // unique: folders that differ only in replaced characters would clash.
                           std::string name = info.param;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace tessaly::testing
