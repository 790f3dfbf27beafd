// A Database keeps its tables open between statements and reuses one when its files look as it
// last saw them. Another program (a real tessaly-sql) changes the table without changing any
// file's size, and its modification times are put back as if it had written within the clock
// tick of the files' last change; the kept table must notice, so that the next write neither
// acts on a stale block list nor corrupts the table. The result must be what the same
// statements give when each runs on a table opened afresh.
#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "crash/crash_fixture.h"

namespace tessaly::testing {
namespace {

const std::string kKeptTool = TESSALY_BINARY_DIR "/tessaly-sql";

struct KeptStamp {
  off_t size;
  struct timespec modified;
};

std::map<std::string, KeptStamp> kept_stamps(const std::string& dir) {
  std::map<std::string, KeptStamp> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st;
    if (::stat(e.path().c_str(), &st) == 0) out[e.path().string()] = {st.st_size, st.st_mtim};
  }
  return out;
}

void set_kept_times(const std::map<std::string, KeptStamp>& stamps) {
  for (const auto& [path, s] : stamps) {
    struct timespec times[2] = {{0, UTIME_OMIT}, s.modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
}

void run_other_program(const std::string& dir, const Driver& d, const std::string& sql) {
  ProgramRun run = run_program(kKeptTool, {"-d", dir, "--driver", d.name, "-e", sql});
  ASSERT_EQ(run.status, 0) << sql << ": " << run.err;
}

// The other program's change, which must keep every file's size (checked).
struct KeptCase {
  const char* name;
  const char* change;
};

class KeptTables : public ::testing::TestWithParam<std::tuple<Driver, KeptCase>> {};

// Statements of the keeping program after the other one's change: they write where the
// change moved or removed rows.
const char* const kKeptWrites[] = {
    "UPDATE t SET QTY = QTY + 1000 WHERE ID <= 200 OR ID >= 3900",
    "INSERT INTO t VALUES (15, 'between', 1, 'memo of a row between')",
    "DELETE FROM t WHERE ID BETWEEN 400 AND 460",
    "INSERT INTO t VALUES (5, 'first', 2, NULL)",
};

TEST_P(KeptTables, AChangeThatKeepsSizesAndTimesIsNoticed) {
  const auto& [d, c] = GetParam();
  TempDir root;
  const std::string dir = root.file("kept"), ref = root.file("fresh");
  std::filesystem::create_directories(dir);
  make_fixture(dir, d, 400);
  Database db(dir, d.name);
  // The table is kept after a write of this program, then seen once more at a moment its
  // files count as just written (their times a little ahead, so that a slow machine cannot let
  // the tick pass first): the sightings this program reuses a table on.
  db.execute("UPDATE t SET QTY = QTY + 1 WHERE ID = 10");
  {
    struct timespec ahead;
    ::clock_gettime(CLOCK_REALTIME, &ahead);
    ahead.tv_sec += 5;
    std::map<std::string, KeptStamp> now = kept_stamps(dir);
    for (auto& [path, s] : now) s.modified = ahead;
    set_kept_times(now);
  }
  {
    StatementResult seen = db.execute("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(seen.rows->next());
  }
  copy_folder(dir, ref);

  const std::map<std::string, KeptStamp> before = kept_stamps(dir);
  run_other_program(dir, d, c.change);
  run_other_program(ref, d, c.change);
  const std::map<std::string, KeptStamp> after = kept_stamps(dir);
  ASSERT_EQ(after.size(), before.size()) << "the change made or removed files";
  for (const auto& [path, s] : before)
    ASSERT_EQ(after.at(path).size, s.size) << "the change resized " << path;
  set_kept_times(before);

  for (const char* sql : kKeptWrites) {
    StatementResult mine = db.execute(sql);
    StatementResult theirs = Database(ref, d.name).execute(sql);
    EXPECT_EQ(mine.rows_affected, theirs.rows_affected) << sql;
  }
  const TableState got = read_state(dir, d, "t"), want = read_state(ref, d, "t");
  EXPECT_EQ(got.problem, "");
  EXPECT_EQ(got.rows, want.rows);
  expect_indexes_match(dir, d, "t", std::string(c.name) + ": indexes");
}

// Paradox: rows leave a block (its count), a block empties (the chain), rows move to another
// block by their new key. dBASE: records and index entries change in place.
const KeptCase kKeptCases[] = {
    {"MoveKeys", "UPDATE t SET ID = ID + 10000 WHERE ID BETWEEN 100 AND 160"},
    {"DeleteRun", "DELETE FROM t WHERE ID BETWEEN 1000 AND 1600"},
};

std::string kept_name(const ::testing::TestParamInfo<std::tuple<Driver, KeptCase>>& info) {
  return std::string(std::string(std::get<0>(info.param).ext) == ".db" ? "Paradox" : "Dbase") +
         "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(OtherProgram, KeptTables,
                         ::testing::Combine(::testing::Values(kParadox, kDbase),
                                            ::testing::ValuesIn(kKeptCases)),
                         kept_name);

// A table a selection kept open is reused by the next one only while its files are as it last
// saw them: a change within the tick of that sighting, and a file put in the place of another
// with the same size and time, are both seen.
class KeptReads : public ::testing::TestWithParam<Driver> {};

double kept_qty(Database& db) {
  StatementResult r = db.execute("SELECT QTY FROM t WHERE ID = 10");
  EXPECT_TRUE(r.rows->next());
  return r.rows->row()[0].as_double();
}

void shift_kept_times(const std::string& dir, int seconds) {
  struct timespec to;
  ::clock_gettime(CLOCK_REALTIME, &to);
  to.tv_sec += seconds;
  std::map<std::string, KeptStamp> now = kept_stamps(dir);
  for (auto& [path, s] : now) s.modified = to;
  set_kept_times(now);
}

TEST_P(KeptReads, AChangeInTheTickOfTheLastSightingIsSeen) {
  const Driver& d = GetParam();
  TempDir root;
  const std::string dir = root.file("kept");
  std::filesystem::create_directories(dir);
  make_fixture(dir, d, 40);
  shift_kept_times(dir, 5);  // the files count as just written when the selection sees them
  Database db(dir, d.name);
  ASSERT_EQ(kept_qty(db), 37);
  const std::map<std::string, KeptStamp> before = kept_stamps(dir);
  run_other_program(dir, d, "UPDATE t SET QTY = 99 WHERE ID = 10");
  const std::map<std::string, KeptStamp> after = kept_stamps(dir);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [path, s] : before) ASSERT_EQ(after.at(path).size, s.size) << path;
  set_kept_times(before);
  EXPECT_EQ(kept_qty(db), 99);
}

TEST_P(KeptReads, AFilePutInPlaceWithTheSameSizeAndTimeIsSeen) {
  const Driver& d = GetParam();
  TempDir root;
  const std::string dir = root.file("kept"), other = root.file("other");
  std::filesystem::create_directories(dir);
  make_fixture(dir, d, 40);
  shift_kept_times(dir, -30);  // long settled: only which file the name leads to can tell
  struct stat folder;
  ASSERT_EQ(::stat(dir.c_str(), &folder), 0);
  Database db(dir, d.name);
  ASSERT_EQ(kept_qty(db), 37);
  copy_folder(dir, other);
  run_other_program(other, d, "UPDATE t SET QTY = 99 WHERE ID = 10");
  const std::map<std::string, KeptStamp> mine = kept_stamps(dir);
  std::map<std::string, KeptStamp> theirs = kept_stamps(other);
  ASSERT_EQ(theirs.size(), mine.size());
  for (auto& [path, s] : theirs) {
    const std::string target = dir + "/" + std::filesystem::path(path).filename().string();
    ASSERT_EQ(s.size, mine.at(target).size) << path;
    s.modified = mine.at(target).modified;
  }
  set_kept_times(theirs);
  for (const auto& [path, s] : theirs) {
    const std::string target = dir + "/" + std::filesystem::path(path).filename().string();
    ASSERT_EQ(::rename(path.c_str(), target.c_str()), 0) << path;
  }
  // The folder's time too, as if no name in it had changed.
  struct timespec times[2] = {{0, UTIME_OMIT}, folder.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
  EXPECT_EQ(kept_qty(db), 99);
}

INSTANTIATE_TEST_SUITE_P(OtherProgram, KeptReads, ::testing::Values(kParadox, kDbase),
                         [](const ::testing::TestParamInfo<Driver>& info) {
                           return std::string(info.param.ext) == ".db" ? "Paradox" : "Dbase";
                         });

}  // namespace
}  // namespace tessaly::testing
