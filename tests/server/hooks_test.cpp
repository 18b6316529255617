// Run-time capability hooks and capability start-up over the process-wide
// state (start-up has run once, see live_server.h); each test restores what
// it changed.
#include "server/hooks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "events/bus.h"
#include "live_server.h"
#include "server/state.h"
#include "filesystem/capability.h"
#include "server_test_util.h"
#include "mcp/route.h"
#include "operator/computer_route.h"
#include "services/chat.h"
#include "stream/tool_route.h"

namespace tolvex::server {
namespace {

class FakeMemory : public MemoryManager {
 public:
  Result<std::vector<RetrievedMemory>> RetrieveRelevant(const std::string&, const std::string&, int64_t) override {
    return std::vector<RetrievedMemory>{};
  }
  std::string FormatMemoryContext(const std::vector<RetrievedMemory>&) override { return ""; }
  Result<std::vector<stream::JsonPtr>> ShouldRemember(const std::vector<stream::JsonPtr>&,
                                                      const std::string&) override {
    return std::vector<stream::JsonPtr>{};
  }
  Error StoreMemories(const std::vector<stream::JsonPtr>&, const std::string&, const std::string&) override {
    return Error();
  }
  Result<int> IngestFile(const std::string& id, const std::string& name, const std::string& mime,
                         const std::string& content) override {
    std::lock_guard<std::mutex> lk(mu);
    ingested.push_back(name + "|" + mime + "|" + content);
    return 3;
  }
  Result<int> DeleteMemoriesBySourceID(const std::string& id) override {
    std::lock_guard<std::mutex> lk(mu);
    deleted.push_back(id);
    return 2;
  }
  void UpdateSettings(const config::MemoryConfig& section) override {
    std::lock_guard<std::mutex> lk(mu);
    settings.push_back(section);
  }
  std::optional<config::MemoryConfig> LastSettings() {
    std::lock_guard<std::mutex> lk(mu);
    if (settings.empty()) return std::nullopt;
    return settings.back();
  }
  std::mutex mu;
  std::vector<std::string> ingested, deleted;
  std::vector<config::MemoryConfig> settings;
};

// A file manager that only records its two callbacks.
class RecordingFiles : public services::FileManager {
 public:
  bool IsEnabled() const override { return true; }
  Result<std::vector<stream::ContentBlock>> ProcessContentBlocks(const std::vector<stream::ContentBlock>& b,
                                                                 const std::string&, const std::string&,
                                                                 const std::string&) override {
    return b;
  }
  Result<std::vector<stream::ContentBlock>> ExpandFileReferences(const std::vector<stream::ContentBlock>& b) override {
    return b;
  }
  Error ExtractImagesFromToolResult(const stream::JsonPtr& r, const std::string&, const std::string&,
                                    stream::JsonPtr* out, std::vector<std::string>*) override {
    if (out) *out = r;
    return Error();
  }
  void SetIngestionCallback(IngestionCallback cb) override {
    std::lock_guard<std::mutex> lk(mu_);
    ingest_ = std::move(cb);
  }
  void SetDeletionCallback(DeletionCallback cb) override {
    std::lock_guard<std::mutex> lk(mu_);
    delete_ = std::move(cb);
  }
  Error Delete(const Context&, const std::string& id) override { return Error::New("file not found: " + id); }
  IngestionCallback ingestion_callback() const {
    std::lock_guard<std::mutex> lk(mu_);
    return ingest_;
  }
  DeletionCallback deletion_callback() const {
    std::lock_guard<std::mutex> lk(mu_);
    return delete_;
  }

