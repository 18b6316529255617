// Every key of a POST /config body is stored and acts, or the request is
// refused naming it: the built server as a child process, each key read back
// through GET /config and, where it shows from outside, seen at work.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "settings/agent_process.h"
#include "platform/json.h"

namespace tolvex::settings {
namespace {

using json::Json;
using server::TempDir;
using testing::Agent;
using testing::AgentBinary;

// "a,b," from the ids of the list under `key` of an object.
std::string IdsOf(const Json& obj, const char* key) {
  std::string out;
  if (!obj.is_object() || !obj.contains(key) || !obj.at(key).is_array()) return out;
  for (const auto& a : obj.at(key)) out += (a.is_object() ? a.value("id", "?") : "?") + ",";
  return out;
}

TEST(ConfigLiveKeys, EveryKeyIsStoredOrRefusedByName) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  TempDir dir;
  Agent agent(dir, 0);
  ASSERT_TRUE(agent.started());

  // Keys the merge used to drop, each read back where GET shows it.
  struct Stored {
    const char* body;
    const char* pointer;
    Json value;
  } stored[] = {
      {R"({"llm":{"max_turns":3}})", "/llm/max_turns", 3},
      {R"({"llm":{"parallel_tools":{"enabled":true,"max_concurrent":2}}})", "/llm/parallel_tools/max_concurrent", 2},
      {R"({"llm":{"vision":{"max_images":4}}})", "/llm/vision/max_images", 4},
      {R"({"context":{"max_tokens":5000}})", "/context/max_tokens", 5000},
      {R"({"context":{"compaction":{"trigger_ratio":0.5}}})", "/context/compaction/trigger_ratio", 0.5},
      {R"({"memory":{"decision_mode":"model"}})", "/memory/decision_mode", "model"},
      {R"({"operator":{"proxy_country":"GB"}})", "/operator/proxy_country", "GB"},
      {R"({"filesystem":{"allowed_types":["image"]}})", "/filesystem/allowed_types", Json::array({"image"})},
      {R"({"a2a":{"enabled":true,"push_notifications":true}})", "/a2a/push_notifications", true},
  };
  for (const auto& k : stored) {
    auto posted = agent.Call("POST", "/config", k.body);
    ASSERT_EQ(posted.status, 200) << k.body << "\n" << posted.body;
    auto got = agent.Call("GET", "/config");
    const Json::json_pointer at(k.pointer);
    ASSERT_TRUE(got.json.contains(at)) << k.body << "\n" << got.body;
    EXPECT_EQ(got.json[at], k.value) << k.body;
  }
  // Earlier keys of a section survive a later body that gives another.
  EXPECT_EQ(agent.Call("GET", "/config").json["context"].value("max_tokens", 0), 5000);

  // They act: the agent card offers push notifications, and the file store
  // takes only the types it is allowed.
  auto card = agent.Call("GET", "/.well-known/agent.json");
  ASSERT_EQ(card.status, 200) << card.body;
  EXPECT_EQ(card.json["capabilities"].value("pushNotifications", false), true) << card.body;
  ASSERT_EQ(agent.Call("POST", "/config", R"({"filesystem":{"enabled":true}})").status, 200);
  auto upload = agent.Call("POST", "/files", R"({"filename":"a.txt","mime_type":"text/plain","data":"aGk="})");
  EXPECT_NE(upload.status, 200) << upload.body;
  EXPECT_NE(upload.body.find("not allowed"), std::string::npos) << upload.body;

  // The README's agents example: the peer appears.
  auto agents = agent.Call(
      "POST", "/config",
      R"({"agents":{"enabled":true,"discovery_method":"manual","available_agents":[{"id":"helper","name":"Helper","url":"http://localhost:4016","enabled":true}]}})");
  ASSERT_EQ(agents.status, 200) << agents.body;
  auto got = agent.Call("GET", "/config");
  EXPECT_EQ(got.json["agents"].value("discovery_method", ""), "manual");
  EXPECT_EQ(IdsOf(got.json["agents"], "available_agents"), "helper,");
  auto peers = agent.GetUntil("/discovery/agents", [](const Agent::Reply& r) { return IdsOf(r.json, "agents") != ""; });
  EXPECT_EQ(peers.json.value("running", false), true) << peers.body << "\n" << agent.Log();
  EXPECT_EQ(IdsOf(peers.json, "agents"), "helper,") << peers.body;
  // Another list replaces the peers discovery knows.
  ASSERT_EQ(
      agent
          .Call("POST", "/config",
                R"({"agents":{"available_agents":[{"id":"second","url":"http://localhost:4017","enabled":true}]}})")
          .status,
      200);
  peers =
      agent.GetUntil("/discovery/agents", [](const Agent::Reply& r) { return IdsOf(r.json, "agents") == "second,"; });
  EXPECT_EQ(IdsOf(peers.json, "agents"), "second,") << peers.body << "\n" << agent.Log();

  // Keys the configuration does not have, and a provider no client serves,
  // are refused by name, and nothing of the body is saved.
  struct Refused {
    const char* body;
    const char* says;
  } refused[] = {
      {R"({"name":"not saved","llm":{"api_key":"sk-1"}})", "llm.api_key is not a configuration key"},
      {R"({"name":"not saved","llm":{"api_key":"sk-1"}})", "ANTHROPIC_API_KEY"},
      {R"({"name":"not saved","port":9000})", "environment variable PORT"},
      {R"({"name":"not saved","llm":{"provider":"foo"}})", "llm.provider \"foo\" is not a model provider"},
  };
  for (const auto& k : refused) {
    auto r = agent.Call("POST", "/config", k.body);
    EXPECT_EQ(r.status, 400) << k.body;
    EXPECT_NE(r.body.find(k.says), std::string::npos) << k.body << "\n" << r.body;
  }
  got = agent.Call("GET", "/config");
  EXPECT_NE(got.json.value("name", ""), "not saved");
  EXPECT_EQ(got.json["llm"].value("provider", ""), "anthropic");
}

TEST(ConfigLiveKeys, AConfigurationPathInAMissingFolderIsSaved) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  TempDir dir;
  const std::string path = dir.path() + "/etc/tolvex/agent-config.json";
  Agent agent(dir, 0, {{"CONFIG_PATH", path}});
  ASSERT_TRUE(agent.started());
  auto r = agent.Call("POST", "/config", R"({"name":"Saved"})");
  EXPECT_EQ(r.status, 200) << r.body << "\n" << agent.Log();
  ASSERT_TRUE(std::filesystem::exists(path)) << agent.Log();
  Json file;
  {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(json::Parse(text, &file)) << text;
  }
  EXPECT_EQ(file["agent"].value("name", ""), "Saved");
}

}  // namespace
}  // namespace tolvex::settings
