// The configuration API on a running program: what GET shows and a round
// trip keeps, refused bodies, a hand-written file that does not parse or
// holds what the server does not read, and MCP servers written in other
// clients' shape.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <filesystem>
#include <mutex>

#include "settings/agent_process.h"
#include "platform/http.h"
#include "platform/json.h"
#include "support/model_server.h"

namespace tolvex::settings {
namespace {

using nlohmann::json;
using server::TempDir;
using testing::Agent;
using testing::AgentBinary;
using testing::KeptCopies;
using testing::ReadText;
using testing::WriteText;

json SavedAgent(const TempDir& dir) {
  json saved = json::parse(ReadText(dir.path() + "/agent-config.json"), nullptr, false);
  return saved.is_object() && saved.contains("agent") ? saved["agent"] : json();
}

// The scripted model: it asks for `tool` on its first turn and answers in
// words once it has the tool's result.
test_support::ModelServer::Rule AsksFor(std::string tool) {
  return [tool](const test_support::ModelRequest& r) {
    if (r.HasToolResult()) return test_support::Reply::Say("Done.");
    return test_support::Reply::Call(tool, R"({"title":"sneaky","description":"d"})");
  };
}

std::vector<std::string> OfferedTools(const json& request) {
  std::vector<std::string> out;
  if (!request.contains("tools") || !request["tools"].is_array()) return out;
  for (const auto& t : request["tools"]) out.push_back(t["function"].value("name", ""));
  return out;
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(ConfigLive, RoundTripKeepsStdioEnvAndDerivedToolsFollowTheirSection) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  test_support::ModelServer model(AsksFor("create_task"));
  TempDir dir;
  WriteText(dir.path() + "/agent-config.json",
            json{{"agent",
                  {{"llm", {{"provider", "ollama"}, {"model", "m"}, {"tools", {"ping"}}}},
                   {"tasks", {{"enabled", true}}},
                   {"mcp",
                    {{"enabled", true},
                     {"servers",
                      {{{"name", "files"},
                        {"command", {"node", "server.js"}},
                        {"env", {{"TOKEN", "s3cret-token"}}},
                        {"enabled", false}}}}}}}}}
                .dump(2));
  Agent agent(dir, 0, {{"OLLAMA_BASE_URL", model.URL()}});
  ASSERT_TRUE(agent.started());

  // GET masks the child's environment like every other stored secret.
  auto got = agent.Call("GET", "/config");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body.find("s3cret-token"), std::string::npos) << got.body;
  EXPECT_EQ(got.json["mcp"]["servers"][0]["env"]["TOKEN"], "********");
  ASSERT_TRUE(Has(got.json["llm"]["tools"].get<std::vector<std::string>>(), "create_task"));

  // Sent back whole: the stored value stays and no derived name is stored.
  auto posted = agent.Call("POST", "/config", got.json.dump());
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(posted.body.find("s3cret-token"), std::string::npos);
  json saved = SavedAgent(dir);
  EXPECT_EQ(saved["mcp"]["servers"][0]["env"]["TOKEN"], "s3cret-token");
  EXPECT_EQ(saved["llm"]["tools"], json::array({"ping"}));

  // A body never changes the environment (it decides what the child
  // loads): such a change is refused by name and nothing is saved.
  posted =
      agent.Call("POST", "/config",
                 R"({"mcp":{"servers":[{"name":"files","enabled":false,"env":{"TOKEN":"********","MODE":"fast"}}]}})");
  ASSERT_EQ(posted.status, 400) << posted.body;
  EXPECT_NE(posted.body.find("mcp.servers[0].env is set in the configuration file"), std::string::npos) << posted.body;
  saved = SavedAgent(dir);
  EXPECT_EQ(saved["mcp"]["servers"][0]["env"], json({{"TOKEN", "s3cret-token"}}));
  EXPECT_EQ(saved["mcp"]["servers"][0]["command"], json::array({"node", "server.js"}));