 private:
  mutable std::mutex mu_;
  IngestionCallback ingest_;
  DeletionCallback delete_;
};

class FakeDiscovery : public PeerDiscovery {
 public:
  std::vector<config::AgentInfo> GetAgents() const override {
    config::AgentInfo a;
    a.id = "peer-1";
    a.name = "Peer";
    return {a};
  }
  bool IsRunning() const override { return running; }
  Error Start() override {
    ++starts;
    if (fail_start) return Error::New("no network");
    running = true;
    return Error();
  }
  Error Stop() override {
    ++stops;
    running = false;
    return Error();
  }
  std::atomic<bool> running{false};
  std::atomic<int> starts{0}, stops{0};
  bool fail_start = false;
};

// Saves and restores the configuration and the references the hooks touch.
class HookState : public ::testing::Test {
 protected:
  void SetUp() override {
    Server();
    saved_cfg_ = *config::GetConfig().Stored();
    auto& st = State();
    memory_ = st.memory.Get();
    files_ = st.file_manager.Get();
    file_tools_ = st.file_tools_manager.Get();
    job_ = st.cleanup_job.Get();
    discovery_ = st.discovery.Get();
    client_ = st.agent_client.Get();
    std::lock_guard<std::recursive_mutex> lk(st.hooks_mu);
    memory_factory_ = st.memory_factory;
    discovery_factory_ = st.discovery_factory;
  }
  void TearDown() override {
    config::GetConfig().Set(saved_cfg_);
    auto& st = State();
    st.memory.Set(memory_);
    st.file_manager.Set(files_);
    st.file_tools_manager.Set(file_tools_);
    st.cleanup_job.Set(job_);
    st.discovery.Set(discovery_);
    st.agent_client.Set(client_);
    UseMemoryFactory(memory_factory_);
    UseDiscoveryFactory(discovery_factory_);
  }
  // Hands the hooks a factory the way a capability provides one (empty: none
  // in this build).
  static void UseMemoryFactory(services::MemoryFactory f) {
    std::lock_guard<std::recursive_mutex> lk(State().hooks_mu);
    State().memory_factory = std::move(f);
  }
  static void UseDiscoveryFactory(services::DiscoveryFactory f) {
    std::lock_guard<std::recursive_mutex> lk(State().hooks_mu);
    State().discovery_factory = std::move(f);
  }
  void Configure(const std::function<void(config::AgentConfig&)>& edit) {
    auto cfg = *config::GetConfig().Stored();
    edit(cfg);
    config::GetConfig().Set(cfg);
  }

