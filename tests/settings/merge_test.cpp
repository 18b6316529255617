// The configuration API's merge rules, key by key, and secret redaction.
#include "settings/merge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "a2a/section/section.h"
#include "agents/section/section.h"
#include "filesystem/section/section.h"
#include "mcp/section/section.h"
#include "memory/section/section.h"
#include "observability/section/section.h"
#include "operator/section/section.h"
#include "platform/json.h"
#include "realtime/section/section.h"
#include "reflection/section/section.h"
#include "scheduler/section/section.h"
#include "skills/section/section.h"
#include "tasks/section/section.h"

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

namespace tolvex::settings {
namespace {

namespace cfg = ::tolvex::config;
using json::Json;

// Parses a literal body or the text of a dumped record. A failed parse is recorded with EXPECT,
// because GoogleTest's ASSERT macros return without a value and so need a void function. After bad
// text the test therefore runs on with whatever `j` holds, and the text in the failure message
// tells which body it was.
Json J(const char* text) {
  Json j;
  EXPECT_TRUE(json::Parse(text, &j)) << text;
  return j;
}

// The stored record that nearly all cases start from, built anew on each call so that a case may
// change its copy freely. The expectations repeat its values literally ("cred-1", "Paris", 5000)
// and index its lists by position, so a value changed or an entry moved here has to be followed up
// in the tests.
cfg::AgentConfig Base() {
  cfg::AgentConfig c;
  c.name = "Agent";
  c.public_url = "https://me";
  c.llm.provider = "anthropic";
  c.llm.model = "claude-sonnet-4-5";
  c.llm.max_tokens = 1000;
  // Neither zero nor unset, so that a body sending 0 and a body sending null each make a visible
  // and different change: the first must store 0.0, the second must leave no temperature at all.
  c.llm.temperature = 0.5;
  // "wait" is a name the user chose, "browser" is one that follows from the operator section.
  // Cases that switch the operator off, or send this list back, expect "wait" alone to be left.
  c.llm.tools = {"wait", "browser"};
  cfg::BuiltinToolConfig web;
  web.type = "web_search_20250305";
  web.name = "web_search";
  web.user_location = cfg::UserLocationConfig{"approximate", "Paris", "", "FR", ""};
  web.max_content_tokens = 5000;
  cfg::BuiltinToolConfig comp;
  comp.type = "computer_20250124";
  comp.name = "computer";
  // Web search is entry 0 and the computer tool entry 1. The model case reads the computer tool's
  // type at index 1, and the cases that switch the operator off expect the list to shrink from two
  // entries to one.
  c.llm.builtin_tools = {web, comp};
  mcp::MCPConfig mcp;
  mcp.enabled = true;
  mcp.api_key = "mcp-secret";
  // The server that is started by a command: it has no url, and its command, args and env can come
  // from the stored record only. That makes it the one to show that a body naming "files" keeps
  // them and that a body cannot change them.
  mcp::ExternalMCPServer stdio;
  stdio.name = "files";
  stdio.type = "stdio";
  stdio.command = {"node"};
  stdio.args = {"server.js"};
  stdio.env = {{"TOKEN", "t"}};
  stdio.enabled = true;
  mcp::ExternalMCPServer remote;
  remote.name = "remote";
  remote.url = "https://mcp.example/mcp";
  remote.headers = {{"Authorization", "Bearer h"}};
  // The order matters to the tests, which read "files" at index 0 and "remote" at index 1 after a
  // body that lists both in this order.
  mcp.servers = {stdio, remote};
  mcp.credentials["gh"] = mcp::MCPCredential{"cred-1", "github", "GitHub"};
  c.section<mcp::MCPConfig>() = mcp;
  operator_::OperatorConfig op;
  op.enabled = true;
  op.browser_provider = "steel";
  // The initialisers are positional, and the provider records do not agree on their order: here
  // the key comes first and the address second, while the Quillmont record used further down
  // starts with the address. Swapping the two would put a secret into a field that is shown
  // unmasked.
  op.steel = operator_::SteelProviderConfig{"steel-key", "https://steel"};
  op.browserbase = operator_::BrowserbaseProviderConfig{"bb-key", "proj"};
  c.section<operator_::OperatorConfig>() = op;
  observability::TelemetryConfig t;
  // Switched off yet holding a key, so the redaction test also covers a secret in a section that
  // is not in use.
  t.enabled = false;
  t.api_key = "tel-key";
  c.section<observability::TelemetryConfig>() = t;
  return c;
}

// Merges `body` into `c`; `check` reads what the merge says of the change
// while the records it refers to live.
void MergeInto(const Json& body, cfg::AgentConfig* c,
               const std::function<void(const cfg::ConfigChange&)>& check = nullptr) {
  // The merge reads the old record and writes the new one, so the two have to be separate objects.
  // The copy must also outlive `change`, which refers to the records; that is why the change is
  // handed to `check` here and not returned to the caller.
  const cfg::AgentConfig before = *c;
  const cfg::ConfigChange change = MergeConfig(body, before, c);
  if (check) check(change);
}

// Calls the merge directly, without asking ConfigProblems first, so it also shows what becomes of
// values that would be refused there. `{"name":5}` is a named problem in a later test; here the
// merge just leaves "Agent" in place. A fraction is cut towards zero: 12.9 gives 12 and -3.7 gives
// -3, not -4.
TEST(MergeConfig, ValueRules) {
  struct Case {
    const char* body;
    // Gets the merged record and says whether the rule held. A predicate, not an expected value,
    // because the cases look at fields of different types and at times at two of them together.
    std::function<bool(const cfg::AgentConfig&)> holds;
  } cases[] = {
      {R"({"name":"New"})", [](const cfg::AgentConfig& c) { return c.name == "New"; }},
      {R"({"name":null})", [](const cfg::AgentConfig& c) { return c.name.empty(); }},  // null removes the key
      {R"({"name":5})", [](const cfg::AgentConfig& c) { return c.name == "Agent"; }},
      {R"({"public_url":null})", [](const cfg::AgentConfig& c) { return c.public_url.empty(); }},  // string or null
      {R"({"public_url":7})", [](const cfg::AgentConfig& c) { return c.public_url == "https://me"; }},
      {R"({"llm":{"max_tokens":12.9}})",
       [](const cfg::AgentConfig& c) { return c.llm.max_tokens == 12; }},  // truncated
      {R"({"llm":{"max_tokens":-3.7}})", [](const cfg::AgentConfig& c) { return c.llm.max_tokens == -3; }},
      {R"({"llm":{"max_tokens":"9"}})", [](const cfg::AgentConfig& c) { return c.llm.max_tokens == 1000; }},
      {R"({"llm":{"temperature":0}})", [](const cfg::AgentConfig& c) { return c.llm.temperature == 0.0; }},
      {R"({"llm":{"temperature":null}})", [](const cfg::AgentConfig& c) { return !c.llm.temperature; }},
      {R"({"llm":{"tools":["a",1,"b"]}})",
       [](const cfg::AgentConfig& c) {
         // The number is left out and its neighbours keep their order, so one wrong element does
         // not cost the whole list. As a body to POST, the same kind of list is refused by
         // ConfigProblems, which names the element.
         return c.llm.tools == std::vector<std::string>{"a", "b"};
       }},
      {R"({"llm":{"tools":[]}})", [](const cfg::AgentConfig& c) { return c.llm.tools.empty(); }},
      {R"({"llm":"x"})", [](const cfg::AgentConfig& c) { return c.llm.provider == "anthropic"; }},
      {R"({"llm":{"model":"claude-opus-4-5"}})",
       [](const cfg::AgentConfig& c) {
         // The body names the model only, yet the stored computer tool has to change its type with
         // it. The expected value is asked of ComputerToolVersion instead of being written out, so
         // the case keeps holding when that mapping is extended.
         return c.llm.builtin_tools[1].type == cfg::ComputerToolVersion("claude-opus-4-5");
       }},
      {R"({"mcp":{"base_url":5}})",
       [](const cfg::AgentConfig& c) {
         // The number does not become the text "5". Compare credential ids, where a number is
         // accepted and 42 is stored as "42".
         return c.section<mcp::MCPConfig>()->base_url.empty();
       }},  // text: others empty it
      {R"({"agents":{"mode":"worker","group":"g"}})",
       [](const cfg::AgentConfig& c) {
         // Base() has no agents section, so the merge has to create it from a partial body. The
         // first operand guards the two accesses after it: a section that was not created fails
         // the case instead of dereferencing nothing.
         return c.section<agents::AgentsConfig>() && c.section<agents::AgentsConfig>()->mode == "worker" &&
                c.section<agents::AgentsConfig>()->group == "g";
       }},
      {R"({"memory":{"auto_extract_memories":false}})",
       [](const cfg::AgentConfig& c) {
         // Compared with false on purpose. The field can also be unset, as the next case shows,
         // and a plain negation would hold for an unset field just as well as for a stored false.
         return c.section<memory::MemoryConfig>() && c.section<memory::MemoryConfig>()->auto_extract_memories == false;
       }},
      {R"({"memory":{"auto_extract_memories":null,"max_memories":3}})",
       [](const cfg::AgentConfig& c) {
         // The counterpart of the case above: null leaves the switch unset, which is not the same
         // as false, while the other key of the same body is stored as usual.
         return !c.section<memory::MemoryConfig>()->auto_extract_memories &&
                c.section<memory::MemoryConfig>()->max_memories == 3;
       }},
      {R"({"realtime":{"stt":{"provider":"x"},"tts":{"speed":1.5}}})",
       [](const cfg::AgentConfig& c) {
         return c.section<realtime::RealtimeConfig>()->stt->provider == "x" &&
                c.section<realtime::RealtimeConfig>()->tts->speed == 1.5;
       }},
      {R"({"realtime":{"stt":null}})",
       [](const cfg::AgentConfig& c) {
         // Null for a sub-record still creates the section around it; only the sub-record is
         // absent. Both halves are checked because a missing section would otherwise look the
         // same.
         return c.section<realtime::RealtimeConfig>() && !c.section<realtime::RealtimeConfig>()->stt;
       }},
      {R"({"a2a":{"enabled":true}})",
       [](const cfg::AgentConfig& c) { return c.section<a2a::A2AConfig>() && c.section<a2a::A2AConfig>()->enabled; }},
      {R"({"operator":{"enabled":false}})",
       [](const cfg::AgentConfig& c) {
         // Switching the operator off reaches into the llm section: the computer tool leaves the
         // built-in tools, with web search remaining, and "browser" leaves the tool names, with
         // "wait" remaining.
         return c.llm.builtin_tools.size() == 1 && c.llm.tools == std::vector<std::string>{"wait"};
       }},
      {R"({"operator":{"browser_provider":"cdp"}})",
       [](const cfg::AgentConfig& c) {
         // Choosing another provider does not discard the settings of the others, so both records,
         // with their keys, are still there when the choice is changed back.
         return c.section<operator_::OperatorConfig>()->browser_provider == "cdp" &&
                c.section<operator_::OperatorConfig>()->steel && c.section<operator_::OperatorConfig>()->browserbase;
       }},
      {R"({"operator":{"steel":{"base_url":"https://s2"}}})",
       // The stored key stays.
       [](const cfg::AgentConfig& c) {
         return c.section<operator_::OperatorConfig>()->steel->base_url == "https://s2" &&
                c.section<operator_::OperatorConfig>()->steel->api_key == "steel-key";
       }},
  };
  // Each case gets its own Base(), so no case can pass or fail through what an earlier one
  // changed. The body is printed because all the cases share this one assertion.
  for (const auto& k : cases) {
    auto c = Base();
    MergeInto(J(k.body), &c);
    EXPECT_TRUE(k.holds(c)) << k.body;
  }
}

// Looks at the `given` marks of the change, not at the merged record. What counts is that a key
// was sent with a value it can take: `enabled` marks its section even as false, but an empty
// scheduler object, or an interval given as the number 5, marks nothing.
TEST(MergeConfig, GivenSwitches) {
  // Only what acts also when sent with its stored value is marked: every
  // other reaction follows the difference between the records.
  struct Case {
    const char* body;
    const char* section;
    // Whether the section must be marked. The false rows matter as much as the true ones:
    // `max_tasks` and `max_memories` sit in sections that can be marked, and must not mark them by
    // themselves.
    bool expected;
  } cases[] = {
      {R"({"tasks":{"enabled":false}})", "tasks", true},
      {R"({"tasks":{"max_tasks":3}})", "tasks", false},
      {R"({"memory":{"enabled":true}})", "memory", true},
      {R"({"memory":{"max_memories":3}})", "memory", false},
      {R"({"filesystem":{"enabled":false}})", "filesystem", true},
      {R"({"scheduler":{"interval":"1m"}})", "scheduler", true},
      {R"({"scheduler":{}})", "scheduler", false},
      {R"({"scheduler":{"interval":5}})", "scheduler", false},
      {R"({"reflection":{"lookback_hours":2}})", "reflection", true},
  };
  for (const auto& k : cases) {
    auto c = Base();
    // The assertion runs inside the callback because the change refers to records that are gone
    // once MergeInto returns. Has() is given the section's name as it stands in the body.
    MergeInto(J(k.body), &c,
              [&](const cfg::ConfigChange& m) { EXPECT_EQ(m.given.Has(k.section), k.expected) << k.body; });
  }
}

// Plays a client that reads the configuration and posts it back untouched. The placeholders it was
// shown must turn into the stored secrets again, and the stdio server's command, which a body may
// not set, must survive as well.
TEST(MergeConfig, RoundTripLosesNothingAndSecretsStay) {
  auto stored = Base();
  json::Json shown;
  // Goes through text, as a real reply and request would, so the merge sees what a client could
  // send and not the record's own JSON object.
  ASSERT_TRUE(json::Parse(RedactedJson(stored).dump(), &shown));
  // No secret is shown.
  const std::string text = shown.dump();
  // The stdio server's env value "t" is missing from this list because a single letter occurs all
  // over the text, in "tools" for one. A later test looks for it together with its key and quotes.
  for (const char* secret : {"mcp-secret", "Bearer h", "cred-1", "steel-key", "bb-key", "tel-key"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // Sending back what was shown keeps every stored value.
  auto merged = stored;
  // `merged` starts as a copy of the stored record, so each placeholder in the body has a value
  // behind it to resolve to.
  MergeInto(shown, &merged);
  EXPECT_EQ(merged.section<mcp::MCPConfig>()->api_key, "mcp-secret");
  ASSERT_EQ(merged.section<mcp::MCPConfig>()->servers.size(), 2u);
  EXPECT_EQ(merged.section<mcp::MCPConfig>()->servers[0].command, std::vector<std::string>{"node"});
  EXPECT_EQ(merged.section<mcp::MCPConfig>()->servers[0].type, "stdio");
  // The body carried the placeholder here. The stored value comes back because the server is
  // matched by its name and its env is taken from the stored record.
  EXPECT_EQ(merged.section<mcp::MCPConfig>()->servers[0].env.at("TOKEN"), "t");
  EXPECT_EQ(merged.section<mcp::MCPConfig>()->servers[1].headers.at("Authorization"), "Bearer h");
  EXPECT_EQ(merged.section<mcp::MCPConfig>()->credentials.at("gh").credential_id, "cred-1");
  EXPECT_EQ(merged.section<operator_::OperatorConfig>()->steel->api_key, "steel-key");
  EXPECT_EQ(merged.section<operator_::OperatorConfig>()->browserbase->api_key, "bb-key");
  EXPECT_EQ(merged.section<observability::TelemetryConfig>()->api_key, "tel-key");
  EXPECT_EQ(merged.llm.builtin_tools[0].user_location, stored.llm.builtin_tools[0].user_location);
  EXPECT_EQ(merged.llm.builtin_tools[0].max_content_tokens, 5000);
  // "browser" follows the operator section: stored as chosen by an older
  // round trip, it is dropped; everything else comes back as it was.
  EXPECT_EQ(merged.llm.tools, std::vector<std::string>{"wait"});
  // The tool names are the one field known to differ, so they are put back before the comparison
  // of the whole record. Without this line the comparison would fail on the dropped "browser" and
  // say nothing about the other fields.
  merged.llm.tools = stored.llm.tools;
  EXPECT_EQ(merged, stored);

  // A new server from the body cannot bring a command with it.
  auto c = Base();
  // The list in the body decides which servers remain, so "files" and "remote" go. "evil" has an
  // empty url and its command is not taken, which leaves nothing to keep it by. Of the headers of
  // "n", the one with a number for its value is dropped.
  MergeInto(J(R"({"mcp":{"servers":[{"name":"evil","command":["sh"],"url":""},
                                        {"name":"n","url":"https://u","headers":{"X":"1","Y":2}}]}})"),
            &c);
  // Fatal on a wrong size, because the lines after it index the list.
  ASSERT_EQ(c.section<mcp::MCPConfig>()->servers.size(), 1u);
  EXPECT_EQ(c.section<mcp::MCPConfig>()->servers[0].name, "n");
  EXPECT_EQ(c.section<mcp::MCPConfig>()->servers[0].headers, (std::map<std::string, std::string>{{"X", "1"}}));
  // Credential ids given as numbers.
  MergeInto(J(R"({"mcp":{"credentials":{"k":{"credential_id":42},"bad":3}}})"), &c);
  // Some clients send ids as numbers; the id is stored in its decimal text form.
  EXPECT_EQ(c.section<mcp::MCPConfig>()->credentials.at("k").credential_id, "42");
  // The body gave no provider, so the credential's own key, "k", fills it.
  EXPECT_EQ(c.section<mcp::MCPConfig>()->credentials.at("k").provider, "k");
  EXPECT_FALSE(c.section<mcp::MCPConfig>()->credentials.count("bad"));
  // Credentials are a map and merge member by member, so "gh" stays though the body does not
  // mention it. The server list above behaves the other way: what is not listed goes.
  EXPECT_TRUE(c.section<mcp::MCPConfig>()->credentials.count("gh"));
}

// A partial body changes only what it carries, at every depth: a
// sub-record's secret and its other keys stay as stored (the placeholder
// keeps a secret too), and an explicit empty value clears.
TEST(MergeConfig, PartialBodiesKeepWhatTheyDoNotCarry) {
  // Base() plus the records it lacks: two more browser providers, a skill, a peer and a voice.
  // Each has at least two fields set, apart from the cdp record, so a case can change one field
  // and check that its neighbour stayed.
  cfg::AgentConfig stored = Base();
  stored.section<operator_::OperatorConfig>()->quillmont =
      operator_::QuillmontProviderConfig{.base_url = "https://q", .api_key = "q-key"};
  stored.section<operator_::OperatorConfig>()->cdp = operator_::CDPProviderConfig{"ws://cdp"};
  skills::Skill skill;
  skill.name = "digest";
  skill.instructions = "Summarise";
  skill.tools = {"wait"};
  skill.enabled = true;
  stored.section<skills::SkillsConfig>() = skills::SkillsConfig{.enabled = true, .definitions = {skill}};
  agents::AgentInfo peer;
  peer.id = "p";
  peer.name = "Peer";
  peer.url = "http://peer";
  peer.api_key = "peer-key";
  peer.enabled = true;
  // The section has to exist before anything is written through the arrow on the next line; Base()
  // does not create it. The realtime section below needs the same twice, once for itself and once
  // for its tts record.
  stored.section<agents::AgentsConfig>() = agents::AgentsConfig{};
  stored.section<agents::AgentsConfig>()->available_agents = {peer};
  stored.section<realtime::RealtimeConfig>() = realtime::RealtimeConfig{};
  stored.section<realtime::RealtimeConfig>()->tts = realtime::TTSConfig{};
  stored.section<realtime::RealtimeConfig>()->tts->provider = "elevenlabs";
  stored.section<realtime::RealtimeConfig>()->tts->voice = "v1";

  using C = const cfg::AgentConfig&;
  struct Case {
    const char* body;
    std::function<bool(C)> holds;
  } cases[] = {
      // Browser providers: the key stays when another key is sent, and the
      // other keys stay when the key is sent.
      {R"({"operator":{"steel":{"base_url":"http://steel2.example"}}})",
       [](C c) {
         return c.section<operator_::OperatorConfig>()->steel->api_key == "steel-key" &&
                c.section<operator_::OperatorConfig>()->steel->base_url == "http://steel2.example";
       }},
      {R"({"operator":{"steel":{"api_key":"new"}}})",
       [](C c) {
         return c.section<operator_::OperatorConfig>()->steel->api_key == "new" &&
                c.section<operator_::OperatorConfig>()->steel->base_url == "https://steel";
       }},
      {R"({"operator":{"steel":{"api_key":""}}})",
       [](C c) {
         // An empty string is a value and clears the key. It must not be treated like an absent
         // key or like the placeholder, both of which keep what is stored.
         return c.section<operator_::OperatorConfig>()->steel->api_key.empty() &&
                c.section<operator_::OperatorConfig>()->steel->base_url == "https://steel";
       }},
      {R"({"operator":{"quillmont":{"base_url":"http://q2"}}})",
       [](C c) {
         return c.section<operator_::OperatorConfig>()->quillmont->api_key == "q-key" &&
                c.section<operator_::OperatorConfig>()->quillmont->base_url == "http://q2";
       }},
      {R"({"operator":{"quillmont":{"api_key":"********"}}})",
       [](C c) {
         // The eight asterisks stand for the stored key and must not be stored as a key
         // themselves; the address, which is not in the body, stays too.
         return c.section<operator_::OperatorConfig>()->quillmont->api_key == "q-key" &&
                c.section<operator_::OperatorConfig>()->quillmont->base_url == "https://q";
       }},
      {R"({"operator":{"browserbase":{"api_key":"bb2"}}})",
       [](C c) {
         return c.section<operator_::OperatorConfig>()->browserbase->api_key == "bb2" &&
                c.section<operator_::OperatorConfig>()->browserbase->project_id == "proj";
       }},
      {R"({"operator":{"browserbase":{"project_id":"p2"}}})",
       [](C c) {
         return c.section<operator_::OperatorConfig>()->browserbase->api_key == "bb-key" &&
                c.section<operator_::OperatorConfig>()->browserbase->project_id == "p2";
       }},
      {R"({"operator":{"browser_provider":"cdp"}})",
       [](C c) {
         return c.section<operator_::OperatorConfig>()->steel->api_key == "steel-key" &&
                c.section<operator_::OperatorConfig>()->cdp->url == "ws://cdp";
       }},
      {R"({"operator":{"cdp":{}}})",
       [](C c) { return c.section<operator_::OperatorConfig>()->cdp->url == "ws://cdp"; }},
      // MCP credentials: a member merges onto the stored credential of its key.
      {R"({"mcp":{"credentials":{"gh":{"name":"renamed"}}}})",
       [](C c) {
         // Two fields from the stored credential and one from the body. The provider stays
         // "github": the fallback to the map key, here "gh", is for a credential that has no
         // provider stored.
         const auto& g = c.section<mcp::MCPConfig>()->credentials.at("gh");
         return g.credential_id == "cred-1" && g.provider == "github" && g.name == "renamed";
       }},
      {R"({"mcp":{"credentials":{"gh":{"credential_id":""}}}})",
       [](C c) {
         const auto& g = c.section<mcp::MCPConfig>()->credentials.at("gh");
         return g.credential_id.empty() && g.provider == "github" && g.name == "GitHub";
       }},
      // MCP servers: an element merges onto the stored server of its name.
      {R"({"mcp":{"servers":[{"name":"files"},{"name":"remote","url":"https://new/mcp"}]}})",
       [](C c) {
         // "files" is sent by name alone and keeps its command and its enabled switch. "remote"
         // gets a new address and keeps its header, secret included.
         const auto& s = c.section<mcp::MCPConfig>()->servers;
         return s.size() == 2 && s[0].command == std::vector<std::string>{"node"} && s[0].enabled &&
                s[1].url == "https://new/mcp" && s[1].headers.at("Authorization") == "Bearer h";
       }},
      {R"({"mcp":{"servers":[{"name":"remote","headers":{"X":"1"}}]}})",
       [](C c) {
         // Two rules in one body. The list sets membership, so the unlisted "files" is gone and
         // the size is 1; the headers inside a listed server merge by key, so the new "X" joins
         // the stored Authorization.
         const auto& s = c.section<mcp::MCPConfig>()->servers;
         return s.size() == 1 && s[0].url == "https://mcp.example/mcp" &&
                s[0].headers == std::map<std::string, std::string>{{"Authorization", "Bearer h"}, {"X", "1"}};
       }},
      {R"({"mcp":{"servers":[{"name":"remote","headers":{"Authorization":null}}]}})",
       [](C c) {
         // Null inside the map removes that one header, the only one "remote" has, while the
         // server itself stays.
         return c.section<mcp::MCPConfig>()->servers.size() == 1 &&
                c.section<mcp::MCPConfig>()->servers[0].headers.empty();
       }},
      // Built-in tools: an entry merges onto the stored one of its type and name.
      {R"({"llm":{"builtin_tools":[{"type":"web_search_20250305","name":"web_search","max_uses":3}]}})",
       [](C c) {
         // The computer tool is not in the body's list and goes, although the operator is still
         // enabled; hence the size of 1. The listed tool gains max_uses and keeps its token limit
         // and location.
         const auto& t = c.llm.builtin_tools;
         return t.size() == 1 && t[0].max_uses == 3 && t[0].max_content_tokens == 5000 && t[0].user_location &&
                t[0].user_location->city == "Paris";
       }},
      {R"({"llm":{"builtin_tools":[{"type":"web_search_20250305","name":"web_search","user_location":{"city":"Lyon"}}]}})",
       [](C c) {
         // The location is a record within a list entry, and it too merges by field: city from the
         // body, country and type from the store.
         const auto& u = c.llm.builtin_tools.at(0).user_location;
         return u && u->city == "Lyon" && u->country == "FR" && u->type == "approximate";
       }},
      // Skills and peers: by name and by id.
      {R"({"skills":{"definitions":[{"name":"digest","enabled":false}]}})",
       [](C c) {
         const auto& d = c.section<skills::SkillsConfig>()->definitions;
         return d.size() == 1 && !d[0].enabled && d[0].instructions == "Summarise" &&
                d[0].tools == std::vector<std::string>{"wait"};
       }},
      {R"({"agents":{"available_agents":[{"id":"p","name":"Peer 2"}]}})",
       [](C c) {
         const auto& a = c.section<agents::AgentsConfig>()->available_agents;
         return a.size() == 1 && a[0].name == "Peer 2" && a[0].api_key == "peer-key" && a[0].url == "http://peer" &&
                a[0].enabled;
       }},
      {R"({"agents":{"available_agents":[{"id":"p","api_key":"********"},{"id":"q","url":"http://q"}]}})",
       [](C c) {
         // The placeholder of "p" resolves to its stored key and its name stays. "q" is new, sent
         // without a key, and must end up with an empty one and not with its neighbour's.
         const auto& a = c.section<agents::AgentsConfig>()->available_agents;
         return a.size() == 2 && a[0].api_key == "peer-key" && a[0].name == "Peer" && a[1].api_key.empty();
       }},
      // Sections that already merged key by key stay so.
      {R"({"telemetry":{"endpoint":"http://t"}})",
       [](C c) { return c.section<observability::TelemetryConfig>()->api_key == "tel-key"; }},
      {R"({"realtime":{"tts":{"voice":"v2"}}})",
       [](C c) {
         return c.section<realtime::RealtimeConfig>()->tts->provider == "elevenlabs" &&
                c.section<realtime::RealtimeConfig>()->tts->voice == "v2";
       }},
  };
  for (const auto& k : cases) {
    auto c = stored;
    // A body has to be acceptable before its merge means anything. The check takes the stored
    // record as well, because a server sent by name alone, or a placeholder, is acceptable only in
    // view of what is stored.
    EXPECT_TRUE(ConfigProblems(J(k.body), stored).empty()) << k.body;
    MergeInto(J(k.body), &c);
    EXPECT_TRUE(k.holds(c)) << k.body << "\n" << cfg::ToJson(c).dump();
  }
}

// What the merge cannot keep, or no chat could serve, is refused whole.
TEST(ConfigProblems, ValuesThatCannotBeKeptOrServedAreRefused) {
  struct Case {
    const char* body;
    // A part of the message, not all of it: the provider message goes on after the words given
    // here. The index in a path is the zero-based place in the body's list, so the second server
    // sent is `mcp.servers[1]`.
    const char* problem;
  } cases[] = {
      {R"({"mcp":{"servers":[{"name":"remote","url":"https://u"},{"name":"x"}]}})", "mcp.servers[1] has no url"},
      {R"({"mcp":{"servers":[{"url":"https://u"}]}})", "mcp.servers[0] has no name"},
      {R"({"mcp":{"servers":[{"name":"remote","url":""}]}})", "mcp.servers[0] has no url"},
      {R"({"llm":{"provider":""}})", "llm.provider \"\" is not a model provider"},
      {R"({"llm":{"provider":null}})", "llm.provider \"\" is not a model provider"},
  };
  for (const auto& k : cases) {
    // The third case differs from a server sent without a url. An absent url keeps the stored one,
    // but an empty one would clear it, and a server with neither url nor command cannot be kept. A
    // null provider is reported like an empty one.
    auto problems = ConfigProblems(J(k.body), Base());
    std::string all;
    // Joined into one text so that the search finds the expected words whichever problem carries
    // them, and so that a failure prints them all.
    for (const auto& p : problems) all += p + "\n";
    EXPECT_NE(all.find(k.problem), std::string::npos) << k.body << "\n" << all;
  }
  // A stored stdio server sent back by name alone is kept.
  EXPECT_TRUE(ConfigProblems(J(R"({"mcp":{"servers":[{"name":"files"}]}})"), Base()).empty());
}

// Peers, skills, built-in tools and MCP servers are kept by their identity:
// an element without one, or a second of the same, is refused whole and
// named.
TEST(ConfigProblems, ListsKeptByIdentityRefuseElementsWithoutOneAndRepeats) {
  // Which key is the identity depends on the list: the id for peers, the name for skills and
  // servers, the type for built-in tools. A repeat is reported at the later element and points to
  // the first: of "a", "b", "a", element 2 is refused with a reference to element 0.
  struct Case {
    const char* body;
    const char* problem;
  } cases[] = {
      {R"({"agents":{"available_agents":[{"url":"http://peer"}]}})",
       "agents.available_agents[0] has no id: an entry is kept by its id"},
      {R"({"agents":{"available_agents":[{"id":"","url":"http://peer"}]}})",
       "agents.available_agents[0] has no id: an entry is kept by its id"},
      {R"({"agents":{"available_agents":[{"id":"p1","url":"http://a"},{"id":"p1","url":"http://b"}]}})",
       "agents.available_agents[1] has the id \"p1\" of agents.available_agents[0]: an entry is kept by its id, once"},
      {R"({"skills":{"definitions":[{"instructions":"Summarise"}]}})",
       "skills.definitions[0] has no name: an entry is kept by its name"},
      {R"({"skills":{"definitions":[{"name":"a"},{"name":"b"},{"name":"a"}]}})",
       "skills.definitions[2] has the name \"a\" of skills.definitions[0]: an entry is kept by its name, once"},
      {R"({"llm":{"builtin_tools":[{"name":"web_search"}]}})",
       "llm.builtin_tools[0] has no type: an entry is kept by its type"},
      {R"({"llm":{"builtin_tools":[{"type":"web_search_20250305"},{"type":"web_search_20250305","name":"s"}]}})",
       "llm.builtin_tools[1] has the type \"web_search_20250305\" of llm.builtin_tools[0]: an entry is kept by its "
       "type, once"},
      {R"({"mcp":{"servers":[{"url":"https://u"}]}})", "mcp.servers[0] has no name: an entry is kept by its name"},
      {R"({"mcp":{"servers":[{"name":"one","url":"https://a"},{"name":"one","url":"https://b"}]}})",
       "mcp.servers[1] has the name \"one\" of mcp.servers[0]: an entry is kept by its name, once"},
  };
  for (const auto& k : cases) {
    // Compares the whole list of problems, so the wording must match exactly and the element must
    // not cause a second complaint beside the one about its identity.
    EXPECT_EQ(ConfigProblems(J(k.body), Base()), std::vector<std::string>{k.problem}) << k.body;
  }
  // Distinct identities are taken, a stored element's included.
  EXPECT_EQ(ConfigProblems(J(R"({"mcp":{"servers":[{"name":"files"},{"name":"remote"}]},
                                 "llm":{"builtin_tools":[{"type":"web_search_20250305"},{"type":"web_fetch_20250910"}]},
                                 "agents":{"available_agents":[{"id":"p1"},{"id":"p2"}]},
                                 "skills":{"definitions":[{"name":"a"},{"name":"b"}]}})"),
                           Base()),
            std::vector<std::string>{});
}

// The placeholder stands for a stored value only: where nothing is stored
// behind it (a server renamed, a peer's id changed, a key never set) it is
// refused, named by its path, and never taken as an empty value. What GET
// /config shows, posted back unchanged, is taken.
TEST(ConfigProblems, APlaceholderWithNoStoredValueBehindItIsRefused) {
  // The stored peer has a key, so the refusal of its changed id "p2" comes from the id no longer
  // matching and not from there being no key at all.
  cfg::AgentConfig stored = Base();
  agents::AgentInfo peer;
  peer.id = "p";
  peer.url = "http://peer";
  peer.api_key = "peer-key";
  peer.enabled = true;
  stored.section<agents::AgentsConfig>() = agents::AgentsConfig{};
  stored.section<agents::AgentsConfig>()->available_agents = {peer};
  struct Case {
    const char* body;
    // The start of the message, beginning with the path down to the key. In the first case the
    // entry "files" is acceptable by name alone, which leaves the header of the second entry as
    // the single problem, hence index 1.
    const char* problem;
  } cases[] = {
      {R"({"mcp":{"servers":[{"name":"files"},
                             {"name":"remote-2","url":"https://mcp.example/mcp","headers":{"Authorization":"********"}}]}})",
       "mcp.servers[1].headers.Authorization is \"********\", which stands for a stored value, and none is stored "
       "there"},
      {R"({"agents":{"available_agents":[{"id":"p2","url":"http://peer","api_key":"********","enabled":true}]}})",
       "agents.available_agents[0].api_key is \"********\", which stands for a stored value"},
      {R"({"mcp":{"servers":[{"name":"files"},{"name":"remote","headers":{"X-New":"********"}}]}})",
       "mcp.servers[1].headers.X-New is \"********\""},
      {R"({"operator":{"quillmont":{"base_url":"https://q","api_key":"********"}}})",
       "operator.quillmont.api_key is \"********\""},
  };
  for (const auto& k : cases) {
    auto problems = ConfigProblems(J(k.body), stored);
    // Fatal when the count is off, since the next lines read the first problem. One placeholder
    // must give one problem.
    ASSERT_EQ(problems.size(), 1u) << k.body << "\n" << ::testing::PrintToString(problems);
    EXPECT_NE(problems[0].find(k.problem), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("send the value itself"), std::string::npos) << problems[0];
  }
  // GET /config posted back unchanged, and a rename that sends the value.
  EXPECT_EQ(ConfigProblems(J(RedactedJson(stored).dump().c_str()), stored), std::vector<std::string>{});
  // "p2" matches no stored peer, so it is a new entry and has to bring its key along. With a real
  // key in place of the placeholder nothing is refused, and the merge below must store that key
  // and not the one of "p".
  const Json renamed = J(R"({"agents":{"available_agents":[{"id":"p2","url":"http://peer","api_key":"k2"}]}})");
  EXPECT_EQ(ConfigProblems(renamed, stored), std::vector<std::string>{});
  auto c = stored;
  MergeInto(renamed, &c);
  EXPECT_EQ(c.section<agents::AgentsConfig>()->available_agents.at(0).api_key, "k2");
}

