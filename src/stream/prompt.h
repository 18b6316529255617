// The system prompt of each chat request: the agent's name, description and
// standing instructions, the sections the capabilities wrote for the caller,
// the notes of test mode and parallel tools, the request's additional
// context and the current time.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "platform/timefmt.h"
#include "stream/message.h"

namespace tolvex::stream {

// The capabilities' sections, as they stand in the prompt: `identity` right
// after the standing instructions, `sections` after the notes of test mode
// and parallel tools (each text begins with its own separating blank line).
struct PromptParts {
  std::string identity;
  std::string sections;
};

// The prompt text. additional_context: a text, a list (its texts are used),
// or anything else (ignored); may be null.
std::string BuildSystemPrompt(const std::string& agent_name, const std::string& agent_description,
                              const config::LLMConfig& llm, const PromptParts& parts, const Json* additional_context);

// The messages with the prompt in front (replacing the content of a leading
// system message, or as a new first message).
std::vector<Message> PrepareMessagesWithPrompt(std::vector<Message> messages, const std::string& agent_name,
                                               const std::string& agent_description, const config::LLMConfig& llm,
                                               const PromptParts& parts, const Json* additional_context);

// The notes of test mode, each after the standing instructions. The agent's
// own test_mode (its configuration) puts kAgentTestModeNote in the prompt; a
// request whose context carries the test-mode flag (a caller's X-Test-Mode)
// gets kRequestTestModeNote appended to its finished prompt; a request of
// both kinds gets both. Their texts are the ones models have been given all
// along, kept as they are.
extern const char* const kAgentTestModeNote;
extern const char* const kRequestTestModeNote;

// "Monday, January 2, 2006 3:00 PM (timezone: MST)" body parts for a time.
std::string FormatPromptDateTime(const Time& now, std::string* zone);

}  // namespace tolvex::stream
