// Token estimates without a tokenizer (byte lengths and JSON encodings) and
// the attribution of a request's tokens to its parts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stream/contracts.h"
#include "stream/message.h"

namespace tolvex::stream {

// (n + 3) / 4: a text of n bytes.
inline int64_t BasicTokenEstimate(size_t n) { return static_cast<int64_t>((n + 3) / 4); }

int64_t EstimateTokensFromInterface(const MessageContent& content);
int64_t EstimateContentBlockTokens(const ContentBlock& block);
int64_t EstimateMapBlockTokens(const Json& block);
int64_t EstimateToolDefinitionsTokens(const ToolDefinitions& defs, const BuiltinTools& builtins);

// The size of a message for context truncation and compaction: byte lengths
// divided by 4 (each division on its own, remainder dropped), 3 per block, 4
// per message, 1003 per image; tool inputs and non-text results by their
// compact JSON text. Whether the id of a "tool_use" block and the
// `tool_use_id` of a "tool_result" block count is the one difference between
// the two users: truncation counts them, compaction does not.
enum class ToolIds { kCounted, kNotCounted };
int64_t EstimateMessageTokens(const Message& m, ToolIds ids);

struct TokenAttribution {
  int64_t system_prompt = 0;
  int64_t tool_definitions = 0;
  int64_t conversation_history = 0;
  int64_t memory_context = 0;
  int64_t user_message = 0;
  int64_t estimated_total = 0;
};

// memory_size: byte length of the memory block inside the last user message.
TokenAttribution CalculateTokenAttribution(const std::vector<Message>& messages, const ToolDefinitions& defs,
                                           const BuiltinTools& builtins, int64_t memory_size);
// {"system_prompt", "tool_definitions", "conversation_history",
//  "memory_context", "user_message", "estimated_total"}
Json TokenAttributionToJson(const TokenAttribution& a);

// Compact JSON text length of a value (0 when it cannot be written).
size_t JsonTextLength(const Json& v);

}  // namespace tolvex::stream
