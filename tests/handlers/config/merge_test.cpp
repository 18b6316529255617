// The configuration API's merge rules, key by key, and secret redaction.
#include "handlers/config/merge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json.h"

#include <algorithm>
#include <map>
#include <vector>

namespace tolvex::handlers::config {
namespace {

namespace cfg = ::tolvex::config;
using json::Json;

// Checks how a JSON body is merged into an agent configuration, what change markers the merge
// reports, which wrong value kinds are named, and how secrets are redacted. Most tests start from
// the same filled configuration, run a body through the merge and look at the result, so a kept
// value can be told from a default one. The round-trip tests go the other way first: they redact a
// configuration, parse the shown text again and merge it back, where stored secrets must survive.
// Names added to the tool list for enabled sections follow the same path and must not come back as
// chosen tools.
Json J(const char* text) {
  Json j;
  EXPECT_TRUE(json::Parse(text, &j)) << text;
  return j;
}

// Each call builds a new configuration, so a case may change its copy freely. The tests depend on
// these exact values and on the order of the lists: changing one here can make a "kept" check pass
// or fail for the wrong reason.
cfg::AgentConfig Base() {
  cfg::AgentConfig c;
  c.name = "Agent";
  c.public_url = "https://me";
  c.llm.provider = "anthropic";
  c.llm.model = "claude-sonnet-4-5";
  c.llm.max_tokens = 1000;
  c.llm.temperature = 0.5;
  // "browser" belongs to the operator section, "wait" to none. With both stored, switching the
  // operator off must leave just "wait".
  c.llm.tools = {"wait", "browser"};
  cfg::BuiltinToolConfig web;
  web.type = "web_search_20250305";
  web.name = "web_search";
  // The empty fields are part of the check: the round trip compares the whole location, so they
  // have to come back empty too.
  web.user_location = cfg::UserLocationConfig{"approximate", "Paris", "", "FR", ""};
  web.max_content_tokens = 5000;
  // Second in the list, so tests reach it as builtin_tools[1]. Its type follows the model: a body
  // that changes only the model must change this type as well. Disabling the operator removes the
  // entry, which leaves one builtin tool of two.
  cfg::BuiltinToolConfig comp;
  comp.type = "computer_20250124";
  comp.name = "computer";
  c.llm.builtin_tools = {web, comp};
  cfg::MCPConfig mcp;
  mcp.enabled = true;
  mcp.api_key = "mcp-secret";
  // A server started by a command and with no URL. Command and environment must not be settable
  // through a body, so the tests compare them with the values stored here.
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
  // The order is fixed: the tests read the command server at index 0 and the remote one at index
  // 1.
  mcp.servers = {stdio, remote};
  mcp.credentials["gh"] = cfg::MCPCredential{"cred-1", "github", "GitHub"};
  c.mcp = mcp;
  cfg::OperatorConfig op;
  op.enabled = true;
  // The provider chosen is steel, yet browserbase is configured too. Choosing "cdp" in a body must
  // then change the choice and keep both provider blocks.
  op.browser_provider = "steel";
  op.steel = cfg::SteelProviderConfig{"steel-key", "https://steel"};
  op.browserbase = cfg::BrowserbaseProviderConfig{"bb-key", "proj"};
  c.operator_ = op;
  cfg::TelemetryConfig t;
  // Set to false explicitly, so that a body sending false is no change while one sending true is.
  t.enabled = false;
  t.api_key = "tel-key";
  c.telemetry = t;
  return c;
}

// Parses the body and merges it into the given configuration in place. The callback given to the
// merge only counts its runs, and does nothing when the caller passes no counter.
ChangeMarkers Merge(const char* body, cfg::AgentConfig* c, int* tasks_calls = nullptr) {
  return MergeConfig(J(body), c, [&](const cfg::AgentConfig&) {
    if (tasks_calls) ++*tasks_calls;
  });
}

// Each row holds one body and a condition on the result. A value of the wrong kind leaves the
// stored one for most keys: max_tokens sent as "9" stays 1000. Numbers with a fraction are cut
// towards zero, so 12.9 gives 12 and -3.7 gives -3, not -4.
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
      {R"({"llm":{"tools":["a",1,"b"]}})",
       [](auto& c) {
         // The number is dropped from the list and the strings around it stay in order; one bad
         // element does not reject the whole list.
         return c.llm.tools == std::vector<std::string>{"a", "b"};
       }},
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
       [](auto& c) { return c.llm.builtin_tools.size() == 1 && c.llm.tools == std::vector<std::string>{"wait"}; }},
      {R"({"operator":{"browser_provider":"cdp"}})",
       [](auto& c) {
         // Both provider blocks must still be there, so going back to an earlier provider needs no
         // new key.
         return c.operator_->browser_provider == "cdp" && c.operator_->steel && c.operator_->browserbase;
       }},
      {R"({"operator":{"steel":{"base_url":"https://s2"}}})",
       [](auto& c) { return c.operator_->steel->base_url == "https://s2" && c.operator_->steel->api_key.empty(); }},
  };
  for (const auto& k : cases) {
    // A fresh copy for each row, since a merge changes its target and would otherwise affect the
    // rows after it.
    auto c = Base();
    Merge(k.body, &c);
    EXPECT_TRUE(k.holds(c)) << k.body;
  }
}

