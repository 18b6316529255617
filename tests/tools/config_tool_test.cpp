/*
 * Runs the config_set tool and the setup-mode prompt builder against a known agent config and
 * checks what comes out. The fixture puts that config into the shared config object before each
 * test; the tool is then run on JSON input, and its reply is compared with Stored() and, in some
 * tests, with the text of the saved file. The point that runs through most of the tests is the
 * split between configured tool names, which are stored, and names derived from enabled sections,
 * which are only shown. Because the config object is shared, a test that edits base_ has to call
 * Set again before the tool can see the edit.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "mcp/section/section.h"
#include "skills/section/section.h"
#include "tasks/section/section.h"
#include "support/scoped_env.h"
#include "test_env.h"
#include "tools/config_tool.h"

namespace tolvex::tools {
namespace {

// Copies the raw stream buffer, so line breaks and spaces survive for the substring searches. A
// file that cannot be opened yields an empty string, which would also satisfy a check that some
// name is absent.
std::string ReadConfigFile() {
  std::ifstream in(config::ConfigPath());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A refusal is expected as a normal reply with success false, so an Error fails the test here.
// EXPECT is used because gtest's ASSERT macros need a function that returns void.
Json RunConfigSet(const Json& inputs) {
  auto tool = NewConfigSetTool();
  Json result;
  Error err = tool->Execute(Context::Background(), inputs, result);
  EXPECT_FALSE(err) << err.message();
  return result;
}

class ConfigSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = config::DefaultAgentConfig();
    // With one configured name, any other name that turns up in a tools list must have come from a
    // section or from the test input.
    base_.llm.tools = {"ping"};
    // A section is optional and has to be given a value before -> may be used on it, hence the
    // assignment first.
    base_.section<mcp::MCPConfig>() = mcp::MCPConfig{};
    base_.section<mcp::MCPConfig>()->enabled = true;
    // Tasks switched on: Get() would add six task tool names.
    base_.section<tasks::TasksConfig>() = tasks::TasksConfig{};
    base_.section<tasks::TasksConfig>()->enabled = true;
    base_.section<skills::SkillsConfig>() = skills::SkillsConfig{};
    skills::Skill a;
    a.name = "alpha";
    a.enabled = true;
    skills::Skill b;
    b.name = "beta";
    // The order matters: SkillsSwitchAndNames checks alpha at index 0 and beta at index 1.
    base_.section<skills::SkillsConfig>()->definitions = {a, b};
    config::GetConfig().Set(base_);
  }
  // The shared config outlives the fixture; without this reset the sections switched on above
  // would leak into tests that run later.
  void TearDown() override { config::GetConfig().Set(config::DefaultAgentConfig()); }
  // The copy that tests edit and Set again, or compare with Stored() to show that a refused call
  // changed nothing.
  config::AgentConfig base_;
};

TEST_F(ConfigSetTest, NothingUsable) {
  // A value of the wrong kind counts as absent: 5 is no string, "ping" no array, "no" and 1 no
  // booleans. With all four dropped the second input equals the empty object, and a JSON null gets
  // the same reply.
  for (const char* in : {"{}", R"({"system_prompt":5,"tools":"ping","setup_mode":"no","skills_enabled":1})", "null"}) {
    Json r = RunConfigSet(Json::parse(in));
    EXPECT_EQ(r, Json::parse(R"({"success":false,"error":"No valid configuration fields provided"})")) << in;
  }
  // mcp_tools without an mcp section is ignored.
  base_.section<mcp::MCPConfig>().reset();
  config::GetConfig().Set(base_);
  // The inner braces build the array ["a__b"], so the value has the right kind and only the
  // missing section can cause the refusal.
  Json r = RunConfigSet(Json{{"mcp_tools", {"a__b"}}});
  EXPECT_EQ(r["success"], false);
}

// Mixed lists keep their good items and drop the rest: 5, "junk" and 1 disappear without failing
// the call.
TEST_F(ConfigSetTest, AppliesFieldsAndSavesWithoutDerivedNames) {
  testing::LogCapture logs;
  Json r = RunConfigSet(Json::parse(R"({
      "system_prompt": "You help.",
      "tools": ["ping", 5, "get_time"],
      "builtin_tools": [{"type":"web_search_20250305","name":"web_search","max_uses":3}, "junk"],
      "mcp_tools": ["srv__read", 1],
      "setup_mode": false})"));
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["message"], "Configuration updated successfully");
  const Json& c = r["config"];
  EXPECT_EQ(c["system_prompt"], "You help.");
  // The reply gives a count for builtin_tools and mcp_tools, not the entries. Each list was sent
  // with two items, one of them unusable, so both counts are 1.
  EXPECT_EQ(c["builtin_tools"], 1);
  EXPECT_EQ(c["mcp_tools"], 1);
  EXPECT_EQ(c["setup_mode"], false);
  EXPECT_EQ(c["skills_enabled"], false);
  // The fixture never switches the skills section on, so the names are null even though alpha
  // itself is enabled.
  EXPECT_TRUE(c["skills"].is_null());

  auto stored = config::GetConfig().Stored();
  EXPECT_EQ(stored->llm.system_prompt, "You help.");
  EXPECT_EQ(stored->llm.tools, (std::vector<std::string>{"ping", "get_time"}));
  ASSERT_EQ(stored->llm.builtin_tools.size(), 1u);
  EXPECT_EQ(stored->llm.builtin_tools[0].type, "web_search_20250305");
  EXPECT_EQ(stored->llm.builtin_tools[0].name, "web_search");
  // max_uses was sent as 3, yet only type and name are taken over from an entry.
  EXPECT_FALSE(stored->llm.builtin_tools[0].max_uses.has_value());
  EXPECT_EQ(stored->section<mcp::MCPConfig>()->tools, (std::vector<std::string>{"srv__read"}));

  // The count is the length of the new prompt: "You help." has 9 characters.
  EXPECT_TRUE(logs.Contains("🔧 Config: Updated system_prompt (9 chars)"));
  EXPECT_TRUE(logs.Contains("🔧 Config: Updated tools: [ping get_time]"));
  EXPECT_TRUE(logs.Contains("🔧 Config: Updated builtin_tools: 1 tools"));
  EXPECT_TRUE(logs.Contains("🔧 Config: Updated mcp_tools: [srv__read]"));
  EXPECT_TRUE(logs.Contains("🔧 Config: Updated setup_mode: false"));
  EXPECT_TRUE(logs.Contains("✅ Config: Saved successfully"));

  // The file holds the configured names only, never the derived task tools.
  std::string file = ReadConfigFile();
  // Finding get_time proves that the file was written and read, which gives the absence check on
  // the next line its meaning.
  EXPECT_NE(file.find("\"get_time\""), std::string::npos);
  EXPECT_EQ(file.find("create_task"), std::string::npos);
}

// Built-in tools are kept by their type: an entry without one, or a second
// of the same type, is refused and nothing is saved.
TEST_F(ConfigSetTest, BuiltinToolsWithoutTypeOrRepeatedAreRefused) {
  // The first case pairs a usable system_prompt with a bad entry, to show that one bad entry
  // refuses the whole call. In the second, "junk" is skipped but still counts as position 0, so
  // the repeated type is reported at index 2 of the input, not at its place among the kept
  // entries.
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {R"({"system_prompt":"x","builtin_tools":[{"name":"web_search"}]})",
       "builtin_tools[0] has no type: a built-in tool is kept by its type"},
      {R"({"builtin_tools":["junk",{"type":"web_search_20250305"},{"type":"web_search_20250305","name":"b"}]})",
       "builtin_tools[2] has the type \"web_search_20250305\" again: a built-in tool is kept by its type, once"},
  };
  for (const auto& c : cases) {
    Json r = RunConfigSet(Json::parse(c.in));
    EXPECT_EQ(r, (Json{{"success", false}, {"error", c.error}})) << c.in;
    // The whole config is compared, so a field applied before the refusal would show up. This also
    // keeps the second case independent of the first, since both share one fixture.
    EXPECT_EQ(*config::GetConfig().Stored(), base_) << c.in;
  }
}

TEST_F(ConfigSetTest, SetupModeAloneAndDerivedNamesStayOut) {
  // Starts from true so that storing false is a visible change.
  base_.setup_mode = true;
  config::GetConfig().Set(base_);
  Json r = RunConfigSet(Json{{"setup_mode", false}});
  EXPECT_EQ(r["success"], true);
  EXPECT_FALSE(config::GetConfig().Stored()->setup_mode);
  EXPECT_EQ(config::GetConfig().Stored()->llm.tools, (std::vector<std::string>{"ping"}));
  // The reply shows the tools as the agent sees them.
  EXPECT_EQ(r["config"]["tools"][0], "ping");
  // The reply carries create_task because the tasks section is on, while the stored list checked
  // above still holds ping alone.
  EXPECT_NE(std::find(r["config"]["tools"].begin(), r["config"]["tools"].end(), "create_task"),
            r["config"]["tools"].end());
}

// The setup prompt shows the tools as the agent sees them, derived names
// included; the model may send them back. They are not stored, so switching
// a section off withdraws its tools.
TEST_F(ConfigSetTest, DerivedNamesSentBackAreNotStored) {
  // Six of the eight names are withheld from the store; ping and get_time remain in the order they
  // were sent.
  Json r = RunConfigSet(Json{{"tools",
                              {"ping", "create_task", "list_tasks", "browser", "call_agent", "subscribe",
                               "create_operator_session", "get_time"}}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(config::GetConfig().Stored()->llm.tools, (std::vector<std::string>{"ping", "get_time"}));
  EXPECT_EQ(ReadConfigFile().find("create_task"), std::string::npos);

  // Works on a copy and hands it to Update, which gives an Error that is false on success.
  config::AgentConfig off = *config::GetConfig().Stored();
  off.section<tasks::TasksConfig>()->enabled = false;
  ASSERT_FALSE(config::GetConfig().Update(off));
  std::vector<std::string> offered = config::GetConfig().GetLLMConfig().tools;
  // Had create_task been stored as a configured name, it would still be offered here with the
  // section off.
  EXPECT_EQ(offered, (std::vector<std::string>{"ping", "get_time"}));
}

TEST_F(ConfigSetTest, SkillsSwitchAndNames) {
  // Without a skills section, skills_enabled has to create one. It starts with no definitions, so
  // the reply has no names to list and gives null.
  base_.section<skills::SkillsConfig>().reset();
  config::GetConfig().Set(base_);
  Json r = RunConfigSet(Json{{"skills_enabled", true}});
  ASSERT_EQ(r["success"], true);
  auto stored = config::GetConfig().Stored();
  ASSERT_TRUE(stored->section<skills::SkillsConfig>().has_value());
  EXPECT_TRUE(stored->section<skills::SkillsConfig>()->enabled);
  EXPECT_TRUE(stored->section<skills::SkillsConfig>()->definitions.empty());
  EXPECT_EQ(r["config"]["skills_enabled"], true);
  EXPECT_TRUE(r["config"]["skills"].is_null());

  // Called by hand to rebuild base_ and store it again, since the first half removed the
  // definitions the second half needs.
  SetUp();
  // The list is the complete choice, not an addition: alpha was enabled and is not named, so it is
  // switched off, while beta is switched on.
  Json named = RunConfigSet(Json{{"skills_enabled", true}, {"skills", {"beta"}}});
  ASSERT_EQ(named["success"], true);
  EXPECT_EQ(named["config"]["skills"], Json::parse(R"(["beta"])"));
  stored = config::GetConfig().Stored();
  EXPECT_FALSE(stored->section<skills::SkillsConfig>()->definitions[0].enabled);
  EXPECT_TRUE(stored->section<skills::SkillsConfig>()->definitions[1].enabled);
}

TEST_F(ConfigSetTest, SaveFailureIsReportedAndNothingIsInForce) {
  const std::string prompt = config::GetConfig().Stored()->llm.system_prompt;
  // Under a plain file: the write cannot make its folder.
  std::ofstream(testing::TestDir() + "/plain") << "x";
  Json r;
  testing::LogCapture logs;
  {
    // The override lives for this block only, around the one call that is meant to fail.
    test_support::ScopedEnv config_path("CONFIG_PATH", testing::TestDir() + "/plain/agent-config.json");
    r = RunConfigSet(Json{{"system_prompt", "x"}});
  }
  EXPECT_EQ(r["success"], false);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message is left open.
  EXPECT_EQ(r["error"].get<std::string>().rfind("Failed to save config: ", 0), 0u) << r.dump();
  EXPECT_TRUE(logs.Contains("❌ Config: Failed to save: "));
  EXPECT_EQ(config::GetConfig().Stored()->llm.system_prompt, prompt);
  // Guards the line above: if the prompt had been "x" from the start, an unchanged prompt would
  // prove nothing.
  EXPECT_NE(prompt, "x");
}

TEST(ConfigSetSchema, AsTheModelSeesIt) {
  auto tool = NewConfigSetTool();
  EXPECT_EQ(tool->Name(), "config_set");
  EXPECT_EQ(tool->DisplayName(), "Set Configuration");
  std::string d = tool->Description();
  // 75 is the exact length of the expected opening, so the list of fields after it can change
  // without breaking this check.
  EXPECT_EQ(d.substr(0, 75), "Update agent configuration. Provide any fields to update. Available fields:");
  EXPECT_NE(d.find("\n\nExample: config_set({\"system_prompt\": \"You are a helpful code assistant.\", \"skills\": "
                   "[\"slack-workflows\"]})"),
            std::string::npos);
  Json s = tool->InputSchema();
  EXPECT_FALSE(s.contains("required"));
  EXPECT_EQ(s["properties"]["builtin_tools"],
            Json::parse(R"({"type":"array","description":"Array of builtin tool configurations"})"));
  EXPECT_EQ(s["properties"]["tools"]["items"], Json::parse(R"({"type":"string"})"));
  EXPECT_EQ(s["properties"]["setup_mode"]["type"], "boolean");

  // The capture must exist before the registration, or its log line would be missed.
  testing::LogCapture logs;
  RegisterConfigTools();
  EXPECT_TRUE(logs.Contains("✅ Config tools registered: config_set"));
  EXPECT_EQ(GetDisplayName("config_set"), "Set Configuration");
}

TEST(SetupPrefix, Layout) {
  config::AgentConfig cfg = config::DefaultAgentConfig();
  cfg.name = "A&B <agent>";
  cfg.description = "d";
  cfg.llm.provider = "anthropic";
  cfg.llm.model = "m";
  cfg.llm.system_prompt = "sp";
  cfg.llm.tools = {"ping"};
  cfg.section<mcp::MCPConfig>().reset();
  cfg.section<skills::SkillsConfig>() = skills::SkillsConfig{};
  std::string p = GetSetupModeSystemPromptPrefix(cfg);
  // Keys stand in alphabetical order with a two-space indent. With the mcp section removed there
  // is no mcp_tools key at all, while a disabled skills section still gives an empty list.
  std::string want_json =
      "{\n"
      "  \"builtin_tools\": 0,\n"
      "  \"description\": \"d\",\n"
      "  \"model\": \"m\",\n"
      "  \"name\": \"A\\u0026B \\u003cagent\\u003e\",\n"
      "  \"provider\": \"anthropic\",\n"
      "  \"skills\": [],\n"
      "  \"skills_enabled\": false,\n"
      "  \"system_prompt\": \"sp\",\n"
      "  \"tools\": [\n"
      "    \"ping\"\n"
      "  ]\n"
      "}";
  EXPECT_EQ(p,
            "=== SETUP MODE ===\nYou are a setup wizard. Help the user configure you through conversation.\n\n"
            "CURRENT CONFIG:\n" +
                want_json +
                "\n\nRULES:\n- Ask one question at a time. Keep it conversational.\n"
                "- ACTIVELY USE YOUR TOOLS to explore what's available — list MCP servers, call tools to discover "
                "accounts/pages/channels, browse connected services. Show the user what you find and let them pick.\n"
                "- Based on answers, use config_set to update system_prompt, tools, and skills.\n"
                "- When done, call config_set({\"setup_mode\": false}) to finish.\n\n=== END SETUP MODE ===\n\n");

  cfg.section<mcp::MCPConfig>() = mcp::MCPConfig{};
  cfg.section<mcp::MCPConfig>()->tools = {"s__t"};
  cfg.section<skills::SkillsConfig>()->enabled = true;
  std::string with_mcp = GetSetupModeSystemPromptPrefix(cfg);
  // The trailing comma shows that mcp_tools stands among the other keys, not at the end. Once
  // skills are enabled with no definitions, the list turns from [] into null.
  EXPECT_NE(with_mcp.find("\"mcp_tools\": [\n    \"s__t\"\n  ],"), std::string::npos);
  EXPECT_NE(with_mcp.find("\"skills\": null,"), std::string::npos);
  EXPECT_NE(with_mcp.find("\"skills_enabled\": true,"), std::string::npos);
}

}  // namespace
}  // namespace tolvex::tools
