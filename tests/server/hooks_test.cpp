// The agent network's start-up and discovery switching, and configuration
// changes that reach memory through /config and /reset, over the live server
// of live_server.h (the test's capability stands in the live list or on the
// live services while it runs); each test restores what it changed.
#include "agents/capability.h"
#include "memory/capability.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <optional>

#include "agents/section/section.h"
#include "config/config.h"
#include "events/bus.h"
#include "live_server.h"
#include "mcp/route.h"
#include "mcp/section/section.h"
#include "memory/capability/fake_memory.h"
#include "memory/section/section.h"
#include "operator/computer_route.h"
#include "server_test_util.h"
#include "services/chat.h"
#include "stream/tool_route.h"
#include "support/env_guard.h"

namespace tolvex::server {
namespace {

using PeerDiscovery = services::DiscoveryService;
using services::MemoryManager;
using services::RetrievedMemory;

using test_support::FakeMemory;

// A file manager that only records its two callbacks.

class FakeDiscovery : public PeerDiscovery {
 public:
  // Gives its one peer whether or not it runs, so a test can tell a route that asks IsRunning
  // first from one that merely lists what it gets.
  std::vector<agents::AgentInfo> GetAgents() const override {
    agents::AgentInfo a;
    a.id = "peer-1";
    a.name = "Peer";
    return {a};
  }
  bool IsRunning() const override { return running; }
  // The attempt is counted before it can fail, so starts includes failed starts, and a failed one
  // leaves running as it was.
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
  // Atomic because the live server's routes may ask for them on their own threads while the test
  // switches discovery. fail_start is a plain bool: it is set before the object is handed over.
  std::atomic<bool> running{false};
  std::atomic<int> starts{0}, stops{0};
  bool fail_start = false;
};

// Saves and restores the configuration and what the tests change on the live
// server.
class HookState : public ::testing::Test {
 protected:
  // Server() comes first, so what is saved belongs to a live server that is already there. The
  // configuration is copied by value, so later calls of Set leave the saved one alone; discovery
  // and client are kept as shared pointers and stay alive while a test puts others in their place.
  void SetUp() override {
    Server();
    saved_cfg_ = *config::GetConfig().Stored();
    discovery_ = Live().discovery.Get();
    client_ = Live().agent_client.Get();
  }
  void TearDown() override {
    config::GetConfig().Set(saved_cfg_);
    Live().discovery.Set(discovery_);
    Live().agent_client.Set(client_);
    // Only a test that called UseLiveMemory has a capability to put back. The test's own answers
    // to the same name, so the search that swapped it in also finds it here. Without that call the
    // live memory manager is not restored.
    if (replaced_) {
      for (auto& c : Live().capabilities) {
        if (c->Name() == "memory") c = replaced_;
      }
      Live().memory.Set(memory_);
    }
  }
  // The live server's services (the routes read them).
  static services::Services& Live() { return *Server().prepared->state; }
  // Puts a memory capability with the given maker in the live server's list
  // in place of its own, until the test ends.
  void UseLiveMemory(memory::MemoryMaker make) {
    // Call this once per test, and before the test sets Live().memory itself: the capability and
    // the manager found here are the ones TearDown puts back, so a second call would save the
    // test's own capability as the original.
    auto cap = memory::MakeMemoryCapability(std::move(make));
    cap->Provide(Live());
    for (auto& c : Live().capabilities) {
      if (c->Name() == "memory") {
        // If the list holds no capability of this name, replaced_ stays null, the new one is never
        // listed, and TearDown leaves the memory alone.
        replaced_ = c;
        c = cap;
      }
    }
    memory_ = Live().memory.Get();
  }
  // The agent network over the live server's services, with the given discovery.
  static std::shared_ptr<agents::AgentsCapability> Agents(agents::DiscoveryMaker make) {
    // This capability is not put in the live list: the tests call it directly. It shares the live
    // services, though, so the discovery and client it sets there are what the routes see, and
    // what TearDown resets.
    auto cap = agents::MakeAgentsCapability(std::move(make));
    cap->Provide(Live());
    return cap;
  }
  void Configure(const std::function<void(config::AgentConfig&)>& edit) {
    // Edits a copy and stores it whole, so readers never see a half-made edit in the stored
    // record. Each call starts from what the last one stored, so the edits of one test add up.
    auto cfg = *config::GetConfig().Stored();
    edit(cfg);
    config::GetConfig().Set(cfg);
  }
  static memory::MemoryMaker Maker(std::function<Result<std::shared_ptr<MemoryManager>>()> make) {
    // Drops the arguments a real maker gets, so a test's function decides the outcome alone. Its
    // error is passed on as it is; on success the second part of BuiltMemory stays null.
    return [make](auto, const memory::MemoryConfig&) -> Result<memory::BuiltMemory> {
      auto m = make();
      if (!m.ok()) return m.error();
      return memory::BuiltMemory{*m, nullptr};
    };
  }