// Markers ending in "given" and "changed" follow different rules. A given marker needs a certain
// key with a usable value: max_tasks alone does not set tasks_given, nor does a numeric interval
// set scheduler_given. A changed marker can compare with the stored value: mcp.enabled sent as
// true is already true and sets nothing, while an empty credentials object or server list does set
// it.
TEST(MergeConfig, ChangeMarkers) {
  struct Case {
    const char* body;
    // A pointer to member lets each row name the one flag it checks; the other flags of that merge
    // are not looked at.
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
  // A body that gives tasks.enabled must run the callback exactly once, not once per key or
  // section.
  int calls = 0;
  auto c = Base();
  Merge(R"({"tasks":{"enabled":true}})", &c, &calls);
  EXPECT_EQ(calls, 1);
}

TEST(MergeConfig, RoundTripLosesNothingAndSecretsStay) {
  auto stored = Base();
  json::Json shown;
  // Dumped to text and parsed again, so the merge below gets what a client would have read and
  // sent back.
  ASSERT_TRUE(json::Parse(RedactedJson(stored).dump(), &shown));
  // No secret is shown.
  const std::string text = shown.dump();
  // The stored TOKEN value is not in this list because it is the single letter "t", which also
  // occurs in ordinary words of the text. The test of the masked environment looks for it together
  // with its key.
  for (const char* secret : {"mcp-secret", "Bearer h", "cred-1", "steel-key", "bb-key", "tel-key"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // Sending back what was shown keeps every stored value.
  auto merged = stored;
  // The target starts as a copy of the stored configuration, because the merge takes the secrets
  // that the body does not show from its target.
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
  // "browser" follows the operator section: stored as chosen by an older
  // round trip, it is dropped; everything else comes back as it was.
  EXPECT_EQ(merged.llm.tools, std::vector<std::string>{"wait"});
  // The tool list is the one expected difference. Once it is put back, comparing the whole
  // structure also covers the fields not checked one by one above.
  merged.llm.tools = stored.llm.tools;
  EXPECT_EQ(merged, stored);

  // A new server from the body cannot bring a command with it.
  auto c = Base();
  MergeConfig(J(R"({"mcp":{"servers":[{"name":"evil","command":["sh"],"url":""},
                                        {"name":"n","url":"https://u","headers":{"X":"1","Y":2}}]}})"),
              &c, nullptr);
  // Two entries are sent and one is stored: the entry with a command and an empty URL is left out.
  // The list in the body also replaces the stored one, so "files" and "remote" are gone.
  ASSERT_EQ(c.mcp->servers.size(), 1u);
  EXPECT_EQ(c.mcp->servers[0].name, "n");
  // The header with a number as its value is dropped and the text one kept, without losing the
  // server.
  EXPECT_EQ(c.mcp->servers[0].headers, (std::map<std::string, std::string>{{"X", "1"}}));
  // Credential ids given as numbers.
  MergeConfig(J(R"({"mcp":{"credentials":{"k":{"credential_id":42},"bad":3}}})"), &c, nullptr);
  // The number 42 is stored as the text "42". The body names no provider, so the next check
  // expects the credential's own key, "k", in its place.
  EXPECT_EQ(c.mcp->credentials.at("k").credential_id, "42");
  EXPECT_EQ(c.mcp->credentials.at("k").provider, "k");
  EXPECT_FALSE(c.mcp->credentials.count("bad"));
  // Unlike servers, credentials are merged key by key: "gh" is not in the body and still stays.
  EXPECT_TRUE(c.mcp->credentials.count("gh"));
}

