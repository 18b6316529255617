// Memory settings posted to /config reach the running memory manager without
// a restart: a chat server with memory on (fake Ollama embedder and model on
// loopback) changes its similarity floor and its limit, and the next recall
// and the next pruning follow the new values.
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

// Runs the prepared server inside the test process and drives it over HTTP, while one scripted
// peer plays both the embedder and the chat model. A chat goes from the fixture to the server and
// on to the peer, which either asks for the recall tool or answers in a word. The peer keeps the
// newest tool result, and the test reads it to learn what recall gave back. Stored memories are
// seen through /memories, which has to be polled because they are extracted after the chat.
std::string Chunk(const json& j) { return "data: " + j.dump() + "\n\n"; }

// Embeddings over HashEmbed, and a model that calls `recall` when asked to
// recall and otherwise answers briefly.
class FakeOllama {
 public:
  FakeOllama() : peer_([this](const Peer::Seen& s, http::ResponseWriter& w) { Serve(s, w); }) {}
  std::string URL() const { return peer_.URL(); }
  // The content of the last tool result the model received.
  std::string LastToolResult() {
    std::lock_guard<std::mutex> lk(mu_);
    return last_tool_result_;
  }

 private:
  void Serve(const Peer::Seen& s, http::ResponseWriter& w) {
    if (s.path == "/api/embeddings") return OllamaReply()(s, w);
    if (s.path != "/v1/chat/completions") return Reply(w, 404, "{}");
    json body = s.Json();
    bool has_tool = false;
    std::string last_user;
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "tool") {
        has_tool = true;
        std::lock_guard<std::mutex> lk(mu_);
        // A later tool message overwrites an earlier one, so the newest result in the conversation
        // wins; a request without any leaves the previous value standing.
        last_tool_result_ = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
      }
      // Ends up as the newest user message with plain text. It is searched for a word rather than
      // compared, as the server may put remembered facts in front of the user's words.
      if (m.value("role", "") == "user" && m["content"].is_string()) last_user = m["content"].get<std::string>();
    }
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    // A recall takes two requests: the first has no tool message and gets the call, the second
    // carries the result and gets the closing text. Without the has_tool check the model would ask
    // for the tool again.
    if (!has_tool && last_user.find("recall") != std::string::npos) {
      // The query is fixed whatever the user wrote, so two recalls differ only through the
      // server's settings and stored memories.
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

  // The mutex and the string are declared before peer_, so they exist before its handler can run
  // and are destroyed after it.
  std::mutex mu_;
  std::string last_tool_result_;
  Peer peer_;
};

class MemorySettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique suffix into this array, so it must be writable.
    char tmpl[] = "/tmp/tolvex-memory-settings-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* k : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "GROQ_API_KEY", "FIREWORKS_API_KEY",
                          "XAI_API_KEY", "ZAI_API_KEY", "NOVITA_API_KEY", "VENICE_API_KEY", "MOONSHOT_API_KEY",
                          "TOGETHER_API_KEY", "MISTRAL_API_KEY", "CEREBRAS_API_KEY", "OPENROUTER_API_KEY", "AGENT_API_KEY"})
      ::unsetenv(k);
    ::setenv("DATA_DIR", (dir_ + "/data").c_str(), 1);
    ::setenv("CONFIG_PATH", (dir_ + "/agent-config.json").c_str(), 1);
    ::setenv("OLLAMA_BASE_URL", ollama_.URL().c_str(), 1);
    // The limit of 10 leaves room for the first fact; the test lowers it later.
    json cfg = {{"agent",
                 {{"llm", {{"provider", "ollama"}, {"model", "fake-model"}, {"tools", json::array()}}},
                  {"memory",
                   {{"enabled", true},
                    {"embedding_provider", "ollama"},
                    {"embedding_model", "fake-embed"},
                    {"ollama_url", ollama_.URL()},
                    {"max_memories", 10}}}}}};
    std::ofstream(dir_ + "/agent-config.json") << cfg.dump(2);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);  // no .env of the caller leaks in
    auto p = server::Prepare();
    // Goes back before the result is checked, so a failed Prepare doesn't leave the process in a
    // directory that TearDown deletes.
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_TRUE(p.ok()) << p.error().message();
    prepared_ = std::move(*p);
    server_ = std::make_unique<http::Server>(server::BuildServerHandler(prepared_->router));
    // Port 0 lets the system pick a free port, which is why PORT can be set only afterwards.
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    server_->Start();
    ::setenv("PORT", std::to_string(server_->Port()).c_str(), 1);
  }
  void TearDown() override {
    // Background work is waited for while the server and the fake model still run, and before the
    // directory is removed. server_ is null if SetUp stopped early.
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
    // A failed request is recorded as a test failure and yields an empty response, so the caller
    // carries on.
    return r.ok() ? *r : http::SimpleResponse{};
  }
  void Chat(const std::string& message) {
    auto r = Call("POST", "/chat", json{{"message", message}, {"stream", false}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
  }
  json Memories() { return json::parse(Call("GET", "/memories").body, nullptr, false); }
  // Polls /memories until `done` holds (extraction runs 2 s after a chat).
  json WaitForMemories(const std::function<bool(const json&)>& done, const std::string& what) {
    json m;
    // 200 rounds with a pause of 100 ms give at least 20 seconds before the wait fails.
    for (int i = 0; i < 200; ++i) {
      m = Memories();
      if (done(m)) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "memories never " << what << ": " << m.dump();
    return m;
  }
  // Static, so that a lambda without captures can call it.
  static bool Holds(const json& m, const std::string& text) {
    for (const auto& x : m["memories"])
      if (x.value("content", "") == text) return true;
    return false;
  }

  FakeOllama ollama_;
  std::string dir_;
  std::unique_ptr<server::PreparedServer> prepared_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(MemorySettings, PostedSettingsReachTheRunningManager) {
  ASSERT_TRUE(prepared_->features.memory);
  Chat("I prefer green tea every morning.");
  WaitForMemories([](const json& m) { return m["count"] == 1; }, "held the first fact");
  Chat("Can you please recall what I like to drink?");
  EXPECT_NE(ollama_.LastToolResult().find("I prefer green tea every morning."), std::string::npos)
      << ollama_.LastToolResult();

  // A similarity floor no match reaches (no "enabled" key: no hook runs).
  auto r = Call("POST", "/config", R"({"memory":{"min_similarity":1.5}})");
  ASSERT_EQ(r.status, 200) << r.body;
  Chat("Can you please recall what I like to drink?");
  // The fake still holds the earlier result until a new one arrives, so the fact's absence also
  // shows that recall ran again.
  EXPECT_EQ(ollama_.LastToolResult().find("I prefer green tea every morning."), std::string::npos)
      << ollama_.LastToolResult();

  // A smaller limit: the next store prunes down to it.
  r = Call("POST", "/config", R"({"memory":{"enabled":true,"max_memories":1,"min_similarity":0}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The new fact ("my ...", novel) is more important than the old one, so
  // pruning to one keeps it.
  Chat("My team ships the mobile app on Fridays.");
  // The count alone would not do: it is already 1 from the old fact before the new one is stored.
  // Requiring the new text as well waits for both the store and the pruning.
  json m = WaitForMemories(
      [](const json& m) { return m["count"] == 1 && Holds(m, "My team ships the mobile app on Fridays."); },
      "pruned to the new limit of 1");
  EXPECT_EQ(m["count"], 1);
}

}  // namespace
}  // namespace tolvex::memory
