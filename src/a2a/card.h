// The agent card served at /.well-known/agent.json, built from the live
// configuration.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tolvex::a2a {

struct AgentSkill {
  std::string id, name, description;
  std::vector<std::string> tags, input_modes, output_modes, examples;
};

struct SecurityScheme {
  std::string type, in, name, scheme, description;
};

struct AgentCard {
  std::string name, description, url, version;
  std::string icon_url, documentation_url;
  std::optional<std::pair<std::string, std::string>> provider;  // organization, url
  bool streaming = false;
  bool push_notifications = false;
  bool state_transition_history = false;
  std::vector<AgentSkill> skills;
  std::vector<std::string> default_input_modes, default_output_modes;
  std::map<std::string, SecurityScheme> security_schemes;
  std::vector<std::map<std::string, std::vector<std::string>>> security;
};

// The card's JSON with its keys in the protocol's order.
json::OrderedJson ToJson(const AgentCard& card);
// Reads a peer's card (unknown keys ignored).
Result<AgentCard> ParseAgentCard(std::string_view text);

// The card of this agent for a base URL ("http://host:port", trailing "/"
// removed before "/a2a" is appended).
AgentCard BuildAgentCard(const config::AgentConfig& cfg, std::string_view base_url);

// The base URL the card is built from when one is configured: `public_url`,
// else the environment variable AGENT_URL; "" when neither is set (the card
// is then built from the request's Host header).
std::string ConfiguredCardBaseURL(const config::AgentConfig& cfg);

// Lower-case, blanks to "-", then only a-z, 0-9 and "-" kept.
std::string Slugify(std::string_view s);
// First character upper-cased, the rest unchanged.
std::string TitleCase(std::string_view s);

}  // namespace tolvex::a2a