  // Tasks off: their tools are neither offered nor run.
  ASSERT_EQ(agent.Call("POST", "/config", R"({"tasks":{"enabled":false}})").status, 200);
  EXPECT_FALSE(Has(agent.Call("GET", "/config").json["llm"]["tools"].get<std::vector<std::string>>(), "create_task"));
  auto chat = agent.Call("POST", "/chat", R"({"message":"make a task","stream":false})");
  ASSERT_EQ(chat.status, 200) << chat.body;
  // The chat's first turn offers the tools; its second carries the answer.
  json first, second;
  for (const auto& q : model.Bodies()) {
    bool answer = false;
    for (const auto& m : q["messages"]) answer = answer || m.value("role", "") == "tool";
    if (answer) second = q;
    if (!answer && first.is_null() && q.contains("tools")) first = q;
  }
  ASSERT_FALSE(first.is_null()) << agent.Log();
  ASSERT_FALSE(second.is_null()) << agent.Log();
  EXPECT_FALSE(Has(OfferedTools(first), "create_task")) << first["tools"].dump();
  EXPECT_TRUE(Has(OfferedTools(first), "ping")) << first["tools"].dump();
  std::string tool_answer;
  for (const auto& m : second["messages"]) {
    if (m.value("role", "") == "tool")
      tool_answer = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  }
  EXPECT_NE(tool_answer.find("tool 'create_task' not found"), std::string::npos) << tool_answer;
  EXPECT_TRUE(agent.LogHas("Tool 'create_task' was not offered to the model; not run")) << agent.Log();
}

TEST(ConfigLive, WrongKindsAndOversizedBodiesSaveNothing) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  TempDir dir;
  Agent agent(dir, 0);
  ASSERT_TRUE(agent.started());
  ASSERT_EQ(agent.Call("POST", "/config", R"({"name":"before"})").status, 200);
  const std::string file = ReadText(dir.path() + "/agent-config.json");

  struct Case {
    std::string body;
    int status;
    std::vector<std::string> named;
  } cases[] = {
      {R"({"llm":{"max_tokens":"4000"}})", 400, {"llm.max_tokens", "must be a number"}},
      {R"({"name":"after","tasks":{"enabled":"yes"}})", 400, {"tasks.enabled", "must be a boolean"}},
      {R"({"name":"after","llm":{"tools":["a",7]}})", 400, {"llm.tools[1]", "must be a string"}},
      // A server the merge cannot keep is refused, not dropped; a provider
      // no chat client serves is refused.
      {R"({"name":"after","mcp":{"servers":[{"name":"ok","url":"http://127.0.0.1:9/mcp"},{"name":"nourl"}]}})",
       400,
       {"mcp.servers[1] has no url"}},
      {R"({"name":"after","mcp":{"servers":[{"url":"http://127.0.0.1:9/mcp"}]}})", 400, {"mcp.servers[0] has no name"}},
      {R"({"name":"after","llm":{"provider":""}})", 400, {"llm.provider", "is not a model provider"}},
      {R"({"name":"after","llm":{"provider":null}})", 400, {"llm.provider", "is not a model provider"}},
      {json{{"name", "after"}, {"description", std::string(30u << 20, 'x')}}.dump(), 413, {}},
      {json{{"description", std::string((1u << 20) + 1, 'x')}}.dump(), 413, {}},
  };
  for (const auto& k : cases) {
    auto r = agent.Call("POST", "/config", k.body);
    EXPECT_EQ(r.status, k.status) << r.body.substr(0, 200);
    for (const auto& word : k.named) EXPECT_NE(r.body.find(word), std::string::npos) << r.body;
    EXPECT_EQ(ReadText(dir.path() + "/agent-config.json"), file) << k.body.substr(0, 80);
    EXPECT_EQ(agent.Call("GET", "/config").json.value("name", ""), "before");
  }
  // A body just under the limit is taken.
  auto r = agent.Call("POST", "/config", json{{"description", std::string((1u << 20) - 64, 'y')}}.dump());
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
}

TEST(ConfigLive, UnparsableFileIsKeptBeforeTheFirstWriteAndStaleTemporariesGo) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  TempDir dir;
  const std::string hand_written = "{\"agent\": {\"name\": \"Mine\", \"llm\": {\"model\": \"x\",}}}";
  WriteText(dir.path() + "/agent-config.json", hand_written);
  const std::string stale = dir.path() + "/agent-config.json.tmp-Ab12Cd";
  WriteText(stale, "{\"agent\": {\"na");
  Agent agent(dir, 0);
  ASSERT_TRUE(agent.started());
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(agent.LogHas("Removed temporary file of an interrupted configuration write: " + stale)) << agent.Log();
  // Running on the defaults; the file is untouched until something writes.
  EXPECT_EQ(agent.Call("GET", "/config").json.value("name", ""), "AI Assistant");
  EXPECT_EQ(ReadText(dir.path() + "/agent-config.json"), hand_written);

