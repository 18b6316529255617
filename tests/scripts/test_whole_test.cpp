// scripts/test-whole as a developer meets it: its exit status and what it
// says, run on a build of stand-in programs (shell scripts that answer as a
// GoogleTest program does).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace tolvex {
namespace {

using test_support::TempDir;

// A program whose two tests pass; it notes the seed it was given.
constexpr const char* kPasses = R"sh(#!/bin/sh
for a in "$@"; do case "$a" in --gtest_random_seed=*) echo "given seed ${a#*=}";; esac; done
echo "[==========] 2 tests from 1 test suite ran. (1 ms total)"
echo "[  PASSED  ] 2 tests."
)sh";
// A program that runs no test and exits 0 (a filter that matches none, or an
// argument it refused after printing its usage).
constexpr const char* kRunsNone = R"sh(#!/bin/sh
echo "[==========] 0 tests from 0 test suites ran. (0 ms total)"
echo "[  PASSED  ] 0 tests."
)sh";

using Outcome = test_support::ProgramRun;

class TestWhole : public ::testing::Test {
 protected:
  // A build whose test programs are `programs` (name, script).
  void Build(const std::vector<std::pair<std::string, std::string>>& programs) {
    std::string list;
    for (const auto& [name, script] : programs) {
      const std::string path = dir_.Write("tests/" + name, script);
      ::chmod(path.c_str(), 0755);
      list += path + "\t" + dir_.path() + "/tests\n";
    }
    dir_.Write("test_programs.txt", list);
  }

  // scripts/test-whole with these arguments and TOLVEX_TEST_SEED (unset when
  // none).
  Outcome RunScript(const std::vector<std::string>& args, std::optional<std::string> seed) {
    proc::Options o;
    o.program = std::string(TOLVEX_SOURCE_DIR) + "/scripts/test-whole";
    o.args = args;
    o.env = {{"BUILD_DIR", dir_.path()}, {"JOBS", "2"}};
    if (seed) {
      o.env["TOLVEX_TEST_SEED"] = *seed;
    } else {
      o.drop_env = {"TOLVEX_TEST_SEED"};
    }
    return test_support::RunProgram(o);
  }

  // What a program wrote in its run, "" when it did not run.
  std::string LogOf(const std::string& name) {
    std::ifstream in(dir_.path() + "/whole-runs/" + name + ".log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDir dir_{"tolvex-test-whole"};
};

TEST_F(TestWhole, RunsTheNamedProgramsWithTheSeedItPrints) {
  Build({{"test_alpha", kPasses}, {"test_beta", kPasses}});
  auto r = RunScript({"test_alpha"}, "4242");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("all 1 programs passed run whole with --gtest_random_seed=4242"), std::string::npos) << r.out;
  EXPECT_NE(LogOf("test_alpha").find("given seed 4242"), std::string::npos);
  EXPECT_EQ(LogOf("test_beta"), "");

  // Without a seed, the one it prints is the one every program was given.
  r = RunScript({}, std::nullopt);
  EXPECT_EQ(r.status, 0) << r.out;
  const auto at = r.out.find("TOLVEX_TEST_SEED=");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string seed = r.out.substr(at + 17, r.out.find(' ', at) - at - 17);
  EXPECT_NE(LogOf("test_alpha").find("given seed " + seed + "\n"), std::string::npos) << seed;
  EXPECT_NE(LogOf("test_beta").find("given seed " + seed + "\n"), std::string::npos) << seed;
}

// A name that matches no program stands for a check that would never run:
// nothing runs and the name is given.
TEST_F(TestWhole, ANameThatMatchesNoProgramIsRefused) {
  Build({{"test_alpha", kPasses}, {"test_beta", kPasses}});
  ASSERT_EQ(RunScript({"test_beta"}, "3").status, 0);
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"test_alpha", "test_alpah"}, std::vector<std::string>{"test_alpah"}}) {
    SCOPED_TRACE(names.back());
    auto r = RunScript(names, "7");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("no test program named test_alpah"), std::string::npos) << r.out;
    EXPECT_EQ(LogOf("test_alpha"), "");
    // The last run's logs stay.
    EXPECT_NE(LogOf("test_beta").find("given seed 3"), std::string::npos);
  }
  // An empty name (an unset variable in a caller's command) is refused as
  // such, alone or among others.
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{""}, std::vector<std::string>{"test_alpha", ""}}) {
    SCOPED_TRACE(names.size());
    auto r = RunScript(names, "7");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("test-whole: an empty name names no test program"), std::string::npos) << r.out;
    EXPECT_EQ(LogOf("test_alpha"), "");
  }
}

// GoogleTest repeats an order only for a seed from 1 to 99999: it takes 0 as
// a seed from the clock, folds a larger one, and runs no test at all for a
// text that is no 32-bit number. Each is refused before anything runs.
TEST_F(TestWhole, ASeedThatRepeatsNoOrderIsRefused) {
  Build({{"test_alpha", kPasses}});
  for (const char* seed : {"abc", "0", "2147483648", "100000", "-5", "007", "12 3"}) {
    SCOPED_TRACE(seed);
    auto r = RunScript({}, seed);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(std::string("TOLVEX_TEST_SEED=") + seed + " is no seed"), std::string::npos) << r.out;
    EXPECT_EQ(LogOf("test_alpha"), "");
  }
  for (const char* seed : {"1", "99999"}) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(RunScript({}, seed).status, 0);
  }
}

TEST_F(TestWhole, AProgramThatRanNoTestFails) {
  Build({{"test_alpha", kPasses}, {"test_empty", kRunsNone}});
  auto r = RunScript({}, "11");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("FAILED  test_empty (ran no test"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 of 2 programs failed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("passed  test_alpha"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tolvex