 private:
  config::AgentConfig saved_cfg_;
  std::shared_ptr<MemoryManager> memory_;
  std::shared_ptr<services::FileManager> files_, file_tools_;
  std::shared_ptr<services::CleanupJob> job_;
  std::shared_ptr<PeerDiscovery> discovery_;
  std::shared_ptr<services::AgentClient> client_;
  services::MemoryFactory memory_factory_;
  services::DiscoveryFactory discovery_factory_;
};

TEST_F(HookState, StartUpAddsTheToolRoutesOfMCPAndTheOperator) {
  // The engine reaches MCP tools and the computer tool only through the
  // routes these capabilities add to each chat, MCP first.
  services::ChatSetup setup;
  setup.services = &State();
  services::ChatContribution added;
  for (const auto& cap : State().capabilities) cap->ContributeToChat(setup, added);
  std::vector<std::string> names;
  for (const auto& r : added.routes.routes()) names.push_back(r->Name());
  EXPECT_EQ(names, (std::vector<std::string>{mcp::kMCPRouteName, operator_::kComputerRouteName}));
}

TEST_F(HookState, MemoryOnWiresFileCallbacksOnce) {
  std::atomic<int> built{0};
  std::shared_ptr<FakeMemory> made;
  UseMemoryFactory([&](auto, const config::MemoryConfig&) -> Result<std::shared_ptr<MemoryManager>> {
    ++built;
    made = std::make_shared<FakeMemory>();
    return std::shared_ptr<MemoryManager>(made);
  });
  Configure([](config::AgentConfig& c) {
    config::MemoryConfig m;
    m.enabled = true;
    m.auto_ingest_files = true;  // ingest_types empty: the five defaults
    c.memory = m;
    config::FileSystemConfig fs;
    fs.enabled = true;
    c.filesystem = fs;
  });
  auto fm = std::make_shared<RecordingFiles>();
  State().file_manager.Set(fm);
  State().memory.Set(nullptr);

  LogCapture logs;
  ASSERT_FALSE(UpdateMemoryManager(true));
  EXPECT_EQ(built.load(), 1);
  ASSERT_TRUE(State().memory.Get());
  EXPECT_TRUE(logs.Contains("✅ Memory manager enabled dynamically"));
  EXPECT_TRUE(logs.Contains("✅ File ingestion callback wired up for memory"));
  auto ingest = fm->ingestion_callback();
  auto del = fm->deletion_callback();
  ASSERT_TRUE(ingest);
  ASSERT_TRUE(del);

  ingest("f1", "doc.pdf", "application/pdf", "PDF");
  ingest("f2", "notes.txt", "text/plain; charset=utf-8", "TXT");
  ingest("f3", "pic.png", "image/png", "PNG");
  EXPECT_EQ(made->ingested, (std::vector<std::string>{"doc.pdf|application/pdf|PDF",
                                                      "notes.txt|text/plain; charset=utf-8|TXT"}));
  EXPECT_TRUE(logs.Contains("[Ingest] ⏭️  Skipping pic.png - mime image/png not in ingest_types"));
  EXPECT_TRUE(logs.Contains("[Ingest] ✅ Done: doc.pdf (3 chunks)"));
  del("f9");
  EXPECT_EQ(made->deleted, std::vector<std::string>{"f9"});
  EXPECT_TRUE(logs.Contains("[Delete] ✅ Cleaned up 2 memories for file: f9"));

  // On again: no rebuild.
  ASSERT_FALSE(UpdateMemoryManager(true));
  EXPECT_EQ(built.load(), 1);

  // Off: dropped, callbacks cleared; the hooks then do nothing.
  ASSERT_FALSE(UpdateMemoryManager(false));
  EXPECT_FALSE(State().memory.Get());
  EXPECT_FALSE(fm->ingestion_callback());
  EXPECT_FALSE(fm->deletion_callback());
  EXPECT_TRUE(logs.Contains("✅ Memory manager disabled"));
  del("f10");  // the old callback object: no manager, nothing happens
  EXPECT_EQ(made->deleted.size(), 1u);
}

TEST_F(HookState, MemoryBuildFailureLeavesMemoryAbsent) {
  UseMemoryFactory([](auto, const config::MemoryConfig&) -> Result<std::shared_ptr<MemoryManager>> {
    return Error::New("no embedding provider");
  });
  Configure([](config::AgentConfig& c) {
    config::MemoryConfig m;
    m.enabled = true;
    c.memory = m;
  });
  State().memory.Set(nullptr);
  auto err = UpdateMemoryManager(true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to initialize memory manager: no embedding provider");
  EXPECT_FALSE(State().memory.Get());
}

TEST_F(HookState, StartupIngestHookLogsItsOwnLines) {
  LogCapture logs;
  State().memory.Set(nullptr);
  auto hook = MakeIngestHook({"text/plain", "application/pdf"}, true);
  hook("id", "a.bin", "application/octet-stream", "x");
  EXPECT_TRUE(logs.Contains("[Ingest] ⏭️  Skipping a.bin - memory manager not ready"));
  auto mem = std::make_shared<FakeMemory>();
  State().memory.Set(mem);
  hook("id", "a.bin", "application/octet-stream", "x");
  EXPECT_TRUE(logs.Contains("[Ingest] ⏭️  Skipping a.bin - mime application/octet-stream not in ingest_types "
                            "[text/plain application/pdf]"));
  hook("id", "b.pdf", "application/pdf", "y");
  EXPECT_TRUE(logs.Contains("[Ingest] ✓ Mime type matched: application/pdf -> application/pdf"));
  EXPECT_TRUE(logs.Contains("[Ingest] ✅ File ingested: b.pdf (3 chunks)"));
  EXPECT_EQ(mem->ingested.size(), 1u);
}

TEST_F(HookState, FileStoreSwitching) {
  Configure([](config::AgentConfig& c) {
    config::FileSystemConfig fs;
    fs.enabled = true;
    fs.auto_cleanup = true;
    c.filesystem = fs;
  });
  // A manager made at start-up from a section that was off: switching on
  // changes nothing until the store has been switched off once.
  auto startup = filesystem::MakeFileManagerService(State().db);
  State().file_manager.Set(startup);
  State().cleanup_job.Set(nullptr);
  State().file_tools_manager.Set(nullptr);
  ASSERT_FALSE(UpdateFileSystem(true));
  EXPECT_EQ(State().file_manager.Get(), startup);
  EXPECT_FALSE(State().cleanup_job.Get());

  LogCapture logs;
  ASSERT_FALSE(UpdateFileSystem(false));
  EXPECT_FALSE(State().file_manager.Get());
  EXPECT_TRUE(logs.Contains("✅ Filesystem disabled"));

  ASSERT_FALSE(UpdateFileSystem(true));
  auto fm = filesystem::Unwrap(State().file_manager.Get());
  ASSERT_TRUE(fm);
  EXPECT_TRUE(fm->IsEnabled());
  EXPECT_EQ(filesystem::Unwrap(State().file_tools_manager.Get()), fm);
  auto job = std::dynamic_pointer_cast<filesystem::CleanupJobService>(State().cleanup_job.Get());
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->job()->Running());
  EXPECT_TRUE(logs.Contains("✅ Filesystem enabled dynamically"));
  // No memory manager: no callbacks.
  State().memory.Set(nullptr);
  EXPECT_FALSE(fm->deletion_callback());

  ASSERT_FALSE(UpdateFileSystem(false));
  EXPECT_FALSE(job->job()->Running());
  EXPECT_FALSE(State().cleanup_job.Get());
  // The file tools keep their manager.
  EXPECT_EQ(filesystem::Unwrap(State().file_tools_manager.Get()), fm);
}

TEST_F(HookState, DiscoverySwitching) {
  auto made = std::make_shared<FakeDiscovery>();
  std::atomic<int> creations{0};
  UseDiscoveryFactory([&](const DiscoveryArgs& a) -> Result<std::shared_ptr<PeerDiscovery>> {
    ++creations;
    EXPECT_EQ(a.id, config::GetConfig().Snapshot()->id);
    return std::shared_ptr<PeerDiscovery>(made);
  });
  Configure([](config::AgentConfig& c) {
    config::AgentsConfig a;
    a.enabled = true;
    a.group = "g1";
    c.agents = a;
    c.public_url = "http://agent.example:9999";
  });
  State().discovery.Set(nullptr);
  State().agent_client.Set(nullptr);

  LogCapture logs;
  // An empty group takes the stop branch.
  ASSERT_FALSE(UpdateDiscoveryService(true, ""));
  EXPECT_EQ(creations.load(), 0);
  EXPECT_TRUE(logs.Contains("ℹ️  Discovery service not running, nothing to stop"));
  EXPECT_FALSE(IsDiscoveryRunning());

  ASSERT_FALSE(UpdateDiscoveryService(true, "g1"));
  EXPECT_EQ(creations.load(), 1);
  EXPECT_TRUE(IsDiscoveryRunning());
  auto client = State().agent_client.Get();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->discovery(), made);
  EXPECT_TRUE(logs.Contains("✅ Discovery service started dynamically (group: g1)"));

