// The real program killed (SIGKILL) at random moments of every kind of write on a big table of
// both formats; after each kill the table must be whole (see crash_fixture.h). The moments are
// drawn from a seed that the test prints; TESSALY_CRASH_SEED=n repeats a run.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>
#include <tuple>

#include "crash/crash_fixture.h"

namespace tessaly::testing {
namespace {

const std::string kTool = TESSALY_BINARY_DIR "/tessaly-sql";
constexpr int kRows = 51200;  // 100 rows, doubled nine times
constexpr int kKills = 8;

std::vector<std::string> tool_args(const std::string& dir, const Driver& d,
                                   const std::string& sql) {
  return {"-d", dir, "--driver", d.name, "--format", "csv", "-e", sql};
}

// The folder's files with their sizes and change times, to see when a program starts writing.
std::string folder_stamp(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    struct stat st;
    if (::stat(e.path().c_str(), &st) != 0) continue;
    out += e.path().filename().string() + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ";";
  }
  return out;
}

bool still_running(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// Waits until the program changes something in `dir` (true) or ends (false).
bool wait_for_first_change(const std::string& dir, const std::string& stamp, pid_t pid) {
  while (still_running(pid)) {
    if (folder_stamp(dir) != stamp) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

using Clock = std::chrono::steady_clock;
int64_t micros(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

using Param = std::tuple<Driver, WriteCase>;

// `kills` runs of `c` on a table of `rows` rows, each killed at a random moment.
void kill_at_random_moments(const Driver& d, const WriteCase& c, int rows, int seed_rows,
                            int kills) {
  uint64_t seed = std::random_device{}();
  if (const char* env = std::getenv("TESSALY_CRASH_SEED")) seed = std::strtoull(env, nullptr, 10);
  std::cout << "seed " << seed << " (TESSALY_CRASH_SEED repeats it)" << std::endl;
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);

  TempDir root;
  const std::string fixture = root.file("before");
  std::filesystem::create_directories(fixture);
  make_fixture(fixture, d, rows, seed_rows);
  const TableState before = read_state(fixture, d, c.table);
  ASSERT_EQ(before.problem, "");

  // The statement run to its end once, to know the state after it, how long it runs and how
  // long it writes (from its first change in the folder to its end).
  const std::string done = root.file("after");
  copy_folder(fixture, done);
  const std::string done_stamp = folder_stamp(done);
  const auto start = Clock::now();
  StartedProgram p = start_program(kTool, tool_args(done, d, c.sql));
  wait_for_first_change(done, done_stamp, p.pid);
  const auto first_change = Clock::now();
  const ProgramRun reference = finish(p);
  const int64_t run_span = micros(Clock::now() - start);
  const int64_t write_span = micros(Clock::now() - first_change);
  ASSERT_EQ(reference.status, 0) << reference.err;
  const TableState after = read_state(done, d, c.table);
  ASSERT_EQ(after.problem, "");
  ASSERT_NE(before, after) << "the statement changes nothing";

  for (int k = 0; k < kills; ++k) {
    // A quarter of the kills fall anywhere in the run, the others while it writes (the short
    // part where a kill can do harm); now and then just past the end.
    const bool in_writes = k % 4 != 0;
    const int64_t span = in_writes ? write_span : run_span;
    const int64_t delay = std::uniform_int_distribution<int64_t>(0, span + span / 10)(rng);
    const std::string dir = root.file("kill-" + std::to_string(k));
    copy_folder(fixture, dir);
    const std::string stamp = folder_stamp(dir);
    StartedProgram run_k = start_program(kTool, tool_args(dir, d, c.sql));
    if (in_writes) wait_for_first_change(dir, stamp, run_k.pid);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ::kill(run_k.pid, SIGKILL);
    const ProgramRun run = finish(run_k);
    ASSERT_TRUE(run.signal == SIGKILL || run.status == 0) << run.err;
    expect_whole(dir, d, c, before, after,
                 std::string(c.sql) + ", killed " + std::to_string(delay) + " us after its " +
                     (in_writes ? "first change (of " : "start (of ") + std::to_string(span) +
                     " us)" + (run.signal ? "" : ", but it had finished"));
    std::filesystem::remove_all(dir);
  }
}

class RealKills : public ::testing::TestWithParam<Param> {};

TEST_P(RealKills, KilledAtRandomMomentsTheTableStaysWhole) {
  kill_at_random_moments(std::get<0>(GetParam()), std::get<1>(GetParam()), kRows, 100, kKills);
}

// 128,000 rows (about 13 MB of records and as much memo text): more than any buffer of a write
// holds (the files' held bytes, the journal's, the rows and ids kept in memory before they go to
// temporary files), so that bytes reach the files while the write goes on.
class BigRealKills : public ::testing::TestWithParam<Param> {};

TEST_P(BigRealKills, KilledAtRandomMomentsTheTableStaysWhole) {
  constexpr int kBigRows = 128000;  // 125 rows, doubled ten times
  kill_at_random_moments(std::get<0>(GetParam()), std::get<1>(GetParam()), kBigRows, 125, 3);
}

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  return std::string(std::string(std::get<0>(info.param).ext) == ".db" ? "Paradox" : "Dbase") +
         "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Writes, RealKills,
                         ::testing::Combine(::testing::Values(kParadox, kDbase),
                                            ::testing::ValuesIn(write_cases())),
                         param_name);

}  // namespace
}  // namespace tessaly::testing

namespace tessaly::testing {
namespace {

std::vector<WriteCase> big_write_cases() {
  std::vector<WriteCase> out;
  for (const WriteCase& c : write_cases()) {
    const std::string name = c.name;
    if (name == "Update" || name == "InsertSelect" || name == "Delete") out.push_back(c);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(BigWrites, BigRealKills,
                         ::testing::Combine(::testing::Values(kParadox, kDbase),
                                            ::testing::ValuesIn(big_write_cases())),
                         param_name);

}  // namespace
}  // namespace tessaly::testing
