/*
 * Checks how the server takes its settings from outside: which .env file is loaded and what its
 * lines set, the version text, and the listen address and chat URL built from PORT. The tests work
 * on state the whole process shares, the environment and the working directory, so scoped guards
 * hold each change. A guard has to be in place before the call under test, since LoadEnvFrom sets
 * real variables.
 */
#include "server/env.h"
#include "server/routes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/log.h"
#include "server_test_util.h"
#include "support/env_guard.h"

namespace tolvex::server {
namespace {

namespace fs = std::filesystem;

// The tests that set variables of the environment skip while a server of
// this program (started by a test before them) runs: see support/env_guard.h.

TEST(LoadEnv, LineRules) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  TempDir dir;
  std::string path = dir.Write(".env",
                               "# a comment\n"
                               "\n"
                               "TVX_SPACED = two words \n"
                               "TVX_TWO_EQ=a=b\n"
                               "TVX_NOEQ\n"
                               "   # indented comment\n"
                               "TVX_PRESET=from-file\n"
                               "TVX_EMPTY=filled\n"
                               "TVX_QUOTED=\"q v\"\n"
                               "=nokey\n");
  // What the file sets is put back with these.
  ScopedEnv env{{"TVX_PRESET", "keep"},       {"TVX_EMPTY", ""},          {"TVX_SPACED", std::nullopt},
                {"TVX_TWO_EQ", std::nullopt}, {"TVX_NOEQ", std::nullopt}, {"TVX_QUOTED", std::nullopt}};
  LogCapture logs;
  auto res = LoadEnvFrom({path});
  EXPECT_EQ(res.path, path);
  // Blanks around both the key and the value are dropped; the one inside the value stays.
  EXPECT_EQ(std::string(std::getenv("TVX_SPACED")), "two words");
  // The line is split at its first equals sign, so the rest belong to the value.
  EXPECT_EQ(std::string(std::getenv("TVX_TWO_EQ")), "a=b");
  EXPECT_EQ(std::getenv("TVX_NOEQ"), nullptr);
  EXPECT_EQ(std::string(std::getenv("TVX_PRESET")), "keep");
  // A variable that is set but empty counts as unset: the file fills it, while the non-empty
  // TVX_PRESET keeps its value.
  EXPECT_EQ(std::string(std::getenv("TVX_EMPTY")), "filled");
  EXPECT_EQ(std::string(std::getenv("TVX_QUOTED")), "\"q v\"");
  // The keys are those really set, in file order, so TVX_PRESET is absent.
  EXPECT_TRUE(logs.Contains("Loaded .env from " + path + " (keys: [TVX_SPACED TVX_TWO_EQ TVX_EMPTY TVX_QUOTED])"))
      << logs.Text();
  // Values never reach the log.
  EXPECT_FALSE(logs.Contains("two words"));
}

TEST(LoadEnv, OnlyFirstReadableCandidate) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  TempDir dir;
  std::string first = dir.Write("a.env", "TVX_FIRST=1\n");
  std::string second = dir.Write("b.env", "TVX_SECOND=2\n");
  ScopedEnv env{{"TVX_FIRST", std::nullopt}, {"TVX_SECOND", std::nullopt}};
  LogCapture logs;
  // A missing candidate is passed over and the search ends at the first file read; files are not
  // merged.
  auto res = LoadEnvFrom({dir.path() + "/missing.env", first, second});
  EXPECT_EQ(res.path, first);
  EXPECT_NE(std::getenv("TVX_FIRST"), nullptr);
  EXPECT_EQ(std::getenv("TVX_SECOND"), nullptr);
}

TEST(LoadEnv, NoFileWarns) {
  TempDir dir;
  LogCapture logs;
  auto res = LoadEnvFrom({dir.path() + "/x", dir.path() + "/y"});
  EXPECT_TRUE(res.path.empty());
  EXPECT_TRUE(logs.Contains("Warning: .env file not found (searched: [" + dir.path() + "/x " + dir.path() + "/y])"))
      << logs.Text();
}

TEST(LoadEnv, CandidatesInOrder) {
  auto c = EnvCandidates();
  // Fatal, because the lines below index the first three entries.
  ASSERT_GE(c.size(), 3u);
  EXPECT_EQ(c[0], ".env");
  EXPECT_EQ(c[1], "../agent/.env");
  EXPECT_EQ(fs::path(c[2]).filename(), ".env");
  EXPECT_TRUE(fs::path(c[2]).is_absolute());
}

TEST(Version, FileRules) {
  TempDir dir;
  // VERSION is looked up in the working directory, here still empty, which gives the default.
  ScopedCwd cwd(dir.path());
  EXPECT_EQ(GetVersion(), "1.0.0");
  dir.Write("VERSION", "2.3.4\n");
  EXPECT_EQ(GetVersion(), "2.3.4");
  // A blank file yields an empty version; the default is for a missing file only.
  dir.Write("VERSION", "  \n\t");
  EXPECT_EQ(GetVersion(), "");
}

TEST(ListenAddress, PortForms) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  {
    ScopedEnv p("PORT", std::nullopt);
    EXPECT_EQ(ListenAddress(), ":4015");
    EXPECT_EQ(OwnChatURL(), "http://127.0.0.1:4015/chat");
  }
  {
    ScopedEnv p("PORT", "8080");
    EXPECT_EQ(ListenAddress(), ":8080");
    EXPECT_EQ(OwnChatURL(), "http://127.0.0.1:8080/chat");
  }
  {
    // A leading colon is accepted and not doubled in either result.
    ScopedEnv p("PORT", ":9000");
    EXPECT_EQ(ListenAddress(), ":9000");
    EXPECT_EQ(OwnChatURL(), "http://127.0.0.1:9000/chat");
  }
}

}  // namespace
}  // namespace tolvex::server
