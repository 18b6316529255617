// What a hand-written file says is what runs, for every list and every
// secret the field tables mark, on the running program: each entry of a
// list kept by identity is judged alone and named by its place in the file,
// and the placeholder of a secret stands only for a stored value. The cases
// come from the field tables (config::IdentityKeyPaths,
// config::SecretKeyPaths) over a file that sets every key
// (tests/config/testdata/full-config.json).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "settings/agent_process.h"
#include "settings/key_values.h"

namespace tolvex::settings {
namespace {

using nlohmann::json;
using server::TempDir;
using testing::Agent;
using testing::AgentBinary;
using testing::KeptCopies;
using testing::ReadText;
using testing::ValuesAt;
using testing::WriteText;

json FullAgent() {
  return json::parse(ReadText(std::string(TOLVEX_SOURCE_DIR) + "/tests/config/testdata/full-config.json"))["agent"];
}
std::string FileOf(const json& agent) { return json{{"agent", agent}}.dump(2); }

bool HasConfigLines(Agent& agent) {
  // Lines arrive in order: once the answer to this request is logged, every
  // line of the start is there.
  agent.Call("GET", "/health");
  EXPECT_TRUE(agent.LogHas("/health"));
  return agent.Log().find("Config file") != std::string::npos;
}

// For every list whose entries are told apart by an identity: a string, a
// null, an entry without its identity and a repeat among valid entries.
// Each is named by its place in the file and left out alone; a later entry
// with a value of the wrong kind is named by its own place; the valid ones
// are in force; GET /config posts back; and after that save a start says
// nothing and puts the same entries in force.
TEST(ConfigLiveEntries, EachEntryOfAListKeptByIdentityIsJudgedAlone) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  const std::vector<std::string> lists = config::IdentityKeyPaths();
  ASSERT_FALSE(lists.empty());
  for (const std::string& identity_path : lists) {
    SCOPED_TRACE(identity_path);
    const size_t cut = identity_path.rfind("[].");
    ASSERT_NE(cut, std::string::npos);
    const std::string list_path = identity_path.substr(0, cut), id = identity_path.substr(cut + 3);
    if (list_path.find_first_of("[{") != std::string::npos) continue;  // a list inside a list: none yet
    json agent = FullAgent();
    auto at = ValuesAt(agent, list_path);
    ASSERT_EQ(at.size(), 1u);
    json& list = *at[0].second;
    ASSERT_TRUE(list.is_array() && !list.empty()) << "full-config.json has no entry in " << list_path;
    const json a = list[0];
    const std::string a_id = a[id];
    // The later valid entry, with one value of the wrong kind (a switch, else
    // a text).
    json b = a;
    b[id] = a_id + "-b";
    std::string wrong;
    for (auto& [k, v] : b.items()) {
      if (wrong.empty() && k != id && v.is_boolean()) wrong = k;
    }
    for (auto& [k, v] : b.items()) {
      if (wrong.empty() && k != id && v.is_string()) wrong = k;
    }
    ASSERT_FALSE(wrong.empty());
    b[wrong] = b[wrong].is_boolean() ? json("yes") : json(7);
    json nameless = a;
    nameless.erase(id);
    list = json::array({a, "not an entry", nullptr, nameless, a, b});

    TempDir dir;
    const std::string hand_written = FileOf(agent);
    WriteText(dir.path() + "/agent-config.json", hand_written);
    const std::string place = "agent." + list_path;
    {
      Agent first(dir, 0);
      ASSERT_TRUE(first.started());
      for (const std::string& named :
           {place + "[1]: expected object, got string", place + "[2]: expected object, got null",
            place + "[3] has no " + id, place + "[4] has the " + id + " \"" + a_id + "\" of " + place + "[0]",
            place + "[5]." + wrong + ": expected "}) {
        EXPECT_TRUE(first.LogHas(named)) << named << "\n" << first.Log();
      }
      auto got = first.Call("GET", "/config");
      ASSERT_EQ(got.status, 200) << got.body;
      auto shown = ValuesAt(got.json, list_path);
      ASSERT_EQ(shown.size(), 1u);
      ASSERT_EQ(shown[0].second->size(), 2u) << got.body;
      EXPECT_EQ((*shown[0].second)[0][id], a_id);
      EXPECT_EQ((*shown[0].second)[1][id], a_id + "-b");
      auto posted = first.Call("POST", "/config", got.json.dump());
      EXPECT_EQ(posted.status, 200) << posted.body;
      auto kept = KeptCopies(dir);
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(ReadText(kept[0]), hand_written);
    }
    Agent again(dir, 0);
    ASSERT_TRUE(again.started());
    EXPECT_FALSE(HasConfigLines(again)) << again.Log();
    auto got = again.Call("GET", "/config");
    auto shown = ValuesAt(got.json, list_path);
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown[0].second->size(), 2u) << got.body;
    EXPECT_EQ((*shown[0].second)[0][id], a_id);
    EXPECT_EQ((*shown[0].second)[1][id], a_id + "-b");
  }
}

