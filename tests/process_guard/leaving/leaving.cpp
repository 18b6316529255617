// Tests that each leave something of the process changed, or put it back;
// test_process_guard runs them one by one and reads what the watch says.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "support/env_guard.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using tolvex::test_support::ScopedEnv;

TEST(Leaves, AVariableSet) { ::setenv("TVX_GUARD_LEFT", "behind", 1); }

TEST(Leaves, AVariableUnset) { ::unsetenv("TVX_GUARD_PRESET"); }

TEST(Leaves, AVariableChanged) { ::setenv("TVX_GUARD_PRESET", "changed", 1); }

TEST(Leaves, TheWorkingDirectory) { std::filesystem::current_path("/"); }

TEST(Leaves, TheFileModeMask) { ::umask(077); }

TEST(Leaves, TheLogSink) {
  tolvex::log::SetSinkForTesting([](std::string_view) {});
}

TEST(PutsBack, EverythingThroughScopes) {
  ScopedEnv env{{"TVX_GUARD_LEFT", "for a while"}, {"TVX_GUARD_PRESET", std::nullopt}};
  env.Set("TVX_GUARD_PRESET", "again");
  tolvex::test_support::ScopedCwd cwd("/");
  tolvex::test_support::ScopedTZ tz("UTC");
}

// Set once for the whole program by the support library.
TEST(PutsBack, NothingOfAVariableKeptForTheProgram) { tolvex::test_support::PrivateConfigDir("tvx-guard"); }

// A server shared by the tests after it: it runs on with the environment it
// was started with, until a later test takes it down and puts that back.
struct Shared {
  ScopedEnv env;
  tolvex::test_support::ServerUp up;
};
Shared* g_shared = nullptr;

TEST(Shared, AServerStartedAndKept) {
  g_shared = new Shared();
  g_shared->env.Set("TVX_GUARD_SERVER", "its own");
  g_shared->up = tolvex::test_support::ServerUp::Mark();
}

TEST(Shared, AServerTakenDownWithItsEnvironment) {
  ASSERT_TRUE(g_shared);
  g_shared->up = {};
  delete g_shared;
  g_shared = nullptr;
}

TEST(Shared, AServerTakenDownWithoutItsEnvironment) {
  ASSERT_TRUE(g_shared);
  g_shared->up = {};
  g_shared->env.Keep();
  delete g_shared;
  g_shared = nullptr;
}

// A server started and stopped within the test holds nothing afterwards.
TEST(Stopped, AServerStartedInTheTest) {
  ::setenv("TVX_GUARD_LEFT", "by the stopped one", 1);
  auto up = tolvex::test_support::ServerUp::Mark();
  up = {};
}

class SuiteLeaves : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("TVX_GUARD_SUITE", "left by the suite", 1); }
};

TEST_F(SuiteLeaves, Nothing) {}

}  // namespace