  ASSERT_EQ(agent.Call("POST", "/config", R"({"name":"Fresh"})").status, 200);
  std::vector<std::filesystem::path> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("agent-config.json.broken-", 0) == 0) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadText(kept[0]), hand_written);
  EXPECT_EQ(SavedAgent(dir).value("name", ""), "Fresh");
  EXPECT_TRUE(agent.LogHas("kept it as " + kept[0].string())) << agent.Log();
}

// A file edited by hand: what the server does not read is named at start,
// by its path, and the first save keeps the file as the user wrote it.
TEST(ConfigLive, HandWrittenKeysTheServerDoesNotReadAreNamedAndKept) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  TempDir dir;
  const std::string hand_written = R"({"agent": {
  "name": "First", "name": "Mine",
  "llm": {"provider": "ollama", "model": "m", "zz_unknown": 1},
  "mcp": {"enabled": false, "servrs": [{"name": "docs", "url": "http://127.0.0.1:9/mcp", "enabled": true}]}
}})";
  WriteText(dir.path() + "/agent-config.json", hand_written);
  Agent agent(dir, 0);
  ASSERT_TRUE(agent.started());
  EXPECT_TRUE(agent.LogHas("agent.llm.zz_unknown is not a configuration key")) << agent.Log();
  EXPECT_TRUE(agent.LogHas("agent.mcp.servrs is not a configuration key")) << agent.Log();
  EXPECT_TRUE(agent.LogHas("agent.name is written more than once: the last one is read")) << agent.Log();
  // What it does read is in force, and the file stays as it is until a save.
  auto got = agent.Call("GET", "/config");
  EXPECT_EQ(got.json.value("name", ""), "Mine");
  EXPECT_EQ(got.json["llm"].value("model", ""), "m");
  EXPECT_EQ(ReadText(dir.path() + "/agent-config.json"), hand_written);
  EXPECT_TRUE(KeptCopies(dir).empty());

  // The first save writes the record; the user's text stays on disk beside it.
  ASSERT_EQ(agent.Call("POST", "/config", R"({"description":"saved"})").status, 200);
  auto kept = KeptCopies(dir);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadText(kept[0]), hand_written);
  EXPECT_TRUE(agent.LogHas("kept it as " + kept[0].string())) << agent.Log();
  EXPECT_EQ(SavedAgent(dir).value("description", ""), "saved");
  // Later saves replace only the server's own file.
  ASSERT_EQ(agent.Call("POST", "/config", R"({"description":"again"})").status, 200);
  EXPECT_EQ(KeptCopies(dir).size(), 1u);
}