  ASSERT_FALSE(UpdateDiscoveryService(true, "g2"));
  EXPECT_TRUE(logs.Contains("ℹ️  Discovery service already running"));
  EXPECT_EQ(made->starts.load(), 1);

  // /discovery/agents while it runs.
  auto r = Call("GET", "/discovery/agents");
  auto j = r.Json();
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["count"], 1);
  EXPECT_EQ(j["agents"][0]["id"], "peer-1");
  EXPECT_EQ(j["group"], "g1");

  ASSERT_FALSE(UpdateDiscoveryService(false, "g1"));
  EXPECT_FALSE(IsDiscoveryRunning());
  EXPECT_EQ(made->stops.load(), 1);
  EXPECT_EQ(State().discovery.Get(), made);  // the object stays
  auto stopped = Call("GET", "/discovery/agents").Json();
  EXPECT_EQ(stopped["running"], false);
  EXPECT_FALSE(stopped.contains("count"));

  // On again: the same object, no second client.
  ASSERT_FALSE(UpdateDiscoveryService(true, "g1"));
  EXPECT_EQ(creations.load(), 1);
  EXPECT_EQ(made->starts.load(), 2);
  EXPECT_EQ(State().agent_client.Get(), client);
}

TEST_F(HookState, DiscoveryFailuresStillMakeAgentClient) {
  UseDiscoveryFactory([](const DiscoveryArgs&) -> Result<std::shared_ptr<PeerDiscovery>> {
    return Error::New("gossip seed required");
  });
  Configure([](config::AgentConfig& c) {
    config::AgentsConfig a;
    a.enabled = true;
    c.agents = a;
  });
  State().discovery.Set(nullptr);
  State().agent_client.Set(nullptr);
  auto err = UpdateDiscoveryService(true, "g");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "gossip seed required");
  EXPECT_FALSE(State().discovery.Get());
  EXPECT_TRUE(State().agent_client.Get());

  auto failing = std::make_shared<FakeDiscovery>();
  failing->fail_start = true;
  UseDiscoveryFactory(
      [&](const DiscoveryArgs&) -> Result<std::shared_ptr<PeerDiscovery>> { return std::shared_ptr<PeerDiscovery>(failing); });
  err = UpdateDiscoveryService(true, "g");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no network");
  EXPECT_EQ(State().discovery.Get(), failing);
}

