// The configuration file: its exact written form, the reading rules applied
// onto the defaults, and loading and saving through the store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "a2a/section/section.h"
#include "agents/section/section.h"
#include "config/config.h"
#include "filesystem/section/section.h"
#include "mcp/section/section.h"
#include "memory/section/section.h"
#include "observability/section/section.h"
#include "operator/section/section.h"
#include "realtime/section/section.h"
#include "reflection/section/section.h"
#include "skills/section/section.h"
#include "tasks/section/section.h"
#include "test_util.h"

namespace tolvex::config {
namespace {

using testing::AsJson;
using testing::FixedDefaults;
using testing::LogCapture;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

std::string ExpectedDefaultFile() {
  return ReadFile(std::filesystem::path(TOLVEX_SOURCE_DIR) / "tests/config/testdata/default-config.json");
}

// Pins the written form itself: key order, indentation and number format all count, so a change to
// the encoder or to a default shows here as a difference in bytes and the data file has to change
// with it.
TEST(ConfigFile, DefaultsAreWrittenByteForByte) {
  std::string want = ExpectedDefaultFile();
  // Two empty strings would compare equal, so the expected text must be seen to hold something
  // before the comparison means anything.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(EncodeFile(FixedDefaults()), want);
}

TEST(ConfigFile, DefaultFileReadsBackToTheSameRecord) {
  // Reading the written defaults onto an empty record rebuilds every value,
  // including the null-vs-present distinctions.
  AgentConfig empty;
  // The base is a bare record, not FixedDefaults, so a key the reader failed to take would stay at
  // its zero value and change the second encoding. On top of the defaults the same loss would go
  // unnoticed.
  ASSERT_FALSE(ApplyFileText(ExpectedDefaultFile(), &empty));
  EXPECT_EQ(EncodeFile(empty), ExpectedDefaultFile());
}

// A file that sets every key of the configuration, each to a value that is
// not empty, is read whole, naming nothing, and written back byte for byte.
TEST(ConfigFile, FullFileIsReadWholeAndWrittenByteForByte) {
  const std::string full =
      ReadFile(std::filesystem::path(TOLVEX_SOURCE_DIR) / "tests/config/testdata/full-config.json");
  ASSERT_FALSE(full.empty());
  // Here the defaults serve as the base: a value of the file that was not taken would leave the
  // default standing, and the encoding would differ from the file wherever the two values differ.
  AgentConfig c = FixedDefaults();
  std::vector<std::string> skipped;
  ASSERT_FALSE(ApplyFileText(full, &c, &skipped));
  EXPECT_TRUE(skipped.empty()) << ::testing::PrintToString(skipped);
  EXPECT_EQ(EncodeFile(c), full);
  // Every key has a value there, so the tests that read the file (every
  // secret, every list kept by identity) cover each one.
  const nlohmann::json agent = nlohmann::json::parse(full)["agent"];
  // Whether a value stands at the key path (each entry of a list or map tried).
  std::function<bool(const nlohmann::json&, std::string_view)> sets = [&](const nlohmann::json& j,
                                                                          std::string_view path) {
    // The path is used up, so the key was found. What stands there is not looked at, and even a
    // null counts as set.
    if (path.empty()) return true;
    // Each call takes one step off the path. For "mcp.servers[].name" the dot is at 3, so the key
    // is "mcp" and the rest "servers[].name"; the next call strips the brackets, looks up
    // "servers" and tries "name" on its entries. Without a dot the rest is empty and the next call
    // ends the walk.
    const size_t dot = path.find('.');
    std::string key(path.substr(0, dot));
    const std::string_view rest = dot == std::string_view::npos ? "" : path.substr(dot + 1);
    const bool each = key.ends_with("[]") || key.ends_with("{}");
    if (each) key.resize(key.size() - 2);
    // This has to come before the lookups below: operator[] on a const json value must not be
    // given a key that is absent, and it has no keys to look up in a value that is not an object.
    if (!j.is_object() || !j.contains(key)) return false;
    if (!each) return sets(j[key], rest);
    // One entry that sets the rest is enough, so different entries may cover different keys. An
    // empty list or map has no entry to try and so counts as not set. Iterating a json object
    // yields its values, which lets lists and maps share this line.
    return std::any_of(j[key].begin(), j[key].end(), [&](const nlohmann::json& e) { return sets(e, rest); });
  };
  // KeyPaths ties the data file to the record: a key that is added there fails this loop until
  // full-config.json gives it a value.
  for (const std::string& path : KeyPaths()) {
    EXPECT_TRUE(sets(agent, path)) << "full-config.json sets no " << path;
  }
}

// What a hand-edited file holds that the record does not take is named at
// load, by its path: keys it does not have, keys written twice (the last is
// read), entries of a list kept by identity without one or repeating an
// earlier one's (the first is kept).
TEST(ConfigFile, WhatIsNotReadIsNamedByItsPath) {
  // The agent text is the object placed under "agent". Each text in named must occur within some
  // log line, so a text may be just the start of a message, and the length of named is also the
  // exact number of reports expected.
  struct Case {
    const char* agent;
    std::vector<std::string> named;
    std::function<void(const AgentConfig&)> check;
  } cases[] = {
      {R"({"llm": {"model": "a", "zz_unknown": 1, "model": "b"}})",
       {"agent.llm.model is written more than once: the last one is read",
        "agent.llm.zz_unknown is not a configuration key"},
       [](const AgentConfig& c) { EXPECT_EQ(c.llm.model, "b"); }},
      {R"({"llm": {"Model": "a", "model": "b"}})",
       {"agent.llm.Model is not a configuration key"},
       [](const AgentConfig& c) { EXPECT_EQ(c.llm.model, "b"); }},
      {R"({"mcp": {"enabled": true, "servrs": [{"name": "x", "url": "https://x"}]}})",
       {"agent.mcp.servrs is not a configuration key"},
       [](const AgentConfig& c) { EXPECT_TRUE(c.section<mcp::MCPConfig>()->servers.empty()); }},
      {R"({"agents": {"enabled": true, "available_agents": [{"id": "p", "url": "http://a"}, {"url": "http://b"},
                                                              {"id": "p", "url": "http://c"}]}})",
       {"agent.agents.available_agents[1] has no id",
        "agent.agents.available_agents[2] has the id \"p\" of "
        "agent.agents.available_agents[0]: the first entry of that id is kept"},
       [](const AgentConfig& c) {
         // Of three entries one is left: index 0 is the first with id "p", index 1 has no id, and
         // index 2 repeats "p". The indexes in the messages count positions in the file, not in
         // the resulting list.
         ASSERT_EQ(c.section<agents::AgentsConfig>()->available_agents.size(), 1u);
         EXPECT_EQ(c.section<agents::AgentsConfig>()->available_agents[0].url, "http://a");
       }},
      // Of entries of one name, the first switched on is kept (a copy switched
      // on, the old one off, is an ordinary way to edit).
      {R"({"mcp": {"servers": [{"name": "d", "url": "https://off", "enabled": false},
                               {"name": "d", "url": "https://on", "enabled": true}]}})",
       {"agent.mcp.servers[0] has the name \"d\" of agent.mcp.servers[1]: the first enabled entry of that name is "
        "kept, this one is left out"},
       [](const AgentConfig& c) {
         // Being enabled outranks coming first: index 1 wins and the message is about index 0. In
         // the peer agent case above no entry sets enabled, and there the earlier one stays.
         ASSERT_EQ(c.section<mcp::MCPConfig>()->servers.size(), 1u);
         EXPECT_EQ(c.section<mcp::MCPConfig>()->servers[0].url, "https://on");
         EXPECT_TRUE(c.section<mcp::MCPConfig>()->servers[0].enabled);
       }},
      {R"({"skills": {"enabled": true, "definitions": [{"name": "digest", "instructions": "old", "enabled": false},
                                                       {"name": "digest", "instructions": "new", "enabled": true},
                                                       {"name": "digest", "instructions": "newer", "enabled": true}]}})",
       {"agent.skills.definitions[0] has the name \"digest\" of agent.skills.definitions[1]: the first enabled entry",
        "agent.skills.definitions[2] has the name \"digest\" of agent.skills.definitions[1]: the first enabled entry"},
       [](const AgentConfig& c) {
         // Index 0 is off, 1 and 2 are on. The first enabled one, index 1, stays, and both the
         // entry before it and the one after it are named as left out.
         ASSERT_EQ(c.section<skills::SkillsConfig>()->definitions.size(), 1u);
         EXPECT_EQ(c.section<skills::SkillsConfig>()->definitions[0].instructions, "new");
       }},
      {R"({"agents": {"enabled": true, "available_agents": [{"id": "p", "url": "http://off", "enabled": false},
                                                              {"id": "p", "url": "http://on", "enabled": true}]}})",
       {"agent.agents.available_agents[0] has the id \"p\" of agent.agents.available_agents[1]: the first enabled "
        "entry of that id is kept"},
       [](const AgentConfig& c) {
         ASSERT_EQ(c.section<agents::AgentsConfig>()->available_agents.size(), 1u);
         EXPECT_EQ(c.section<agents::AgentsConfig>()->available_agents[0].url, "http://on");
       }},
      // A provider no chat client serves: the one in force stays, said so.
      {R"({"llm": {"provider": "openai-compatible", "model": "m"}})",
       {"agent.llm.provider \"openai-compatible\" is not a model provider (one of anthropic, "},
       [](const AgentConfig& c) {
         // The refused provider leaves the default in place, while the model beside it is still
         // taken: a bad value costs its own key, not the section.
         EXPECT_EQ(c.llm.provider, "anthropic");
         EXPECT_EQ(c.llm.model, "m");
       }},
      {R"({"llm": {"builtin_tools": [{"type": "web_search_20250305", "name": "a"}, {"type": "web_search_20250305"}]}})",
       {"agent.llm.builtin_tools[1] has the type \"web_search_20250305\" of agent.llm.builtin_tools[0]"},
       [](const AgentConfig& c) {
         // Built-in tools are told apart by their type, not their name, so the second entry is a
         // repeat although it carries no name at all.
         ASSERT_EQ(c.llm.builtin_tools.size(), 1u);
         EXPECT_EQ(c.llm.builtin_tools[0].name, "a");
       }},
  };
  for (const auto& k : cases) {
    // A new capture, record and list for each case, so that nothing logged or read for one case
    // can satisfy the next.
    LogCapture logs;
    AgentConfig c = FixedDefaults();
    std::vector<std::string> skipped;
    ASSERT_FALSE(ApplyFileText(std::string("{\"agent\": ") + k.agent + "}", &c, &skipped)) << k.agent;
    // The count catches reports that no case expects; the search below only proves that the
    // expected ones are there.
    EXPECT_EQ(skipped.size(), k.named.size()) << k.agent << "\n" << ::testing::PrintToString(skipped);
    const std::vector<std::string> lines = logs.Lines();
    for (const auto& text : k.named) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(text) != std::string::npos; }))
          << k.agent << " does not name " << text << "\n"
          << ::testing::PrintToString(lines);
    }
    k.check(c);
  }
}