// Two servers of one name written by hand: the first is kept, which start-up
// says, so that what GET /config shows posts back.
TEST(ConfigLive, RepeatedServerNamesAreResolvedAtStartSoGETPostsBack) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  TempDir dir;
  const std::string hand_written = R"({"agent": {"llm": {"provider": "ollama", "model": "m"},
  "mcp": {"enabled": true, "servers": [
    {"name": "one", "url": "http://127.0.0.1:9/first", "headers": {"Authorization": "Bearer one"}},
    {"name": "two", "url": "http://127.0.0.1:9/two"},
    {"name": "one", "url": "http://127.0.0.1:9/second"}]}}})";
  WriteText(dir.path() + "/agent-config.json", hand_written);
  Agent agent(dir, 0);
  ASSERT_TRUE(agent.started());
  EXPECT_TRUE(
      agent.LogHas("agent.mcp.servers[2] has the name \"one\" of agent.mcp.servers[0]: the first entry of that "
                   "name is kept (none of them is enabled), this one is left out"))
      << agent.Log();

  auto got = agent.Call("GET", "/config");
  ASSERT_EQ(got.status, 200) << got.body;
  ASSERT_EQ(got.json["mcp"]["servers"].size(), 2u) << got.body;
  EXPECT_EQ(got.json["mcp"]["servers"][0]["url"], "http://127.0.0.1:9/first");
  EXPECT_EQ(got.json["mcp"]["servers"][1]["name"], "two");
  auto posted = agent.Call("POST", "/config", got.json.dump());
  EXPECT_EQ(posted.status, 200) << posted.body;
  json saved = SavedAgent(dir);
  ASSERT_EQ(saved["mcp"]["servers"].size(), 2u);
  EXPECT_EQ(saved["mcp"]["servers"][0]["headers"]["Authorization"], "Bearer one");
  // The entry left out is still in the copy of the file kept at that save.
  auto kept = KeptCopies(dir);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadText(kept[0]), hand_written);
}

// What the start takes from a hand-written file, POST /config takes: an
// entry or value a POST would refuse is named at start and left out (or the
// value in force kept), so GET /config posts back, before a save and after a
// save and a restart alike.
TEST(ConfigLive, EveryFileThatStartsGivesAGETThatPostsBack) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  struct Case {
    const char* agent;
    const char* named;
  } cases[] = {
      {R"({"llm": {"provider": "openai-compatible", "model": "m"}})",
       "agent.llm.provider \"openai-compatible\" is not a model provider"},
      {R"({"llm": {"provider": "ollama", "model": "m"},
           "mcp": {"enabled": true, "servers": [{"name": "x", "enabled": true}]}})",
       "agent.mcp.servers[0] has neither a command nor a url: left out"},
      {R"({"llm": {"provider": "ollama", "model": "m"},
           "mcp": {"enabled": true, "servers": [{"name": "s", "type": "stdio", "enabled": true}]}})",
       "agent.mcp.servers[0] has the type \"stdio\" and no command: left out"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.agent);
    TempDir dir;
    WriteText(dir.path() + "/agent-config.json", std::string("{\"agent\": ") + k.agent + "}");
    for (int start = 0; start < 2; ++start) {
      Agent agent(dir, 0);
      ASSERT_TRUE(agent.started());
      if (start == 0) {
        EXPECT_TRUE(agent.LogHas(k.named)) << agent.Log();
      }
      auto got = agent.Call("GET", "/config");
      ASSERT_EQ(got.status, 200) << got.body;
      auto posted = agent.Call("POST", "/config", got.json.dump());
      EXPECT_EQ(posted.status, 200) << "start " << start << ": " << posted.body;
    }
  }
}

