/*
 * Checks the agent card and the A2A record types, mostly through the JSON they produce. The card
 * tests fill a configuration, build the card from it and look at the parsed result, or at the raw
 * text where key order matters. Where the record tests compare whole marshalled strings, an extra
 * key, a missing one or a changed order fails them. The tests share no state, so they can run in
 * any order.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "a2a/card.h"
#include "a2a/section/section.h"
#include "a2a/types.h"
#include "config/config.h"
#include "mcp/section/section.h"
#include "memory/section/section.h"
#include "skills/section/section.h"
#include "tasks/section/section.h"

namespace tolvex::a2a {
namespace {

using json::Json;

// Goes through text and back, so the tests see what a client would parse and not the value in
// memory.
Json CardJson(const config::AgentConfig& cfg, const std::string& base) {
  Json j;
  EXPECT_TRUE(json::Parse(json::Marshal(ToJson(BuildAgentCard(cfg, base))), &j));
  return j;
}

TEST(AgentCard, DefaultConfiguration) {
  config::AgentConfig cfg = config::DefaultAgentConfig();
  cfg.name = "Ada";
  cfg.description = "helper";
  // The three trailing slashes must be gone from the base before /a2a is appended to it.
  const std::string text = json::Marshal(ToJson(BuildAgentCard(cfg, "http://h:1///")));
  // Keys in protocol order, no optional members.
  EXPECT_EQ(text.find("\"name\""), 1u);
  EXPECT_LT(text.find("\"url\""), text.find("\"version\""));
  EXPECT_LT(text.find("\"capabilities\""), text.find("\"skills\""));
  EXPECT_EQ(text.find("iconUrl"), std::string::npos);
  EXPECT_EQ(text.find("documentationUrl"), std::string::npos);
  EXPECT_EQ(text.find("provider"), std::string::npos);

  Json j = CardJson(cfg, "http://h:1///");
  EXPECT_EQ(j["url"], "http://h:1/a2a");
  EXPECT_EQ(j["version"], config::GetVersion());
  EXPECT_EQ(j["capabilities"],
            (Json{{"pushNotifications", false}, {"stateTransitionHistory", true}, {"streaming", true}}));
  ASSERT_EQ(j["skills"].size(), 1u);
  // In the default configuration the one skill is the agent itself, under its configured name and
  // description.
  EXPECT_EQ(j["skills"][0],
            (Json{{"id", "general"}, {"name", "Ada"}, {"description", "helper"}, {"tags", {"general", "assistant"}}}));
  EXPECT_EQ(j["defaultInputModes"], (Json{"text/plain", "application/json", "image/*"}));
  EXPECT_EQ(j["defaultOutputModes"], (Json{"text/plain", "application/json"}));
  EXPECT_EQ(
      j["securitySchemes"]["apiKey"],
      (Json{
          {"type", "apiKey"}, {"in", "header"}, {"name", "X-API-Key"}, {"description", "API key for authentication"}}));
  // Parsed from text because an object holding an empty array is easily misread in nlohmann's
  // brace lists.
  EXPECT_EQ(j["security"], Json::parse(R"([{"apiKey":[]}])"));
}

TEST(AgentCard, SkillsFollowTheConfiguration) {
  config::AgentConfig cfg = config::DefaultAgentConfig();
  cfg.llm.vision.reset();
  // A new section is assigned first so that the arrow on the next line has something to point at.
  cfg.section<skills::SkillsConfig>() = skills::SkillsConfig{};
  cfg.section<skills::SkillsConfig>()->enabled = true;
  skills::Skill on;
  on.name = "Web Search Pro!";
  on.description = "searches";
  on.tags = {"web"};
  on.enabled = true;
  // Differs from on only in the flag; web-search-pro must still be listed just once.
  skills::Skill off = on;
  off.enabled = false;
  cfg.section<skills::SkillsConfig>()->definitions = {on, off};
  cfg.section<tasks::TasksConfig>() = tasks::TasksConfig{};
  cfg.section<tasks::TasksConfig>()->enabled = true;
  cfg.section<memory::MemoryConfig>() = memory::MemoryConfig{};
  cfg.section<memory::MemoryConfig>()->enabled = true;
  cfg.section<mcp::MCPConfig>() = mcp::MCPConfig{};
  cfg.section<mcp::MCPConfig>()->enabled = true;
  mcp::ExternalMCPServer gh;
  gh.name = "github";
  gh.enabled = true;
  // Has its own name, so being listed by mistake would show up as an extra id.
  mcp::ExternalMCPServer dis = gh;
  dis.name = "off";
  dis.enabled = false;
  cfg.section<mcp::MCPConfig>()->servers = {gh, dis};
  cfg.section<a2a::A2AConfig>() = a2a::A2AConfig{};
  cfg.section<a2a::A2AConfig>()->push_notifications = true;

  Json j = CardJson(cfg, "http://h");
  std::vector<std::string> ids;
  for (const auto& s : j["skills"]) ids.push_back(s["id"]);
  // Comparing the whole list fixes the order too: general, then the defined skills, tasks, memory
  // and the MCP servers.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"general", "web-search-pro", "task-management", "memory", "github-integration"}));
  EXPECT_EQ(j["skills"][1]["tags"], Json{"web"});
  EXPECT_EQ(j["skills"][4], (Json{{"id", "github-integration"},
                                  {"name", "Github Integration"},
                                  {"description", "Access and interact with github"},
                                  {"tags", {"mcp", "github", "integration"}}}));
  EXPECT_EQ(j["defaultInputModes"], (Json{"text/plain", "application/json"}));
  EXPECT_TRUE(j["capabilities"]["pushNotifications"].get<bool>());
}

TEST(AgentCard, SlugifyAndTitleCase) {
  // The cases pin the slug rules: a space becomes a hyphen and runs are kept, so two spaces give
  // two hyphens; other punctuation and non-ASCII letters are dropped, so Ä vanishes and is not
  // lowered.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"Web Search Pro!", "web-search-pro"},
               {"My_Tool 2", "mytool-2"},
               {"A  B", "a--b"},
               {"?!.", ""},
               {"ÄBC x", "bc-x"}};
  for (const auto& c : cases) EXPECT_EQ(Slugify(c.in), c.out) << c.in;
  EXPECT_EQ(TitleCase("github"), "Github");
  // Unlike Slugify, this must handle a letter outside ASCII and raise it.
  EXPECT_EQ(TitleCase("élan"), "Élan");
  EXPECT_EQ(TitleCase(""), "");
}

TEST(AgentCard, ParsesAPeerCard) {
  config::AgentConfig cfg = config::DefaultAgentConfig();
  cfg.name = "Peer";
  auto card = ParseAgentCard(json::Marshal(ToJson(BuildAgentCard(cfg, "http://p"))));
  // An ASSERT, because the lines below dereference card.
  ASSERT_TRUE(card.ok());
  EXPECT_EQ(card->name, "Peer");
  EXPECT_EQ(card->url, "http://p/a2a");
  EXPECT_TRUE(card->streaming);
  ASSERT_EQ(card->skills.size(), 1u);
  EXPECT_FALSE(ParseAgentCard("[1]").ok());
}

TEST(A2ARecords, EnvelopesAndOmittedKeys) {
  // Ids come back exactly as sent.
  for (const char* body : {R"({"jsonrpc":"2.0","id":7,"method":"m"})", R"({"jsonrpc":"2.0","id":"7","method":"m"})",
                           R"({"jsonrpc":"2.0","method":"m"})"}) {
    // The id is carried as JSON text in id_json, which keeps 7 and "7" apart; a request without
    // one is compared with null.
    auto r = ParseRequest(body);
    ASSERT_TRUE(r.ok()) << body;
    JSONRPCResponse resp;
    resp.id_json = r->id_json;
    resp.result_json = "{}";
    Json j = Json::parse(json::Marshal(ToJson(resp)));
    Json in = Json::parse(body);
    EXPECT_EQ(j["id"], in.contains("id") ? in["id"] : Json()) << body;
  }
  // Text after the first value is ignored.
  EXPECT_TRUE(ParseRequest(R"({"jsonrpc":"2.0","id":1,"method":"m"} trailing)").ok());
  EXPECT_FALSE(ParseRequest("not json").ok());

  Task t;
  t.id = "t";
  t.status.state = "completed";
  // Members of the task that were not set must leave no empty keys behind.
  EXPECT_EQ(json::Marshal(ToJson(t)), R"({"kind":"task","id":"t","status":{"state":"completed"}})");

  Artifact a;
  a.artifact_id = "x";
  a.parts.push_back(TextPart(""));
  a.index = 3;
  a.append = true;
  a.last_chunk = true;
  // An empty text drops its key, but the part itself stays.
  EXPECT_EQ(json::Marshal(ToJson(a)),
            R"({"artifactId":"x","parts":[{"kind":"text"}],"index":3,"append":true,"lastChunk":true})");

  TaskStatusUpdateEvent ev;
  ev.task_id = "t";
  ev.status.state = "working";
  // final is written although it is false, unlike the unset members.
  EXPECT_EQ(json::Marshal(ToJson(ev)),
            R"({"kind":"status-update","taskId":"t","status":{"state":"working"},"final":false})");
}

TEST(A2ARecords, MessageTextStatesAndIds) {
  auto m = MessageFromJson(Json::parse(
      R"({"role":"user","parts":[{"kind":"text","text":"a"},{"kind":"file","file":{"uri":"u"}},{"kind":"text","text":""},{"kind":"text","text":"b"}]})"));
  ASSERT_TRUE(m.ok());
  // The file part and the empty text are skipped, so no blank line stands between a and b.
  EXPECT_EQ(MessageText(*m), "a\nb");
  // Other parts survive a round trip unchanged.
  EXPECT_EQ(json::Marshal(ToJson(m->parts[1])), R"({"kind":"file","file":{"uri":"u"}})");
  EXPECT_FALSE(MessageFromJson(Json::parse(R"({"parts":"x"})")).ok());

  // Each pair is checked both ways; canceled has one l as a state and two as a row status.
  for (auto [state, row] : std::vector<std::pair<std::string, std::string>>{{"submitted", "pending"},
                                                                            {"working", "running"},
                                                                            {"completed", "completed"},
                                                                            {"failed", "failed"},
                                                                            {"canceled", "cancelled"}}) {
    EXPECT_EQ(StateToRowStatus(state), row);
    EXPECT_EQ(RowStatusToState(row), state);
  }
  EXPECT_EQ(RowStatusToState("odd"), "odd");
  // The prefix task_a2a_ takes 9 of the 17 characters and leaves 8 for the part after it.
  EXPECT_EQ(NewTaskID().size(), 17u);
  EXPECT_EQ(NewTaskID().rfind("task_a2a_", 0), 0u);
  EXPECT_EQ(NewContextID().size(), 12u);
  EXPECT_EQ(NewArtifactID().rfind("artifact_", 0), 0u);
}

}  // namespace
}  // namespace tolvex::a2a
