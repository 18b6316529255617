// The whole memory road through the server: a chat stores a memory (fake
// Ollama embedder on loopback: hashed bag-of-words vectors), the next chat
// reaches the model with the knowledge context block, `recall` finds the
// memory, /memories lists and deletes it, and after /reset recall keeps
// working with the new manager.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../../memory/testutil.h"
#include "platform/http_client.h"
#include "chat/handler.h"
#include "server/routes.h"
#include "server/startup.h"

namespace tolvex::memory {
namespace {

using namespace testing;
using nlohmann::json;

std::string Chunk(const json& j) { return "data: " + j.dump() + "\n\n"; }

// The fake Ollama server: embeddings, and a scripted chat model that calls
// `recall` when asked to recall and otherwise answers briefly.
class FakeOllama {
 public:
  FakeOllama()
      : peer_([this](const Peer::Seen& s, http::ResponseWriter& w) { Serve(s, w); }) {}
  std::string URL() const { return peer_.URL(); }
  std::vector<json> Chats() {
    std::lock_guard<std::mutex> lk(mu_);
    return chats_;
  }

 private:
  void Serve(const Peer::Seen& s, http::ResponseWriter& w) {
    if (s.path == "/api/embeddings") return OllamaReply()(s, w);
    if (s.path != "/v1/chat/completions") return Reply(w, 404, "{}");
    json body = s.Json();
    {
      std::lock_guard<std::mutex> lk(mu_);
      chats_.push_back(body);
    }
    const json& msgs = body["messages"];
    bool has_tool = false;
    std::string last_user;
    for (const auto& m : msgs) {
      if (m.value("role", "") == "tool") has_tool = true;
      if (m.value("role", "") == "user" && m["content"].is_string()) last_user = m["content"].get<std::string>();
    }
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    if (!has_tool && last_user.find("recall") != std::string::npos) {
      json call{{"index", 0},
                {"id", "call_1"},
                {"type", "function"},
                {"function", {{"name", "recall"}, {"arguments", R"({"query":"green tea every morning","scope":"memories"})"}}}};
      w.Write(Chunk({{"id", "c"}, {"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}}));
      w.Write(Chunk({{"id", "c"}, {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}));
    } else {
      w.Write(Chunk({{"id", "c"}, {"choices", {{{"index", 0}, {"delta", {{"content", "Noted."}}}}}}}));
      w.Write(Chunk({{"id", "c"}, {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}}));
    }
    w.Write("data: [DONE]\n\n");
  }

  std::mutex mu_;
  std::vector<json> chats_;
  Peer peer_;
};

class MemoryRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvex-memory-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* k : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "GROQ_API_KEY", "FIREWORKS_API_KEY",
                          "XAI_API_KEY", "ZAI_API_KEY", "NOVITA_API_KEY", "VENICE_API_KEY", "MOONSHOT_API_KEY",
                          "TOGETHER_API_KEY", "MISTRAL_API_KEY", "CEREBRAS_API_KEY", "OPENROUTER_API_KEY", "AGENT_API_KEY"})
      ::unsetenv(k);
    ::setenv("DATA_DIR", (dir_ + "/data").c_str(), 1);
    ::setenv("CONFIG_PATH", (dir_ + "/agent-config.json").c_str(), 1);
    ::setenv("OLLAMA_BASE_URL", ollama_.URL().c_str(), 1);
    json cfg = {{"agent",
                 {{"name", "Memo"},
                  {"llm", {{"provider", "ollama"}, {"model", "fake-model"}, {"tools", json::array()}}},
                  {"memory",
                   {{"enabled", true},
                    {"embedding_provider", "ollama"},
                    {"embedding_model", "fake-embed"},
                    {"ollama_url", ollama_.URL()}}}}}};
    std::ofstream(dir_ + "/agent-config.json") << cfg.dump(2);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);  // no .env of the caller leaks in
    auto p = server::Prepare();
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_TRUE(p.ok()) << p.error().message();
    prepared_ = std::move(*p);
    server_ = std::make_unique<http::Server>(server::BuildServerHandler(prepared_->router));
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    server_->Start();
    ::setenv("PORT", std::to_string(server_->Port()).c_str(), 1);
  }
  void TearDown() override {
    chat::WaitForChatBackgroundTasks();
    if (server_) server_->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  http::SimpleResponse Call(const std::string& method, const std::string& target, const std::string& body = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server_->Port()) + target;
    req.body = body;
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    req.timeout = std::chrono::seconds(60);
    auto r = http::Fetch(Context::Background(), req);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : http::SimpleResponse{};
  }
  json Chat(const std::string& message) {
    auto r = Call("POST", "/chat", json{{"message", message}, {"stream", false}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json Memories() { return json::parse(Call("GET", "/memories").body, nullptr, false); }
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
  // The content of the tool result the model received last.
  std::string LastToolResult() {
    std::string out;
    for (const auto& c : ollama_.Chats())
      for (const auto& m : c["messages"])
        if (m.value("role", "") == "tool") out = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    return out;
  }

  FakeOllama ollama_;
  std::string dir_;
  std::unique_ptr<server::PreparedServer> prepared_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(MemoryRoad, RemembersInjectsRecallsListsDeletesAndSurvivesReset) {
  ASSERT_TRUE(prepared_->features.memory);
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
