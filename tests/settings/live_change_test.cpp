// A change posted to /config reaches the running program: the built server is
// started as a child process with the file store, tasks and the scheduler
// off; one POST switches them on; their routes and tools then answer as
// started, the file keeps the change, and the next start's banner shows it;
// a section sent again with its stored values still runs its action; what
// the model changes with config_set is in force at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "settings/agent_process.h"
#include "platform/json.h"
#include "support/model_server.h"

namespace tolvex::settings {
namespace {

using json::Json;
using server::TempDir;
using testing::Agent;
using testing::AgentBinary;

// The banner's label of a feature, as printed lit or dim.
bool Lit(const std::string& banner, const std::string& name) {
  return banner.find("\033[32m" + name) != std::string::npos;
}
bool Dim(const std::string& banner, const std::string& name) {
  return banner.find("\033[2m" + name) != std::string::npos;
}

size_t TaskTools(const Agent::Reply& r) {
  return r.json.is_object() && r.json.contains("task_tools") && r.json["task_tools"].is_array()
             ? r.json["task_tools"].size()
             : 0;
}

TEST(ConfigLiveChange, PostedCapabilitiesStartAndShow) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  TempDir dir;
  const int port = 0;  // each run takes a free port
  {
    Agent agent(dir, port);
    ASSERT_TRUE(agent.started());
    // The defaults: file store, tasks and scheduler off.
    EXPECT_TRUE(Dim(agent.banner(), "Files")) << agent.banner();
    EXPECT_TRUE(Dim(agent.banner(), "Scheduler")) << agent.banner();
    auto files = agent.Call("GET", "/files");
    EXPECT_EQ(files.status, 400) << files.body;
    EXPECT_EQ(files.json.value("error", ""), "Filesystem is disabled");
    EXPECT_EQ(agent.Call("GET", "/scheduler/status").json.value("running", true), false);
    EXPECT_EQ(TaskTools(agent.Call("GET", "/tools/available")), 0u);

    auto posted = agent.Call("POST", "/config",
                             R"({"filesystem":{"enabled":true},"tasks":{"enabled":true},)"
                             R"("scheduler":{"enabled":true,"interval":"2h"}})");
    ASSERT_EQ(posted.status, 200) << posted.body;
    EXPECT_EQ(posted.json.value("success", false), true);

    // The file store serves its routes.
    files = agent.Call("GET", "/files");
    EXPECT_EQ(files.status, 200) << files.body;
    EXPECT_EQ(files.json.value("success", false), true);
    EXPECT_EQ(agent.Call("GET", "/files/stats").status, 200);
    // The task tools are registered and offered.
    EXPECT_EQ(TaskTools(agent.Call("GET", "/tools/available")), 6u);
    // The scheduler runs with the posted interval.
    auto sched =
        agent.GetUntil("/scheduler/status", [](const Agent::Reply& r) { return r.json.value("running", false); });
    EXPECT_EQ(sched.json.value("running", false), true) << sched.body << "\n" << agent.Log();
    EXPECT_TRUE(agent.LogHas("📋 Task tools enabled dynamically")) << agent.Log();
    EXPECT_TRUE(agent.LogHas("✅ Scheduler restarted successfully with interval: 2h")) << agent.Log();

    // The configuration API and the file both hold the change.
    auto got = agent.Call("GET", "/config");
    EXPECT_EQ(got.json["filesystem"].value("enabled", false), true);
    EXPECT_EQ(got.json["tasks"].value("enabled", false), true);
    EXPECT_EQ(got.json["scheduler"].value("interval", ""), "2h");
  }
  Json saved;
  {
    std::ifstream in(dir.path() + "/agent-config.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(json::Parse(text, &saved)) << text;
  }
  const Json& agent_cfg = saved.contains("agent") ? saved["agent"] : saved;
  EXPECT_EQ(agent_cfg["filesystem"].value("enabled", false), true);

  // The next start reads the saved change: the banner shows the file store
  // lit and the capabilities start with it. (The scheduler's flag is taken
  // while its start-up may still run in the background, so only its status
  // route is asked.)
  Agent again(dir, port);
  ASSERT_TRUE(again.started());
  EXPECT_TRUE(Lit(again.banner(), "Files")) << again.banner();
  EXPECT_EQ(again.Call("GET", "/files").status, 200);
  EXPECT_EQ(TaskTools(again.Call("GET", "/tools/available")), 6u);
  auto sched =
      again.GetUntil("/scheduler/status", [](const Agent::Reply& r) { return r.json.value("running", false); });
  EXPECT_EQ(sched.json.value("running", false), true) << sched.body;

  // The scheduler section sent again with the values it has still restarts
  // the scheduler.
  ASSERT_EQ(again.Log().find("🔄 Scheduler configuration changed"), std::string::npos) << again.Log();
  auto same = again.Call("POST", "/config", R"({"scheduler":{"enabled":true,"interval":"2h"}})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_TRUE(again.LogHas("🔄 Scheduler configuration changed, restarting scheduler...")) << again.Log();
  EXPECT_TRUE(again.LogHas("✅ Scheduler restarted successfully with interval: 2h")) << again.Log();
}

// What the model saves with config_set reaches the capabilities as a POST
// does: the skills it switches are in the next chat's prompt.
TEST(ConfigLiveChange, ConfigSetIsInForceAtOnce) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  test_support::ModelServer model([](const test_support::ModelRequest& r) {
    if (!r.HasToolResult() && r.LastUserText().find("switch") != std::string::npos) {
      return test_support::Reply::Call("config_set", R"({"skills":["beta"]})");
    }
    return test_support::Reply::Say("Done.");
  });
  TempDir dir;
  Json skill_a = {{"name", "alpha"}, {"instructions", "ALPHA-STEPS"}, {"enabled", true}};
  Json skill_b = {{"name", "beta"}, {"instructions", "BETA-STEPS"}, {"enabled", false}};
  {
    std::ofstream(dir.path() + "/agent-config.json")
        << Json{{"agent",
                 {{"setup_mode", true},
                  {"llm", {{"provider", "ollama"}, {"model", "m"}}},
                  {"skills", {{"enabled", true}, {"definitions", {skill_a, skill_b}}}}}}}
               .dump(2);
  }
  Agent agent(dir, 0, {{"OLLAMA_BASE_URL", model.URL()}});
  ASSERT_TRUE(agent.started());
  auto chat = [&](const std::string& text) {
    auto r = agent.Call("POST", "/chat", Json{{"message", text}, {"stream", false}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
  };
  chat("Please switch to the beta skill.");
  ASSERT_TRUE(agent.LogHas("✅ Config: Saved successfully")) << agent.Log();
  chat("Hello again.");
  auto chats = model.Chats();
  ASSERT_FALSE(chats.empty());
  const std::string& last = chats.back().raw;
  EXPECT_NE(last.find("BETA-STEPS"), std::string::npos) << last;
  EXPECT_EQ(last.find("ALPHA-STEPS"), std::string::npos) << last;
}

}  // namespace
}  // namespace tolvex::settings
