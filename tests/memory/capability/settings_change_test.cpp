// Memory settings posted to /config reach the running memory manager without
// a restart: a chat server with memory on (fake Ollama embedder and model on
// loopback) changes its similarity floor and its limit, and the next recall
// and the next pruning follow the new values.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <thread>

#include "settings/capability.h"
#include "memory/capability.h"
#include "memory_server.h"
#include "migrations/schema.h"
#include "support/host/capability_host.h"

namespace tolvex::memory {
namespace {

using namespace testing;
using nlohmann::json;

class MemorySettings : public MemoryServerTest {
 protected:
  // The memory capability with the configuration API and /chat on the test
  // host.
  void StartServer(json agent) {
    config::GetConfig().Set(PrepareDir(std::move(agent)));
    auto db = migrations::InitDBAt(dir_.path() + "/app.db");
    ASSERT_TRUE(db.ok()) << db.error().message();
    host_.services().db = *db;
    ASSERT_FALSE(host_.Start());
    port_ = host_.port();
    features_ = host_.Features();
  }
  void TearDown() override { host_.Stop(); }
  void SetUp() override {
    StartServer(json{{"llm", {{"provider", "ollama"}, {"model", "fake-model"}, {"tools", json::array()}}},
                     {"memory",
                      {{"enabled", true},
                       {"embedding_provider", "ollama"},
                       {"embedding_model", "fake-embed"},
                       {"max_memories", 10}}}});
  }
  // Polls /memories until `done` holds (extraction runs 2 s after a chat).
  json WaitForMemories(const std::function<bool(const json&)>& done, const std::string& what) {
    json m;
    for (int i = 0; i < 200; ++i) {
      m = Memories();
      if (done(m)) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "memories never " << what << ": " << m.dump();
    return m;
  }
  test_support::CapabilityHost host_{{memory::MakeMemoryCapability(), settings::MakeSettingsCapability()},
                                     {.chat = true}};
  services::FeatureFlags features_;

  static bool Holds(const json& m, const std::string& text) {
    for (const auto& x : m["memories"])
      if (x.value("content", "") == text) return true;
    return false;
  }
};

TEST_F(MemorySettings, PostedSettingsReachTheRunningManager) {
  ASSERT_TRUE(features_.Lit("Memory"));
  Chat("I prefer green tea every morning.");
  WaitForMemories([](const json& m) { return m["count"] == 1; }, "held the first fact");
  Chat("Can you please recall what I like to drink?");
  EXPECT_NE(ollama_.LastToolResult().find("I prefer green tea every morning."), std::string::npos)
      << ollama_.LastToolResult();

  // A similarity floor no match reaches (no "enabled" key: no hook runs).
  auto r = Call("POST", "/config", R"({"memory":{"min_similarity":1.5}})");
  ASSERT_EQ(r.status, 200) << r.body;
  Chat("Can you please recall what I like to drink?");
  EXPECT_EQ(ollama_.LastToolResult().find("I prefer green tea every morning."), std::string::npos)
      << ollama_.LastToolResult();

  // A smaller limit: the next store prunes down to it.
  r = Call("POST", "/config", R"({"memory":{"enabled":true,"max_memories":1,"min_similarity":0}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The new fact ("my ...", novel) is more important than the old one, so
  // pruning to one keeps it.
  Chat("My team ships the mobile app on Fridays.");
  json m = WaitForMemories(
      [](const json& m) { return m["count"] == 1 && Holds(m, "My team ships the mobile app on Fridays."); },
      "pruned to the new limit of 1");
  EXPECT_EQ(m["count"], 1);
}

}  // namespace
}  // namespace tolvex::memory