TEST_F(HookState, InitAgentCommunicationEvent) {
  UseDiscoveryFactory(nullptr);
  Configure([](config::AgentConfig& c) {
    config::AgentsConfig a;
    a.enabled = true;
    config::AgentInfo peer;
    peer.id = "p";
    peer.enabled = true;
    a.available_agents = {peer};
    a.settings.max_call_depth = 3;
    c.agents = a;
  });
  State().discovery.Set(nullptr);
  State().agent_client.Set(nullptr);
  LogCapture logs;
  InitAgentCommunication();
  EXPECT_TRUE(State().agent_client.Get());
  // Discovery cannot be made in this build: logged, nothing recorded.
  EXPECT_FALSE(State().discovery.Get());
  EXPECT_TRUE(logs.Contains("Failed to create discovery service: "));
  EXPECT_TRUE(logs.Contains("Agent communication enabled with 1 configured agents"));
  events::SubscriptionFilters f;
  f.types = {"agent_comm_initialized"};
  auto evs = events::GetEventBus().GetRecentEvents(1, f);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->category, "AGENT");
  EXPECT_EQ((*evs[0]->data)["available_agents"], 1);
  EXPECT_EQ((*evs[0]->data)["discovery_enabled"], false);
  EXPECT_EQ((*evs[0]->data)["settings"]["max_call_depth"], 3);

  Configure([](config::AgentConfig& c) {
    config::AgentsConfig a;
    a.enabled = true;
    a.mode = "worker";
    c.agents = a;
  });
  InitAgentCommunication();
  EXPECT_TRUE(logs.Contains("🔧 Worker mode: skipping agent tool registration (receive-only)"));

  Configure([](config::AgentConfig& c) { c.agents.reset(); });
  InitAgentCommunication();
  EXPECT_TRUE(logs.Contains("Agent communication not enabled, skipping initialization"));
}

