// The test support's rule for the environment: a server it starts has its
// environment complete before anything of it runs, and a change while it
// runs fails the test that makes it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "server_test_util.h"
#include "support/env_guard.h"
#include "support/server/live_server.h"

namespace tolvex::server {
namespace {

TEST(ServerEnvironment, StartServerChangesNothingWhileTheServerRunsAndTheRuleHoldsForOthers) {
  // Its server is the only one: a server another test of this program left
  // running would count, and setting the environment for this one breaks
  // the rule for that one.
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  TempDir dir;
  test_support::ScopedEnv env;
  test_support::UseDataDir(env, dir.path());
  std::optional<test_support::RunningServer> running;
  {
    auto s = test_support::StartServer(dir.path());
    ASSERT_TRUE(s.ok()) << s.error().message();
    running = std::move(*s);
  }
  // Start-up itself broke no rule (PORT used to be set once it ran).
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(test_support::ServersRunning(), 1);
  const char* port = std::getenv("PORT");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(std::string(port), std::to_string(running->port));

  EXPECT_NONFATAL_FAILURE(::setenv("TVX_WHILE_UP", "1", 1), "setenv(TVX_WHILE_UP) while 1 server(s) run");
  EXPECT_NONFATAL_FAILURE(::unsetenv("TVX_WHILE_UP"), "unsetenv(TVX_WHILE_UP) while 1 server(s) run");

  // Taken down whole, as the program stops: a server whose capabilities
  // went on running would be left to the tests after this one.
  running->Stop();
  running.reset();
  EXPECT_EQ(test_support::ServersRunning(), 0);
  // Once it has stopped, the environment is the test's again.
  ::setenv("TVX_AFTER", "1", 1);
  ::unsetenv("TVX_AFTER");
  EXPECT_FALSE(HasFailure());
}

}  // namespace
}  // namespace tolvex::server
