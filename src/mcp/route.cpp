/*
 * Executes the tool calls that belong to external MCP servers and hands each result back to the
 * streamed turn through a ToolSink. Run picks one of three paths: a drained call executes plainly,
 * a main-phase call is simulated or executed depending on test mode, and an executed main-phase
 * call also gets a trace span and bus events. Each path builds a ToolAnswer with Answer and
 * delivers it once, so an error returned by the client reaches the turn as an answer too. The one
 * piece of state is the shared client, which decides the claimed names and makes the calls.
 */
#include "mcp/route.h"

#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "events/event.h"
#include "events/tracing.h"
#include "platform/log.h"
#include "stream/contracts.h"
#include "stream/mcp_iface.h"
#include "stream/media.h"
#include "stream/tool_route.h"
#include "stream/tool_utils.h"
#include "tools/tool.h"

namespace tolvex::mcp {

using namespace tolvex::stream;
using json::Json;

namespace {

using SteadyClock = std::chrono::steady_clock;

void Publish(const Context& ctx, events::Event ev) { events::GetEventBus().PublishWithContext(ctx, std::move(ev)); }

class MCPRoute : public ToolRoute {
 public:
  explicit MCPRoute(std::shared_ptr<stream::MCPClient> client) : client_(std::move(client)) {}

  std::string Name() const override { return kMCPRouteName; }
  bool Claims(const std::string& tool, ToolPhase) const override {
    // Both tests must hold: a name without "__" is rejected before the client is asked, and one
    // with it still has to be known to the client.
    return tool.find("__") != std::string::npos && client_->IsMCPTool(tool);
  }
  std::string DisplayName(const std::string& tool) const override { return client_->GetToolDisplayName(tool); }
  void Run(const RouteCall& call, ToolSink& sink) override {
    if (call.phase == ToolPhase::kDrain) {
      RunDrained(call, sink);
    } else if (tools::IsTestModeActive(sink.Ctx()) && !tools::IsMCPReadOnly(call.name)) {
      Simulate(call, sink);
    } else {
      // Read-only tools land here even in test mode, so they do contact the server.
      RunMain(call, sink);
    }
  }

 private:
  // A write in test mode: the server is not contacted.
  void Simulate(const RouteCall& call, ToolSink& sink) {
    ToolAnswer a = Answer(call, call.input, tools::SimulateMCPToolResult(call.name));
    a.is_error = false;
    a.label = "MCP-test";
    sink.Deliver(std::move(a));
    auto e = events::NewEvent(events::kCategoryMCP, events::kTypeMCPToolExecution, events::kLevelInfo);
    e.thread_id = sink.ThreadID();
    e.data["tool_name"] = call.name;
    e.data["tool_id"] = call.id;
    e.data["test_mode"] = true;
    Publish(sink.Ctx(), std::move(e));
  }