TEST_F(HookState, AgentURLPrecedenceAndServerNames) {
  ScopedEnv url("AGENT_URL", "http://from-env:1");
  ScopedEnv ip("AGENT_IP", "10.1.2.3");
  ScopedEnv port("PORT", "7000");
  Configure([](config::AgentConfig& c) { c.public_url = "http://from-config"; });
  EXPECT_EQ(GetAgentURL(), "http://from-config");
  Configure([](config::AgentConfig& c) { c.public_url.clear(); });
  EXPECT_EQ(GetAgentURL(), "http://from-env:1");
  {
    ScopedEnv no_url("AGENT_URL", "");
    EXPECT_EQ(GetAgentURL(), "http://10.1.2.3:7000");
  }
  config::AgentConfig c;
  config::MCPConfig m;
  m.enabled = true;
  config::ExternalMCPServer a, b, d;
  a.name = "github";
  a.enabled = true;
  b.name = "";
  d.name = "off-but-named";
  m.servers = {a, b, d};
  c.mcp = m;
  EXPECT_EQ(MCPServerNames(c), (std::vector<std::string>{"github", "off-but-named"}));
  c.mcp->enabled = false;
  EXPECT_TRUE(MCPServerNames(c).empty());
}

TEST_F(HookState, TelemetryStartStop) {
  LogCapture logs;
  auto& bus = events::GetEventBus();
  StopTelemetry();
  auto sub_id = [] {
    std::lock_guard<std::mutex> lk(State().telemetry_mu);
    return State().telemetry ? State().telemetry_sub_id : std::string();
  };

  config::AgentConfig cfg = config::GetConfig().Get();
  cfg.telemetry.reset();
  StartTelemetry(bus, cfg);
  EXPECT_TRUE(logs.Contains("⚠️  Telemetry endpoint not configured"));
  EXPECT_EQ(sub_id(), "");

  config::TelemetryConfig t;
  t.enabled = true;
  t.endpoint = "http://127.0.0.1:1/collect";
  cfg.telemetry = t;
  StartTelemetry(bus, cfg);
  EXPECT_TRUE(logs.Contains("📡 Telemetry started: endpoint=http://127.0.0.1:1/collect"));
  std::string id = sub_id();
  EXPECT_EQ(id.rfind("func_", 0), 0u) << id;
  StartTelemetry(bus, cfg);
  EXPECT_TRUE(logs.Contains("📡 Telemetry already running"));
  EXPECT_EQ(sub_id(), id);

  ASSERT_FALSE(UpdateTelemetry(false));
  EXPECT_TRUE(logs.Contains("📡 Telemetry stopped"));
  EXPECT_EQ(sub_id(), "");
  // The bus no longer holds the subscription.
  auto err = bus.UnsubscribeFunc(id);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "subscriber not found: " + id);
}