 private:
  config::AgentConfig saved_cfg_;
  std::shared_ptr<PeerDiscovery> discovery_;
  std::shared_ptr<services::AgentClient> client_;
  std::shared_ptr<services::Capability> replaced_;
  std::shared_ptr<MemoryManager> memory_;
};

TEST_F(HookState, StartUpAddsTheToolRoutesOfMCPAndTheOperator) {
  // The engine reaches MCP tools and the computer tool only through the
  // routes these capabilities add to each chat, MCP first.
  services::ChatSetup setup;
  setup.services = &Live();
  services::ChatContribution added;
  // The capabilities are asked in the order of the live list. The whole vector of names is
  // compared below, so a further route fails the test just as a missing one or a swapped order
  // does.
  for (const auto& cap : Live().capabilities) cap->ContributeToChat(setup, added);
  std::vector<std::string> names;
  for (const auto& r : added.routes.routes()) names.push_back(r->Name());
  EXPECT_EQ(names, (std::vector<std::string>{mcp::kMCPRouteName, operator_::kComputerRouteName}));
}

// Walks one capability through off, on, on again, off and on. The counters tell the steps apart:
// creations grows when the maker runs, starts and stops when the object is switched.
TEST_F(HookState, DiscoverySwitching) {
  auto made = std::make_shared<FakeDiscovery>();
  std::atomic<int> creations{0};
  auto cap = Agents([&](const services::DiscoveryArgs& a) -> Result<std::shared_ptr<PeerDiscovery>> {
    ++creations;
    EXPECT_EQ(a.id, config::GetConfig().Snapshot()->id);
    return std::shared_ptr<PeerDiscovery>(made);
  });
  Configure([](config::AgentConfig& c) {
    agents::AgentsConfig a;
    a.enabled = true;
    a.group = "g1";
    c.section<agents::AgentsConfig>() = a;
    c.public_url = "http://agent.example:9999";
  });

  LogCapture logs;
  // An empty group takes the stop branch.
  ASSERT_FALSE(cap->UpdateDiscoveryService(true, ""));
  // The call asked for discovery to be on, yet the maker was not even reached: the group is looked
  // at before anything is created.
  EXPECT_EQ(creations.load(), 0);
  EXPECT_TRUE(logs.Contains("ℹ️  Discovery service not running, nothing to stop"));
  EXPECT_FALSE(cap->IsDiscoveryRunning());

  ASSERT_FALSE(cap->UpdateDiscoveryService(true, "g1"));
  EXPECT_EQ(creations.load(), 1);
  EXPECT_TRUE(cap->IsDiscoveryRunning());
  auto client = Live().agent_client.Get();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->discovery(), made);
  EXPECT_TRUE(logs.Contains("✅ Discovery service started dynamically (group: g1)"));

  // Asking for another group while discovery runs neither restarts it nor changes its group:
  // starts stays at 1, and the route below still reports g1.
  ASSERT_FALSE(cap->UpdateDiscoveryService(true, "g2"));
  EXPECT_TRUE(logs.Contains("ℹ️  Discovery service already running"));
  EXPECT_EQ(made->starts.load(), 1);

  // /discovery/agents while it runs.
  auto r = Call("GET", "/discovery/agents");
  auto j = r.Json();
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["count"], 1);
  EXPECT_EQ(j["agents"][0]["id"], "peer-1");
  EXPECT_EQ(j["group"], "g1");

  ASSERT_FALSE(cap->UpdateDiscoveryService(false, "g1"));
  EXPECT_FALSE(cap->IsDiscoveryRunning());
  EXPECT_EQ(made->stops.load(), 1);
  EXPECT_EQ(Live().discovery.Get(), made);  // the object stays
  auto stopped = Call("GET", "/discovery/agents").Json();
  EXPECT_EQ(stopped["running"], false);
  // The fake would still give its peer when stopped, so the missing count shows that the route
  // leaves the list out by itself, not that the list was empty.
  EXPECT_FALSE(stopped.contains("count"));