  // Publishes one event before the call and one after it, either an error or a success, and
  // delivers the answer last. The span stays null when the context carries no trace, so each later
  // use of it is guarded.
  void RunMain(const RouteCall& call, ToolSink& sink) {
    const Context& ctx = sink.Ctx();
    const std::string& id = call.id;
    const std::string& name = call.name;
    std::shared_ptr<events::Span> span;
    if (auto tr = events::GetCurrentTrace(ctx)) {
      span = tr->StartSpan("tool_" + name, events::kSpanKindTool);
      span->WithThreadID(sink.ThreadID());
      span->WithTaskID(sink.TaskID());
      span->WithAttribute("tool_name", name);
      span->WithAttribute("tool_id", id);
      span->WithAttribute("tool_type", "mcp");
    }
    // Taken before the first event goes out; the durations on both closing events are measured
    // from here.
    const auto start = SteadyClock::now();
    {
      auto e = events::NewEvent(events::kCategoryMCP, events::kTypeMCPToolExecution, events::kLevelInfo);
      e.thread_id = sink.ThreadID();
      e.data["tool_name"] = name;
      e.data["tool_id"] = id;
      e.data["input"] = call.input ? *call.input : Json();
      Publish(ctx, std::move(e));
    }
    auto res = client_->ExecuteToolStreaming(ctx, name, *call.input, sink.ThreadID(), sink.Progress(id));
    ToolAnswer a;
    if (!res.ok()) {
      log::Printf("Error executing MCP tool {}: {}", name, res.error().message());
      // A failed call is still answered under its id, with the error text as content, and is_error
      // is what tells it apart from a normal result.
      a = Answer(call, call.input, "Error: " + res.error().message());
      a.is_error = true;
      if (span) {
        span->RecordError(res.error());
        span->End();
      }
      auto e = events::NewEvent(events::kCategoryMCP, events::kTypeMCPError, events::kLevelError);
      e.thread_id = sink.ThreadID();
      e.data["tool_name"] = name;
      e.data["tool_id"] = id;
      e.WithError(res.error());
      e.WithDuration(start);
      Publish(ctx, std::move(e));
    } else {
      const MediaFlags media = ReadMediaFlags();
      auto processed = ProcessMCPToolResult(*res, media.images, media.documents, sink.Files(), sink.ThreadID(), name);
      if (!processed.file_ids.empty())
        log::Printf("📁 Extracted {} file(s) from MCP tool {} result", processed.file_ids.size(), name);
      a = Answer(call, call.input, processed);
      a.is_error = false;
      if (span) {
        span->WithAttribute("result_size", a.text.size());
        span->End();
      }
      auto e = events::NewEvent(events::kCategoryMCP, events::kTypeMCPToolExecution, events::kLevelInfo);
      e.thread_id = sink.ThreadID();
      e.data["tool_name"] = name;
      e.data["tool_id"] = id;
      // The event carries the raw result after SanitizeValue, not the processed text that the
      // answer holds.
      e.data["result"] = SanitizeValue(*res, 0);
      e.data["success"] = true;
      e.WithDuration(start);
      Publish(ctx, std::move(e));
    }
    // Only the displayed copy is cut. With a 10,000-byte ASCII result, shown keeps at most the
    // first 4000 bytes while text and content stay whole.
    a.shown = std::string(FirstBytes(a.text, 4000));
    a.label = "MCP";
    sink.Deliver(std::move(a));
  }

  // Drained calls always run: no simulation, span or bus events.
  void RunDrained(const RouteCall& call, ToolSink& sink) {
    auto res =
        client_->ExecuteToolStreaming(sink.Ctx(), call.name, *call.input, sink.ThreadID(), sink.Progress(call.id));
    ToolAnswer a;
    if (!res.ok()) {
      a = Answer(call, call.raw_input, "Error: " + res.error().message());
    } else {
      const MediaFlags media = ReadMediaFlags();
      a = Answer(call, call.raw_input,
                 ProcessMCPToolResult(*res, media.images, media.documents, sink.Files(), sink.ThreadID(), call.name));
    }
    a.label = "MCP/drain";
    sink.Deliver(std::move(a));
  }

  // A text answer: saved, returned and shown as it is.
  static ToolAnswer Answer(const RouteCall& call, const JsonPtr& input, std::string text) {
    ToolAnswer a;
    a.id = call.id;
    a.name = call.name;
    a.input = input;
    // The two copies must be made before text is moved from on its last use; moving first could
    // leave them empty.
    a.content = text;
    a.shown = text;
    a.text = std::move(text);
    a.signature = call.signature;
    return a;
  }

  // A processed result: the model gets its content, blocks when a list.
  static ToolAnswer Answer(const RouteCall& call, const JsonPtr& input, const ProcessedToolResult& p) {
    // Starts from the plain text answer and then replaces only content, so text and shown keep
    // p.text. A list in p.content sets both content and blocks; any other JSON value sets content
    // alone. p.content must not be null, as it is dereferenced unchecked.
    ToolAnswer a = Answer(call, input, p.text);
    a.content = *p.content;
    if (p.content->is_array()) a.blocks = p.content;
    return a;
  }

  // Never null, because MakeMCPRoute creates no route without a client; the methods rely on this
  // and do not check.
  std::shared_ptr<stream::MCPClient> client_;
};

}  // namespace

std::shared_ptr<ToolRoute> MakeMCPRoute(std::shared_ptr<stream::MCPClient> client) {
  if (!client) return nullptr;
  return std::make_shared<MCPRoute>(std::move(client));
}

}  // namespace tolvex::mcp
