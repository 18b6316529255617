// The merge of a partial configuration (the body of POST /config) into the
// stored record, by the configuration API's value rules, and the redaction of
// secrets in what the API shows.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "platform/json.h"

namespace tolvex::settings {

using ::tolvex::config::kSecretPlaceholder;

// Merges the body (an object) into `merged`, a copy of the stored record
// `before`, in the table's order: a key the body does not carry keeps its
// stored value at every depth. The change says which switches the body gave
// (the capabilities act on what differs between its records).
::tolvex::config::ConfigChange MergeConfig(const json::Json& body, const ::tolvex::config::AgentConfig& before,
                                           ::tolvex::config::AgentConfig* merged);

// What a body carries that its key's rule does not take (a value of another
// kind, "llm.max_tokens must be a number, not a string"), found by a merge
// into a copy of `base` that logs nothing and runs no hook. Empty when the
// body can be merged as it stands.
std::vector<std::string> ConfigProblems(const json::Json& body, const ::tolvex::config::AgentConfig& base);

// The record as the API shows it: the file's JSON form with every secret
// replaced by the placeholder.
json::OrderedJson RedactedJson(const ::tolvex::config::AgentConfig& cfg);

}  // namespace tolvex::settings
