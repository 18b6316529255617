// A chat server with memory on, over the scripted model as Ollama on
// loopback: embeddings over HashEmbed, and a chat model that calls `recall`
// when asked to recall and otherwise answers briefly. The fixture writes the configuration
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
#include "config/config.h"
#include "support/http_call.h"
#include "support/model_server.h"
#include "support/temp_dir.h"

namespace tolvex::memory::testing {

class FakeOllama : public test_support::ModelServer {
 public:
  FakeOllama() : ModelServer(Answer) {
    Embed([](const std::string& text) { return HashEmbed(text); });
  }
  // Every chat request the model received, oldest first.
  std::vector<nlohmann::json> Chats() {
    std::vector<nlohmann::json> out;
    for (const auto& r : ModelServer::Chats()) out.push_back(r.body);
    return out;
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
  static test_support::Reply Answer(const test_support::ModelRequest& r) {
    if (r.wire != test_support::Wire::kChatCompletions) return ModelServer::DefaultRule(r);
    if (!r.HasToolResult() && r.LastUserText().find("recall") != std::string::npos) {
      return test_support::Reply::Call("recall", R"({"query":"green tea every morning","scope":"memories"})");
    }
    return test_support::Reply::Say("Noted.");
  }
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
      env_.Set(k, std::nullopt);
    env_.Set("DATA_DIR", dir_.path() + "/data");
    env_.Set("CONFIG_PATH", dir_.path() + "/agent-config.json");
    env_.Set("OLLAMA_BASE_URL", ollama_.URL());
    agent["memory"]["ollama_url"] = ollama_.URL();
    const std::string text = nlohmann::json{{"agent", agent}}.dump(2);
    dir_.Write("agent-config.json", text);
    config::AgentConfig cfg = config::DefaultAgentConfig();
    EXPECT_FALSE(config::ApplyFileText(text, &cfg));
    return cfg;
  }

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

  // Put back after the test's server has stopped (a member of the test, or
  // a local of its body, it is gone by then).
  test_support::ScopedEnv env_;
  FakeOllama ollama_;
  test_support::TempDir dir_;
  int port_ = 0;
};

}  // namespace tolvex::memory::testing
