// The system prompt of each chat request, rebuilt from the configuration,
// the task and scheduler settings, known peer agents, recent reflection
// memories, the request's additional context and the current time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/db.h"
#include "platform/timefmt.h"
#include "stream/message.h"

namespace tolvex::stream {

// The prompt text. additional_context: a text, a list (its texts are used),
// or anything else (ignored); may be null.
std::string BuildSystemPromptWithConfig(const std::string& agent_name, const std::string& agent_description,
                                        const std::optional<config::MCPConfig>& mcp,
                                        const std::optional<config::TasksConfig>& tasks,
                                        const std::optional<config::SchedulerConfig>& scheduler,
                                        const Json* additional_context, const config::LLMConfig& llm,
                                        const std::vector<config::AgentInfo>& peers);

// The messages with the prompt in front (replacing the content of a leading
// system message, or as a new first message).
std::vector<Message> PrepareMessagesWithFullConfig(
    std::vector<Message> messages, const std::string& agent_name, const std::string& agent_description,
    const std::optional<config::MCPConfig>& mcp, const std::optional<config::TasksConfig>& tasks,
    const config::LLMConfig& llm, const std::optional<config::SchedulerConfig>& scheduler,
    const Json* additional_context, const std::vector<config::AgentInfo>& peers);

std::string BuildTaskManagementContext(const std::optional<config::TasksConfig>& tasks,
                                       const std::optional<config::SchedulerConfig>& scheduler);
std::string BuildAgentDiscoveryContext(const std::vector<config::AgentInfo>& peers);
std::string BuildReflectionContext();

// The database the reflection section reads (start-up hands it over).
void SetPromptDatabase(std::shared_ptr<db::Database> db);

// "Monday, January 2, 2006 3:00 PM (timezone: MST)" body parts for a time.
std::string FormatPromptDateTime(const Time& now, std::string* zone);

}  // namespace tolvex::stream