TEST_F(HookState, ConfigPostCallsMemoryHookAndResetRebuilds) {
  std::atomic<int> built{0};
  UseMemoryFactory([&](auto, const config::MemoryConfig&) -> Result<std::shared_ptr<MemoryManager>> {
    ++built;
    return std::shared_ptr<MemoryManager>(std::make_shared<FakeMemory>());
  });
  State().memory.Set(nullptr);
  auto r = Call("POST", "/config", R"({"memory":{"enabled":true}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(built.load(), 1);
  auto first = State().memory.Get();
  ASSERT_TRUE(first);

  // Reset builds a fresh manager over the emptied table.
  ASSERT_EQ(Call("POST", "/reset").status, 200);
  EXPECT_EQ(built.load(), 2);
  EXPECT_NE(State().memory.Get(), first);

  r = Call("POST", "/config", R"({"memory":{"enabled":false}})");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(State().memory.Get());
  // Without a manager, reset builds none.
  ASSERT_EQ(Call("POST", "/reset").status, 200);
  EXPECT_EQ(built.load(), 2);
  EXPECT_FALSE(State().memory.Get());
}

TEST_F(HookState, ConfigPostHandsChangedMemorySettingsToTheRunningManager) {
  std::atomic<int> built{0};
  UseMemoryFactory([&](auto, const config::MemoryConfig&) -> Result<std::shared_ptr<MemoryManager>> {
    ++built;
    return std::shared_ptr<MemoryManager>(std::make_shared<FakeMemory>());
  });
  Configure([](config::AgentConfig& c) {
    if (!c.memory) c.memory = config::MemoryConfig{};
    c.memory->enabled = true;
    c.memory->max_memories = 2;
  });
  auto running = std::make_shared<FakeMemory>();
  State().memory.Set(running);

  // Settings without the enabled flag (no hook runs) reach it.
  auto r = Call("POST", "/config",
                R"({"memory":{"max_memories":10,"min_similarity":1.5,"min_importance":0.7,"auto_prune":false,)"
                R"("document_importance":0.2}})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto got = running->LastSettings();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->max_memories, 10);
  EXPECT_DOUBLE_EQ(got->min_similarity, 1.5);
  EXPECT_DOUBLE_EQ(got->min_importance, 0.7);
  EXPECT_FALSE(got->auto_prune);
  EXPECT_DOUBLE_EQ(got->document_importance, 0.2);

  // With the flag, the hook hands them over too, and builds nothing new.
  ASSERT_FALSE(UpdateMemoryManager(true));
  r = Call("POST", "/config", R"({"memory":{"enabled":true,"max_memories":3}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(running->LastSettings()->max_memories, 3);
  EXPECT_EQ(State().memory.Get(), running);
  EXPECT_EQ(built.load(), 0);

  // A refused body hands over nothing.
  const size_t before = running->settings.size();
  r = Call("POST", "/config", R"({"memory":{"max_memories":"12"}})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(running->settings.size(), before);
  EXPECT_EQ(config::GetConfig().Stored()->memory->max_memories, 3);
}

TEST_F(HookState, SubscriptionsRouteCallsManagementService) {
  std::mutex mu;
  std::string seen_target, seen_key;
  int status = 200;
  std::string reply = R"({"subscriptions":[{"id":"s1"}],"total":1})";
  http::Server svc([&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard<std::mutex> lk(mu);
    seen_target = r.method + " " + r.RequestURI();
    seen_key = r.headers.Get("X-API-Key");
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(reply);
  });
  ASSERT_FALSE(svc.Listen("127.0.0.1:0"));
  svc.Start();
  Configure([&](config::AgentConfig& c) {
    c.id = "agent 7";
    config::MCPConfig m;
    m.enabled = true;
    m.base_url = "http://127.0.0.1:" + std::to_string(svc.Port()) + "/mcp";
    m.api_key = "mgmt-key";
    c.mcp = m;
  });
  auto ok = Call("GET", "/subscriptions");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"subscriptions\":[{\"id\":\"s1\"}],\"total\":1}\n");
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(seen_target, "GET /mcp/subscriptions?agent_id=agent+7");
    EXPECT_EQ(seen_key, "mgmt-key");
    status = 403;
    reply = R"({"error":"forbidden agent"})";
  }
  auto refused = Call("GET", "/subscriptions");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "{\"error\":\"forbidden agent\"}\n");
  {
    std::lock_guard<std::mutex> lk(mu);
    reply = "not json";
  }
  // A reply that is not a JSON object fails to parse, whatever its status.
  EXPECT_EQ(Call("GET", "/subscriptions").body.rfind("{\"error\":\"failed to parse response: ", 0), 0u);
  svc.Stop();
  // Service unreachable.
  auto down = Call("GET", "/subscriptions");
  EXPECT_EQ(down.status, 500);
  EXPECT_NE(down.body.find("failed to call subscriptions API: "), std::string::npos) << down.body;
  EXPECT_EQ(Call("POST", "/subscriptions").status, 405);
}

}  // namespace
}  // namespace tolvex::server