// Every secret of the field tables: where one is stored, the placeholder GET
// /config shows keeps it when posted back; where the field holds nothing
// (absent, or empty), the same placeholder is refused with 400 naming its
// path, and the file stays as it is.
TEST(ConfigLiveEntries, APlaceholderStandsOnlyForAStoredSecret) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  const std::vector<std::string> secrets = config::SecretKeyPaths();
  ASSERT_FALSE(secrets.empty());
  json full = FullAgent();
  json shown;
  std::vector<std::string> named;  // each secret's place in a body
  {
    TempDir dir;
    WriteText(dir.path() + "/agent-config.json", FileOf(full));
    Agent agent(dir, 0);
    ASSERT_TRUE(agent.started());
    shown = agent.Call("GET", "/config").json;
    for (const auto& path : secrets) {
      auto values = ValuesAt(shown, path);
      EXPECT_FALSE(values.empty()) << "full-config.json sets no " << path;
      for (auto& [place, v] : values) {
        if (v->is_object()) {
          for (auto& [k, m] : v->items()) {
            EXPECT_EQ(m, config::kSecretPlaceholder) << place;
            named.push_back(place + "." + k);
          }
        } else {
          EXPECT_EQ(*v, config::kSecretPlaceholder) << place;
          named.push_back(place);
        }
      }
    }
    auto posted = agent.Call("POST", "/config", shown.dump());
    ASSERT_EQ(posted.status, 200) << posted.body;
    json saved = json::parse(ReadText(dir.path() + "/agent-config.json"))["agent"];
    for (const auto& path : secrets) {
      std::vector<json> want, have;
      for (auto& [place, v] : ValuesAt(full, path)) want.push_back(*v);
      for (auto& [place, v] : ValuesAt(saved, path)) have.push_back(*v);
      EXPECT_EQ(have, want) << path;
    }
  }
  for (const bool emptied : {false, true}) {
    SCOPED_TRACE(emptied ? "secrets set empty" : "secrets left out");
    json agent = full;
    for (const auto& path : secrets) {
      const size_t dot = path.rfind('.');
      ASSERT_NE(dot, std::string::npos) << path;
      for (auto& [place, v] : ValuesAt(agent, path.substr(0, dot))) {
        const std::string key = path.substr(dot + 1);
        if (!v->contains(key)) continue;
        if (!emptied) {
          v->erase(key);
        } else if ((*v)[key].is_object()) {
          for (auto& [k, m] : (*v)[key].items()) m = "";
        } else {
          (*v)[key] = "";
        }
      }
    }
    TempDir dir;
    const std::string file = FileOf(agent);
    WriteText(dir.path() + "/agent-config.json", file);
    Agent agent_run(dir, 0);
    ASSERT_TRUE(agent_run.started());
    auto refused = agent_run.Call("POST", "/config", shown.dump());
    EXPECT_EQ(refused.status, 400) << refused.body;
    for (const auto& place : named) {
      EXPECT_NE(refused.body.find(place + " is \"********\""), std::string::npos) << place << "\n" << refused.body;
    }
    EXPECT_EQ(ReadText(dir.path() + "/agent-config.json"), file);
  }
}

}  // namespace
}  // namespace tolvex::settings