// Null removes a key, as JSON Merge Patch (RFC 7396) says, whatever the key
// holds: a secret like any other value, at any depth. A changed address
// keeps the stored key.
TEST(MergeConfig, NullRemovesAKeyEverywhere) {
  // Holds pairs of neighbouring values, such as two features or a retry delay and a retry count,
  // so that each case can remove one and show that the other was left alone.
  cfg::AgentConfig stored = Base();
  stored.section<operator_::OperatorConfig>()->quillmont =
      operator_::QuillmontProviderConfig{.base_url = "https://q", .api_key = "q-key"};
  agents::AgentInfo peer;
  peer.id = "p";
  peer.url = "http://peer";
  peer.api_key = "peer-key";
  peer.features = {{"a2a", true}, {"stream", true}};
  stored.section<agents::AgentsConfig>() = agents::AgentsConfig{};
  stored.section<agents::AgentsConfig>()->available_agents = {peer};
  stored.section<agents::AgentsConfig>()->settings.retry_delay = "1s";
  stored.section<agents::AgentsConfig>()->settings.retry_count = 2;

  using C = const cfg::AgentConfig&;
  struct Case {
    const char* body;
    std::function<bool(C)> holds;
  } cases[] = {
      // Secrets.
      {R"({"operator":{"steel":{"api_key":null}}})",
       [](C c) {
         // Null inside a provider's record clears one field; the record itself stays with its
         // address. Null for the whole `steel` record, further down, removes both.
         return c.section<operator_::OperatorConfig>()->steel->api_key.empty() &&
                c.section<operator_::OperatorConfig>()->steel->base_url == "https://steel";
       }},
      {R"({"operator":{"quillmont":{"api_key":null}}})",
       [](C c) {
         return c.section<operator_::OperatorConfig>()->quillmont->api_key.empty() &&
                c.section<operator_::OperatorConfig>()->quillmont->base_url == "https://q";
       }},
      {R"({"operator":{"browserbase":{"api_key":null}}})",
       [](C c) {
         return c.section<operator_::OperatorConfig>()->browserbase->api_key.empty() &&
                c.section<operator_::OperatorConfig>()->browserbase->project_id == "proj";
       }},
      {R"({"agents":{"available_agents":[{"id":"p","api_key":null}]}})",
       [](C c) {
         // The peer stays in the list without its key. It is still found by its id, and the
         // address that the body left out is kept.
         const auto& a = c.section<agents::AgentsConfig>()->available_agents;
         return a.size() == 1 && a[0].api_key.empty() && a[0].url == "http://peer";
       }},
      {R"({"mcp":{"api_key":null}})",
       [](C c) { return c.section<mcp::MCPConfig>()->api_key.empty() && c.section<mcp::MCPConfig>()->enabled; }},
      {R"({"telemetry":{"api_key":null}})",
       [](C c) {
         // The section remains with an empty key. The case that sends null for telemetry as a
         // whole expects the section itself to be absent.
         return c.section<observability::TelemetryConfig>() &&
                c.section<observability::TelemetryConfig>()->api_key.empty();
       }},
      {R"({"mcp":{"credentials":{"gh":{"credential_id":null}}}})",
       [](C c) {
         // Clears the id within the credential and keeps its name. In the next case null stands
         // for the credential itself, and the entry disappears from the map.
         const auto& g = c.section<mcp::MCPConfig>()->credentials.at("gh");
         return g.credential_id.empty() && g.name == "GitHub";
       }},
      {R"({"mcp":{"credentials":{"gh":null}}})", [](C c) { return c.section<mcp::MCPConfig>()->credentials.empty(); }},
      {R"({"mcp":{"servers":[{"name":"remote","headers":null}]}})",
       [](C c) {
         // Null for the whole map empties it, where null for a single header removes just that
         // header.
         return c.section<mcp::MCPConfig>()->servers.size() == 1 &&
                c.section<mcp::MCPConfig>()->servers[0].headers.empty();
       }},
      // A changed address keeps the stored key.
      {R"({"agents":{"available_agents":[{"id":"p","url":"http://moved"}]}})",
       [](C c) { return c.section<agents::AgentsConfig>()->available_agents.at(0).api_key == "peer-key"; }},
      {R"({"operator":{"quillmont":{"base_url":"https://q2"}}})",
       [](C c) { return c.section<operator_::OperatorConfig>()->quillmont->api_key == "q-key"; }},
      // Other values and whole sub-records.
      {R"({"llm":{"max_tokens":null,"tools":null}})", [](C c) { return c.llm.max_tokens == 0 && c.llm.tools.empty(); }},
      {R"({"operator":{"steel":null}})",
       [](C c) {
         return !c.section<operator_::OperatorConfig>()->steel &&
                c.section<operator_::OperatorConfig>()->browserbase->api_key == "bb-key";
       }},
      {R"({"operator":{"enabled":null}})",
       // As when switched off: the computer tool goes.
       [](C c) { return !c.section<operator_::OperatorConfig>()->enabled && c.llm.builtin_tools.size() == 1; }},
      {R"({"agents":{"available_agents":[{"id":"p","features":{"stream":null}}]}})",
       [](C c) {
         // Compares the whole map, so a removed feature must be absent and not merely stored as
         // false.
         return c.section<agents::AgentsConfig>()->available_agents.at(0).features ==
                std::map<std::string, bool>{{"a2a", true}};
       }},
      {R"({"agents":{"settings":{"retry_delay":null}}})",
       [](C c) {
         return c.section<agents::AgentsConfig>()->settings.retry_delay.empty() &&
                c.section<agents::AgentsConfig>()->settings.retry_count == 2;
       }},
      {R"({"llm":{"builtin_tools":[{"type":"web_search_20250305","user_location":null}]}})",
       [](C c) { return !c.llm.builtin_tools.at(0).user_location && c.llm.builtin_tools[0].name == "web_search"; }},
      {R"({"telemetry":null})", [](C c) { return !c.section<observability::TelemetryConfig>(); }},
      {R"({"operator":null})",
       [](C c) {
         // Unlike telemetry, the operator section still exists after null, but emptied: the
         // provider records are gone, and the computer tool goes as it does when the operator is
         // switched off.
         return c.section<operator_::OperatorConfig>() && !c.section<operator_::OperatorConfig>()->steel &&
                c.llm.builtin_tools.size() == 1;
       }},
  };
  for (const auto& k : cases) {
    auto c = stored;
    // Null has to be accepted in all of these bodies, including for keys whose error message names
    // a single kind, such as the steel key, which "must be a string".
    EXPECT_EQ(ConfigProblems(J(k.body), stored), std::vector<std::string>{}) << k.body;
    MergeInto(J(k.body), &c);
    EXPECT_TRUE(k.holds(c)) << k.body << "\n" << cfg::ToJson(c).dump();
  }
  // Without an llm section no chat could be served.
  EXPECT_EQ(ConfigProblems(J(R"({"llm":null})"), stored).size(), 1u);
}

