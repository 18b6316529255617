// The whole memory road through the server: a chat stores a memory (fake
// Ollama embedder on loopback: hashed bag-of-words vectors), the next chat
// reaches the model with the knowledge context block, `recall` finds the
// memory, /memories lists and deletes it, and after /reset recall keeps
// working with the new manager.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "memory/capability/memory_server.h"
#include "support/server/live_server.h"

namespace tolvex::memory {
namespace {

using namespace testing;
using nlohmann::json;

class MemoryRoad : public MemoryServerTest {
 protected:
  // The whole server, started from the configuration file.
  void StartServer(json agent) {
    PrepareDir(std::move(agent));
    auto s = test_support::StartServer(dir_.path());
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    port_ = server_.port;
  }
  void TearDown() override {
    MemoryServerTest::TearDown();
    if (server_.http) server_.Stop();
  }
  void SetUp() override {
    StartServer(
        json{{"name", "Memo"},
             {"llm", {{"provider", "ollama"}, {"model", "fake-model"}, {"tools", json::array()}}},
             {"memory", {{"enabled", true}, {"embedding_provider", "ollama"}, {"embedding_model", "fake-embed"}}}});
  }
  // Polls /memories until it holds n memories (extraction runs 2 s after a chat).
  json WaitForMemories(size_t n) {
    json m;
    for (int i = 0; i < 200; ++i) {
      m = Memories();
      if (m["count"] == n) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "memories never reached " << n << ": " << m.dump();
    return m;
  }

  test_support::RunningServer server_;
};

TEST_F(MemoryRoad, RemembersInjectsRecallsListsDeletesAndSurvivesReset) {
  ASSERT_TRUE(server_.prepared->features.Lit("Memory"));
  Chat("I prefer green tea every morning.");
  json mem = WaitForMemories(1);
  ASSERT_EQ(mem["memories"].size(), 1u);
  EXPECT_EQ(mem["memories"][0]["content"], "I prefer green tea every morning.");
  EXPECT_EQ(mem["memories"][0]["category"], "preference");
  EXPECT_EQ(mem["enabled"], true);
  EXPECT_EQ(mem["config_enabled"], true);

  // The next chat reaches the model with the knowledge context block in
  // front of the user's words.
  Chat("What should I drink in the morning, green tea or coffee?");
  json last = ollama_.Chats().back();
  std::string user = last["messages"].back()["content"];
  EXPECT_EQ(user,
            "[KNOWLEDGE CONTEXT - Use when relevant to the query]\n\nFrom conversations:\n  • I prefer green tea every "
            "morning.\n\n[END CONTEXT]\n\nWhat should I drink in the morning, green tea or coffee?");

  // The model's recall call finds it.
  Chat("Can you please recall what I like to drink?");
  EXPECT_NE(LastToolResult().find("I prefer green tea every morning."), std::string::npos) << LastToolResult();

  // Listed, then deleted by id.
  std::string id = Memories()["memories"][0]["id"];
  auto del = Call("DELETE", "/memories/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"id\":\"" + id + "\",\"message\":\"Memory deleted successfully\"}\n");
  EXPECT_EQ(Memories()["count"], 0);

  // After /reset the chat road and recall use the new manager.
  Chat("My team ships the mobile app on Fridays.");
  WaitForMemories(1);
  auto reset = Call("POST", "/reset");
  EXPECT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(Memories()["count"], 0);
  Chat("I prefer green tea every morning.");
  WaitForMemories(1);
  Chat("Can you please recall what I like to drink?");
  EXPECT_NE(LastToolResult().find("I prefer green tea every morning."), std::string::npos) << LastToolResult();

  // Memory switched off through the configuration: recall finds nothing;
  // switched on again: a new manager reads the table and recall finds it.
  EXPECT_EQ(Call("POST", "/config", R"({"memory":{"enabled":false}})").status, 200);
  EXPECT_EQ(Memories()["enabled"], false);
  Chat("Can you please recall what I like to drink?");
  EXPECT_EQ(LastToolResult().find("I prefer green tea every morning."), std::string::npos) << LastToolResult();
  EXPECT_NE(LastToolResult().find("\"memories_count\":0"), std::string::npos) << LastToolResult();
  EXPECT_EQ(Call("POST", "/config", R"({"memory":{"enabled":true}})").status, 200);
  EXPECT_EQ(Memories()["count"], 1);
  Chat("Can you please recall what I like to drink?");
  EXPECT_NE(LastToolResult().find("I prefer green tea every morning."), std::string::npos) << LastToolResult();
}

}  // namespace
}  // namespace tolvex::memory
