// The watch on what a test leaves in its process (support/process_guard.h),
// as a test program meets it: a program of tests that leave things changed
// (leaving/leaving.cpp) is run one test, or one sequence, at a time.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_program.h"

namespace tolvex {
namespace {

const std::string kProgram = std::string(TOLVEX_BINARY_DIR) + "/tests/process_guard/leaving/process_guard_leaving";

test_support::ProgramRun RunLeaving(const std::string& filter) {
  proc::Options o;
  o.program = kProgram;
  o.args = {"--gtest_filter=" + filter};
  o.env = {{"TVX_GUARD_PRESET", "preset"}};
  o.drop_env = {"TVX_GUARD_LEFT", "TVX_GUARD_SERVER", "TVX_GUARD_SUITE"};
  o.dir = "/tmp";
  return test_support::RunProgram(o);
}

// Each test that leaves something changed fails, by its name, saying what
// it changed, the value before and after.
TEST(ProcessGuard, ATestThatLeavesTheProcessChangedFailsNamingWhat) {
  struct Case {
    const char* test;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"Leaves.AVariableSet", {"environment variable TVX_GUARD_LEFT: was unset, now \"behind\""}},
      {"Leaves.AVariableUnset", {"environment variable TVX_GUARD_PRESET: was \"preset\", now unset"}},
      {"Leaves.AVariableChanged", {"environment variable TVX_GUARD_PRESET: was \"preset\", now \"changed\""}},
      {"Leaves.TheWorkingDirectory", {"working directory: was /tmp, now /"}},
      {"Leaves.TheFileModeMask", {"file mode mask (umask): was ", ", now 0077"}},
      {"Leaves.TheLogSink", {"the log's sink (log::SetSinkForTesting): was standard error, now set"}},
      // A server started and stopped in the test holds nothing after it.
      {"Stopped.AServerStartedInTheTest",
       {"environment variable TVX_GUARD_LEFT: was unset, now \"by the stopped one\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test);
    const auto r = RunLeaving(c.test);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(std::string("the test ") + c.test + " left the process changed"), std::string::npos) << r.out;
    for (const auto& s : c.said) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    EXPECT_NE(r.out.find(std::string("[  FAILED  ] ") + c.test + " ("), std::string::npos) << r.out;
    // Said once: not again for the test's suite.
    EXPECT_EQ(r.out.find("the test suite "), std::string::npos) << r.out;
  }
}

// What a test puts back (ScopedEnv, ScopedCwd, ScopedTZ), and a variable the
// support library keeps for the whole program, pass.
TEST(ProcessGuard, WhatIsPutBackOrKeptForTheProgramPasses) {
  const auto r = RunLeaving("PutsBack.*");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 2 tests."), std::string::npos) << r.out;
}

// A server that runs on past its test keeps the environment it was started
// with; the test that takes it down puts that back, or fails naming it.
TEST(ProcessGuard, AServerKeptForLaterTestsHoldsItsEnvironmentUntilItIsDown) {
  auto r = RunLeaving("Shared.AServerStartedAndKept:Shared.AServerTakenDownWithItsEnvironment");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 2 tests."), std::string::npos) << r.out;

  r = RunLeaving("Shared.AServerStartedAndKept:Shared.AServerTakenDownWithoutItsEnvironment");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("[       OK ] Shared.AServerStartedAndKept ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the test Shared.AServerTakenDownWithoutItsEnvironment left the process changed"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("environment variable TVX_GUARD_SERVER: was unset, now \"its own\""), std::string::npos)
      << r.out;
}

// What a suite's own set-up leaves fails the program, naming the suite.
TEST(ProcessGuard, ASuiteThatLeavesTheProcessChangedFailsNamingIt) {
  const auto r = RunLeaving("SuiteLeaves.*");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("[       OK ] SuiteLeaves.Nothing ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the test suite SuiteLeaves (its SetUpTestSuite or TearDownTestSuite"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("environment variable TVX_GUARD_SUITE: was unset, now \"left by the suite\""), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace tolvex