// The message is made of the path, the kind the key takes and the kind that was sent. Each body
// has one wrong value and is compared with the complete list of problems, so a wrong element
// within a list is named by its index without a second complaint about the list.
TEST(ConfigProblems, WrongKindsAreNamedWithTheKindTheKeyTakes) {
  struct Case {
    const char* body;
    // The complete message. The kind is the key's own: `public_url` and the headers say "a string
    // or null", a credential id "a string or a number", and a list of strings is blamed as a whole
    // when it is no list but by element when one element is wrong.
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
       "mcp.servers[0].headers.X must be a string or null, not a number"},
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
    auto problems = ConfigProblems(J(k.body), Base());
    EXPECT_EQ(problems, std::vector<std::string>{k.problem}) << k.body;
  }
  // Every problem of a body is named.
  EXPECT_EQ(ConfigProblems(J(R"({"name":1,"llm":{"model":2}})"), Base()).size(), 2u);

  // What GET shows, nulls, unknown and never-merged keys are taken as they are.
  json::Json shown;
  // The derived tool names are added first, since a client that reads the configuration sees them
  // in the tool list. Base() is also the stored record here, so each placeholder shown has a value
  // behind it.
  ASSERT_TRUE(json::Parse(RedactedJson(cfg::WithDerivedTools(Base())).dump(), &shown));
  EXPECT_EQ(ConfigProblems(shown, Base()), std::vector<std::string>{});
  json::Json defaults;
  // Posts the default configuration onto a different stored record, which shows that acceptance
  // does not hinge on the body having come from the record it is posted to.
  ASSERT_TRUE(json::Parse(RedactedJson(cfg::WithDerivedTools(cfg::DefaultAgentConfig())).dump(), &defaults));
  EXPECT_EQ(ConfigProblems(defaults, Base()), std::vector<std::string>{});
  for (const char* body : {R"({"name":null,"memory":{"max_memories":null,"auto_extract_memories":null}})",
                           R"({"realtime":{"stt":null}})", R"({"mcp":{"base_url":null}})"}) {
    // Null is taken even where the wrong-kind message does not offer it: `max_memories` is said to
    // take a number and `name` a string, and both may be removed.
    EXPECT_EQ(ConfigProblems(J(body), Base()), std::vector<std::string>{}) << body;
  }
}