  // On again: the same object, no second client.
  ASSERT_FALSE(cap->UpdateDiscoveryService(true, "g1"));
  // Over the whole test the maker ran once and Start twice: the stopped object was taken up again,
  // and the client that points to it stayed the same.
  EXPECT_EQ(creations.load(), 1);
  EXPECT_EQ(made->starts.load(), 2);
  EXPECT_EQ(Live().agent_client.Get(), client);
}

TEST_F(HookState, DiscoveryFailuresStillMakeAgentClient) {
  agents::DiscoveryMaker make = [](const services::DiscoveryArgs&) -> Result<std::shared_ptr<PeerDiscovery>> {
    return Error::New("gossip seed required");
  };
  // The capability gets a lambda that reads make by reference, so assigning make later changes
  // what the same capability builds on its next call.
  auto cap = Agents([&](const services::DiscoveryArgs& a) { return make(a); });
  Configure([](config::AgentConfig& c) {
    agents::AgentsConfig a;
    a.enabled = true;
    c.section<agents::AgentsConfig>() = a;
  });
  auto err = cap->UpdateDiscoveryService(true, "g");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "gossip seed required");
  // A failed creation leaves no discovery behind, but the client is made all the same, so agents
  // can be reached without discovery.
  EXPECT_FALSE(Live().discovery.Get());
  EXPECT_TRUE(Live().agent_client.Get());

  auto failing = std::make_shared<FakeDiscovery>();
  failing->fail_start = true;
  make = [&](const services::DiscoveryArgs&) -> Result<std::shared_ptr<PeerDiscovery>> {
    return std::shared_ptr<PeerDiscovery>(failing);
  };
  // Nothing was recorded by the first call, so this one runs the maker again. Now creation works
  // and Start fails: the error is returned, yet the object stays recorded, unlike after a failed
  // creation.
  err = cap->UpdateDiscoveryService(true, "g");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no network");
  EXPECT_EQ(Live().discovery.Get(), failing);
}

TEST_F(HookState, InitAgentCommunicationEvent) {
  auto cap = Agents([](const services::DiscoveryArgs&) -> Result<std::shared_ptr<PeerDiscovery>> {
    return Error::New("peer discovery not available in this build");
  });
  Configure([](config::AgentConfig& c) {
    agents::AgentsConfig a;
    a.enabled = true;
    agents::AgentInfo peer;
    peer.id = "p";
    peer.enabled = true;
    a.available_agents = {peer};
    a.settings.max_call_depth = 3;
    c.section<agents::AgentsConfig>() = a;
  });
  LogCapture logs;
  // Gives no result to check, so its outcome is read from the log, the live services and the event
  // bus.
  cap->InitAgentCommunication();
  EXPECT_TRUE(Live().agent_client.Get());
  // Discovery cannot be made in this build: logged, nothing recorded.
  EXPECT_FALSE(Live().discovery.Get());
  EXPECT_TRUE(logs.Contains("Failed to create discovery service: "));
  EXPECT_TRUE(logs.Contains("Agent communication enabled with 1 configured agents"));
  events::SubscriptionFilters f;
  // The bus is shared by the whole process, so the filter by type keeps other events out of the
  // one asked for.
  f.types = {"agent_comm_initialized"};
  auto evs = events::GetEventBus().GetRecentEvents(1, f);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->category, "AGENT");
  EXPECT_EQ((*evs[0]->data)["available_agents"], 1);
  EXPECT_EQ((*evs[0]->data)["discovery_enabled"], false);
  EXPECT_EQ((*evs[0]->data)["settings"]["max_call_depth"], 3);

  // A new section replaces the old one whole, so the peer and the call depth set above are gone.
  // The log capture spans all three calls; each expects a line of its own branch.
  Configure([](config::AgentConfig& c) {
    agents::AgentsConfig a;
    a.enabled = true;
    a.mode = "worker";
    c.section<agents::AgentsConfig>() = a;
  });
  cap->InitAgentCommunication();
  EXPECT_TRUE(logs.Contains("🔧 Worker mode: skipping agent tool registration (receive-only)"));

  // Here the section is absent rather than switched off, and that too counts as not enabled.
  Configure([](config::AgentConfig& c) { c.section<agents::AgentsConfig>().reset(); });
  cap->InitAgentCommunication();
  EXPECT_TRUE(logs.Contains("Agent communication not enabled, skipping initialization"));
}

