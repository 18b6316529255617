// The `agents` section of the configuration: the agent network, its peers and how they are called.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace tolvex::agents {

// Zero or empty values mean "use the breaker's default" and not "no limit". With enabled false,
// NewCircuitBreaker still returns a working breaker, with its defaults of 3 failures, 120s and
// 30s.
struct CircuitBreakerConfig {
  bool enabled = false;
  int64_t failure_threshold = 0;
  std::string reset_after;
  std::string open_duration;
  bool operator==(const CircuitBreakerConfig&) const = default;
};

// GuardRails fills in unset limits itself: a max_call_depth of 0 or less becomes 5, and an empty
// or unusable call_ttl becomes 120 seconds.
struct AgentCommSettings {
  std::string default_timeout;
  int64_t retry_count = 0;
  std::string retry_delay;
  int64_t max_context_messages = 0;
  bool allow_recursive_calls = false;
  int64_t max_call_depth = 0;
  bool track_call_chain = false;
  std::string call_ttl;
  std::optional<CircuitBreakerConfig> circuit_breaker;
  bool operator==(const AgentCommSettings&) const = default;
};

struct AgentSkillInfo {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::vector<std::string> examples;
  bool operator==(const AgentSkillInfo&) const = default;
};

struct A2ACapabilityInfo {
  bool streaming = false;
  bool push_notifications = false;
  std::vector<std::string> input_modes;
  std::vector<std::string> output_modes;
  bool operator==(const A2ACapabilityInfo&) const = default;
};

// A known peer agent (configured or discovered).
struct AgentInfo {
  // The key by which a configuration update finds the stored peer; changing it in an update makes
  // the entry a different peer, which inherits nothing from the old one.
  std::string id;
  std::string name;
  std::string description;
  std::string url;
  std::string api_key;
  config::TextList capabilities;  // always written
  std::vector<std::string> mcp_servers;
  config::TextList tags;  // always written
  bool enabled = false;
  std::string timeout;
  std::map<std::string, bool> features;
  std::vector<AgentSkillInfo> skills;
  std::optional<A2ACapabilityInfo> a2a_capabilities;
  bool operator==(const AgentInfo&) const = default;
};

struct AgentsConfig {
  bool enabled = false;
  // CanCallAgents compares this with "worker" exactly; any other text, empty included, leaves
  // calling allowed.
  std::string mode;
  std::string group;
  std::string discovery_method;
  std::string file_registry_path;
  std::string gossip_seed;
  int64_t gossip_port = 0;
  std::vector<AgentInfo> available_agents;
  AgentCommSettings settings;
  // Optional so that unset, which counts as true, stays distinct from an explicit false.
  std::optional<bool> inject_into_prompt;
  std::string refresh_interval;
  static const config::SectionDecl& Section();
  bool operator==(const AgentsConfig&) const = default;
};

bool IsAgentInjectionEnabled(const std::optional<AgentsConfig>& agents);
// False exactly when mode is "worker".
bool CanCallAgents(const AgentsConfig& agents);

}  // namespace tolvex::agents