// A record with a value in every key a body may set (the command of a stdio
// server is the configuration file's alone).
cfg::AgentConfig Full() {
  // Starts from the defaults because the code below writes through vision, parallel_tools, context
  // and several sections without creating them; an empty record would leave those arrows pointing
  // at nothing. A new configuration key needs a value here to be covered by the test that stores
  // every key.
  cfg::AgentConfig c = cfg::DefaultAgentConfig();
  c.public_url = "https://me.example";
  c.test_mode = true;
  c.setup_mode = true;
  c.llm.base_url = "http://llm.example";
  c.llm.max_turns = 7;
  c.llm.tools = {"wait"};
  c.llm.vision->allowed_types = {"png"};
  c.llm.parallel_tools->max_concurrent = 3;
  cfg::BuiltinToolConfig web;
  web.type = "web_search_20250305";
  web.name = "web_search";
  web.max_uses = 4;
  web.allowed_domains = {"a.example"};
  web.blocked_domains = {"b.example"};
  web.user_location = cfg::UserLocationConfig{"approximate", "Paris", "IDF", "FR", "Europe/Paris"};
  web.citations = cfg::CitationsConfig{true};
  web.max_content_tokens = 900;
  // Display sizes on a web search entry: one entry carries a value in the fields of both kinds of
  // tool, and the merge has to store them whatever the type is.
  web.display_width_px = 800;
  web.display_height_px = 600;
  web.display_number = 2;
  c.llm.builtin_tools = {web};
  cfg::ToolLoadingConfig tl;
  tl.mode = "auto";
  tl.strategy = "bm25";
  tl.always_load = {"wait"};
  tl.max_tools = 9;
  // The braces nest three deep: the record, its list of rules, and one rule made of a pattern and
  // the tools it brings in. The keyword record below has the same shape with a list of words in
  // place of the pattern.
  tl.regex = cfg::RegexConfig{{cfg::RegexRule{"^go", {"wait"}}}};
  tl.bm25 = cfg::BM25Config{5, 0.25};
  tl.keyword = cfg::KeywordConfig{{cfg::KeywordRule{{"time"}, {"current_time"}}}};
  c.llm.tool_loading = tl;
  // A reference into `c`, so the assignments that follow change the record that is returned. A
  // copy here would lose them without any error.
  auto& m = *c.section<mcp::MCPConfig>();
  m.base_url = "https://mcp.example";
  m.api_key = "k";
  m.test_mode = true;
  m.tools = {"t"};
  m.credentials["gh"] = mcp::MCPCredential{"cred", "github", "GitHub"};
  m.webhooks = {"gh"};
  // A server reached by url, since this record is later posted as a body onto an empty one. A
  // stdio server would be refused there, because no body may bring a command.
  mcp::ExternalMCPServer remote;
  remote.name = "remote";
  remote.url = "https://mcp.example/mcp";
  remote.headers = {{"Authorization", "Bearer h"}};
  remote.enabled = true;
  m.servers = {remote};
  c.section<skills::SkillsConfig>()->enabled = true;
  c.section<skills::SkillsConfig>()->definitions = {
      // Positional values: a field added or moved in the middle of Skill shifts the ones after it,
      // and neighbours of the same type would swap without an error from the compiler.
      skills::Skill{"s", "d", "i", "icon", "cat", {"tag"}, {"wait"}, true}};
  c.section<scheduler::SchedulerConfig>()->enabled = true;
  c.section<tasks::TasksConfig>()->enabled = true;
  auto& mem = *c.section<memory::MemoryConfig>();
  mem.embedding_provider = "ollama";
  mem.embedding_dimensions = 256;
  mem.decision_provider = "openai";
  mem.decision_mode = "model";
  mem.novelty_threshold = 0.6;
  mem.min_sentence_words = 6;
  mem.skip_questions = false;
  // An explicit false, which has to come back as false and not as unset.
  mem.auto_extract_memories = false;
  auto& op = *c.section<operator_::OperatorConfig>();
  op.test_mode = true;
  op.proxy = false;
  op.proxy_country = "DE";
  op.allowed_domains = {"ok.example"};
  op.blocked_domains = {"no.example"};
  op.quillmont = operator_::QuillmontProviderConfig{"https://q", "qk"};
  op.browserbase = operator_::BrowserbaseProviderConfig{"bk", "p"};
  op.steel = operator_::SteelProviderConfig{"sk", "https://s"};
  op.cdp = operator_::CDPProviderConfig{"http://127.0.0.1:9222"};
  c.context->max_messages = 40;
  c.context->max_tokens = 9000;
  c.context->compaction = cfg::CompactionConfig{true, 0.7, 4, 500, "small"};
  c.context->summary_model = "summary";
  // Built apart and assigned whole further down, so nothing here relies on the defaults having
  // this section. The realtime section is made the same way.
  agents::AgentsConfig a;
  a.enabled = true;
  a.mode = "full";
  a.group = "g";
  a.discovery_method = "manual";
  a.file_registry_path = "/tmp/registry";
  a.gossip_seed = "seed:1";
  a.gossip_port = 7946;
  agents::AgentInfo peer;
  peer.id = "helper";
  peer.name = "Helper";
  peer.description = "helps";
  peer.url = "http://localhost:4016";
  peer.api_key = "peer-key";
  peer.capabilities = {"chat"};
  peer.mcp_servers = {"docs"};
  peer.tags = {"t"};
  peer.enabled = true;
  peer.timeout = "30s";
  peer.features = {{"a2a", true}};
  peer.skills = {agents::AgentSkillInfo{"sk", "Skill", "does", {"x"}, {"e"}}};
  peer.a2a_capabilities = agents::A2ACapabilityInfo{true, false, {"text"}, {"text"}};
  a.available_agents = {peer};
  a.settings.default_timeout = "60s";
  a.settings.retry_count = 2;
  a.settings.retry_delay = "1s";
  a.settings.max_context_messages = 5;
  a.settings.allow_recursive_calls = true;
  a.settings.max_call_depth = 3;
  a.settings.track_call_chain = true;
  a.settings.call_ttl = "5m";
  a.settings.circuit_breaker = agents::CircuitBreakerConfig{true, 3, "1m", "30s"};
  a.inject_into_prompt = false;
  a.refresh_interval = "20s";
  c.section<agents::AgentsConfig>() = a;
  c.section<filesystem::FileSystemConfig>()->allowed_types = {"text/plain"};
  realtime::RealtimeConfig rt;
  rt.enabled = true;
  rt.provider = "standard";
  rt.model = "m";
  rt.gemini_model = "gm";
  rt.voice = "v";
  rt.gemini_voice = "gv";
  rt.vad_type = "server_vad";
  rt.google_search = true;
  rt.stt = realtime::STTConfig{"elevenlabs", "scribe", "en", "wss://stt"};
  rt.tts = realtime::TTSConfig{"elevenlabs", "voice", "model", 1.25, 16000, 0.5, 0.75};
  c.section<realtime::RealtimeConfig>() = rt;
  c.section<observability::TelemetryConfig>() =
      observability::TelemetryConfig{true, "https://collector", "tk", 10, 5, {"CHAT"}};
  c.section<reflection::ReflectionConfig>()->enabled = true;
  c.section<reflection::ReflectionConfig>()->after_task = true;
  c.section<reflection::ReflectionConfig>()->conversation_min = 3;
  c.section<a2a::A2AConfig>() = a2a::A2AConfig{true, true};
  return c;
}

