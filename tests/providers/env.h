// Test set-up shared by the provider tests: a private configuration file and
// helpers to change the configuration the clients read.
#pragma once

#include <functional>
#include <string>

#include "config/config.h"
#include "stream/message.h"
#include "tools/tool.h"

namespace tolvex::providers::testing {

// Replaces the stored configuration (not written to disk).
void EditConfig(const std::function<void(config::AgentConfig&)>& edit);
// model, max_tokens, temperature (absent when < 0).
void SetLLM(const std::string& model, int64_t max_tokens, double temperature);

// The conversation most request tests send: a system text, a question, an
// assistant reply with a tool call, and the tool's result.
std::vector<stream::Message> Conversation();
std::vector<tools::ToolDefinition> TimeTool();

}  // namespace tolvex::providers::testing