TEST(ConfigFile, DefaultRecordShape) {
  AgentConfig c = DefaultAgentConfig();
  // 36 is the length of a UUID in text form, 32 hex digits and 4 hyphens. Only the length is
  // checked here.
  EXPECT_EQ(c.id.size(), 36u);
  // Each call makes a new id, so two default records never compare equal as a whole. Tests that
  // compare whole records or bytes therefore start from FixedDefaults.
  EXPECT_NE(c.id, DefaultAgentConfig().id);
  EXPECT_EQ(c.version, GetVersion());
  // These parts start out absent rather than present and switched off. The fragment test for an
  // absent section relies on this for agents.
  EXPECT_FALSE(c.section<agents::AgentsConfig>() || c.section<realtime::RealtimeConfig>() ||
               c.section<observability::TelemetryConfig>() || c.section<a2a::A2AConfig>() || c.llm.tool_loading);
  EXPECT_EQ(reflection::DefaultReflectionPrompt().size(), 678u);  // 676 characters, the dash is 3 bytes
}

// One reading rule: a fragment, the number of log lines it must cause, and what the record must
// look like afterwards.
struct FragmentCase {
  const char* name;
  const char* agent;  // the JSON object under "agent"
  size_t errors;      // keys expected to be skipped (logged)
  std::function<void(const AgentConfig&)> check;
};