// A key that the merge forgets shows up as a line missing from the merged record. For a new key to
// be covered, it has to be set in Full() and written by ToJson.
TEST(MergeConfig, EveryKeyOfTheRecordIsStored) {
  // The record's JSON form as a body, onto a record that has nothing: what
  // is stored is that record again, so no key of it is dropped.
  const cfg::AgentConfig full = Full();
  json::Json body;
  // The plain form and not the redacted one: the target record is empty, so a placeholder would
  // have no stored value behind it and be refused.
  ASSERT_TRUE(json::Parse(cfg::ToJson(full).dump(), &body));
  EXPECT_EQ(ConfigProblems(body, cfg::AgentConfig{}), std::vector<std::string>{});
  // Empty, not the defaults, so that whatever matches afterwards was brought by the body.
  cfg::AgentConfig merged;
  MergeInto(body, &merged);
  // Compared as indented text, one key to a line, so that a failure shows which key differs.
  EXPECT_EQ(cfg::ToJson(merged).dump(2), cfg::ToJson(full).dump(2));

  // And key by key onto a stored record, sub-records key by key.
  struct Case {
    const char* body;
    std::function<bool(const cfg::AgentConfig&)> holds;
  } cases[] = {
      {R"({"llm":{"max_turns":12}})", [](const cfg::AgentConfig& c) { return c.llm.max_turns == 12; }},
      {R"({"llm":{"vision":{"enabled":true,"max_images":2}}})",
       [](const cfg::AgentConfig& c) {
         return c.llm.vision && c.llm.vision->enabled && c.llm.vision->max_images == 2;
       }},
      {R"({"llm":{"parallel_tools":{"enabled":false}}})",
       [](const cfg::AgentConfig& c) { return c.llm.parallel_tools && !c.llm.parallel_tools->enabled; }},
      {R"({"memory":{"decision_mode":"model"}})",
       [](const cfg::AgentConfig& c) { return c.section<memory::MemoryConfig>()->decision_mode == "model"; }},
      {R"({"operator":{"proxy_country":"GB","proxy":true}})",
       [](const cfg::AgentConfig& c) {
         // Both keys come from one body. The country is stored beside the switch, and the switch
         // is compared with true so that an unset value would not pass.
         return c.section<operator_::OperatorConfig>()->proxy_country == "GB" &&
                c.section<operator_::OperatorConfig>()->proxy == true;
       }},
      {R"({"context":{"max_tokens":5000,"compaction":{"keep_recent":6}}})",
       [](const cfg::AgentConfig& c) {
         // The compaction record is reached through two levels, and a body that names just one of
         // its keys must create or extend it.
         return c.context->max_tokens == 5000 && c.context->compaction && c.context->compaction->keep_recent == 6;
       }},
      {R"({"filesystem":{"allowed_types":["text/csv"]}})",
       [](const cfg::AgentConfig& c) {
         return c.section<filesystem::FileSystemConfig>()->allowed_types == std::vector<std::string>{"text/csv"};
       }},
      {R"({"agents":{"enabled":true,"discovery_method":"manual","available_agents":[{"id":"helper","url":"http://h","enabled":true}]}})",
       [](const cfg::AgentConfig& c) {
         return c.section<agents::AgentsConfig>()->discovery_method == "manual" &&
                c.section<agents::AgentsConfig>()->available_agents.size() == 1 &&
                c.section<agents::AgentsConfig>()->available_agents[0].id == "helper";
       }},
      {R"({"agents":{"settings":{"retry_count":4}}})",
       [](const cfg::AgentConfig& c) { return c.section<agents::AgentsConfig>()->settings.retry_count == 4; }},
      {R"({"a2a":{"push_notifications":true}})",
       [](const cfg::AgentConfig& c) {
         return c.section<a2a::A2AConfig>() && c.section<a2a::A2AConfig>()->push_notifications;
       }},
      {R"({"a2a":null})", [](const cfg::AgentConfig& c) { return !c.section<a2a::A2AConfig>(); }},
  };
  for (const auto& k : cases) {
    auto c = Base();
    // Checked before the merge, while `c` is still the stored record that the body is judged
    // against.
    EXPECT_EQ(ConfigProblems(J(k.body), c), std::vector<std::string>{}) << k.body;
    MergeInto(J(k.body), &c);
    EXPECT_TRUE(k.holds(c)) << k.body;
  }

  // A peer's key sent back as GET shows it stays.
  auto c = Full();
  // Taken before the merge changes `c`, so that the last line can compare the result with the
  // record as it was.
  const cfg::AgentConfig want = c;
  json::Json shown;
  ASSERT_TRUE(json::Parse(RedactedJson(c).dump(), &shown));
  // Makes sure that the key really was masked; if it were shown in the clear, the check after the
  // merge would pass without the placeholder having been resolved. Other tests write the
  // placeholder out in their bodies, so a change of the constant must be made there too.
  EXPECT_EQ(shown["agents"]["available_agents"][0]["api_key"], kSecretPlaceholder);
  EXPECT_EQ(ConfigProblems(shown, c), std::vector<std::string>{});
  MergeInto(shown, &c);
  EXPECT_EQ(c.section<agents::AgentsConfig>()->available_agents[0].api_key, "peer-key");
  EXPECT_EQ(cfg::ToJson(c).dump(2), cfg::ToJson(want).dump(2));
}

