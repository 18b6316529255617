// The merge of a partial configuration (the body of POST /config) into the
// stored record, by the configuration API's value rules, and the redaction of
// secrets in what the API shows.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/json.h"

namespace tolvex::settings {

// Stands for a stored secret in what the API shows; sent back, it keeps the
// stored value.
inline constexpr const char* kSecretPlaceholder = "********";

struct ChangeMarkers {
  bool tasks_given = false;
  bool memory_given = false;
  bool files_given = false;
  bool telemetry_changed = false;
  bool operator_changed = false;
  bool agents_changed = false;
  bool scheduler_given = false;
  bool reflection_given = false;
  bool mcp_changed = false;
};

// Merges the body (an object) into the record in the table's order; after the
// tasks section, `after_tasks` runs when tasks were given.
ChangeMarkers MergeConfig(const json::Json& body, ::tolvex::config::AgentConfig* cfg,
                          const std::function<void(const ::tolvex::config::AgentConfig&)>& after_tasks);

// What a body carries that its key's rule does not take (a value of another
// kind, "llm.max_tokens must be a number, not a string"), found by a merge
// into a copy of `base` that logs nothing and runs no hook. Empty when the
// body can be merged as it stands.
std::vector<std::string> ConfigProblems(const json::Json& body, const ::tolvex::config::AgentConfig& base);

// The record as the API shows it: the file's JSON form with every secret
// replaced by the placeholder.
json::OrderedJson RedactedJson(const ::tolvex::config::AgentConfig& cfg);

}  // namespace tolvex::settings
