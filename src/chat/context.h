// Context preparation of a chat request: between loading the thread's
// history and choosing the provider, the stored conversation is turned into
// what one model request carries (budget, compaction summary, truncation,
// file references, what the capabilities add, system prompt, tool set).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/context.h"
#include "platform/http.h"
#include "services/chat.h"
#include "stream/message.h"
#include "tools/tool.h"

namespace tolvex::chat {

struct ChatDeps;

struct ContextInputs {
  const ChatDeps* deps = nullptr;
  // What the capabilities added to this chat (null: nothing).
  const services::ChatContribution* contribution = nullptr;
  const http::Request* request = nullptr;  // the HTTP request (headers)
  Context ctx;                             // carries the test-mode flag
  std::string thread_id;
  std::string message_text;
  stream::JsonPtr system;  // the request's `system` (null when absent)
  std::string source;
  const config::LLMConfig* llm = nullptr;
};

struct PreparedContext {
  std::vector<stream::Message> messages;  // system prompt first
  std::vector<tools::ToolDefinition> tools;
  // Names of the request's whole tool set (before on-demand narrowing): the
  // tools the model may call.
  std::vector<std::string> callable_tools;
  int64_t budget = 0;
  // The compaction settings when compaction is on.
  std::optional<config::CompactionConfig> compaction;
  // Work the capabilities start when the request leaves (memory extraction).
  std::vector<services::ChatFollowUp> follow_ups;
};

PreparedContext PrepareChatContext(const ContextInputs& in, std::vector<stream::Message> history);

}  // namespace tolvex::chat