// The base is taken by value, so each fragment is applied to its own copy and cases cannot affect
// each other. A failed ASSERT leaves only this function, and the caller's loop goes on with the
// next case.
void RunFragment(const FragmentCase& tc, AgentConfig base) {
  SCOPED_TRACE(tc.name);
  LogCapture logs;
  std::string text = std::string("{\"agent\": ") + tc.agent + "}";
  // No error is expected even where keys are skipped: a value of the wrong type is logged and
  // passed over, and the read as a whole still succeeds.
  ASSERT_FALSE(ApplyFileText(text, &base)) << text;
  const std::vector<std::string> lines = logs.Lines();
  // One line per skipped key and no others, so any extra message logged while reading fails the
  // case too.
  EXPECT_EQ(lines.size(), tc.errors) << (lines.empty() ? "" : lines[0]);
  tc.check(base);
}

// What null does depends on the kind of key: it removes a section or an optional value, makes a
// list null, and leaves a plain value as it was. A key in another letter case is taken when it
// stands alone; where the exact spelling is present as well, that one is read and the other is
// named as unknown.
TEST(ConfigFile, FragmentsAppliedOntoDefaults) {
  const AgentConfig d = FixedDefaults();
  const std::vector<FragmentCase> cases = {
      {"llm with only a model keeps every other llm default", R"({"llm": {"model": "m1"}})", 0,
       [&](const AgentConfig& c) {
         EXPECT_EQ(c.llm.model, "m1");
         EXPECT_EQ(c.llm.provider, "anthropic");
         EXPECT_EQ(c.llm.max_tokens, 4000);
         EXPECT_EQ(c.llm.temperature, 0.7);
         EXPECT_TRUE(c.llm.vision && c.llm.vision->pdf && c.llm.parallel_tools);
         // The expected record is the defaults with one field changed, so the comparison of the
         // whole JSON also catches a key that was altered by accident.
         AgentConfig want = d;
         want.llm.model = "m1";
         EXPECT_EQ(AsJson(c), AsJson(want));
       }},
      {"null section removes it", R"({"memory": null})", 0,
       [](const AgentConfig& c) { EXPECT_FALSE(c.section<memory::MemoryConfig>().has_value()); }},
      {"empty section keeps its defaults", R"({"mcp": {}})", 0,
       [&](const AgentConfig& c) { EXPECT_EQ(AsJson(c), AsJson(d)); }},
      {"absent section is created from zeros", R"({"agents": {"enabled": true, "group": "g"}})", 0,
       [](const AgentConfig& c) {
         // The defaults have no agents section, so there is nothing to merge with: keys not given
         // are zero, and inject_into_prompt stays unset, which is not the same as false.
         ASSERT_TRUE(c.section<agents::AgentsConfig>());
         EXPECT_TRUE(c.section<agents::AgentsConfig>()->enabled);
         EXPECT_EQ(c.section<agents::AgentsConfig>()->group, "g");
         EXPECT_EQ(c.section<agents::AgentsConfig>()->settings.retry_count, 0);
         EXPECT_FALSE(c.section<agents::AgentsConfig>()->inject_into_prompt.has_value());
       }},
      {"operator on keeps provider and display size", R"({"operator": {"enabled": true}})", 0,
       [](const AgentConfig& c) {
         // Unlike agents, this section exists in the defaults, so switching it on merges into it
         // and the provider and the 1024 by 768 display survive.
         EXPECT_TRUE(c.section<operator_::OperatorConfig>()->enabled);
         EXPECT_EQ(c.section<operator_::OperatorConfig>()->browser_provider, "quillmont");
         EXPECT_EQ(c.section<operator_::OperatorConfig>()->display_width, 1024);
         EXPECT_EQ(c.section<operator_::OperatorConfig>()->display_height, 768);
       }},
      {"null compaction", R"({"context": {"compaction": null}})", 0,
       [](const AgentConfig& c) { EXPECT_FALSE(c.context->compaction.has_value()); }},
      {"other context key keeps compaction", R"({"context": {"keep_images": 2}})", 0,
       [](const AgentConfig& c) {
         EXPECT_EQ(c.context->keep_images, 2);
         ASSERT_TRUE(c.context->compaction);
         EXPECT_TRUE(c.context->compaction->enabled);
       }},
      {"list replaces whole", R"({"filesystem": {"allowed_types": ["video"]}})", 0,
       [](const AgentConfig& c) {
         // The list in the file takes the place of the default one and nothing is merged, in
         // contrast to maps, which gain entries.
         EXPECT_EQ(c.section<filesystem::FileSystemConfig>()->allowed_types, std::vector<std::string>{"video"});
       }},
      {"empty list is written as []", R"({"memory": {"ingest_types": []}})", 0,
       [](const AgentConfig& c) {
         // An empty list and a null list both hold nothing, but they are kept apart so that each
         // is written back as it was read. When the types are asked for, an empty list yields the
         // default types, so [] does not mean "ingest nothing".
         EXPECT_TRUE(c.section<memory::MemoryConfig>()->ingest_types.empty());
         EXPECT_FALSE(c.section<memory::MemoryConfig>()->ingest_types.is_null());
         EXPECT_TRUE(AsJson(c)["memory"]["ingest_types"].is_array());
         EXPECT_EQ(memory::GetMemoryIngestTypes(*c.section<memory::MemoryConfig>()), memory::DefaultIngestTypes());
       }},
      {"null list is written as null", R"({"memory": {"ingest_types": null}})", 0,
       [](const AgentConfig& c) {
         EXPECT_TRUE(c.section<memory::MemoryConfig>()->ingest_types.is_null());
         EXPECT_TRUE(AsJson(c)["memory"]["ingest_types"].is_null());
       }},
      {"null plain values keep theirs", R"({"name": null, "llm": {"max_tokens": null}})", 0,
       [](const AgentConfig& c) {
         // Plain values have no absent state, so null cannot clear them and the defaults stand. It
         // is not an error either, and nothing is logged.
         EXPECT_EQ(c.name, "AI Assistant");
         EXPECT_EQ(c.llm.max_tokens, 4000);
       }},
      {"tri-state false", R"({"memory": {"auto_extract_memories": false}})", 0,
       [](const AgentConfig& c) {
         // Compared with an optional holding false, because an unset value has to stay
         // distinguishable from a false that was written.
         EXPECT_EQ(c.section<memory::MemoryConfig>()->auto_extract_memories, std::optional<bool>(false));
         memory::MemoryConfig not_extracting;
         // Switched on so that the false result below cannot be put down to the section being off.
         not_extracting.enabled = true;
         not_extracting.auto_extract_memories = false;
         EXPECT_FALSE(memory::IsAutoExtractMemoriesEnabled(not_extracting));
         EXPECT_EQ(AsJson(c)["memory"]["auto_extract_memories"], false);
       }},
      {"temperature 0 is a value", R"({"llm": {"temperature": 0}})", 0,
       [](const AgentConfig& c) {
         // Zero must not be taken for "not set": the optional holds a value, and the key is
         // written back.
         EXPECT_EQ(c.llm.temperature, std::optional<double>(0));
         EXPECT_EQ(AsJson(c)["llm"]["temperature"], 0);
       }},
      {"temperature null is absent and left out", R"({"llm": {"temperature": null}})", 0,
       [](const AgentConfig& c) {
         // For an optional number null means absent, and the encoder then drops the key, where a
         // null list is written as null.
         EXPECT_FALSE(c.llm.temperature);
         EXPECT_FALSE(AsJson(c)["llm"].contains("temperature"));
       }},
      {"unknown keys are ignored, each named", R"({"bogus": 1, "llm": {"nope": [1], "model": "m2"}})", 2,
       [&](const AgentConfig& c) {
         // The two reports are for bogus and llm.nope. The unknown key inside llm does not stop
         // the model after it from being read.
         AgentConfig want = d;
         want.llm.model = "m2";
         EXPECT_EQ(AsJson(c), AsJson(want));
       }},
      {"keys match without regard to case", R"({"LLM": {"Model": "m3"}})", 0,
       [](const AgentConfig& c) { EXPECT_EQ(c.llm.model, "m3"); }},
      {"wrong type skips only that key", R"({"llm": {"max_tokens": "lots", "model": "m4"}, "name": "n"})", 1,
       [](const AgentConfig& c) {
         // The one report is for max_tokens, which keeps its 4000. The keys that follow, inside
         // llm and outside it, are still applied.
         EXPECT_EQ(c.llm.max_tokens, 4000);
         EXPECT_EQ(c.llm.model, "m4");
         EXPECT_EQ(c.name, "n");
       }},
      {"fraction for an integer is a wrong type", R"({"llm": {"max_tokens": 4000.5}})", 1,
       [](const AgentConfig& c) { EXPECT_EQ(c.llm.max_tokens, 4000); }},
      {"wrong type for a section keeps it", R"({"memory": 5, "tasks": {"enabled": true}})", 1,
       [&](const AgentConfig& c) {
         // A number where an object belongs leaves the section as it was, neither removed nor
         // reset, and the next section is read as usual.
         EXPECT_EQ(AsJson(c)["memory"], AsJson(d)["memory"]);
         EXPECT_TRUE(c.section<tasks::TasksConfig>()->enabled);
       }},
      {"bad list element keeps the list", R"({"llm": {"tools": ["a", 5]}})", 1,
       [](const AgentConfig& c) { EXPECT_TRUE(c.llm.tools.empty()); }},
      {"integer for a number", R"({"memory": {"min_importance": 1}})", 0,
       [](const AgentConfig& c) { EXPECT_EQ(c.section<memory::MemoryConfig>()->min_importance, 1.0); }},
      {"built-in tool with an explicit zero",
       R"({"llm": {"builtin_tools": [{"type": "web_search_20250305", "name": "web_search",
           "max_uses": 0, "allowed_domains": []}]}})",
       0,
       [](const AgentConfig& c) {
         ASSERT_EQ(c.llm.builtin_tools.size(), 1u);
         const auto& b = c.llm.builtin_tools[0];
         // A zero that was written is held as a value, while display_number, which was not given,
         // holds none.
         EXPECT_EQ(b.max_uses, std::optional<int64_t>(0));
         EXPECT_FALSE(b.display_number);
         // max_uses 0 is written, but the empty allowed_domains is left out. Empty lists are thus
         // not written alike everywhere: ingest_types keeps its [].
         EXPECT_EQ(AsJson(c)["llm"]["builtin_tools"][0],
                   nlohmann::json::parse(R"({"type": "web_search_20250305", "name": "web_search", "max_uses": 0})"));
       }},
      {"peer agent lists", R"({"agents": {"available_agents": [{"id": "p1", "tags": []}]}})", 0,
       [](const AgentConfig& c) {
         const auto& a = c.section<agents::AgentsConfig>()->available_agents.at(0);
         auto j = AsJson(c)["agents"]["available_agents"][0];
         // Of the lists, capabilities was not given and is written as null, tags was given empty
         // and stays [], and features is left out when absent, as is api_key.
         EXPECT_TRUE(a.capabilities.is_null());
         EXPECT_TRUE(j["capabilities"].is_null());
         EXPECT_TRUE(j["tags"].is_array());
         EXPECT_FALSE(j.contains("features"));
         EXPECT_FALSE(j.contains("api_key"));
       }},
  };
  for (const auto& tc : cases) RunFragment(tc, d);
}

