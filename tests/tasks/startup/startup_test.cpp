// Tasks, the scheduler and the reflection cycle through the capability's
// whole start-up (tools, background start, routes) and the configuration
// API's change hooks, served with /chat on 127.0.0.1:0 with the scripted
// model as the "ollama" provider.
#include <gtest/gtest.h>

#include "autonomy/capability.h"
#include "memory/section/section.h"
#include "migrations/schema.h"
#include "reflection/section/section.h"
#include "scheduler/section/section.h"
#include "settings/capability.h"
#include "support/host/capability_host.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tasks/harness.h"
#include "tasks/section/section.h"

namespace tolvex {
namespace {

using json::Json;
using test_support::CapabilityHost;
using test_support::ScopedEnv;
using test_support::TempDir;
using testing_support::FakeModel;
using testing_support::TaskServer;

TEST(TasksStartup, CapabilityServesThroughTheFullServer) {
  FakeModel model;
  TempDir dir;
  // Each ScopedEnv holds its value for the rest of the scope, and all of them are in place before
  // the host starts, so the data directory, the config file and the model address it finds belong
  // to this test.
  ScopedEnv data("DATA_DIR", dir.path() + "/data");
  ScopedEnv conf("CONFIG_PATH", dir.path() + "/agent-config.json");
  ScopedEnv ollama("OLLAMA_BASE_URL", model.URL());
  ScopedEnv key("AGENT_API_KEY", std::nullopt);

  config::AgentConfig cfg = config::DefaultAgentConfig();
  cfg.llm.provider = "ollama";
  cfg.llm.model = "test-model";
  cfg.llm.tools.clear();
  cfg.section<memory::MemoryConfig>().reset();
  cfg.section<tasks::TasksConfig>() = tasks::TasksConfig{};
  cfg.section<tasks::TasksConfig>()->enabled = true;
  // An hour here and a day for reflection are far longer than the test runs, so a regular timer
  // tick should not fall inside it and the steps below have to cause what they wait for.
  cfg.section<scheduler::SchedulerConfig>() = scheduler::SchedulerConfig{true, "1h", 100};
  cfg.section<reflection::ReflectionConfig>()->enabled = true;
  cfg.section<reflection::ReflectionConfig>()->interval = "24h";
  dir.Write("agent-config.json", config::EncodeFile(cfg));

  config::GetConfig().Set(cfg);

  // Put back only after the host has stopped (declared before it).
  ScopedEnv port("PORT", std::nullopt);
  CapabilityHost host({autonomy::MakeAutonomyCapability(), settings::MakeSettingsCapability()}, {.chat = true});
  auto db = migrations::InitDBAt(dir.path() + "/app.db");
  ASSERT_TRUE(db.ok()) << db.error().message();
  // The database is handed over before Start, because the tools, the background work and the
  // routes are set up there.
  host.services().db = *db;
  ASSERT_FALSE(host.Start());
  // Sends one request and gives back the status with the parsed body. A failed fetch records a
  // test failure and gives 0 with a null Json, so a status check after it fails too.
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = host.URL(target);
    req.body = body;
    req.timeout = std::chrono::seconds(30);
    auto r = http::Fetch(Context::Background(), req);
    EXPECT_TRUE(r.ok());
    Json j;
    if (r.ok()) json::Parse(r->body, &j);
    return std::make_pair(r.ok() ? r->status : 0, j);
  };

  // The scheduler and the reflection cycle were started in the background.
  EXPECT_TRUE(TaskServer::WaitFor([&] { return call("GET", "/scheduler/status").second.value("running", false); }));
  EXPECT_TRUE(TaskServer::WaitFor([&] { return call("GET", "/reflection/status").second.value("running", false); }));
  EXPECT_EQ(call("GET", "/scheduler/jobs").first, 200);

  auto tools = call("GET", "/tools/available");
  EXPECT_EQ(tools.second["task_tools"].size(), 6u);

  auto created = call("POST", "/tasks", R"({"title":"Startup job","description":"x"})");
  ASSERT_EQ(created.first, 201);
  std::string id = created.second["task_id"];
  // Both replies are queued before the execute call because the run takes them in order: the first
  // makes it call update_task on this id, which marks the task completed, and the second is the
  // closing text. The script names the id, so the task has to be created first.
  model.Push(
      testing_support::ToolReply("update_task", Json{{"task_id", id}, {"status", "completed"}, {"result", "fine"}}));
  model.Push(testing_support::TextReply("Done."));
  EXPECT_EQ(call("POST", "/tasks/" + id + "/execute").first, 200);
  EXPECT_TRUE(
      TaskServer::WaitFor([&] { return call("GET", "/tasks/" + id).second.value("status", "") == "completed"; }));
  auto got = call("GET", "/tasks/" + id);
  EXPECT_EQ(got.second["result"], "fine");
  EXPECT_TRUE(got.second.contains("trajectory"));

  EXPECT_EQ(call("POST", "/reflection/trigger").first, 200);
  EXPECT_TRUE(
      TaskServer::WaitFor([&] { return call("GET", "/reflection/status").second.contains("last_reflection"); }));
  // /config changes restart the scheduler and the reflection cycle.
  EXPECT_EQ(call("POST", "/config", R"({"scheduler":{"enabled":false}})").first, 200);
  // The default is true here, so a reply without the key does not pass for a stopped scheduler;
  // the waits for a running one default to false for the same reason.
  EXPECT_TRUE(TaskServer::WaitFor([&] { return !call("GET", "/scheduler/status").second.value("running", true); }));
  EXPECT_EQ(call("POST", "/config", R"({"scheduler":{"enabled":true,"interval":"2h"}})").first, 200);
  EXPECT_TRUE(TaskServer::WaitFor([&] { return call("GET", "/scheduler/status").second.value("running", false); }));
  EXPECT_EQ(call("POST", "/config", R"({"reflection":{"conversation_min":5}})").first, 200);
  // Running alone would not prove the restart, as the cycle was already running before the change;
  // the new conversation_min of 5 has to show in the same reply.
  EXPECT_TRUE(TaskServer::WaitFor([&] {
    auto st = call("GET", "/reflection/status").second;
    return st.value("running", false) && st["config"].value("conversation_min", 0) == 5;
  }));
  EXPECT_EQ(call("POST", "/scheduler/stop").second["status"]["running"], false);
  // The config object is shared by the whole process, so the defaults go back for later tests once
  // the host has stopped.
  host.Stop();
  config::GetConfig().Set(config::DefaultAgentConfig());
}

}  // namespace
}  // namespace tolvex
