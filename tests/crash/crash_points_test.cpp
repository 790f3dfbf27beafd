// Writes stopped at chosen file-system operations: for every kind of write on both formats, the
// child program runs the statement on a small table and ends itself at operation n, as a crash
// would; then the table must be whole (see crash_fixture.h). The points are every operation
// of the statement or, when it makes many, an even sample of them including the first and last.
#include <cstdlib>
#include <tuple>

#include "core/fault_env.h"
#include "crash/crash_fixture.h"

namespace tessaly::testing {
namespace {

const std::string kChild = CRASH_CHILD;

// TESSALY_CRASH_POINTS=n asks for more (or all: 0) points.
int64_t max_points() {
  if (const char* env = std::getenv("TESSALY_CRASH_POINTS")) return std::atoll(env);
#ifdef TESSALY_CRASH_FEW_POINTS
  return 10;
#else
  return 40;
#endif
}

std::vector<int64_t> sample_points(int64_t total, int64_t most) {
  std::vector<int64_t> out;
  if (most <= 0 || total <= most) {
    for (int64_t n = 1; n <= total; ++n) out.push_back(n);
    return out;
  }
  for (int64_t i = 0; i < most; ++i) {
    int64_t n = 1 + (i * (total - 1) + (most - 1) / 2) / (most - 1);
    if (out.empty() || out.back() != n) out.push_back(n);
  }
  return out;
}

int64_t mutations_of(const ProgramRun& run) {
  const std::string tag = "mutations ";
  size_t at = run.out.find(tag);
  return at == std::string::npos ? -1 : std::atoll(run.out.c_str() + at + tag.size());
}

using Param = std::tuple<Driver, WriteCase>;

class CrashPoints : public ::testing::TestWithParam<Param> {};

TEST_P(CrashPoints, EveryPointLeavesTheTableWhole) {
  const auto& [d, c] = GetParam();
  TempDir root;
  const std::string fixture = root.file("before");
  std::filesystem::create_directories(fixture);
  make_fixture(fixture, d, 300);
  const TableState before = read_state(fixture, d, c.table);
  ASSERT_EQ(before.problem, "");

  const std::string done = root.file("after");
  copy_folder(fixture, done);
  const ProgramRun reference = run_program(kChild, {done, d.name, c.sql});
  ASSERT_EQ(reference.status, 0) << reference.err;
  const int64_t total = mutations_of(reference);
  ASSERT_GT(total, 0) << reference.out;
  const TableState after = read_state(done, d, c.table);
  ASSERT_EQ(after.problem, "");
  ASSERT_NE(before, after) << "the statement changes nothing";
  // The check itself passes both states (it writes to the table, so it runs on copies).
  for (const char* state : {"before", "after"}) {
    const std::string copy = root.file(std::string("check-") + state);
    copy_folder(root.file(state), copy);
    expect_whole(copy, d, c, before, after, std::string("the table ") + state + " the statement");
  }
  ASSERT_FALSE(HasFailure());

  // Past the first point that fails, the others are only listed (the first tells the story).
  std::string also_broken;
  for (int64_t n : sample_points(total, max_points())) {
    const std::string what = std::string(c.sql) + ", stopped at operation " + std::to_string(n) +
                             " of " + std::to_string(total);
    const std::string dir = root.file("at-" + std::to_string(n));
    copy_folder(fixture, dir);
    const ProgramRun run = run_program(kChild, {dir, d.name, c.sql, std::to_string(n)});
    // A statement that makes fewer operations this time simply finishes.
    ASSERT_TRUE(run.status == FaultEnv::kCrashExit || run.status == 0)
        << what << ": status " << run.status << " " << run.err;
    if (!HasFailure()) {
      expect_whole(dir, d, c, before, after, what);
    } else if (const TableState s = read_state(dir, d, c.table); s != before && s != after) {
      also_broken += " " + std::to_string(n);
    }
    std::filesystem::remove_all(dir);
  }
  if (!also_broken.empty()) ADD_FAILURE() << "also broken after the operations" << also_broken;
}

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  return std::string(std::string(std::get<0>(info.param).ext) == ".db" ? "Paradox" : "Dbase") +
         "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Writes, CrashPoints,
                         ::testing::Combine(::testing::Values(kParadox, kDbase),
                                            ::testing::ValuesIn(write_cases())),
                         param_name);

}  // namespace
}  // namespace tessaly::testing
