// A backup put back over app.db under the running server, with memory
// extraction, reflection and the scheduler on: once the server refuses
// writes, no provider is called for work that could not be kept (memory
// extraction's embeddings, a reflection's or a dispatch's conversation),
// each kind of work says once that it rests, and the writes dropped
// meanwhile are said once per cause, not once each.
#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "autonomy/capability.h"
#include "chat/handler.h"
#include "config/config.h"
#include "memory/section/section.h"
#include "platform/db.h"
#include "platform/db_refusal.h"
#include "reflection/section/section.h"
#include "scheduler/section/section.h"
#include "support/http_call.h"
#include "support/log_capture.h"
#include "support/model_server.h"
#include "support/server/live_server.h"
#include "support/temp_dir.h"

namespace tolvex::server {
namespace {

// The lines of `lines` that hold `part`.
std::vector<std::string> Holding(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

// Memory on (Ollama embeddings from the scripted model), reflection and the
// scheduler on with intervals that never come in the test: the test runs
// them as their timers do.
void WriteConfig(const test_support::TempDir& dir, const std::string& model_url) {
  config::AgentConfig cfg = config::DefaultAgentConfig();
  cfg.llm.provider = "ollama";
  cfg.llm.model = "fake-model";
  cfg.llm.tools.clear();
  cfg.context.reset();
  memory::MemoryConfig mem;
  mem.enabled = true;
  mem.embedding_provider = "ollama";
  mem.ollama_url = model_url;
  mem.embedding_model = "fake-embedding";
  cfg.section<memory::MemoryConfig>() = mem;
  cfg.section<scheduler::SchedulerConfig>() =
      scheduler::SchedulerConfig{.enabled = true, .interval = "24h", .max_tasks = 10};
  reflection::ReflectionConfig reflect;
  reflect.enabled = true;
  reflect.interval = "24h";
  reflect.lookback_hours = 1;
  cfg.section<reflection::ReflectionConfig>() = reflect;
  nlohmann::json root;
  root["agent"] = nlohmann::json::parse(config::ToJson(cfg).dump());
  dir.Write("agent-config.json", root.dump(2));
}

TEST(RefusedWrites, BackgroundWorkRestsOnceABackupIsPutBack) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  test_support::ModelServer model([](const test_support::ModelRequest&) { return test_support::Reply::Say("Noted."); });
  test_support::TempDir dir("tolvex-rest");
  WriteConfig(dir, model.URL());
  test_support::UseDataDir(dir.path());
  for (const char* key : {"AGENT_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "GROQ_API_KEY"}) {
    ::unsetenv(key);
  }
  ::setenv("OLLAMA_BASE_URL", model.URL().c_str(), 1);
  // Memory extraction starts as soon as a chat is over.
  chat::SetChatFollowUpDelaysForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                        std::chrono::milliseconds(0));
  auto started = test_support::StartServer(dir.path());
  ASSERT_TRUE(started.ok()) << started.error().message();
  test_support::RunningServer& server = *started;
  std::shared_ptr<db::Database> database = server.prepared->state->db;
  ASSERT_TRUE(database);
  std::shared_ptr<autonomy::AutonomyCapability> autonomy;
  for (const auto& cap : server.prepared->state->capabilities) {
    if (auto a = std::dynamic_pointer_cast<autonomy::AutonomyCapability>(cap)) autonomy = a;
  }
  ASSERT_TRUE(autonomy);
  auto reflection = autonomy->CurrentReflection();
  auto scheduler = autonomy->CurrentScheduler();
  ASSERT_TRUE(reflection && scheduler);
  auto chat = [&](const std::string& text) {
    return test_support::CallPort(server.port, "POST", "/chat",
                                  nlohmann::json{{"message", text}, {"stream", false}}.dump(), {},
                                  std::chrono::seconds(30));
  };

  // While writes are accepted a chat teaches a memory (embedding calls).
  ASSERT_EQ(chat("My favourite drink is green tea every morning.").status, 200);
  chat::WaitForChatBackgroundTasks();
  ASSERT_GT(model.Embeddings(), 0);

  // The next chat's model call is where the backup goes back over the file
  // (moved over it, as an operator restores one); the server finds it at
  // once. What the model was asked up to then is the count to keep.
  const std::string file = dir.path() + "/data/app.db";
  const std::string backup = dir.path() + "/backup.db";
  std::filesystem::copy_file(file, backup);
  test_support::LogCapture log;
  std::mutex mu;
  bool put_back = false;
  int embeddings_then = 0;
  size_t chats_then = 0;
  Error refusal;
  model.OnRequest([&](const test_support::ModelRequest& r) {
    std::lock_guard<std::mutex> lk(mu);
    if (r.wire == test_support::Wire::kOther || put_back) return;
    put_back = true;
    EXPECT_EQ(::rename(backup.c_str(), file.c_str()), 0);
    refusal = database->WriteRefusal();
    embeddings_then = model.Embeddings();
    chats_then = model.Chats().size();
  });
  (void)chat("I always take my tea without sugar, please remember that.");
  chat::WaitForChatBackgroundTasks();  // its memory extraction has run
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_TRUE(refusal.Is(db::ErrFileReplaced())) << refusal.message();
  }

  // Reflection and the scheduler run as their timers run them, five times
  // each.
  const size_t lines_before_runs = log.Lines().size();
  for (int i = 0; i < 5; ++i) {
    reflection->PerformReflection(Context::Background(), "periodic");
    scheduler->CallOwnChat();
  }
  ASSERT_TRUE(scheduler->WaitIdle(std::chrono::seconds(30)));
  ASSERT_TRUE(reflection->WaitIdle(std::chrono::seconds(30)));
  const std::vector<std::string> lines = log.Lines();

  // No provider call after the refusal: no embedding, no conversation.
  EXPECT_EQ(model.Embeddings(), embeddings_then);
  EXPECT_EQ(model.Chats().size(), chats_then);
  // Each kind of work says once that it rests; the runs say nothing more.
  EXPECT_EQ(Holding(lines, "⏸️ Memory extraction rests").size(), 1u) << log.Text();
  EXPECT_EQ(Holding(lines, "⏸️ Reflection rests").size(), 1u) << log.Text();
  EXPECT_EQ(Holding(lines, "⏸️ The scheduler rests").size(), 1u) << log.Text();
  EXPECT_TRUE(Holding(lines, "Reflection: Calling agent").empty()) << log.Text();
  EXPECT_TRUE(Holding(lines, "Scheduler calling agent").empty()) << log.Text();
  const std::vector<std::string> during_runs(lines.begin() + static_cast<std::ptrdiff_t>(lines_before_runs),
                                             lines.end());
  EXPECT_EQ(during_runs.size() - Holding(during_runs, "Database write dropped").size(), 2u) << log.Text();
  // Rows nobody waits for that were dropped meanwhile (events, traces) are
  // said once, with the reason and not the path; later ones only counted
  // (a line with their number comes a minute after the first at the
  // soonest).
  const std::vector<std::string> dropped = Holding(lines, "Database write dropped");
  EXPECT_LE(dropped.size() - Holding(dropped, " times in ").size(), 1u) << log.Text();
  for (const auto& line : dropped) {
    EXPECT_NE(line.find(db::WritesRefusedReason(refusal)), std::string::npos) << line;
    EXPECT_EQ(line.find(file), std::string::npos) << line;
  }

  server.Stop();
  chat::SetChatFollowUpDelaysForTesting(std::chrono::seconds(2), std::chrono::seconds(3), std::chrono::seconds(2));
}

}  // namespace
}  // namespace tolvex::server