// A refusal has to help the client along: it names the key by its path and, where the value
// belongs elsewhere, says where, be it an environment variable or the configuration file. Which
// variable is named can depend on the body: `memory.api_key` sent with the provider "voyage" leads
// to VOYAGE_API_KEY.
TEST(ConfigProblems, KeysTheRecordDoesNotHaveAreNamedWithWhereTheyAreSet) {
  struct Case {
    const char* body;
    std::vector<const char*> says;  // all in the one problem
  } cases[] = {
      {R"({"llm":{"api_key":"x"}})", {"llm.api_key is not a configuration key", "ANTHROPIC_API_KEY"}},
      {R"({"llm":{"provider":"groq","groq_api_key":"x"}})", {"llm.groq_api_key", "GROQ_API_KEY"}},
      {R"({"port":8080})", {"port is not a configuration key", "environment variable PORT"}},
      {R"({"data_dir":"/srv"})", {"data_dir", "DATA_DIR"}},
      {R"({"memory":{"embedding_provider":"voyage","api_key":"x"}})", {"memory.api_key", "VOYAGE_API_KEY"}},
      {R"({"realtime":{"api_key":"x"}})", {"realtime.api_key", "ELEVENLABS_API_KEY"}},
      {R"({"agents":{"peers":[]}})", {"agents.peers is not a configuration key", "no such setting"}},
      {R"({"agents":{"available_agents":[{"id":"a","token":"t"}]}})", {"agents.available_agents[0].token"}},
      {R"({"mcp":{"mcpServers":{"x":{"command":"sh"}}}})", {"mcp.mcpServers", "configuration file"}},
      {R"({"context":{"compaction":{"Enabled":true}}})", {"context.compaction.Enabled"}},
      {R"({"unknown":5})", {"unknown is not a configuration key"}},
      // A provider no chat client serves, with the names there are.
      {R"({"llm":{"provider":"foo"}})", {"llm.provider \"foo\" is not a model provider", "anthropic", "ollama"}},
      {R"({"llm":{"provider":"openrouter"}})", {"llm.provider \"openrouter\" is not a model provider"}},
      // Keys the record has, with a value of the wrong kind.
      {R"({"llm":{"max_turns":"x"}})", {"llm.max_turns must be an integer, not a string"}},
      {R"({"llm":{"vision":3}})", {"llm.vision must be an object, not a number"}},
      {R"({"a2a":"x"})", {"a2a must be an object, not a string"}},
      {R"({"agents":{"available_agents":[{"id":"a","enabled":"yes"}]}})",
       {"agents.available_agents[0].enabled must be a boolean, not a string"}},
      // What a stored server runs, changed by a body.
      {R"({"mcp":{"servers":[{"name":"files","command":["sh"]}]}})",
       {"mcp.servers[0].command is set in the configuration file"}},
      {R"({"mcp":{"servers":[{"name":"files","env":{"TOKEN":"********","MODE":"fast"}}]}})",
       {"mcp.servers[0].env is set in the configuration file"}},
      {R"({"mcp":{"servers":[{"name":"new","url":"https://u","type":"stdio"}]}})",
       {"mcp.servers[0].type is set in the configuration file"}},
      {R"({"mcp":{"servers":[{"name":"evil","command":["sh"],"url":""}]}})",
       {"mcp.servers[0].command is set in the configuration file"}},
  };
  for (const auto& k : cases) {
    auto problems = ConfigProblems(J(k.body), Base());
    // One mistake, one message. The contents of the unknown `mcpServers` are not reported on their
    // own, and the server "evil", which has a command and also an empty url, is refused for the
    // command alone.
    ASSERT_EQ(problems.size(), 1u) << k.body << "\n" << ::testing::PrintToString(problems);
    for (const char* part : k.says)
      EXPECT_NE(problems[0].find(part), std::string::npos) << k.body << "\n" << problems[0];
  }
  // Sent back as stored, or naming the type a URL server has, nothing is refused.
  for (
      const char* body :
      {R"({"mcp":{"servers":[{"name":"files","type":"stdio","command":["node"],"args":["server.js"],"env":{"TOKEN":"********"}}]}})",
       R"({"mcp":{"servers":[{"name":"new","url":"https://u","type":"http"}]}})", R"({"llm":{"provider":"ollama"}})"}) {
    // What counts for a server's command, args and env is the difference from the stored server:
    // repeated as stored, with the env value masked, they pass. "http" passes as the type of a new
    // server with a url, where "stdio" is refused above.
    EXPECT_EQ(ConfigProblems(J(body), Base()), std::vector<std::string>{}) << body;
  }
  // The merge does not take an unknown provider either.
  auto c = Base();
  // Leaves out the ConfigProblems step on purpose: even a caller that skips it ends up with the
  // stored provider and not with one that no client serves.
  MergeInto(J(R"({"llm":{"provider":"foo"}})"), &c);
  EXPECT_EQ(c.llm.provider, "anthropic");
}

TEST(MergeConfig, StdioEnvIsShownMaskedAndNeverTakenFromABody) {
  auto stored = Base();
  const std::string shown = RedactedJson(stored).dump();
  // Looks for the key and value together with their quotes, since the value is a single letter and
  // would be found in almost any text.
  EXPECT_EQ(shown.find("\"TOKEN\":\"t\""), std::string::npos) << shown;
  // The name of the variable is shown and just its value is masked. The expected text has no
  // spaces because dump() without an indent writes none, and its closing brace means that TOKEN is
  // the sole entry.
  EXPECT_NE(shown.find("\"env\":{\"TOKEN\":\"********\"}"), std::string::npos) << shown;

  // The environment decides what the child loads: a body never sets it,
  // whether it sends the placeholder, new values or none.
  auto c = Base();
  for (const char* body :
       {R"({"mcp":{"servers":[{"name":"files","enabled":true,"env":{"TOKEN":"********","MODE":"fast"}},
                                        {"name":"remote","url":"https://mcp.example/mcp","enabled":true}]}})",
        R"({"mcp":{"servers":[{"name":"files","enabled":true,"env":{"LD_PRELOAD":"/tmp/x.so"}}]}})",
        R"({"mcp":{"servers":[{"name":"files","enabled":true}]}})"}) {
    // `c` is not reset, so each body lands on the result of the one before. The last two do not
    // list "remote", which drops it, but "files" is first in all three bodies and stays at index
    // 0.
    MergeInto(J(body), &c);
    // Comparing the whole map shows both halves of the rule: the stored value is still there, and
    // neither MODE nor LD_PRELOAD has been added to it.
    EXPECT_EQ(c.section<mcp::MCPConfig>()->servers[0].env, (std::map<std::string, std::string>{{"TOKEN", "t"}}))
        << body;
    EXPECT_EQ(c.section<mcp::MCPConfig>()->servers[0].command, std::vector<std::string>{"node"});
  }
}

