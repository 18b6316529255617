/*
 * Describes this agent to its peers as a JSON card, and reads the cards that peers send.
 * BuildAgentCard turns the configuration into an AgentCard, with one skill for each feature that
 * is switched on, and ToJson writes that struct out. ParseAgentCard goes the other way and is
 * lenient: it takes the fields it knows and leaves the security fields of the struct empty. No
 * state is kept between calls, so a card is only as current as the configuration passed in.
 */
#include "a2a/card.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "a2a/section/section.h"
#include "filesystem/section/section.h"
#include "mcp/section/section.h"
#include "memory/section/section.h"
#include "operator/section/section.h"
#include "platform/unicode.h"
#include "skills/section/section.h"
#include "tasks/section/section.h"

namespace tolvex::a2a {

using json::Json;
using json::OrderedJson;

namespace {

// Leaves the input modes, output modes and examples empty, so ToJson writes no such keys for the
// skills built here.
AgentSkill Skill(std::string id, std::string name, std::string desc, std::vector<std::string> tags) {
  AgentSkill s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.description = std::move(desc);
  s.tags = std::move(tags);
  return s;
}

// An empty list is written as [] when `always` is set; otherwise its key is left out altogether.
void PutList(OrderedJson& o, const char* key, const std::vector<std::string>& v, bool always) {
  if (always || !v.empty()) o[key] = v.empty() ? OrderedJson::array() : OrderedJson(v);
}

// A missing key or a value that is not an array gives an empty list, and elements that are not
// strings are skipped: ["a", 1, "b"] gives "a" and "b".
std::vector<std::string> StringList(const Json& j, const char* key) {
  std::vector<std::string> out;
  const Json* v = json::Find(j, key);
  if (v && v->is_array()) {
    for (const auto& e : *v) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

}  // namespace

// Works byte by byte after lower-casing, so the bytes of a non-ASCII letter match no range and
// drop out. "My Tool_2!" becomes "my-tool2", and two blanks in a row become two hyphens.
std::string Slugify(std::string_view s) {
  std::string lower = unicode::ToLower(s);
  std::string out;
  for (char c : lower) {
    if (c == ' ') c = '-';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
  }
  return out;
}

// The first character is decoded as a whole code point, since upper-casing its first byte alone
// would not work for a multi-byte letter. `i` then stands just behind it, where the unchanged rest
// begins: "github server" gives "Github server".
std::string TitleCase(std::string_view s) {
  if (s.empty()) return "";
  size_t i = 0;
  char32_t first = unicode::DecodeRune(s, &i);
  std::string head;
  unicode::AppendRune(&head, first);
  return unicode::ToUpper(head) + std::string(s.substr(i));
}

// A configuration section may be absent, so each feature below tests the section pointer before it
// reads `enabled`. The order of the blocks is the order of the skills in the card.
AgentCard BuildAgentCard(const config::AgentConfig& cfg, std::string_view base_url) {
  AgentCard c;
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  c.url = base + "/a2a";
  c.name = cfg.name;
  c.description = cfg.description;
  c.version = config::GetVersion();
  c.streaming = true;
  c.push_notifications = cfg.section<a2a::A2AConfig>() && cfg.section<a2a::A2AConfig>()->push_notifications;
  c.state_transition_history = true;
  c.default_input_modes = {"text/plain", "application/json"};
  c.default_output_modes = {"text/plain", "application/json"};
  // Vision adds images to what the agent accepts; the output modes stay as they are.
  if (cfg.llm.vision && cfg.llm.vision->enabled) c.default_input_modes.push_back("image/*");

  // This skill does not depend on any section, so the list has at least one entry and starts with
  // the agent's own name and description.
  c.skills.push_back(Skill("general", cfg.name, cfg.description, {"general", "assistant"}));
  if (cfg.section<skills::SkillsConfig>() && cfg.section<skills::SkillsConfig>()->enabled) {
    for (const auto& s : cfg.section<skills::SkillsConfig>()->definitions) {
      if (!s.enabled) continue;
      c.skills.push_back(Skill(Slugify(s.name), s.name, s.description, s.tags));
    }
  }
  if (cfg.section<tasks::TasksConfig>() && cfg.section<tasks::TasksConfig>()->enabled) {
    c.skills.push_back(Skill("task-management", "Task Management",
                             "Create, schedule, and manage tasks with recurrence support", {"tasks", "scheduling"}));
  }
  if (cfg.section<operator_::OperatorConfig>() && cfg.section<operator_::OperatorConfig>()->enabled) {
    c.skills.push_back(Skill("browser-automation", "Browser Automation",
                             "Control a web browser to interact with web pages",
                             {"browser", "automation", "operator"}));
  }
  if (cfg.section<memory::MemoryConfig>() && cfg.section<memory::MemoryConfig>()->enabled) {
    c.skills.push_back(Skill("memory", "Long-term Memory", "Store and recall information across conversations",
                             {"memory", "knowledge"}));
  }
  if (cfg.section<filesystem::FileSystemConfig>() && cfg.section<filesystem::FileSystemConfig>()->enabled) {
    c.skills.push_back(
        Skill("filesystem", "File Management", "Read, write, and manage files", {"files", "filesystem"}));
  }
  if (cfg.section<mcp::MCPConfig>() && cfg.section<mcp::MCPConfig>()->enabled) {
    for (const auto& s : cfg.section<mcp::MCPConfig>()->servers) {
      if (!s.enabled) continue;
      // A server named "git hub" gets the id "git-hub-integration" and the name "Git hub
      // Integration", while the tag keeps the configured name unchanged.
      c.skills.push_back(Skill(Slugify(s.name) + "-integration", TitleCase(s.name) + " Integration",
                               "Access and interact with " + s.name, {"mcp", s.name, "integration"}));
    }
  }
  // The scheme tells clients to send their key in the X-API-Key header. The name it is stored
  // under, "apiKey", must be the same as the one in the requirement added to `security`, because
  // that is how a reader of the card connects the two.
  SecurityScheme key;
  key.type = "apiKey";
  key.in = "header";
  key.name = "X-API-Key";
  key.description = "API key for authentication";
  c.security_schemes["apiKey"] = key;
  c.security.push_back({{"apiKey", {}}});
  return c;
}

// OrderedJson keeps keys in the order of insertion, so the order of these assignments is the order
// in the output. Name, description, url and version are written even when empty; the optional
// strings are left out instead.
OrderedJson ToJson(const AgentCard& c) {
  OrderedJson o = OrderedJson::object();
  o["name"] = c.name;
  o["description"] = c.description;
  o["url"] = c.url;
  o["version"] = c.version;
  if (!c.icon_url.empty()) o["iconUrl"] = c.icon_url;
  if (!c.documentation_url.empty()) o["documentationUrl"] = c.documentation_url;
  // A provider that is set has its organization written even if that is empty, but its url only
  // when there is one.
  if (c.provider) {
    OrderedJson p = OrderedJson::object();
    p["organization"] = c.provider->first;
    if (!c.provider->second.empty()) p["url"] = c.provider->second;
    o["provider"] = std::move(p);
  }
  OrderedJson caps = OrderedJson::object();
  caps["streaming"] = c.streaming;
  caps["pushNotifications"] = c.push_notifications;
  caps["stateTransitionHistory"] = c.state_transition_history;
  o["capabilities"] = std::move(caps);
  OrderedJson skills = OrderedJson::array();
  for (const auto& s : c.skills) {
    OrderedJson j = OrderedJson::object();
    j["id"] = s.id;
    j["name"] = s.name;
    j["description"] = s.description;
    PutList(j, "tags", s.tags, false);
    PutList(j, "inputModes", s.input_modes, false);
    PutList(j, "outputModes", s.output_modes, false);
    PutList(j, "examples", s.examples, false);
    skills.push_back(std::move(j));
  }
  o["skills"] = std::move(skills);
  // Unlike the lists of a single skill, the card's default modes are written even when empty.
  PutList(o, "defaultInputModes", c.default_input_modes, true);
  PutList(o, "defaultOutputModes", c.default_output_modes, true);
  if (!c.security_schemes.empty()) {
    OrderedJson ss = OrderedJson::object();
    for (const auto& [name, s] : c.security_schemes) {
      OrderedJson j = OrderedJson::object();
      j["type"] = s.type;
      if (!s.in.empty()) j["in"] = s.in;
      if (!s.name.empty()) j["name"] = s.name;
      if (!s.scheme.empty()) j["scheme"] = s.scheme;
      if (!s.description.empty()) j["description"] = s.description;
      ss[name] = std::move(j);
    }
    o["securitySchemes"] = std::move(ss);
  }
  if (!c.security.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& req : c.security) {
      OrderedJson r = OrderedJson::object();
      // Empty scopes must still appear as a list, so the requirement from BuildAgentCard comes out
      // as {"apiKey": []}.
      for (const auto& [name, scopes] : req) r[name] = scopes.empty() ? OrderedJson::array() : OrderedJson(scopes);
      list.push_back(std::move(r));
    }
    o["security"] = std::move(list);
  }
  return o;
}

// Fails only on text that is not JSON or not an object. No field is required, so "{}" parses into
// a card too, and callers have to check for themselves the fields they depend on.
Result<AgentCard> ParseAgentCard(std::string_view text) {
  Json j;
  std::string err;
  if (!json::Parse(text, &j, &err)) return Error::New(err);
  if (!j.is_object()) return Error::New("agent card is not a JSON object");
  AgentCard c;
  c.name = json::GetString(j, "name");
  c.description = json::GetString(j, "description");
  c.url = json::GetString(j, "url");
  c.version = json::GetString(j, "version");
  c.icon_url = json::GetString(j, "iconUrl");
  c.documentation_url = json::GetString(j, "documentationUrl");
  if (const Json* p = json::Find(j, "provider"); p && p->is_object()) {
    c.provider = std::make_pair(json::GetString(*p, "organization"), json::GetString(*p, "url"));
  }
  // Without a capabilities object the three flags keep their default, false.
  if (const Json* caps = json::Find(j, "capabilities"); caps && caps->is_object()) {
    c.streaming = json::GetBool(*caps, "streaming");
    c.push_notifications = json::GetBool(*caps, "pushNotifications");
    c.state_transition_history = json::GetBool(*caps, "stateTransitionHistory");
  }
  if (const Json* skills = json::Find(j, "skills"); skills && skills->is_array()) {
    for (const auto& s : *skills) {
      // An entry that is not an object is skipped, so it does not cost the caller the rest of the
      // card.
      if (!s.is_object()) continue;
      AgentSkill k;
      k.id = json::GetString(s, "id");
      k.name = json::GetString(s, "name");
      k.description = json::GetString(s, "description");
      k.tags = StringList(s, "tags");
      k.input_modes = StringList(s, "inputModes");
      k.output_modes = StringList(s, "outputModes");
      k.examples = StringList(s, "examples");
      c.skills.push_back(std::move(k));
    }
  }
  c.default_input_modes = StringList(j, "defaultInputModes");
  c.default_output_modes = StringList(j, "defaultOutputModes");
  return c;
}

std::string ConfiguredCardBaseURL(const config::AgentConfig& cfg) {
  if (!cfg.public_url.empty()) return cfg.public_url;
  const char* env = std::getenv("AGENT_URL");
  // std::getenv returns null for an unset variable, and a std::string must not be built from null.
  // A trailing slash may stay in the result, as BuildAgentCard removes it.
  return env ? env : "";
}

}  // namespace tolvex::a2a