// Reading a map adds to what the record already holds: the first read brings b, the second adds a
// and names b again, which gives two entries and not three.
TEST(ConfigFile, MapsGainEntriesAcrossReads) {
  AgentConfig c = FixedDefaults();
  ASSERT_FALSE(ApplyFileText(
      R"({"agent": {"mcp": {"credentials": {"b": {"credential_id": "1", "provider": "p", "name": "B"}}}}})", &c));
  ASSERT_FALSE(
      ApplyFileText(R"({"agent": {"mcp": {"credentials": {"a": {"credential_id": "2"}, "b": {"name": "B2"}}}}})", &c));
  ASSERT_EQ(c.section<mcp::MCPConfig>()->credentials.size(), 2u);
  // An entry named again is replaced whole, not merged.
  EXPECT_EQ(c.section<mcp::MCPConfig>()->credentials["b"].name, "B2");
  // The first read gave this entry the id "1". The second named b without an id, so an empty
  // string here shows that nothing of the old entry was carried over.
  EXPECT_EQ(c.section<mcp::MCPConfig>()->credentials["b"].credential_id, "");
  // Written in ascending key order.
  std::string text = EncodeFile(c);
  EXPECT_LT(text.find("\"a\": {"), text.find("\"b\": {"));
  // Null is the way to empty the map through a file, since leaving an entry out does not remove
  // it.
  ASSERT_FALSE(ApplyFileText(R"({"agent": {"mcp": {"credentials": null}}})", &c));
  EXPECT_TRUE(c.section<mcp::MCPConfig>()->credentials.empty());
}