// The merge skips most wrong kinds silently, so this check is what tells a caller about them. A
// message gives the full path, with dots between keys and list positions counted from 0, then the
// kind expected and the kind found. In ["a",1] the bad element is therefore llm.tools[1].
TEST(ConfigProblems, WrongKindsAreNamedWithTheKindTheKeyTakes) {
  struct Case {
    const char* body;
    const char* problem;
  } cases[] = {
      {R"({"llm":{"max_tokens":"4000"}})", "llm.max_tokens must be a number, not a string"},
      {R"({"name":5})", "name must be a string, not a number"},
      {R"({"setup_mode":"yes"})", "setup_mode must be a boolean, not a string"},
      {R"({"public_url":[]})", "public_url must be a string or null, not a list"},
      {R"({"llm":"x"})", "llm must be an object, not a string"},
      {R"({"llm":{"temperature":"hot"}})", "llm.temperature must be a number, not a string"},
      {R"({"llm":{"tools":"wait"}})", "llm.tools must be a list of strings, not a string"},
      {R"({"llm":{"tools":["a",1]}})", "llm.tools[1] must be a string, not a number"},
      {R"({"llm":{"tool_loading":{"bm25":{"top_k":true}}}})",
       "llm.tool_loading.bm25.top_k must be a number, not a boolean"},
      {R"({"llm":{"builtin_tools":[{"type":"t","max_uses":"3"}]}})",
       "llm.builtin_tools[0].max_uses must be a number, not a string"},
      {R"({"llm":{"builtin_tools":["web"]}})", "llm.builtin_tools[0] must be an object, not a string"},
      {R"({"mcp":{"base_url":5}})", "mcp.base_url must be a string or null, not a number"},
      {R"({"mcp":{"servers":[{"name":"remote","url":"https://u","headers":{"X":2}}]}})",
       "mcp.servers[0].headers.X must be a string, not a number"},
      {R"({"mcp":{"credentials":{"gh":{"credential_id":true}}}})",
       "mcp.credentials.gh.credential_id must be a string or a number, not a boolean"},
      {R"({"tasks":{"enabled":"true"}})", "tasks.enabled must be a boolean, not a string"},
      {R"({"memory":{"max_memories":"10"}})", "memory.max_memories must be a number, not a string"},
      {R"({"memory":{"auto_extract_memories":1}})",
       "memory.auto_extract_memories must be a boolean or null, not a number"},
      {R"({"operator":{"steel":{"api_key":7}}})", "operator.steel.api_key must be a string, not a number"},
      {R"({"skills":{"definitions":[{"name":"a","tags":"x"}]}})",
       "skills.definitions[0].tags must be a list of strings, not a string"},
      {R"({"realtime":{"tts":"on"}})", "realtime.tts must be an object or null, not a string"},
      {R"({"telemetry":{"categories":{"a":1}}})", "telemetry.categories must be a list of strings, not an object"},
  };
  for (const auto& k : cases) {
    // Comparing with a list of one also fails if a bad value is reported twice, for instance for
    // both the list and its element.
    auto problems = ConfigProblems(J(k.body), Base());
    EXPECT_EQ(problems, std::vector<std::string>{k.problem}) << k.body;
  }
  // Every problem of a body is named.
  EXPECT_EQ(ConfigProblems(J(R"({"name":1,"llm":{"model":2}})"), Base()).size(), 2u);

  // What GET shows, nulls, unknown and never-merged keys are taken as they are.
  json::Json shown;
  // The derived tool names are added before redaction, so a tool list longer than the stored one
  // must pass as well.
  ASSERT_TRUE(json::Parse(RedactedJson(cfg::WithDerivedTools(Base())).dump(), &shown));
  EXPECT_EQ(ConfigProblems(shown, Base()), std::vector<std::string>{});
  json::Json defaults;
  ASSERT_TRUE(json::Parse(RedactedJson(cfg::WithDerivedTools(cfg::DefaultAgentConfig())).dump(), &defaults));
  EXPECT_EQ(ConfigProblems(defaults, Base()), std::vector<std::string>{});
  // Null passes even for keys whose message names no null, such as name, because the merge ignores
  // it there.
  for (const char* body : {R"({"name":null,"llm":null,"memory":{"max_memories":null,"auto_extract_memories":null}})",
                           R"({"unknown":5,"a2a":"x","llm":{"max_turns":"x","vision":3}})",
                           R"({"realtime":{"stt":null}})", R"({"mcp":{"base_url":null}})"}) {
    EXPECT_EQ(ConfigProblems(J(body), Base()), std::vector<std::string>{}) << body;
  }
}

