// One streamed model turn: reads the provider's reply line by line through
// the stream parser, writes the chat event stream, runs the model's tool
// calls through the tool routes (stream/tool_route.h: the "$web_search"
// echo, the routes capabilities add such as MCP and the browser operator,
// provider-run tools, and the registry in parallel last), saves the
// assistant message and the tool results, and answers the tool results, the
// assistant text and the token usage.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/context.h"
#include "stream/chat_events.h"
#include "stream/contracts.h"
#include "stream/message.h"

namespace tolvex::http {
class ResponseBody;
}
namespace tolvex::services::threads {
class MessageSaver;
}

namespace tolvex::stream {

struct TurnOutput {
  // One "tool_result" record per tool call answered in this turn, in the
  // order the answers were produced.
  std::vector<StreamEvent> results;
  std::string text;
  TokenUsageResult usage;
  Error error;
  // How the model's reply ended (its "stop" event): the provider's reason
  // and, for a reply that did not end whole, what happened in the user's
  // words.
  ReplyEnd end = ReplyEnd::kWhole;
  std::string stop_reason;
  std::string stop_words;
  // How many of `results` answer calls that were not run because their
  // arguments were incomplete.
  size_t not_run = 0;
};

// The parts of a turn that stay the same over one conversation.
struct TurnInputs {
  const std::string* model = nullptr;  // may be null
  services::threads::MessageSaver* saver = nullptr;
  std::string thread_id;
  std::string request_id;
  FileProcessor* files = nullptr;  // may be null
  std::string task_id;
  // Names of the tools this request offered the model; a call of any other
  // name gets the result of an unknown tool. Null: no such check.
  std::shared_ptr<const std::set<std::string>> callable;
  // The provider's names of the offered tools; the model's calls are named
  // by the tools they stand for. Null: names as the provider gives them.
  std::shared_ptr<const ToolNameMap> tool_names;
};

// Errors: "streaming not supported" (writer cannot flush; nothing written),
// "error reading stream: %w", the context's error on cancellation (after
// writing "cancelled" when noticed while reading), and the provider's own
// failure text for an in-stream "error" event.
TurnOutput ProcessStreamWithToolsAndSaveContext(const Context& ctx, const std::shared_ptr<ChatEventWriter>& writer,
                                                http::ResponseBody& body, StreamProcessor& parser,
                                                const TurnInputs& in);

// The chat event {"type":"cancelled","reason":…}.
void SendCancelledEvent(ChatEventWriter& w, const std::string& reason);

}  // namespace tolvex::stream
