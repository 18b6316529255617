#include "server/startup.h"

#include <nlohmann/json.hpp>

#include "agents/tracker.h"
#include "config/config.h"
#include "events/bus.h"
#include "handlers/threads/store.h"
#include "migrations/schema.h"
#include "platform/log.h"
#include "platform/timefmt.h"
#include "providers/anthropic.h"
#include "providers/gemini.h"
#include "providers/openai_compat.h"
#include "providers/responses.h"
#include "server/env.h"
#include "server/hooks.h"
#include "server/routes.h"
#include "server/state.h"
#include "skills/skills.h"
#include "stream/collector.h"
#include "stream/prompt.h"
#include "tools/tool.h"

namespace tolvex::server {
namespace {

void BuildProviders(ServerState& st) {
  namespace p = providers;
  st.providers["anthropic"] = p::NewAnthropicProvider(Getenv("ANTHROPIC_API_KEY"));
  st.providers["openai"] = p::NewOpenAIResponsesProvider();
  st.providers["groq"] = p::NewGroqProvider();
  st.providers["gemini"] = p::NewGeminiProvider(Getenv("GEMINI_API_KEY"));
  st.providers["fireworks"] = p::NewFireworksProvider();
  st.providers["xai"] = p::NewXAIProvider();
  st.providers["zai"] = p::NewZAIProvider();
  st.providers["novita"] = p::NewNovitaProvider();
  st.providers["venice"] = p::NewVeniceProvider();
  st.providers["moonshot"] = p::NewMoonshotProvider();
  st.providers["together"] = p::NewTogetherProvider();
  st.providers["mistral"] = p::NewMistralProvider();
  st.providers["ollama"] = p::NewOllamaProvider();
  st.providers["cerebras"] = p::NewCerebrasProvider();
}

// MCP connection at start-up; external servers join with the MCP client.
void InitMCP() {
  auto cfg = config::GetConfig().Snapshot();
  if (!cfg->mcp || !cfg->mcp->enabled) {
    log::Print("MCP not enabled, skipping initialization");
    return;
  }
  if (cfg->mcp->servers.empty()) {
    log::Print("MCP enabled but no servers configured");
    return;
  }
  log::Printf("🔌 MCP: Initializing {} external servers...", cfg->mcp->servers.size());
  log::Print("⚠️  MCP External: Failed to initialize some servers: MCP client not available in this build");
  log::Printf("🔧 MCP External: Loaded {} tools from {} servers", 0, 0);
}

void InitBrowserSession() {
  auto cfg = config::GetConfig().Snapshot();
  if (!cfg->operator_ || !cfg->operator_->enabled) {
    log::Print("Operator mode not enabled, skipping browser initialization");
    return;
  }
  // No browser provider can be made without the operator subsystem.
  log::Print("Operator mode enabled but no provider configured (missing API key?)");
  auto ev = events::NewEvent("browser", "operator_enabled", "info");
  ev.data["browser_provider"] = "none";
  ev.data["test_mode"] = cfg->operator_->test_mode.value_or(false);
  (void)events::GetEventBus().Publish(std::move(ev));
}

}  // namespace

Result<std::unique_ptr<PreparedServer>> Prepare() {
  auto prepared = std::make_unique<PreparedServer>();
  auto& st = State();

  // 1-3
  log::Print("🚀 Agent starting...");
  prepared->started = std::chrono::steady_clock::now();
  auto since = [&] { return FormatDuration(std::chrono::steady_clock::now() - prepared->started); };
  config::SetVersion(GetVersion());
  LoadEnv();

  // 4
  auto db = migrations::InitDB();
  if (!db.ok()) return db.error();
  st.db = *db;
  log::Printf("⏱️  DB initialized in {}", since());

  // 5
  {
    auto ev = events::NewEvent("SYSTEM", "system_startup", "info");
    ev.data["version"] = GetVersion();
    ev.data["port"] = ":4015";
    (void)events::GetEventBus().Publish(std::move(ev));
  }

  // 6
  auto cfg = config::GetConfig().Get();
  if (cfg.telemetry && cfg.telemetry->enabled && !cfg.telemetry->endpoint.empty()) {
    StartTelemetry(events::GetEventBus(), cfg);
  }

  // 7-10
  BuildProviders(st);
  st.message_saver = threads::NewDatabaseMessageSaver(st.db);
  agents::SetRequestTracker(agents::NewRequestTracker());
  // The model catalogue warm-up joins with the management API.

  // 11-15
  if (cfg.tasks && cfg.tasks->enabled) log::Print("📋 Task tools not available in this build");
  if (cfg.mcp && cfg.mcp->enabled) log::Print("📡 Subscription tools not available in this build");
  if (cfg.operator_ && cfg.operator_->enabled) log::Print("🖥️ Operator tools not available in this build");
  tools::RegisterWaitTool();
  tools::RegisterConfigTools();

  // 16-17
  cfg = config::GetConfig().Get();
  if (cfg.memory && cfg.memory->enabled) {
    auto t0 = std::chrono::steady_clock::now();
    auto mm = NewMemoryManager(st.db, *cfg.memory);
    if (!mm.ok()) {
      st.memory.Set(nullptr);
      log::Printf("⚠️  Memory init failed: {}", mm.error().message());
    } else {
      st.memory.Set(*mm);
      log::Printf("⏱️  Memory initialized in {}", FormatDuration(std::chrono::steady_clock::now() - t0));
    }
  }
  // The recall tool joins the registry with the memory subsystem.

  // 18
  if (cfg.filesystem) {
    auto fm = std::make_shared<FileStore>(st.db, *cfg.filesystem);
    st.file_manager.Set(fm);
    if (cfg.filesystem->enabled) {
      st.file_tools_manager.Set(fm);
      if (config::IsMemoryAutoIngestEnabled(cfg.memory)) {
        fm->SetIngestionCallback(MakeIngestHook(config::GetMemoryIngestTypes(*cfg.memory), true));
      }
      fm->SetDeletionCallback(MakeDeleteHook());
      auto job = std::make_shared<CleanupJob>(fm, std::chrono::hours(1));
      job->Start();
      st.cleanup_job.Set(job);
    }
  }

  // 19
  if (cfg.skills && cfg.skills->enabled) {
    skills::GetManager().Initialize(cfg.skills);
    log::Printf("🎯 Skills: Initialized {} skills", skills::GetManager().Count());
  }

  // 20-22
  if (cfg.mcp && cfg.mcp->enabled) {
    RunInBackground("MCP initialization", [] {
      log::Print("🔌 MCP: Starting background initialization...");
      auto t0 = std::chrono::steady_clock::now();
      InitMCP();
      log::Printf("⏱️  MCP initialized in {} (background)", FormatDuration(std::chrono::steady_clock::now() - t0));
    });
  }
  RunInBackground("scheduler start-up", InitScheduler);
  RunInBackground("reflection start-up", InitReflection);
  stream::SetPromptDatabase(st.db);
  // Background results of tasks wait in per-thread collectors; idle ones expire.
  stream::StartCollectorCleanupLoop();
  RunInBackground("browser session start-up", InitBrowserSession);

  // 23-26
  InitAgentCommunication();
  events::EnablePersistence(st.db);
  SetManagementDatabase(st.db);
  ManagementHooks hooks;
  hooks.discovery = UpdateDiscoveryService;
  hooks.discovery_running = IsDiscoveryRunning;
  hooks.memory = UpdateMemoryManager;
  hooks.filesystem = UpdateFileSystem;
  hooks.telemetry = UpdateTelemetry;
  hooks.tasks = UpdateTasks;
  hooks.operator_ = OperatorHook;
  SetManagementHooks(std::move(hooks));

  // 27
  RegisterRoutes(prepared->router, st);

  // Feature flags for the banner, taken now.
  cfg = config::GetConfig().Get();
  auto& f = prepared->features;
  f.memory = st.memory.Get() != nullptr;
  f.files = cfg.filesystem && cfg.filesystem->enabled;
  auto sched = st.scheduler.Get();
  f.scheduler = sched && sched->IsRunning();
  f.mcp = cfg.mcp && cfg.mcp->enabled;
  auto refl = st.reflection.Get();
  f.reflection = refl && refl->IsRunning();
  f.operator_ = cfg.operator_ && cfg.operator_->enabled;
  f.voice = cfg.realtime && cfg.realtime->enabled;
  f.discovery = st.discovery.Get() != nullptr;
  f.agents = cfg.agents && cfg.agents->enabled;
  prepared->listen_addr = ListenAddress();
  prepared->version = GetVersion();
  return prepared;
}

int Run() {
  auto prepared = Prepare();
  if (!prepared.ok()) {
    log::Print(prepared.error().message());
    return 1;
  }
  auto& p = **prepared;
  PrintStartupBanner(p.listen_addr, p.version, p.features);
#ifdef TOLVEX_BUILD_TIME
  if (std::string(TOLVEX_BUILD_TIME).size() > 0) log::Printf("📦 Built: {}", TOLVEX_BUILD_TIME);
#endif
  log::Printf("✅ HTTP server ready in {} - listening on {}",
              FormatDuration(std::chrono::steady_clock::now() - p.started), p.listen_addr);
  http::Server server(BuildServerHandler(p.router));
  if (auto err = server.Listen(p.listen_addr)) {
    log::Print(err.message());
    return 1;
  }
  if (auto err = server.Serve()) {
    log::Print(err.message());
    return 1;
  }
  return 1;
}

}  // namespace tolvex::server
