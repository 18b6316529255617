// How a streamed turn runs the model's tool calls: a list of routes, asked in
// order. The first route that claims a call's name runs it and hands its
// answer to the turn's one sink, which saves the tool-result block, records
// the result for the next turn and writes the "tool_result" chat event.
//
// The order: the turn's own routes for the "$web_search" echo first, then the
// routes that the request's capabilities added (external MCP tools, the
// browser operator's computer tool), carried in the request's context and
// asked only for tools the request offered, then the provider-run tools, and
// the tool registry last: it claims every other name and runs its calls in
// parallel when the model's message ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "stream/message.h"
#include "stream/route_list.h"

namespace tolvex::stream {

class FileProcessor;  // stream/contracts.h

// When a call arrives: while the provider's stream runs, or from the events a
// parser held back until its stream ended (the drain phase).
enum class ToolPhase { kMain, kDrain };

// One tool call as a route sees it.
struct RouteCall {
  std::string id;
  std::string name;
  JsonPtr input;      // the call's input map; an empty map when the event carried none
  JsonPtr raw_input;  // the input as the event carried it (may be null)
  std::string signature;
  ToolPhase phase = ToolPhase::kMain;
};

// The answer of one call, as the sink takes it.
struct ToolAnswer {
  std::string id;
  std::string name;
  JsonPtr input;  // the result's ToolInput
  // Content of the saved tool-result block: a text or a list of blocks.
  Json content;
  // `is_error` of the saved block and of the chat event; absent: neither
  // carries it.
  std::optional<bool> is_error;
  // Whether the chat event carries `is_error` (when it is set).
  bool show_is_error = true;
  std::string text;  // the result's Content
  JsonPtr blocks;    // the result's ContentBlocks (null: none)
  std::string signature;
  std::string shown;  // the chat event's content
  // Label of a save that waits for the assistant message holding the call
  // (save-or-defer); null: saved at once.
  const char* label = nullptr;
  // Whether the result goes back to the model in the next turn.
  bool keep = true;
};

// (kind "log" or "progress", message, level, progress, total)
using ToolProgressCallback = std::function<void(const std::string& kind, const std::string& message,
                                                const std::string& level, double progress, double total)>;

// What a running route can use of its turn.
class ToolSink {
 public:
  virtual ~ToolSink() = default;
  virtual const Context& Ctx() const = 0;
  virtual const std::string& ThreadID() const = 0;
  virtual const std::string& TaskID() const = 0;
  virtual FileProcessor* Files() const = 0;  // may be null
  // Progress of the call as "tool_stream" chat events: kind "log" and
  // "progress"; other kinds write nothing.
  virtual ToolProgressCallback Progress(const std::string& tool_id) = 0;
  // Saves the tool-result block, records the result and writes the chat event.
  virtual void Deliver(ToolAnswer answer) = 0;
};

class ToolRoute {
 public:
  virtual ~ToolRoute() = default;
  // The route's own name ("mcp", "operator"); one route per name.
  virtual std::string Name() const = 0;
  // Whether this route runs calls of the tool name in the phase.
  virtual bool Claims(const std::string& tool, ToolPhase phase) const = 0;
  // The display name of a tool this route holds; "" for other names.
  virtual std::string DisplayName(const std::string& /*tool*/) const { return ""; }
  // Runs the call in the turn's task; its answer goes to the sink.
  virtual void Run(const RouteCall& call, ToolSink& sink) = 0;
};

}  // namespace tolvex::stream
