// The multi-turn conversation loop of one chat request: calls the provider,
// runs the streamed turn, feeds tool results back, until the model stops
// calling tools or the turn limit is reached.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/context.h"
#include "stream/contracts.h"
#include "stream/message.h"

namespace tolvex::http {
class ResponseWriter;
}
namespace tolvex::services::threads {
class MessageSaver;
}

namespace tolvex::stream {

// One chat request's conversation: where its event stream goes, whom it
// asks, what it starts from, the tools it offers and where its messages are
// kept. What the pointers name outlives the call.
struct ConversationRequest {
  Context ctx = Context::Background();
  http::ResponseWriter* out = nullptr;
  Provider* provider = nullptr;
  StreamProcessor* parser = nullptr;                 // reads the provider's stream
  const std::string* model = nullptr;                // null: the provider's own
  std::vector<Message> messages{};                   // the conversation so far, the prompt first
  const ToolDefinitions* tool_defs = nullptr;        // null: none
  const BuiltinTools* builtin_tools = nullptr;       // null: none
  services::threads::MessageSaver* saver = nullptr;  // null: nothing is saved
  std::string thread_id{};
  std::string request_id{};
  FileProcessor* files = nullptr;  // null: media results stay as they are
  std::string task_id{};
  const std::vector<std::string>* callable_tools = nullptr;
};

// Writes the chat event stream into `out` and answers none on a normal end
// (the reply whole, or cut off by the token limit: its "stop" event then
// names the reason); the context's error on every cancellation; "error
// getting stream: %w" when the provider keeps failing; the provider's reason
// in words when it stopped the reply (a filter, a block, a refusal); the
// turn's error otherwise. Every cancellation ends the stream with a
// "cancelled" event; a normal end with "done"; a failure with "error".
// Only tools the request offered are run: the names of tool_defs and of the
// built-in tools, or, when callable_tools is given, those names and the
// built-in ones (a request offering a narrowed list still accepts the rest of
// its tool set, which the model was told about). Any other name the model
// calls gets the result of an unknown tool.
Error UnifiedToolConversationWithContext(ConversationRequest req);

// The content of the "tool_result" block built from a turn's tool result
// record (file processing of media included). `files` may be null.
JsonPtr ToolResultContentForModel(const StreamEvent& record, FileProcessor* files, const std::string& thread_id);

// Tests: the unit of the waits between provider attempts (2, 4, 6 units;
// 1 s by default).
void SetRetryDelayUnitForTesting(std::chrono::milliseconds unit);

}  // namespace tolvex::stream