// Without the live server: the test sets the environment, which a running
// server's threads read.
TEST(AgentURL, PrecedenceAndServerNames) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  const auto saved = *config::GetConfig().Stored();
  auto configure = [&](const std::function<void(config::AgentConfig&)>& edit) {
    auto cfg = *config::GetConfig().Stored();
    edit(cfg);
    config::GetConfig().Set(cfg);
  };
  // This test has no fixture to clean up after it, so a local guard puts the configuration back
  // however the test is left.
  struct Restore {
    config::AgentConfig cfg;
    ~Restore() { config::GetConfig().Set(cfg); }
  } restore{saved};
  ScopedEnv url("AGENT_URL", "http://from-env:1");
  ScopedEnv ip("AGENT_IP", "10.1.2.3");
  ScopedEnv port("PORT", "7000");
  configure([](config::AgentConfig& c) { c.public_url = "http://from-config"; });
  EXPECT_EQ(agents::GetAgentURL(), "http://from-config");
  configure([](config::AgentConfig& c) { c.public_url.clear(); });
  EXPECT_EQ(agents::GetAgentURL(), "http://from-env:1");
  {
    ScopedEnv no_url("AGENT_URL", "");
    EXPECT_EQ(agents::GetAgentURL(), "http://10.1.2.3:7000");
  }
  // A local configuration that is never stored: MCPServerNames works from its argument, not from
  // the global record.
  config::AgentConfig c;
  mcp::MCPConfig m;
  m.enabled = true;
  mcp::ExternalMCPServer a, b, d;
  a.name = "github";
  a.enabled = true;
  b.name = "";
  d.name = "off-but-named";
  m.servers = {a, b, d};
  c.section<mcp::MCPConfig>() = m;
  // The third server is listed although the test sets enabled on the first alone. The switch of
  // the whole section does count: with it off, the list is empty.
  EXPECT_EQ(agents::MCPServerNames(c), (std::vector<std::string>{"github", "off-but-named"}));
  c.section<mcp::MCPConfig>()->enabled = false;
  EXPECT_TRUE(agents::MCPServerNames(c).empty());
}

