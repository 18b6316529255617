// A chat server with memory on, over a fake Ollama on loopback: embeddings
// over HashEmbed, and a scripted chat model that calls `recall` when asked to
// recall and otherwise answers briefly. The fixture writes the configuration
// into a fresh directory and talks to the server on `port_`; each test
// program starts the server its own way (the whole server, or the memory
// capability on the test host).
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../../memory/testutil.h"
#include "platform/http_client.h"
#include "chat/handler.h"
#include "config/config.h"
#include "support/http_call.h"
#include "support/model_stream.h"
#include "support/temp_dir.h"

namespace tolvex::memory::testing {

class FakeOllama {
 public:
  FakeOllama() : peer_([this](const Peer::Seen& s, http::ResponseWriter& w) { Serve(s, w); }) {}
  std::string URL() const { return peer_.URL(); }
  // Every chat request the model received, oldest first.
  std::vector<nlohmann::json> Chats() {
    std::lock_guard<std::mutex> lk(mu_);
    return chats_;
  }
  // The content of the tool result the model received last.
  std::string LastToolResult() {
    std::string out;
    for (const auto& c : Chats())
      for (const auto& m : c["messages"])
        if (m.value("role", "") == "tool")
          out = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    return out;
  }

 private:
  static std::string Chunk(const nlohmann::json& j) { return test_support::Chunk(j); }

  void Serve(const Peer::Seen& s, http::ResponseWriter& w) {
    using nlohmann::json;
    if (s.path == "/api/embeddings") return OllamaReply()(s, w);
    if (s.path != "/v1/chat/completions") return Reply(w, 404, "{}");
    json body = s.Json();
    {
      std::lock_guard<std::mutex> lk(mu_);
      chats_.push_back(body);
    }
    bool has_tool = false;
    std::string last_user;
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "tool") has_tool = true;
      if (m.value("role", "") == "user" && m["content"].is_string()) last_user = m["content"].get<std::string>();
    }
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    if (!has_tool && last_user.find("recall") != std::string::npos) {
      json call{{"index", 0},
                {"id", "call_1"},
                {"type", "function"},
                {"function",
                 {{"name", "recall"}, {"arguments", R"({"query":"green tea every morning","scope":"memories"})"}}}};
      w.Write(Chunk({{"id", "c"}, {"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}}));
      w.Write(Chunk(
          {{"id", "c"}, {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}));
    } else {
      w.Write(Chunk({{"id", "c"}, {"choices", {{{"index", 0}, {"delta", {{"content", "Noted."}}}}}}}));
      w.Write(
          Chunk({{"id", "c"}, {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}}));
    }
    w.Write("data: [DONE]\n\n");
  }

  std::mutex mu_;
  std::vector<nlohmann::json> chats_;
  Peer peer_;
};

// A fixture that prepares a fresh directory with the "agent" section `agent`
// (its memory section pointed at the fake Ollama) for the server it starts.
class MemoryServerTest : public ::testing::Test {
 protected:
  // Clears the provider keys and the API key, points DATA_DIR and
  // CONFIG_PATH into the directory, OLLAMA_BASE_URL at the fake, writes the
  // configuration file and returns the record it holds.
  config::AgentConfig PrepareDir(nlohmann::json agent) {
    for (const char* k :
         {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "GROQ_API_KEY", "FIREWORKS_API_KEY", "XAI_API_KEY",
          "ZAI_API_KEY", "NOVITA_API_KEY", "VENICE_API_KEY", "MOONSHOT_API_KEY", "TOGETHER_API_KEY", "MISTRAL_API_KEY",
          "CEREBRAS_API_KEY", "OPENROUTER_API_KEY", "AGENT_API_KEY"})
      ::unsetenv(k);
    ::setenv("DATA_DIR", (dir_.path() + "/data").c_str(), 1);
    ::setenv("CONFIG_PATH", (dir_.path() + "/agent-config.json").c_str(), 1);
    ::setenv("OLLAMA_BASE_URL", ollama_.URL().c_str(), 1);
    agent["memory"]["ollama_url"] = ollama_.URL();
    const std::string text = nlohmann::json{{"agent", agent}}.dump(2);
    dir_.Write("agent-config.json", text);
    config::AgentConfig cfg = config::DefaultAgentConfig();
    EXPECT_FALSE(config::ApplyFileText(text, &cfg));
    return cfg;
  }
  void TearDown() override { chat::WaitForChatBackgroundTasks(); }

  http::SimpleResponse Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return test_support::CallPort(port_, method, target, body);
  }
  nlohmann::json Chat(const std::string& message) {
    auto r = Call("POST", "/chat", nlohmann::json{{"message", message}, {"stream", false}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  nlohmann::json Memories() { return nlohmann::json::parse(Call("GET", "/memories").body, nullptr, false); }
  std::string LastToolResult() { return ollama_.LastToolResult(); }

  FakeOllama ollama_;
  test_support::TempDir dir_;
  int port_ = 0;
};

}  // namespace tolvex::memory::testing
