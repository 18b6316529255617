
/*
 * Describes the agents section to the configuration system: which keys each record has, how an
 * update body is merged into the stored section, and which tool names the section contributes. The
 * record blocks tie key names to struct fields, and MergeAgents refers to the same key names when
 * it applies a body. Section() bundles the merge function, the derive function and the ordering
 * values into one declaration, which is created on first use. Two small predicates answer
 * questions about the finished configuration for other code.
 */
#include <initializer_list>

#include "agents/section/section.h"
#include "config/section_decl.h"

namespace tolvex::agents {

using config::kIdentity;
using config::kOmit;
using config::kSecret;
using Json = json::Json;

TOLVEX_RECORD(CircuitBreakerConfig) {
  v("enabled", r.enabled);
  v("failure_threshold", r.failure_threshold);
  v("reset_after", r.reset_after);
  v("open_duration", r.open_duration);
}

TOLVEX_RECORD(AgentCommSettings) {
  v("default_timeout", r.default_timeout);
  v("retry_count", r.retry_count);
  v("retry_delay", r.retry_delay);
  v("max_context_messages", r.max_context_messages);
  v("allow_recursive_calls", r.allow_recursive_calls);
  v("max_call_depth", r.max_call_depth);
  v("track_call_chain", r.track_call_chain);
  v("call_ttl", r.call_ttl, kOmit);
  v("circuit_breaker", r.circuit_breaker, kOmit);
}

TOLVEX_RECORD(AgentSkillInfo) {
  v("id", r.id);
  v("name", r.name);
  v("description", r.description);
  v("tags", r.tags, kOmit);
  v("examples", r.examples, kOmit);
}

TOLVEX_RECORD(A2ACapabilityInfo) {
  v("streaming", r.streaming);
  v("push_notifications", r.push_notifications);
  v("input_modes", r.input_modes, kOmit);
  v("output_modes", r.output_modes, kOmit);
}

// The id is marked as identity, which fits MergeAgents pairing peers by it. capabilities and tags
// lack kOmit, unlike the other lists here, because they are always written.
TOLVEX_RECORD(AgentInfo) {
  v("id", r.id, kIdentity);
  v("name", r.name);
  v("description", r.description);
  v("url", r.url);
  v("api_key", r.api_key, kOmit | kSecret);
  v("capabilities", r.capabilities);
  v("mcp_servers", r.mcp_servers, kOmit);
  v("tags", r.tags);
  v("enabled", r.enabled);
  v("timeout", r.timeout);
  v("features", r.features, kOmit);
  v("skills", r.skills, kOmit);
  v("a2a_capabilities", r.a2a_capabilities, kOmit);
}

TOLVEX_RECORD(AgentsConfig) {
  v("enabled", r.enabled);
  v("mode", r.mode, kOmit);
  v("group", r.group, kOmit);
  v("discovery_method", r.discovery_method, kOmit);
  v("file_registry_path", r.file_registry_path, kOmit);
  v("gossip_seed", r.gossip_seed, kOmit);
  v("gossip_port", r.gossip_port, kOmit);
  v("available_agents", r.available_agents, kOmit);
  v("settings", r.settings);
  v("inject_into_prompt", r.inject_into_prompt, kOmit);
  v("refresh_interval", r.refresh_interval, kOmit);
}

bool IsAgentInjectionEnabled(const std::optional<AgentsConfig>& agents) {
  if (!agents || !agents->enabled) return false;
  // Unset counts as yes: an enabled section without inject_into_prompt gives true, and only an
  // explicit false turns injection off. A disabled or absent section gives false whatever the
  // field says.
  return agents->inject_into_prompt.value_or(true);
}

bool CanCallAgents(const AgentsConfig& agents) { return agents.mode != "worker"; }

namespace {

void MergeAgents(const Json& s, AgentsConfig& x, config::AgentConfig&, config::BodyRules& r) {
  r.Bool(s, "enabled", x.enabled);
  r.Text(s, "mode", x.mode);
  r.Text(s, "group", x.group);
  r.StrOrNull(s, "gossip_seed", x.gossip_seed);
  r.Int(s, "gossip_port", x.gossip_port);
  for (const char* k :
       {"discovery_method", "file_registry_path", "settings", "inject_into_prompt", "refresh_interval"}) {
    r.FileRule(s, k, x);
  }
  // A missing or non-array value is left to the general file rule; only a real array gets the
  // merge by id below.
  const Json* peers = r.Key(s, "available_agents");
  if (!peers || !peers->is_array()) {
    r.FileRule(s, "available_agents", x);
    return;
  }
  // Each peer merges onto the stored peer of its id as a JSON Merge Patch
  // (null removes a key, the key included).
  std::vector<AgentInfo> out;
  // The body's list decides which peers remain and in what order. With a and b stored, a body
  // listing b with a new name and then c yields b, with its other stored fields kept, followed by
  // c; a is dropped.
  for (const Json* ep : r.Objects(s, "available_agents", *peers)) {
    const Json* id = r.Key(*ep, "id");
    const std::string want = id && id->is_string() ? id->get<std::string>() : std::string();
    AgentInfo peer = r.StoredOr(x.available_agents, [&](const AgentInfo& a) { return a.id == want; });
    // Each problem is reported against its own entry, and the peer is still added to the list.
    for (const auto& e : r.PatchOnto(*ep, &peer)) r.FileProblem(*ep, e);
    out.push_back(std::move(peer));
  }
  // Assigned only after the loop, because the lookups above search the stored list for every
  // entry.
  x.available_agents = std::move(out);
}

// These strings must equal what Name() returns for the matching tools in tools.cpp. The list feeds
// both derived_names and the derive function, so the two cannot drift apart.
constexpr std::initializer_list<const char*> kAgentTools = {"call_agent", "list_available_agents"};

}  // namespace

// The local static makes the declaration happen once, on the first call, and every caller gets the
// same object.
const config::SectionDecl& AgentsConfig::Section() {
  static const config::SectionDecl& decl = config::DeclareSection<AgentsConfig>({
      .key = "agents",
      .file_place = 80,
      .merge_place = 70,
      .merge = MergeAgents,
      .on_null = config::OnNull::kAbsent,
      .derive_place = 30,
      .llm_derive_place = 10,
      .derived_names = {kAgentTools.begin(), kAgentTools.end()},
      .derive =
          [](const AgentsConfig& x, const config::AgentConfig&, config::DerivedTools& out) {
            // Only the enabled flag counts here; the worker mode is dealt with when the tools are
            // registered.
            if (x.enabled) out.Append(kAgentTools);
          },
      .feature = "agents",
  });
  return decl;
}
TOLVEX_REGISTER_SECTION(AgentsConfig)

}  // namespace tolvex::agents

// These sit at global scope with qualified names, one for each record described above, so a new
// record needs a line here as well.
TOLVEX_RECORD_JSON(tolvex::agents::CircuitBreakerConfig)
TOLVEX_RECORD_JSON(tolvex::agents::AgentCommSettings)
TOLVEX_RECORD_JSON(tolvex::agents::AgentSkillInfo)
TOLVEX_RECORD_JSON(tolvex::agents::A2ACapabilityInfo)
TOLVEX_RECORD_JSON(tolvex::agents::AgentInfo)
TOLVEX_RECORD_JSON(tolvex::agents::AgentsConfig)