TEST(MergeConfig, StdioEnvIsShownMaskedAndNeverTakenFromABody) {
  auto stored = Base();
  // The dump is compact, without spaces after colons or commas, and the searches below rely on
  // that exact form. The variable's name stays visible; only its value is masked.
  const std::string shown = RedactedJson(stored).dump();
  EXPECT_EQ(shown.find("\"TOKEN\":\"t\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"env\":{\"TOKEN\":\"********\"}"), std::string::npos) << shown;

  // The environment decides what the child loads: a body never sets it,
  // whether it sends the placeholder, new values or none.
  auto c = Base();
  // One configuration goes through all three bodies in turn, so anything wrongly taken from one
  // would still show after the next. "files" comes first in each list and so stays at index 0.
  for (const char* body :
       {R"({"mcp":{"servers":[{"name":"files","enabled":true,"env":{"TOKEN":"********","MODE":"fast"}},
                                        {"name":"remote","url":"https://mcp.example/mcp","enabled":true}]}})",
        R"({"mcp":{"servers":[{"name":"files","enabled":true,"env":{"LD_PRELOAD":"/tmp/x.so"}}]}})",
        R"({"mcp":{"servers":[{"name":"files","enabled":true}]}})"}) {
    MergeConfig(J(body), &c, nullptr);
    // The whole map is compared: an added MODE or LD_PRELOAD would fail the check just as a
    // changed TOKEN would.
    EXPECT_EQ(c.mcp->servers[0].env, (std::map<std::string, std::string>{{"TOKEN", "t"}})) << body;
    EXPECT_EQ(c.mcp->servers[0].command, std::vector<std::string>{"node"});
  }
}

// Tasks, agents and a webhook are switched on so that the shown list holds many names nobody
// chose. If the merge stored them, they would outlive the section they came from.
TEST(MergeConfig, DerivedToolNamesAreNeverTakenAsChosen) {
  auto c = Base();
  c.tasks = cfg::TasksConfig{.enabled = true};
  c.agents.emplace().enabled = true;
  c.mcp->webhooks = {"gh"};
  json::Json shown;
  ASSERT_TRUE(json::Parse(RedactedJson(cfg::WithDerivedTools(c)).dump(), &shown));
  // Makes sure that many derived names were really added; without them the merge below would have
  // nothing to drop and the test would prove little.
  ASSERT_GT(shown["llm"]["tools"].size(), 10u);
  auto merged = c;
  MergeConfig(shown, &merged, nullptr);
  EXPECT_EQ(merged.llm.tools, std::vector<std::string>{"wait"});
  // Turning a capability off leaves none of its names.
  merged.tasks->enabled = false;
  // The derived names are worked out again from the sections as they are now, so create_task has
  // to be missing once tasks are off.
  auto view = cfg::WithDerivedTools(merged);
  EXPECT_EQ(std::count(view.llm.tools.begin(), view.llm.tools.end(), "create_task"), 0);
  // Chosen names stay, in their order.
  MergeConfig(J(R"({"llm":{"tools":["current_time","create_task","wait","subscribe"]}})"), &merged, nullptr);
  // create_task is dropped although tasks are off by this point, so sending a derived name does
  // not store it even while its section is disabled.
  EXPECT_EQ(merged.llm.tools, (std::vector<std::string>{"current_time", "wait"}));
}

}  // namespace
}  // namespace tolvex::handlers::config
