// The configuration API's merge rules, key by key, and secret redaction.
#include "handlers/config/merge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json.h"

namespace tolvex::handlers::config {
namespace {

namespace cfg = ::tolvex::config;
using json::Json;

Json J(const char* text) {
  Json j;
  EXPECT_TRUE(json::Parse(text, &j)) << text;
  return j;
}

cfg::AgentConfig Base() {
  cfg::AgentConfig c;
  c.name = "Agent";
  c.public_url = "https://me";
  c.llm.provider = "anthropic";
  c.llm.model = "claude-sonnet-4-5";
  c.llm.max_tokens = 1000;
  c.llm.temperature = 0.5;
  c.llm.tools = {"wait", "browser"};
  cfg::BuiltinToolConfig web;
  web.type = "web_search_20250305";
  web.name = "web_search";
  web.user_location = cfg::UserLocationConfig{"approximate", "Paris", "", "FR", ""};
  web.max_content_tokens = 5000;
  cfg::BuiltinToolConfig comp;
  comp.type = "computer_20250124";
  comp.name = "computer";
  c.llm.builtin_tools = {web, comp};
  cfg::MCPConfig mcp;
  mcp.enabled = true;
  mcp.api_key = "mcp-secret";
  cfg::ExternalMCPServer stdio;
  stdio.name = "files";
  stdio.type = "stdio";
  stdio.command = {"node"};
  stdio.args = {"server.js"};
  stdio.env = {{"TOKEN", "t"}};
  stdio.enabled = true;
  cfg::ExternalMCPServer remote;
  remote.name = "remote";
  remote.url = "https://mcp.example/mcp";
  remote.headers = {{"Authorization", "Bearer h"}};
  mcp.servers = {stdio, remote};
  mcp.credentials["gh"] = cfg::MCPCredential{"cred-1", "github", "GitHub"};
  c.mcp = mcp;
  cfg::OperatorConfig op;
  op.enabled = true;
  op.browser_provider = "steel";
  op.steel = cfg::SteelProviderConfig{"steel-key", "https://steel"};
  op.browserbase = cfg::BrowserbaseProviderConfig{"bb-key", "proj"};
  c.operator_ = op;
  cfg::TelemetryConfig t;
  t.enabled = false;
  t.api_key = "tel-key";
  c.telemetry = t;
  return c;
}

ChangeMarkers Merge(const char* body, cfg::AgentConfig* c, int* tasks_calls = nullptr) {
  return MergeConfig(J(body), c, [&](const cfg::AgentConfig&) {
    if (tasks_calls) ++*tasks_calls;
  });
}

TEST(MergeConfig, ValueRules) {
  struct Case {
    const char* body;
    std::function<bool(const cfg::AgentConfig&)> holds;
  } cases[] = {
      {R"({"name":"New"})", [](auto& c) { return c.name == "New"; }},
      {R"({"name":null})", [](auto& c) { return c.name == "Agent"; }},  // string: null ignored
      {R"({"name":5})", [](auto& c) { return c.name == "Agent"; }},
      {R"({"public_url":null})", [](auto& c) { return c.public_url.empty(); }},  // string or null
      {R"({"public_url":7})", [](auto& c) { return c.public_url == "https://me"; }},
      {R"({"llm":{"max_tokens":12.9}})", [](auto& c) { return c.llm.max_tokens == 12; }},  // truncated
      {R"({"llm":{"max_tokens":-3.7}})", [](auto& c) { return c.llm.max_tokens == -3; }},
      {R"({"llm":{"max_tokens":"9"}})", [](auto& c) { return c.llm.max_tokens == 1000; }},
      {R"({"llm":{"temperature":0}})", [](auto& c) { return c.llm.temperature == 0.0; }},
      {R"({"llm":{"temperature":null}})", [](auto& c) { return c.llm.temperature == 0.5; }},
      {R"({"llm":{"tools":["a",1,"b"]}})", [](auto& c) { return c.llm.tools == std::vector<std::string>{"a", "b"}; }},
      {R"({"llm":{"tools":[]}})", [](auto& c) { return c.llm.tools.empty(); }},
      {R"({"llm":"x"})", [](auto& c) { return c.llm.provider == "anthropic"; }},
      {R"({"llm":{"model":"claude-opus-4-5"}})",
       [](auto& c) { return c.llm.builtin_tools[1].type == cfg::ComputerToolVersion("claude-opus-4-5"); }},
      {R"({"mcp":{"base_url":5}})", [](auto& c) { return c.mcp->base_url.empty(); }},  // text: others empty it
      {R"({"agents":{"mode":"worker","group":"g"}})",
       [](auto& c) { return c.agents && c.agents->mode == "worker" && c.agents->group == "g"; }},
      {R"({"memory":{"auto_extract_memories":false}})",
       [](auto& c) { return c.memory && c.memory->auto_extract_memories == false; }},
      {R"({"memory":{"auto_extract_memories":null,"max_memories":3}})",
       [](auto& c) { return !c.memory->auto_extract_memories && c.memory->max_memories == 3; }},
      {R"({"realtime":{"stt":{"provider":"x"},"tts":{"speed":1.5}}})",
       [](auto& c) { return c.realtime->stt->provider == "x" && c.realtime->tts->speed == 1.5; }},
      {R"({"realtime":{"stt":null}})", [](auto& c) { return c.realtime && !c.realtime->stt; }},
      {R"({"a2a":{"enabled":true}})", [](auto& c) { return !c.a2a; }},  // never merged
      {R"({"operator":{"enabled":false}})",
       [](auto& c) {
         return c.llm.builtin_tools.size() == 1 && c.llm.tools == std::vector<std::string>{"wait"};
       }},
      {R"({"operator":{"browser_provider":"cdp"}})",
       [](auto& c) { return c.operator_->browser_provider == "cdp" && c.operator_->steel && c.operator_->browserbase; }},
      {R"({"operator":{"steel":{"base_url":"https://s2"}}})",
       [](auto& c) { return c.operator_->steel->base_url == "https://s2" && c.operator_->steel->api_key.empty(); }},
  };
  for (const auto& k : cases) {
    auto c = Base();
    Merge(k.body, &c);
    EXPECT_TRUE(k.holds(c)) << k.body;
  }
}

TEST(MergeConfig, ChangeMarkers) {
  struct Case {
    const char* body;
    bool ChangeMarkers::*marker;
    bool expected;
  } cases[] = {
      {R"({"tasks":{"enabled":false}})", &ChangeMarkers::tasks_given, true},
      {R"({"tasks":{"max_tasks":3}})", &ChangeMarkers::tasks_given, false},
      {R"({"memory":{"enabled":true}})", &ChangeMarkers::memory_given, true},
      {R"({"filesystem":{"enabled":false}})", &ChangeMarkers::files_given, true},
      {R"({"telemetry":{"enabled":false}})", &ChangeMarkers::telemetry_changed, false},  // same value
      {R"({"telemetry":{"enabled":true}})", &ChangeMarkers::telemetry_changed, true},
      {R"({"telemetry":{"endpoint":"x"}})", &ChangeMarkers::telemetry_changed, false},
      {R"({"operator":{"enabled":true}})", &ChangeMarkers::operator_changed, false},
      {R"({"operator":{"browser_provider":"cdp"}})", &ChangeMarkers::operator_changed, true},
      {R"({"operator":{"cdp":{"url":"ws://x"}}})", &ChangeMarkers::operator_changed, true},
      {R"({"agents":{"enabled":true}})", &ChangeMarkers::agents_changed, true},
      {R"({"scheduler":{"interval":"1m"}})", &ChangeMarkers::scheduler_given, true},
      {R"({"scheduler":{}})", &ChangeMarkers::scheduler_given, false},
      {R"({"scheduler":{"interval":5}})", &ChangeMarkers::scheduler_given, false},
      {R"({"reflection":{"lookback_hours":2}})", &ChangeMarkers::reflection_given, true},
      {R"({"mcp":{"enabled":true}})", &ChangeMarkers::mcp_changed, false},
      {R"({"mcp":{"credentials":{}}})", &ChangeMarkers::mcp_changed, true},
      {R"({"mcp":{"servers":[]}})", &ChangeMarkers::mcp_changed, true},
  };
  for (const auto& k : cases) {
    auto c = Base();
    auto m = Merge(k.body, &c);
    EXPECT_EQ(m.*k.marker, k.expected) << k.body;
  }
  int calls = 0;
  auto c = Base();
  Merge(R"({"tasks":{"enabled":true}})", &c, &calls);
  EXPECT_EQ(calls, 1);
}

TEST(MergeConfig, RoundTripLosesNothingAndSecretsStay) {
  auto stored = Base();
  json::Json shown;
  ASSERT_TRUE(json::Parse(RedactedJson(stored).dump(), &shown));
  // No secret is shown.
  const std::string text = shown.dump();
  for (const char* secret : {"mcp-secret", "Bearer h", "cred-1", "steel-key", "bb-key", "tel-key"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // Sending back what was shown keeps every stored value.
  auto merged = stored;
  MergeConfig(shown, &merged, nullptr);
  EXPECT_EQ(merged.mcp->api_key, "mcp-secret");
  ASSERT_EQ(merged.mcp->servers.size(), 2u);
  EXPECT_EQ(merged.mcp->servers[0].command, std::vector<std::string>{"node"});
  EXPECT_EQ(merged.mcp->servers[0].type, "stdio");
  EXPECT_EQ(merged.mcp->servers[0].env.at("TOKEN"), "t");
  EXPECT_EQ(merged.mcp->servers[1].headers.at("Authorization"), "Bearer h");
  EXPECT_EQ(merged.mcp->credentials.at("gh").credential_id, "cred-1");
  EXPECT_EQ(merged.operator_->steel->api_key, "steel-key");
  EXPECT_EQ(merged.operator_->browserbase->api_key, "bb-key");
  EXPECT_EQ(merged.telemetry->api_key, "tel-key");
  EXPECT_EQ(merged.llm.builtin_tools[0].user_location, stored.llm.builtin_tools[0].user_location);
  EXPECT_EQ(merged.llm.builtin_tools[0].max_content_tokens, 5000);
  EXPECT_EQ(merged, stored);

  // A new server from the body cannot bring a command with it.
  auto c = Base();
  MergeConfig(J(R"({"mcp":{"servers":[{"name":"evil","command":["sh"],"url":""},
                                        {"name":"n","url":"https://u","headers":{"X":"1","Y":2}}]}})"),
              &c, nullptr);
  ASSERT_EQ(c.mcp->servers.size(), 1u);
  EXPECT_EQ(c.mcp->servers[0].name, "n");
  EXPECT_EQ(c.mcp->servers[0].headers, (std::map<std::string, std::string>{{"X", "1"}}));
  // Credential ids given as numbers.
  MergeConfig(J(R"({"mcp":{"credentials":{"k":{"credential_id":42},"bad":3}}})"), &c, nullptr);
  EXPECT_EQ(c.mcp->credentials.at("k").credential_id, "42");
  EXPECT_EQ(c.mcp->credentials.at("k").provider, "k");
  EXPECT_FALSE(c.mcp->credentials.count("bad"));
  EXPECT_TRUE(c.mcp->credentials.count("gh"));
}

}  // namespace
}  // namespace tolvex::handlers::config