TEST_F(HookState, ConfigPostCallsMemoryHookAndResetRebuilds) {
  std::atomic<int> built{0};
  UseLiveMemory(Maker([&]() -> Result<std::shared_ptr<MemoryManager>> {
    ++built;
    return std::shared_ptr<MemoryManager>(std::make_shared<FakeMemory>());
  }));
  Configure([](config::AgentConfig& c) { c.section<memory::MemoryConfig>() = memory::MemoryConfig{}; });
  // With no manager in place, the first POST has to build one, which brings the count to 1.
  Live().memory.Set(nullptr);
  auto r = Call("POST", "/config", R"({"memory":{"enabled":true}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(built.load(), 1);
  auto first = Live().memory.Get();
  ASSERT_TRUE(first);

  // Reset builds a fresh manager over the emptied table.
  ASSERT_EQ(Call("POST", "/reset").status, 200);
  EXPECT_EQ(built.load(), 2);
  // first still holds the old manager, so its address cannot be reused and the comparison really
  // tells two objects apart.
  EXPECT_NE(Live().memory.Get(), first);

  r = Call("POST", "/config", R"({"memory":{"enabled":false}})");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(Live().memory.Get());
  // Without a manager, reset builds none.
  ASSERT_EQ(Call("POST", "/reset").status, 200);
  EXPECT_EQ(built.load(), 2);
  EXPECT_FALSE(Live().memory.Get());
}

TEST_F(HookState, ConfigPostWithTheStoredSwitchStillRunsTheMemoryHook) {
  // Memory is on in the record but no manager runs (a build failed before):
  // sending the switch again with its stored value builds one.
  std::atomic<int> built{0};
  UseLiveMemory(Maker([&]() -> Result<std::shared_ptr<MemoryManager>> {
    ++built;
    return std::shared_ptr<MemoryManager>(std::make_shared<FakeMemory>());
  }));
  Configure([](config::AgentConfig& c) {
    c.section<memory::MemoryConfig>() = memory::MemoryConfig{};
    c.section<memory::MemoryConfig>()->enabled = true;
  });
  // Setting the manager to null while the record says enabled makes the state a failed build
  // leaves behind, with no build having run, so built starts at 0.
  Live().memory.Set(nullptr);
  // A body without the switch leaves it be.
  auto r = Call("POST", "/config", R"({"memory":{"max_memories":4}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(built.load(), 0);
  EXPECT_FALSE(Live().memory.Get());

  r = Call("POST", "/config", R"({"memory":{"enabled":true}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(built.load(), 1);
  EXPECT_TRUE(Live().memory.Get());
}

TEST_F(HookState, ConfigPostHandsChangedMemorySettingsToTheRunningManager) {
  std::atomic<int> built{0};
  UseLiveMemory(Maker([&]() -> Result<std::shared_ptr<MemoryManager>> {
    ++built;
    return std::shared_ptr<MemoryManager>(std::make_shared<FakeMemory>());
  }));
  Configure([](config::AgentConfig& c) {
    if (!c.section<memory::MemoryConfig>()) c.section<memory::MemoryConfig>() = memory::MemoryConfig{};
    c.section<memory::MemoryConfig>()->enabled = true;
    // Differs from the 10 and the 3 sent below, so neither value can be seen in the manager
    // without having been handed over.
    c.section<memory::MemoryConfig>()->max_memories = 2;
  });
  // Put in place directly, past the maker, so built counts only what the routes would build and
  // has to stay at 0.
  auto running = std::make_shared<FakeMemory>();
  Live().memory.Set(running);

  // Settings without the enabled flag (no hook runs) reach it.
  auto r = Call("POST", "/config",
                R"({"memory":{"max_memories":10,"min_similarity":1.5,"min_importance":0.7,"auto_prune":false,)"
                R"("document_importance":0.2}})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto got = running->LastSettings();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->max_memories, 10);
  // A similarity above 1 is passed on as sent: the route neither refuses nor clamps it.
  EXPECT_DOUBLE_EQ(got->min_similarity, 1.5);
  EXPECT_DOUBLE_EQ(got->min_importance, 0.7);
  EXPECT_FALSE(got->auto_prune);
  EXPECT_DOUBLE_EQ(got->document_importance, 0.2);

  // With the flag, the hook hands them over too, and builds nothing new.
  r = Call("POST", "/config", R"({"memory":{"enabled":true,"max_memories":3}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(running->LastSettings()->max_memories, 3);
  EXPECT_EQ(Live().memory.Get(), running);
  EXPECT_EQ(built.load(), 0);

  // A refused body hands over nothing.
  const size_t before = running->settings.size();
  r = Call("POST", "/config", R"({"memory":{"max_memories":"12"}})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(running->settings.size(), before);
  EXPECT_EQ(config::GetConfig().Stored()->section<memory::MemoryConfig>()->max_memories, 3);
}

TEST_F(HookState, SubscriptionsRouteCallsManagementService) {
  std::mutex mu;
  std::string seen_target, seen_key;
  int status = 200;
  std::string reply = R"({"subscriptions":[{"id":"s1"}],"total":1})";
  http::Server svc([&](http::ResponseWriter& w, http::Request& r) {
    // The handler runs on the service's threads, so the lock covers both what it records and the
    // status and reply, which the test changes between calls under the same lock.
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
    // The space shows the encoding of the query: it arrives as agent+7. The path of base_url is
    // kept as a prefix, which gives /mcp/subscriptions.
    c.id = "agent 7";
    mcp::MCPConfig m;
    m.enabled = true;
    m.base_url = "http://127.0.0.1:" + std::to_string(svc.Port()) + "/mcp";
    m.api_key = "mgmt-key";
    c.section<mcp::MCPConfig>() = m;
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
  // The service's 403 is not passed through: the caller gets 500 with the service's own error
  // text.
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "{\"error\":\"forbidden agent\"}\n");
  {
    std::lock_guard<std::mutex> lk(mu);
    reply = "not json";
  }
  // A reply that is not a JSON object fails to parse, whatever its status.
  EXPECT_EQ(Call("GET", "/subscriptions").body.rfind("{\"error\":\"failed to parse response: ", 0), 0u);
  // Stopping the service leaves its port in the configuration with nobody listening, so the next
  // call fails to connect instead of getting a bad answer.
  svc.Stop();
  // Service unreachable.
  auto down = Call("GET", "/subscriptions");
  EXPECT_EQ(down.status, 500);
  EXPECT_NE(down.body.find("failed to call subscriptions API: "), std::string::npos) << down.body;
  // The service is down by now, so the 405 also shows that the method is refused without calling
  // it.
  EXPECT_EQ(Call("POST", "/subscriptions").status, 405);
}

}  // namespace
}  // namespace tolvex::server