TEST(ConfigFile, WholeFileForms) {
  const AgentConfig d = FixedDefaults();
  {
    // Top level without "agent" is valid JSON that sets nothing.
    AgentConfig c = d;
    // Settings placed beside "agent" instead of inside it have no effect, and the call still
    // reports success.
    EXPECT_FALSE(ApplyFileText(R"({"llm": {"model": "x"}, "name": "y"})", &c));
    EXPECT_EQ(AsJson(c), AsJson(d));
  }
  {
    AgentConfig c = d;
    // Both closing braces are missing. The name stands complete in the text, yet it is not
    // applied: a text that does not parse changes nothing in the record.
    Error err = ApplyFileText(R"({"agent": {"name": "x")", &c);
    EXPECT_TRUE(err);
    EXPECT_EQ(AsJson(c), AsJson(d));
  }
  {
    // HTML-special characters are escaped the way Go writes them.
    AgentConfig c = d;
    c.name = "a<b>&c";
    std::string text = EncodeFile(c);
    EXPECT_NE(text.find(R"("name": "a\u003cb\u003e\u0026c")"), std::string::npos) << text;
    AgentConfig back;
    // Reading turns the escapes back into the characters, so they exist only in the file and never
    // in the value in memory.
    ASSERT_FALSE(ApplyFileText(text, &back));
    EXPECT_EQ(back.name, "a<b>&c");
  }
}

