// The real program killed (SIGKILL) at random moments of every kind of write on a big table of
// both formats; after each kill the table must be whole (see crash_fixture.h). The moments are
// drawn from a seed that the test prints; TESSALY_CRASH_SEED=n repeats a run.
#include <signal.h>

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
constexpr int kKills = 6;

std::vector<std::string> tool_args(const std::string& dir, const Driver& d,
                                   const std::string& sql) {
  return {"-d", dir, "--driver", d.name, "--format", "csv", "-e", sql};
}

using Param = std::tuple<Driver, WriteCase>;

class RealKills : public ::testing::TestWithParam<Param> {};

TEST_P(RealKills, KilledAtRandomMomentsTheTableStaysWhole) {
  const auto& [d, c] = GetParam();
  uint64_t seed = std::random_device{}();
  if (const char* env = std::getenv("TESSALY_CRASH_SEED")) seed = std::strtoull(env, nullptr, 10);
  std::cout << "seed " << seed << " (TESSALY_CRASH_SEED repeats it)" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);

  TempDir root;
  const std::string fixture = root.file("before");
  std::filesystem::create_directories(fixture);
  make_fixture(fixture, d, kRows, 100);
  const TableState before = read_state(fixture, d, c.table);
  ASSERT_EQ(before.problem, "");

  // The statement run to its end once, to know the state after it and how long it takes.
  const std::string done = root.file("after");
  copy_folder(fixture, done);
  const auto start = std::chrono::steady_clock::now();
  const ProgramRun reference = run_program(kTool, tool_args(done, d, c.sql));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(reference.status, 0) << reference.err;
  const TableState after = read_state(done, d, c.table);
  ASSERT_EQ(after.problem, "");
  ASSERT_NE(before, after) << "the statement changes nothing";
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(took).count();

  for (int k = 0; k < kKills; ++k) {
    // Mostly within the statement's run, now and then just past it.
    const auto delay = std::uniform_int_distribution<int64_t>(0, span + span / 10)(rng);
    const std::string dir = root.file("kill-" + std::to_string(k));
    copy_folder(fixture, dir);
    StartedProgram p = start_program(kTool, tool_args(dir, d, c.sql));
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ::kill(p.pid, SIGKILL);
    const ProgramRun run = finish(p);
    ASSERT_TRUE(run.signal == SIGKILL || run.status == 0) << run.err;
    expect_whole(dir, d, c, before, after,
                 std::string(c.sql) + ", killed after " + std::to_string(delay) + " us of a " +
                     std::to_string(span) + " us run" + (run.signal ? "" : " (it had finished)"));
    std::filesystem::remove_all(dir);
  }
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
