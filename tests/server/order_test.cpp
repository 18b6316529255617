// The order in which the built program acts, read from its log: the actions
// of one configuration change that touches many sections, and the start-up
// steps of the capabilities.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "settings/agent_process.h"
#include "live_server.h"
#include "support/log_capture.h"

namespace tolvex::server {
namespace {

using settings::testing::Agent;
using settings::testing::AgentBinary;

// Where the first of `alternatives` stands in `log` (npos when none does).
size_t Position(const std::string& log, const std::vector<std::string>& alternatives) {
  size_t best = std::string::npos;
  for (const auto& a : alternatives) best = std::min(best, log.find(a));
  return best;
}

// Every step's line is there, each after the one before.
void ExpectInOrder(const std::string& log, const std::vector<std::vector<std::string>>& steps) {
  size_t last = 0;
  std::string last_text;
  for (const auto& step : steps) {
    size_t at = Position(log, step);
    ASSERT_NE(at, std::string::npos) << "missing: " << step.front() << "\n" << log;
    EXPECT_GT(at, last) << step.front() << " came before " << last_text << "\n" << log;
    last = at;
    last_text = step.front();
  }
}

TEST(ActionOrder, OneConfigChangeActsSectionBySection) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  TempDir dir;
  {
    Agent agent(dir, 0);
    ASSERT_TRUE(agent.started());
    // One change that every action answers, with nothing running that it
    // would need (the MCP server listed is not there).
    auto posted = agent.Call("POST", "/config",
                             R"({"tasks":{"enabled":true},)"
                             R"("memory":{"enabled":true},)"
                             R"("filesystem":{"enabled":false},)"
                             R"("telemetry":{"enabled":true},)"
                             R"("operator":{"enabled":true},)"
                             R"("skills":{"enabled":true},)"
                             R"("agents":{"group":"order-test"},)"
                             R"("scheduler":{"interval":"2h"},)"
                             R"("reflection":{"interval":"3h"},)"
                             R"("mcp":{"enabled":true,"servers":[{"name":"none","url":"http://127.0.0.1:9/mcp"}]}})");
    ASSERT_EQ(posted.status, 200) << posted.body;
    // The last action runs in the background.
    ASSERT_TRUE(agent.LogHas("🔌 Re-initializing 1 external MCP servers...")) << agent.Log();
    const std::string log = agent.Log();
    ExpectInOrder(log, {
                           // The task tools follow the merged record before it is saved.
                           {"📋 Task tools enabled dynamically"},
                           {"✅ Config saved successfully"},
                           {"✅ Memory manager enabled dynamically", "⚠️  Failed to update memory manager"},
                           {"✅ Filesystem disabled"},
                           {"⚠️  Telemetry endpoint not configured"},
                           {"🖥️  Browser provider re-initialized via config update"},
                           {"🎯 Skills manager reinitialized"},
                           {"🔄 Agents config changed: enabled=false, group=order-test"},
                           {"🔄 Scheduler configuration changed, restarting scheduler..."},
                           {"🔄 Reflection configuration changed, restarting reflection scheduler..."},
                           {"🔌 Re-initializing 1 external MCP servers..."},
                       });

    // For the next start: memory, the file store and the skills on; the
    // others off again.
    auto again = agent.Call("POST", "/config",
                            R"({"filesystem":{"enabled":true},"telemetry":{"enabled":false},)"
                            R"("operator":{"enabled":false},"mcp":{"enabled":false}})");
    ASSERT_EQ(again.status, 200) << again.body;
  }

  // Start-up: the tools first, then memory and recall, the file store, the
  // skills, the scheduler and reflection, and agent communication last.
  Agent next(dir, 0);
  ASSERT_TRUE(next.started());
  ASSERT_TRUE(next.LogHas("✅ HTTP server ready")) << next.Log();
  ExpectInOrder(next.Log(), {
                                {"📋 Task tools enabled"},
                                {"⏱️  Memory initialized", "⚠️  Memory init failed"},
                                {"🔍 Recall tool enabled"},
                                {"📁 Registered filesystem tools"},
                                {"🎯 Skills: Initialized"},
                                {"Scheduler not enabled, skipping initialization"},
                                {"Agent communication not enabled, skipping initialization"},
                                {"✅ HTTP server ready"},
                            });
}

TEST(ActionOrder, TheTaskSwitchActsBeforeTheSaveEvenWhenItFails) {
  Server();
  const auto stored = *config::GetConfig().Stored();
  test_support::LogCapture log;
  {
    // A folder where the file goes makes the save fail (the environment
    // stays as the running server read it).
    const std::string file = Server().dir.path() + "/agent-config.json";
    std::filesystem::remove(file);
    std::filesystem::create_directories(file + "/in-the-way");
    auto failed = Call("POST", "/config", R"({"tasks":{"enabled":false}})");
    EXPECT_EQ(failed.status, 500) << failed.body;
    std::filesystem::remove_all(file);
  }
  EXPECT_TRUE(log.Contains("📋 Tasks disabled (tools remain registered)"));
  EXPECT_TRUE(log.Contains("⚠️  Failed to save config: "));
  EXPECT_FALSE(config::GetConfig().Update(stored));
}

}  // namespace
}  // namespace tolvex::server
