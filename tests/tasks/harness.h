// An agent server for the task tests: the real /chat handler on
// 127.0.0.1:0 talking to the scripted model as "ollama", the
// task routes and the six task tools bound to one task service, over a
// fresh database in a temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/tracker.h"
#include "autonomy/capability.h"
#include "autonomy/routes.h"
#include "platform/refused_write.h"
#include "chat/handler.h"
#include "config/config.h"
#include "memory/section/section.h"
#include "migrations/schema.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "providers/openai_compat/client.h"
#include "providers/registry.h"
#include "services/follow_up_work.h"
#include "services/threads/store.h"
#include "stream/collector.h"
#include "support/http_call.h"
#include "support/model_server.h"
#include "support/model_stream.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tasks/section/section.h"
#include "tasks/tasks.h"
#include "tools/tool.h"

namespace tolvex::testing_support {

using json::Json;

using test_support::MakeTempDir;

using test_support::Chunk;
using test_support::FinishChunk;
using test_support::kDone;
using test_support::TextChunk;
using test_support::TextReply;
using test_support::ToolCallChunk;
using test_support::ToolReply;

using test_support::Reply;
// The scripted chat-completions model.
using FakeModel = test_support::ModelServer;

// The server: /chat plus the task routes; PORT points at it so the
// server's own self-calls (result delivery) reach it.
class TaskServer {
 public:
  // Builds the server from the bottom up: database and configuration, then the chat route, then
  // the port, and last the service and routes that need the chat URL. The options go unchanged to
  // the task service.
  explicit TaskServer(tasks::TaskService::Options opts = {}) : dir_(MakeTempDir("tolvex-tasks")) {
    if (!std::getenv("CONFIG_PATH")) test_support::PrivateConfigDir("tolvex-tasks");
    env_.Set("AGENT_API_KEY", std::nullopt);
    // With zero delays the chat's follow-up work starts at once and does not hold up the tests.
    chat::SetChatFollowUpDelaysForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                          std::chrono::milliseconds(0));
    auto opened = migrations::InitDBAt(dir_ + "/app.db");
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
    db_ = *opened;
    saver_ = services::threads::NewDatabaseMessageSaver(db_);
    agents::RequestTracker::Options topts;
    // The tracker runs without its periodic cleanup.
    topts.start_cleanup_loop = false;
    tracker_ = std::make_shared<agents::RequestTracker>(topts);
    Configure([](config::AgentConfig&) {});

    chat::ChatDeps deps;
    deps.db = db_;
    deps.saver = saver_;
    deps.tracker = tracker_;
    deps.follow_ups = &follow_ups_;
    // The tasks capability owns the reflection cycle's chats (config_set).
    deps.capabilities = {autonomy::MakeAutonomyCapability()};
    // The scripted model takes the name "ollama", which Configure selects as provider, so every
    // chat of the server goes to it.
    providers::AddCompatible(
        deps.providers, "ollama",
        providers::MakeCompatProvider<providers::OllamaProvider>("", model_.URL() + "/v1", "OLLAMA_BASE_URL"),
        "OLLAMA_BASE_URL");
    router_.Handle("/chat", chat::MakeChatHandler(std::move(deps)));
    // The router is consulted at each request, so the task routes can still be added after the
    // server object is made.
    http_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { router_.Serve(w, r); });
    // Port 0 lets the system choose a free port. Listening comes before Start because the port
    // number is needed for PORT and for the service's chat URL.
    EXPECT_FALSE(http_->Listen("127.0.0.1:0"));
    env_.Set("PORT", std::to_string(http_->Port()));
    service_ = std::make_shared<tasks::TaskService>(db_, services::NewChatCallerForURL(ChatURL()), opts);
    // Binds the tools in the process-wide registry to this service, in place of those left by an
    // earlier test's server.
    tasks::RegisterTaskTools(tools::DefaultRegistry(), service_);
    routes_ = std::make_unique<autonomy::TaskRoutes>(service_, &tools::DefaultRegistry(), refused_);
    routes_->RegisterRoutes(router_);
    // Requests are served only from here on, when all routes are in place.
    http_->Start();
  }
  // The order matters: the service stops first, while /chat can still answer its runs; then the
  // server stops and the chat's remaining work is awaited. Only after that are the shared
  // collectors and configuration reset and the directory removed.
  ~TaskServer() {
    service_->Shutdown();
    http_->Stop();
    follow_ups_.WaitIdle();
    stream::ResetCollectorsForTesting();
    config::GetConfig().Set(config::DefaultAgentConfig());
    // The overload with an error code does not throw for a file it cannot remove.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts from the default configuration each time, so edits do not add up: a call with an empty
  // edit undoes an earlier one. Memory, context and the listed tools are cleared and tasks are on.
  void Configure(const std::function<void(config::AgentConfig&)>& edit) {
    config::AgentConfig cfg = config::DefaultAgentConfig();
    cfg.name = "Tester";
    cfg.llm.provider = "ollama";
    cfg.llm.model = "test-model";
    cfg.llm.tools.clear();
    cfg.section<memory::MemoryConfig>().reset();
    cfg.context.reset();
    cfg.section<tasks::TasksConfig>() = tasks::TasksConfig{};
    cfg.section<tasks::TasksConfig>()->enabled = true;
    // Runs after the base values are set, so a test can override any of them.
    edit(cfg);
    config::GetConfig().Set(cfg);
  }

  // Inside this class the name hides the scripted model's Reply.
  struct Reply {
    int status = 0;
    std::string body;
    std::string content_type;
    json::Json Body() const {
      json::Json j;
      EXPECT_TRUE(json::Parse(body, &j)) << body;
      return j;
    }
  };
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto resp = test_support::CallPort(http_->Port(), method, target, body);
    return Reply{resp.status, resp.body, resp.headers.Get("Content-Type")};
  }

  std::string ChatURL() const { return "http://127.0.0.1:" + std::to_string(http_->Port()) + "/chat"; }
  // A task made through the service; its id.
  std::string MakeTask(const std::string& title, const std::string& description = "do it") {
    auto r = service_->Create(Context::Background(), Json{{"title", title}, {"description", description}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? (*r)["task_id"].get<std::string>() : "";
  }
  std::string Column(const std::string& id, const std::string& column) {
    auto row = db_->QueryRow("SELECT " + column + " FROM tasks WHERE id = ?", {db::V(id)});
    if (!row.ok() || !row->has_value()) return "<none>";
    return (**row).IsNull(0) ? "<null>" : (**row).Text(0);
  }
  // Waits until fn() holds (polling; at most `limit`).
  static bool WaitFor(const std::function<bool()>& fn, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (fn()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, in case the condition came true during the final sleep.
    return fn();
  }

  test_support::ScopedEnv env_;  // put back once the server is down
  std::string dir_;
  FakeModel model_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<services::threads::DatabaseMessageSaver> saver_;
  std::shared_ptr<agents::RequestTracker> tracker_;
  // The chat handler held by router_ keeps a pointer to this, so it is declared earlier and
  // destroyed later.
  services::FollowUpWork follow_ups_;
  // Declared before http_, whose handler calls it, so the server is gone before its router.
  http::Router router_;
  std::unique_ptr<http::Server> http_;
  std::shared_ptr<tasks::TaskService> service_;
  db::RefusedRequests refused_;  // this server's refused requests
  std::unique_ptr<autonomy::TaskRoutes> routes_;
};

}  // namespace tolvex::testing_support