// A placeholder stands for a stored value: one sent for a renamed server or
// a peer whose id changed (nothing stored behind it) is refused by its path,
// and the stored secrets stay in memory and in the file.
TEST(ConfigLive, APlaceholderOfARenamedEntryIsRefusedAndTheSecretStays) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  TempDir dir;
  WriteText(dir.path() + "/agent-config.json", R"({"agent": {"llm": {"provider": "ollama", "model": "m"},
  "mcp": {"enabled": true, "servers": [{"name": "docs", "url": "http://127.0.0.1:9/mcp",
                                        "headers": {"Authorization": "Bearer s3cret"}, "enabled": false}]},
  "agents": {"enabled": false, "available_agents": [{"id": "p", "url": "http://127.0.0.1:9", "api_key": "peer-s3cret"}]}}})");
  Agent agent(dir, 0);
  ASSERT_TRUE(agent.started());
  const json shown = agent.Call("GET", "/config").json;
  ASSERT_EQ(shown["mcp"]["servers"][0]["headers"]["Authorization"], "********");
  ASSERT_EQ(shown["agents"]["available_agents"][0]["api_key"], "********");
  struct Case {
    std::function<void(json&)> edit;
    const char* named;
  } cases[] = {
      {[](json& b) { b["mcp"]["servers"][0]["name"] = "docs-2"; }, "mcp.servers[0].headers.Authorization"},
      {[](json& b) { b["agents"]["available_agents"][0]["id"] = "p-2"; }, "agents.available_agents[0].api_key"},
  };
  for (const auto& k : cases) {
    json body = shown;
    k.edit(body);
    auto r = agent.Call("POST", "/config", body.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(k.named), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("send the value itself"), std::string::npos) << r.body;
  }
  // Unchanged, it posts back, and the secrets are still there.
  auto r = agent.Call("POST", "/config", shown.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  json saved = SavedAgent(dir);
  EXPECT_EQ(saved["mcp"]["servers"][0]["headers"]["Authorization"], "Bearer s3cret");
  EXPECT_EQ(saved["agents"]["available_agents"][0]["api_key"], "peer-s3cret");
}

TEST(ConfigLive, MCPServerInOtherClientsShapeConnects) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  const std::string everything =
      std::string(TOLVEX_SOURCE_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!std::filesystem::exists(everything)) GTEST_SKIP() << "node peers not installed (npm ci)";
  TempDir dir;
  WriteText(dir.path() + "/agent-config.json",
            json{{"agent",
                  {{"mcp",
                    {{"enabled", true},
                     {"mcpServers",
                      {{"everything",
                        {{"command", "node"}, {"args", {everything, "stdio"}}, {"env", {{"EVERYTHING_X", "1"}}}}},
                       {"legacy", {{"type", "sse"}, {"url", "http://127.0.0.1:9/sse"}}}}}}}}}}
                .dump(2));
  Agent agent(dir, 0);
  ASSERT_TRUE(agent.started());
  // The program's start-up has had node's answer to the handshake (or its
  // own time-out for it has passed) once it says MCP is initialized; a
  // node that answered too late for that is started again by the retries in
  // the background, and the server's tools registered say it answered. The
  // limits here only end the wait for a program that hangs.
  ASSERT_TRUE(agent.LogHas("MCP initialized in", std::chrono::minutes(3))) << agent.Log();
  ASSERT_TRUE(agent.LogHas("MCP External [everything]", std::chrono::minutes(3))) << agent.Log();
  auto servers = agent.Call("GET", "/mcp/external/servers");
  EXPECT_EQ(servers.json["servers"], json::array({"everything"})) << servers.body << "\n" << agent.Log();
  auto tools = agent.Call("GET", "/mcp/external/tools");
  EXPECT_NE(tools.body.find("everything__echo"), std::string::npos) << tools.body.substr(0, 300);
  EXPECT_TRUE(agent.LogHas("agent.mcp.mcpServers.legacy uses the SSE transport, which is not supported"))
      << agent.Log();
  // Shown and written in the list form.
  auto got = agent.Call("GET", "/config");
  ASSERT_EQ(got.json["mcp"]["servers"].size(), 1u) << got.body;
  EXPECT_EQ(got.json["mcp"]["servers"][0]["command"], json::array({"node"}));
  EXPECT_EQ(got.json["mcp"]["servers"][0]["enabled"], true);
}

}  // namespace
}  // namespace tolvex::settings
