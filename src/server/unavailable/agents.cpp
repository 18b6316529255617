// The agent network's talking half while this build has none: the agent
// card is served, the A2A endpoint answers 503, and no agent tools exist.
#include <cctype>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/log.h"
#include "server/env.h"
#include "server/unavailable/common.h"
#include "server/unavailable/unavailable.h"
#include "services/services.h"

namespace tolvex::server::unavailable {
namespace {

// Makes a skill id by lower-casing letters, turning spaces into hyphens and dropping whatever is
// not a-z, 0-9 or a hyphen. "My Skill_1!" gives "my-skill1"; a name with no such character gives
// an empty id.
std::string Slugify(const std::string& s) {
  std::string out;
  // The unsigned type matters: std::tolower is undefined for negative values other than EOF, which
  // bytes above 127 would be where char is signed.
  for (unsigned char c : s) {
    char l = static_cast<char>(std::tolower(c));
    if (l == ' ') l = '-';
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-') out.push_back(l);
  }
  return out;
}

// Raises the first byte only and leaves the rest as it is, so "web search" becomes "Web search".
std::string TitleCase(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

json::OrderedJson Skill(const std::string& id, const std::string& name, const std::string& desc,
                        const std::vector<std::string>& tags) {
  json::OrderedJson s = json::OrderedJson::object();
  s["id"] = id;
  s["name"] = name;
  s["description"] = desc;
  // An empty tag list leaves the key out instead of sending an empty array.
  if (!tags.empty()) s["tags"] = tags;
  return s;
}

// Builds the card afresh from the configuration on each GET. The general skill comes first
// whatever the settings, so the skills array is not empty; the other skills follow only when their
// section is present and enabled.
void HandleAgentCard(http::ResponseWriter& w, http::Request& r) {
  if (!RequireMethod(w, r, "GET")) return;
  auto cfg = config::GetConfig().Get();
  std::string base = cfg.public_url;
  // Without a configured public URL the card points back to the host named in the request, with
  // plain http as the scheme.
  if (base.empty()) base = "http://" + r.host;
  while (!base.empty() && base.back() == '/') base.pop_back();

  json::OrderedJson card = json::OrderedJson::object();
  card["name"] = cfg.name;
  card["description"] = cfg.description;
  // The loop above has removed trailing slashes from the base, so this join cannot give a double
  // slash before "a2a".
  card["url"] = base + "/a2a";
  card["version"] = GetVersion();
  json::OrderedJson caps = json::OrderedJson::object();
  caps["streaming"] = true;
  // The a2a section is optional; when it is absent the card says false.
  caps["pushNotifications"] = cfg.a2a ? cfg.a2a->push_notifications : false;
  caps["stateTransitionHistory"] = true;
  card["capabilities"] = caps;
  json::OrderedJson skills = json::OrderedJson::array();
  skills.push_back(Skill("general", cfg.name, cfg.description, {"general", "assistant"}));
  if (cfg.skills && cfg.skills->enabled) {
    for (const auto& s : cfg.skills->definitions) {
      // Definitions are filtered one by one, so a disabled skill stays out of the card even while
      // the skills section is on.
      if (s.enabled) skills.push_back(Skill(Slugify(s.name), s.name, s.description, s.tags));
    }
  }
  if (cfg.tasks && cfg.tasks->enabled) {
    skills.push_back(Skill("task-management", "Task Management",
                           "Create, schedule, and manage tasks with recurrence support", {"tasks", "scheduling"}));
  }
  if (cfg.operator_ && cfg.operator_->enabled) {
    skills.push_back(Skill("browser-automation", "Browser Automation",
                           "Control a web browser to interact with web pages", {"browser", "automation", "operator"}));
  }
  if (cfg.memory && cfg.memory->enabled) {
    skills.push_back(Skill("memory", "Long-term Memory", "Store and recall information across conversations",
                           {"memory", "knowledge"}));
  }
  if (cfg.filesystem && cfg.filesystem->enabled) {
    skills.push_back(
        Skill("filesystem", "File Management", "Read, write, and manage files", {"files", "filesystem"}));
  }
  if (cfg.mcp && cfg.mcp->enabled) {
    for (const auto& s : cfg.mcp->servers) {
      if (!s.enabled) continue;
      // A server named "github" gives the id "github-integration" and the name "Github
      // Integration", while the description and the tag keep the name as configured.
      skills.push_back(Skill(Slugify(s.name) + "-integration", TitleCase(s.name) + " Integration",
                             "Access and interact with " + s.name, {"mcp", s.name, "integration"}));
    }
  }
  card["skills"] = skills;
  std::vector<std::string> in_modes = {"text/plain", "application/json"};
  if (cfg.llm.vision && cfg.llm.vision->enabled) in_modes.push_back("image/*");
  card["defaultInputModes"] = in_modes;
  card["defaultOutputModes"] = std::vector<std::string>{"text/plain", "application/json"};
  json::OrderedJson scheme = json::OrderedJson::object();
  scheme["type"] = "apiKey";
  scheme["in"] = "header";
  scheme["name"] = "X-API-Key";
  scheme["description"] = "API key for authentication";
  card["securitySchemes"] = json::OrderedJson{{"apiKey", scheme}};
  // Gives [{"apiKey": []}]. The key must equal the one used in securitySchemes, because the
  // requirement refers to the scheme by that name.
  card["security"] = json::OrderedJson::array({json::OrderedJson{{"apiKey", json::OrderedJson::array()}}});
  json::SendJSON(w, 200, card);
}


// Registers nothing on either path; it only logs which reason applies. A missing agents section is
// judged as a default AgentsConfig.
void RegisterAgentTools() {
  auto cfg = config::GetConfig().Snapshot();
  config::AgentsConfig agents = cfg->agents ? *cfg->agents : config::AgentsConfig{};
  if (!config::CanCallAgents(agents)) {
    log::Print("🔧 Worker mode: skipping agent tool registration (receive-only)");
    return;
  }
  log::Print("⚠️  Agent tools not available in this build");
}

// Fills the callback slot in Provide, adds the two routes and reports the flags. The tool callback
// is only stored here and does its work when something later calls it.
class AgentsCapability : public services::Capability {
 public:
  std::string Name() const override { return "agents"; }
  void Provide(services::Services& s) override {
    services::Services* sp = &s;
    // The lambda holds a pointer to the Services object that also stores it, so that object must
    // stay in place as long as the callback can run; a copy's callback would still look at the
    // first object. The client is looked up at call time, so one set after Provide is seen.
    s.register_agent_tools = [sp] {
      // A missing client stops registration only when the configuration lets this server call
      // agents. A receive-only server goes on to RegisterAgentTools, which logs the worker-mode
      // line instead.
      if (!sp->agent_client.Get()) {
        auto cfg = config::GetConfig().Snapshot();
        if (config::CanCallAgents(cfg->agents ? *cfg->agents : config::AgentsConfig{})) {
          log::Print("⚠️  Cannot register agent tools: agentClient is nil");
          return;
        }
      }
      RegisterAgentTools();
    };
  }
  void RegisterRoutes(http::Router& router, services::Services&) override {
    router.Handle("/.well-known/agent.json", HandleAgentCard);
    router.Handle("/a2a", [](http::ResponseWriter& w, http::Request& r) {
      // The method is checked first, so a GET here receives 405 and only a POST reaches the 503.
      if (RequireMethod(w, r, "POST")) NotAvailable(w, "A2A server");
    });
  }
  void Features(services::FeatureFlags& f, services::Services& s) override {
    auto cfg = config::GetConfig().Snapshot();
    // Discovery reports whether the service object exists, whereas the agents flag below reports
    // the setting alone.
    f.discovery = s.discovery.Get() != nullptr;
    f.agents = cfg->agents && cfg->agents->enabled;
  }
};

}  // namespace

std::shared_ptr<services::Capability> MakeAgentsCapability() { return std::make_shared<AgentsCapability>(); }

}  // namespace tolvex::server::unavailable