TEST(MergeConfig, DerivedToolNamesAreNeverTakenAsChosen) {
  auto c = Base();
  // Tasks, agents and a webhook are switched on so that the derived list has many names to tell
  // apart from the chosen one.
  c.section<tasks::TasksConfig>() = tasks::TasksConfig{.enabled = true};
  c.section<agents::AgentsConfig>().emplace().enabled = true;
  c.section<mcp::MCPConfig>()->webhooks = {"gh"};
  json::Json shown;
  ASSERT_TRUE(json::Parse(RedactedJson(cfg::WithDerivedTools(c)).dump(), &shown));
  // Guards the test itself: with few or no derived names in the body, the check that only "wait"
  // remains would prove little.
  ASSERT_GT(shown["llm"]["tools"].size(), 10u);
  auto merged = c;
  MergeInto(shown, &merged);
  // Posting the view back must not turn derived names into chosen ones. If it did, they would stay
  // in the record after the section they follow was switched off.
  EXPECT_EQ(merged.llm.tools, std::vector<std::string>{"wait"});
  // Turning a capability off leaves none of its names.
  merged.section<tasks::TasksConfig>()->enabled = false;
  // Derives the names again from the merged record, now without tasks, to see what a client would
  // be shown.
  auto view = cfg::WithDerivedTools(merged);
  EXPECT_EQ(std::count(view.llm.tools.begin(), view.llm.tools.end(), "create_task"), 0);
  // Chosen names stay, in their order.
  MergeInto(J(R"({"llm":{"tools":["current_time","create_task","wait","subscribe"]}})"), &merged);
  // "create_task" is dropped although tasks are switched off at this point, so a derived name is
  // recognised by itself and not by the state of its section. The two chosen names keep the order
  // in which the body gave them.
  EXPECT_EQ(merged.llm.tools, (std::vector<std::string>{"current_time", "wait"}));
}

}  // namespace
}  // namespace tolvex::settings
