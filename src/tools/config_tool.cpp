// config_set and the setup-mode prompt.
#include "tools/config_tool.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "mcp/section/section.h"
#include "platform/json.h"
#include "platform/log.h"
#include "skills/section/section.h"
#include "tools/args.h"

namespace tolvex::tools {

namespace {

// Lets the model edit the stored agent configuration through a tool call, and builds the setup
// text that shows the model what is configured now. A call copies the stored record, overlays the
// fields it recognises, saves the copy through the config store and answers with a view that has
// the derived tool names added. Input of the wrong kind is treated as absent. The tool holds no
// state of its own: what it knows comes from the store, and the store's change lock must be held
// from the read to the save.
std::vector<std::string> TextElements(const Json& list) {
  std::vector<std::string> out;
  for (const auto& v : list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Built-in tools are kept by their type: an entry without one, or a second
// of the same, is refused. What is wrong; empty when nothing is.
std::string RepeatedOrMissingType(const Json& list) {
  std::vector<std::string> seen;
  // The index counts positions in the caller's list, skipped elements included, so the message
  // points at what was sent. For [5, {"type":"a"}, {"type":"a"}] the text names builtin_tools[2].
  for (size_t i = 0; i < list.size(); ++i) {
    // Non-objects are passed over here because Execute drops them too when it builds its entries.
    if (!list[i].is_object()) continue;
    const std::string type = args::String(list[i], "type").value_or("");
    const std::string at = "builtin_tools[" + std::to_string(i) + "]";
    if (type.empty()) return at + " has no type: a built-in tool is kept by its type";
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) {
      return at + " has the type \"" + type + "\" again: a built-in tool is kept by its type, once";
    }
    seen.push_back(type);
  }
  return "";
}

// Names of the enabled definitions; null when there are none.
Json EnabledSkillNames(const skills::SkillsConfig& skills) {
  // A default Json is null and turns into an array at the first push_back, which is why an empty
  // outcome is null and not [].
  Json names;
  for (const auto& s : skills.definitions)
    if (s.enabled) names.push_back(s.name);
  return names;
}

// Applies partial updates: a field left out of the input keeps its stored value, and a refused
// call saves nothing.
class ConfigSetTool : public Tool {
 public:
  std::string Name() const override { return "config_set"; }
  std::string DisplayName() const override { return "Set Configuration"; }
  std::string Description() const override {
    return "Update agent configuration. Provide any fields to update. Available fields:\n"
           "- system_prompt: The agent's system prompt/instructions\n"
           "- tools: Array of tool names to enable (e.g., [\"file_read\", \"web_search\"])\n"
           "- builtin_tools: Array of builtin tool configs\n"
           "- mcp_tools: Array of MCP tool names to enable\n"
           "- skills: Array of skill names to enable (e.g., [\"slack-workflows\", \"code-review\"])\n"
           "- setup_mode: Boolean to enable/disable setup mode (set to false when done configuring)\n"
           "\n"
           "Example: config_set({\"system_prompt\": \"You are a helpful code assistant.\", \"skills\": "
           "[\"slack-workflows\"]})";
  }
  // No field is listed as required, so a call may carry just the ones it wants to change. Execute
  // checks the kinds again by itself through the args helpers.
  Json InputSchema() const override {
    auto list_of_text = [](const char* description) {
      return Json{{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
    };
    return Json{
        {"type", "object"},
        {"properties",
         {{"system_prompt", args::Prop("string", "The agent's system prompt/instructions")},
          {"tools", list_of_text("Array of tool names to enable")},
          {"builtin_tools", args::Prop("array", "Array of builtin tool configurations")},
          {"mcp_tools", list_of_text("Array of MCP tool names to enable")},
          {"skills", list_of_text("Array of skill names to enable (e.g., [\"slack-workflows\", \"code-review\"])")},
          {"setup_mode", args::Prop("boolean", "Enable/disable setup mode (set to false when done configuring)")}}}};
  }

  // Problems with the input and failed saves are reported inside result, as success false with an
  // error text, while the returned Error stays empty. Code that calls this must look at result to
  // learn whether the change was made.
  Error Execute(const Context&, const Json& inputs, Json& result) override {
    auto& store = config::GetConfig();
    // The value is kept in a local until the method returns, so reading the record, editing it and
    // saving it happen under one lock. Releasing it earlier would let another change land between
    // Stored and Update and be overwritten.
    auto change = store.LockChanges();
    // Work on the stored record, never on a copy with the derived tool names,
    // so that names implied by capabilities are not written into the file.
    config::AgentConfig cfg = *store.Stored();
    bool changed = false;

    // An empty text counts as given and clears the prompt, since the test is for presence and not
    // for content.
    if (auto sp = args::String(inputs, "system_prompt")) {
      cfg.llm.system_prompt = *sp;
      log::Printf("🔧 Config: Updated system_prompt ({} chars)", sp->size());
      changed = true;
    }
    // The list replaces the stored one instead of adding to it. ["file_read", 7] leaves file_read
    // alone in the list, and [] clears it and still counts as a change.
    if (const Json* tools = args::Array(inputs, "tools")) {
      // The setup prompt shows the derived names too; they follow their
      // sections and are never stored as chosen tools.
      cfg.llm.tools = TextElements(*tools);
      config::DropDerivedToolNames(cfg.llm.tools);
      log::Printf("🔧 Config: Updated tools: {}", json::FormatListV(cfg.llm.tools));
      changed = true;
    }
    if (const Json* builtins = args::Array(inputs, "builtin_tools")) {
      // Entries are gathered apart from cfg and moved in after the type check has passed. Type and
      // name are the two keys taken from an element.
      std::vector<config::BuiltinToolConfig> entries;
      for (const auto& el : *builtins) {
        if (!el.is_object()) continue;
        config::BuiltinToolConfig b;
        b.type = args::String(el, "type").value_or("");
        b.name = args::String(el, "name").value_or("");
        entries.push_back(std::move(b));
      }
      if (std::string why = RepeatedOrMissingType(*builtins); !why.empty()) {
        // Returning here skips Update, so fields handled earlier in the same call, such as
        // system_prompt, are not saved either.
        result = Json{{"success", false}, {"error", why}};
        return Error();
      }
      cfg.llm.builtin_tools = std::move(entries);
      log::Printf("🔧 Config: Updated builtin_tools: {} tools", cfg.llm.builtin_tools.size());
      changed = true;
    }
    // Without an MCP section the names are ignored and do not count as a change. A call with
    // nothing else in it then ends in the "No valid configuration fields" answer.
    if (const Json* mcp_tools = args::Array(inputs, "mcp_tools"); mcp_tools && cfg.section<mcp::MCPConfig>()) {
      cfg.section<mcp::MCPConfig>()->tools = TextElements(*mcp_tools);
      log::Printf("🔧 Config: Updated mcp_tools: {}", json::FormatListV(cfg.section<mcp::MCPConfig>()->tools));
      changed = true;
    }
    // This comes before the skills list because it may create the section, and the list is ignored
    // when there is no section to apply it to.
    if (auto enabled = args::Bool(inputs, "skills_enabled")) {
      if (!cfg.section<skills::SkillsConfig>()) cfg.section<skills::SkillsConfig>() = skills::SkillsConfig{};
      cfg.section<skills::SkillsConfig>()->enabled = *enabled;
      log::Printf("🎯 Config: Updated skills.enabled: {}", *enabled);
      changed = true;
    }
    // `skills` names the definitions to switch on; the others are switched off.
    if (const Json* skills = args::Array(inputs, "skills"); skills && cfg.section<skills::SkillsConfig>()) {
      std::vector<std::string> names = TextElements(*skills);
      for (auto& def : cfg.section<skills::SkillsConfig>()->definitions)
        def.enabled = std::find(names.begin(), names.end(), def.name) != names.end();
      log::Printf("🎯 Config: Updated skills: {}", json::FormatListV(names));
      changed = true;
    }
    auto setup = args::Bool(inputs, "setup_mode");
    // Tests whether the value was given, not whether it is true: setup_mode false is the normal
    // way to finish setup and must be applied.
    if (setup) {
      cfg.setup_mode = *setup;
      log::Printf("🔧 Config: Updated setup_mode: {}", *setup);
    }

    // A given setup_mode does not set changed, so both have to be tested for a call that carries
    // setup_mode alone to get through.
    if (!setup && !changed) {
      result = Json{{"success", false}, {"error", "No valid configuration fields provided"}};
      return Error();
    }

    if (Error err = store.Update(cfg)) {
      log::Printf("❌ Config: Failed to save: {}", err.message());
      result = Json{{"success", false}, {"error", "Failed to save config: " + err.message()}};
      return Error();
    }
    log::Print("✅ Config: Saved successfully");

    // The derived names are added after the save and go into the answer, so the model sees its
    // effective tools while the stored record keeps the chosen ones.
    config::AgentConfig view = config::WithDerivedTools(cfg);
    // Stays null when skills are off or the section is missing, the same value as when no
    // definition is enabled. skills_enabled in the answer tells these cases apart.
    Json skill_names;
    if (view.section<skills::SkillsConfig>() && view.section<skills::SkillsConfig>()->enabled)
      skill_names = EnabledSkillNames(*view.section<skills::SkillsConfig>());
    result = Json{{"success", true},
                  {"message", "Configuration updated successfully"},
                  {"config",
                   {{"system_prompt", view.llm.system_prompt},
                    {"tools", view.llm.tools},
                    {"builtin_tools", view.llm.builtin_tools.size()},
                    {"mcp_tools", view.section<mcp::MCPConfig>() ? view.section<mcp::MCPConfig>()->tools.size() : 0},
                    {"skills", skill_names},
                    {"skills_enabled",
                     view.section<skills::SkillsConfig>() ? view.section<skills::SkillsConfig>()->enabled : false},
                    {"setup_mode", view.setup_mode}}}};
    return Error();
  }
};

}  // namespace

// Instances are interchangeable, as the class has no fields and works on the shared store.
ToolPtr NewConfigSetTool() { return std::make_shared<ConfigSetTool>(); }

ToolDefinition ConfigSetDefinition() {
  // The lookup goes first so that a registered tool's definition wins; the temporary instance
  // covers an empty lookup.
  auto found = GetToolsForNames({"config_set"});
  if (!found.empty()) return found[0];
  return DefinitionOf(*NewConfigSetTool());
}

void RegisterConfigTools() {
  RegisterTool(NewConfigSetTool());
  log::Print("✅ Config tools registered: config_set");
}

// Reads the cfg it is handed and not the store, so the caller decides whether derived tool names
// show up in the text.
std::string GetSetupModeSystemPromptPrefix(const config::AgentConfig& cfg) {
  Json current = Json::object();
  current["name"] = cfg.name;
  current["description"] = cfg.description;
  current["system_prompt"] = cfg.llm.system_prompt;
  current["model"] = cfg.llm.model;
  current["provider"] = cfg.llm.provider;
  current["tools"] = cfg.llm.tools;
  current["builtin_tools"] = cfg.llm.builtin_tools.size();
  // The key is left out when there is no MCP section, whereas skills and skills_enabled are
  // written in every case.
  if (cfg.section<mcp::MCPConfig>()) current["mcp_tools"] = cfg.section<mcp::MCPConfig>()->tools;
  bool skills_on = cfg.section<skills::SkillsConfig>() && cfg.section<skills::SkillsConfig>()->enabled;
  current["skills"] = skills_on ? EnabledSkillNames(*cfg.section<skills::SkillsConfig>()) : Json::array();
  current["skills_enabled"] = skills_on;

  // The text closes with a blank line, which keeps the marker apart from whatever prompt follows.
  // The call it recommends for finishing is the one Execute handles through setup_mode.
  return "=== SETUP MODE ===\n"
         "You are a setup wizard. Help the user configure you through conversation.\n"
         "\n"
         "CURRENT CONFIG:\n" +
         json::MarshalIndent(current, "  ") +
         "\n"
         "\n"
         "RULES:\n"
         "- Ask one question at a time. Keep it conversational.\n"
         "- ACTIVELY USE YOUR TOOLS to explore what's available — list MCP servers, call tools to discover "
         "accounts/pages/channels, browse connected services. Show the user what you find and let them pick.\n"
         "- Based on answers, use config_set to update system_prompt, tools, and skills.\n"
         "- When done, call config_set({\"setup_mode\": false}) to finish.\n"
         "\n"
         "=== END SETUP MODE ===\n\n";
}

}  // namespace tolvex::tools