// ---- Load and Save through a store ---------------------------------------------

class ConfigStoreFile : public ::testing::Test {
 protected:
  // The order of these members matters: path is built from dir and env from path. They are
  // destroyed in reverse, so the environment is restored before the folder goes away.
  TempDir dir;
  std::filesystem::path path = dir.File("agent-config.json");
  ScopedEnv env{{"CONFIG_PATH", path.string()}, {"PUBLIC_URL", std::nullopt}};
};

TEST_F(ConfigStoreFile, MissingFileIsWrittenWithDefaultsPrivately) {
  // Set on purpose although the store must not use it here, so that the empty public_url below
  // proves something.
  ScopedEnv url{{"PUBLIC_URL", "https://agent.example"}};
  Config store(FixedDefaults());
  ASSERT_FALSE(store.Load());
  EXPECT_EQ(ReadFile(path), ExpectedDefaultFile());
  // The public URL is not applied on the start that creates the file.
  EXPECT_EQ(store.Get().public_url, "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. 0600 lets the owner read and write and gives
  // group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// Load lays the running version and the public URL over what it read, but only in memory: the file
// keeps its "0.0.1" and gains no URL.
TEST_F(ConfigStoreFile, ExistingFileIsReadNotRewritten) {
  SetVersion("9.9.9");
  ScopedEnv url{{"PUBLIC_URL", "https://agent.example"}};
  const std::string text = R"({"agent": {"id": "fixed", "version": "0.0.1", "llm": {"model": "m"}}})";
  WriteFile(path, text);
  Config store(FixedDefaults());
  ASSERT_FALSE(store.Load());
  AgentConfig c = store.Get();
  EXPECT_EQ(c.id, "fixed");
  EXPECT_EQ(c.llm.model, "m");
  // The version in force is the program's, whatever the file says. The id, by contrast, comes from
  // the file.
  EXPECT_EQ(c.version, "9.9.9");
  EXPECT_EQ(c.public_url, "https://agent.example");
  EXPECT_EQ(ReadFile(path), text);
  // The version is shared by the whole process, so it is cleared again for the tests that run
  // after this one.
  SetVersion("");
}

TEST_F(ConfigStoreFile, UnparsableFileKeepsDefaultsAndFile) {
  WriteFile(path, "{not json");
  Config store(FixedDefaults());
  // Load reports the error and the store is usable all the same, running on the defaults it was
  // built with.
  EXPECT_TRUE(store.Load());
  EXPECT_EQ(AsJson(store.Get()), AsJson(FixedDefaults()));
  // A failed load leaves the file alone. Its text is set aside only when a later write would
  // replace it.
  EXPECT_EQ(ReadFile(path), "{not json");
}

TEST_F(ConfigStoreFile, UnwritablePathFailsLoadAndUpdate) {
  // Under a plain file: no folder can be made there.
  WriteFile(dir.File("plain"), "x");
  // A regular file used as a folder fails for any user, root included, which a test based on
  // permissions could not promise.
  ScopedEnv bad{{"CONFIG_PATH", dir.File("plain/c.json")}};
  Config store(FixedDefaults());
  // The file cannot exist at this path, so Load has to write the defaults, and that write is what
  // fails.
  EXPECT_TRUE(store.Load());
  AgentConfig c = FixedDefaults();
  c.name = "changed";
  // Taken after the failed load, so that the comparison is with the record in force just before
  // the update.
  const std::string before = store.Get().name;
  // The order inside Update is what counts: were the record put in force before the write, a
  // failed save would leave the program running on settings that are lost at the next start.
  EXPECT_TRUE(store.Update(c));
  // A change that cannot be saved is not put in force.
  EXPECT_EQ(store.Get().name, before);
}

TEST_F(ConfigStoreFile, SaveWritesTheStoredRecordNotTheDerivedNames) {
  AgentConfig c = FixedDefaults();
  // With these two sections on, the store adds their tool names to the record it hands out. Those
  // names follow from the sections and must not reach the file, where they would outlive the
  // sections that brought them.
  c.section<tasks::TasksConfig>()->enabled = true;
  c.section<operator_::OperatorConfig>()->enabled = true;
  c.llm.tools = {"current_time"};
  Config store(FixedDefaults());
  ASSERT_FALSE(store.Update(c));
  // Checks that names really were added; without this the comparison with the file below would
  // pass and prove nothing.
  ASSERT_GT(store.Get().llm.tools.size(), 1u);
  // Read onto an empty record, so the tools found in it can only have come from the file.
  AgentConfig back;
  ASSERT_FALSE(ApplyFileText(ReadFile(path), &back));
  EXPECT_EQ(back.llm.tools, std::vector<std::string>{"current_time"});
  EXPECT_TRUE(back.llm.builtin_tools.empty());

  // Set does not write; Update does.
  c.name = "set-only";
  // Set changes only the record in memory, so the file still holds what the earlier Update wrote.
  store.Set(c);
  EXPECT_EQ(ReadFile(path).find("set-only"), std::string::npos);
  c.name = "updated";
  ASSERT_FALSE(store.Update(c));
  EXPECT_NE(ReadFile(path).find("\"name\": \"updated\""), std::string::npos);
}

}  // namespace
}  // namespace tolvex::config

namespace tolvex::config {
namespace {

// A link at the configured path must survive a write. Renaming a new file over the path would
// replace the link with a plain file and leave the target with its old content, so the write has
// to go to where the link points.
TEST(ConfigFileWrite, SymlinkedPathUpdatesItsTarget) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.File("real"));
  auto target = std::filesystem::path(dir.File("real/agent-config.json"));
  testing::WriteFile(target, "{}");
  auto link = std::filesystem::path(dir.File("agent-config.json"));
  std::filesystem::create_symlink(target, link);
  testing::ScopedEnv env{{"CONFIG_PATH", link.string()}};
  AgentConfig c = testing::FixedDefaults();
  // The store takes the record before the name is changed, and no Load is called: an Update alone
  // is enough to write the file.
  Config store(c);
  c.name = "through-link";
  ASSERT_FALSE(store.Update(c));
  // Both checks are needed: the link may remain although nothing was written, and the target's
  // text alone does not show that the link is still there.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_NE(testing::ReadFile(target).find("through-link"), std::string::npos);
}

}  // namespace
}  // namespace tolvex::config
