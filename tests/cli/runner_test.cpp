// slt-runner end to end: our own scripts on the real engine, for both drivers.
#include <gtest/gtest.h>

#include "common/run_program.h"

namespace tessaly::testing {
namespace {

const std::string kRunner = TESSALY_BINARY_DIR "/slt-runner";
const std::string kData = TESSALY_CLI_TEST_DATA;

// Parameterised by the default driver the runner is given.
class RunnerTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RunnerTest, PassingScript) {
  ProgramRun r = run_program(kRunner, {"--driver", GetParam(), kData + "/sample.test"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "13 passed, 0 failed, 2 skipped\n") << r.err;
}

TEST_P(RunnerTest, FailingScriptCountsAndExplains) {
  ProgramRun r = run_program(kRunner, {"-v", "--driver", GetParam(), kData + "/failing.test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "2 passed, 2 failed, 0 skipped\n");
  EXPECT_NE(r.err.find("failing.test:8: expected 1 values, got 1 that differ\n"
                       "  SQL: SELECT x + 1 FROM t2\n  expected:\n    7\n  got:\n    6\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("failing.test:13: statement failed: "), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Drivers, RunnerTest, ::testing::Values("PARADOX", "DBASE"));

TEST(Runner, SeveralFilesAndUsage) {
  ProgramRun r = run_program(kRunner, {kData + "/sample.test", kData + "/failing.test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("sample.test: 13 passed, 0 failed, 2 skipped\n"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1),
            "15 passed, 2 failed, 2 skipped\n");
  EXPECT_EQ(run_program(kRunner, {}).status, 2);
  EXPECT_EQ(run_program(kRunner, {"--driver", "ORACLE", "x.test"}).status, 2);
  EXPECT_EQ(run_program(kRunner, {kData + "/missing.test"}).status, 1);
}

}  // namespace
}  // namespace tessaly::testing
