// The tool routes capabilities add (the list, the MCP route, the computer
// route) and the MCP lookups the rest of the process makes through them.
#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "events/tracing.h"
#include "platform/log.h"
#include "stream/contracts.h"
#include "stream/mcp_iface.h"
#include "stream/media.h"
#include "stream/operator_iface.h"
#include "stream/tool_route.h"
#include "stream/tool_utils.h"
#include "tools/tool.h"

namespace tolvex::stream {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::mutex g_mu;
std::vector<std::shared_ptr<ToolRoute>> g_routes;

void Publish(const Context& ctx, events::Event ev) { events::GetEventBus().PublishWithContext(ctx, std::move(ev)); }

// ---------------------------------------------------------------------------
// External MCP tools.

class MCPRoute : public ToolRoute {
 public:
  explicit MCPRoute(std::shared_ptr<MCPClient> client) : client_(std::move(client)) {}

  std::string Name() const override { return kMCPRouteName; }
  bool Claims(const std::string& tool, ToolPhase) const override {
    return tool.find("__") != std::string::npos && client_->IsMCPTool(tool);
  }
  std::string DisplayName(const std::string& tool) const override { return client_->GetToolDisplayName(tool); }
  void Run(const RouteCall& call, ToolSink& sink) override {
    if (call.phase == ToolPhase::kDrain) {
      RunDrained(call, sink);
    } else if (tools::IsTestModeActive(sink.Ctx()) && !tools::IsMCPReadOnly(call.name)) {
      Simulate(call, sink);
    } else {
      RunMain(call, sink);
    }
  }

  const std::shared_ptr<MCPClient>& client() const { return client_; }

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
      e.data["result"] = SanitizeValue(*res, 0);
      e.data["success"] = true;
      e.WithDuration(start);
      Publish(ctx, std::move(e));
    }
    a.shown = std::string(FirstBytes(a.text, 4000));
    a.label = "MCP";
    sink.Deliver(std::move(a));
  }

  // Drained calls always run: no simulation, span or bus events.
  void RunDrained(const RouteCall& call, ToolSink& sink) {
    auto res = client_->ExecuteToolStreaming(sink.Ctx(), call.name, *call.input, sink.ThreadID(), sink.Progress(call.id));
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
    a.content = text;
    a.shown = text;
    a.text = std::move(text);
    a.signature = call.signature;
    return a;
  }

  // A processed result: the model gets its content, blocks when a list.
  static ToolAnswer Answer(const RouteCall& call, const JsonPtr& input, const ProcessedToolResult& p) {
    ToolAnswer a = Answer(call, input, p.text);
    a.content = *p.content;
    if (p.content->is_array()) a.blocks = p.content;
    return a;
  }

  std::shared_ptr<MCPClient> client_;
};

// ---------------------------------------------------------------------------
// The browser operator's computer tool.

class ComputerRoute : public ToolRoute {
 public:
  explicit ComputerRoute(ComputerToolHandler handler) : handler_(std::move(handler)) {}

  std::string Name() const override { return kComputerRouteName; }
  // In the drain phase these names are answered by the provider-run route.
  bool Claims(const std::string& tool, ToolPhase phase) const override {
    return phase == ToolPhase::kMain && (tool == "computer" || tool == "browser");
  }
  void Run(const RouteCall& call, ToolSink& sink) override;

 private:
  Result<Json> Act(const Context& ctx, const Json& action) {
    if (!handler_) return Error::New("browser operator not available");
    return handler_(ctx, action);
  }
  Result<Json> Perform(const Context& ctx, const Json& input);

  ComputerToolHandler handler_;
};

Result<Json> ComputerRoute::Perform(const Context& ctx, const Json& input) {
  const Json* actions = nullptr;
  if (auto it = input.find("actions"); it != input.end()) actions = &*it;
  if (!actions || !actions->is_array() || actions->empty()) return Act(ctx, input);

  Result<Json> outcome = Error::New("no action");
  const size_t total = actions->size();
  log::Printf("🖥️  COMPUTER TOOL - Batched execution: {} actions", total);
  bool failed = false;
  for (size_t i = 0; i < total; ++i) {
    const Json& a = (*actions)[i];
    if (!a.is_object()) {
      log::Printf("⚠️  COMPUTER TOOL - Skipping invalid action at index {}", i);
      continue;
    }
    std::string act;
    if (auto t = a.find("action"); t != a.end() && t->is_string()) act = t->get<std::string>();
    log::Printf("🖥️  COMPUTER TOOL - Executing batched action {}/{}: {}", i + 1, total, act);
    outcome = Act(ctx, a);
    if (!outcome.ok()) {
      log::Printf("❌ COMPUTER TOOL - Batched action {} failed: {}", i + 1, outcome.error().message());
      failed = true;
      break;
    }
  }
  const Json& last = actions->back();
  const bool last_is_screenshot = last.is_object() && last.contains("action") && last["action"].is_string() &&
                                  last["action"].get<std::string>() == "screenshot";
  if (!failed && !last_is_screenshot) {
    log::Print("🖥️  COMPUTER TOOL - Taking final screenshot after batched actions");
    outcome = Act(ctx, Json{{"action", "screenshot"}});
  }
  return outcome;
}

void ComputerRoute::Run(const RouteCall& call, ToolSink& sink) {
  const Context& ctx = sink.Ctx();
  const std::string& id = call.id;
  const std::string& name = call.name;
  const Json& input = *call.input;
  log::Printf("🖥️  COMPUTER TOOL - Executing: tool={}, input={}", name, MarshalValue(input));
  Result<Json> outcome = Perform(ctx, input);

  // The events follow the action: the clock starts only now.
  const auto start = SteadyClock::now();
  {
    auto e = events::NewEvent(events::kCategoryTool, events::kTypeToolInvocation, events::kLevelInfo);
    e.thread_id = sink.ThreadID();
    e.data["tool_name"] = name;
    e.data["tool_id"] = id;
    e.data["input"] = input;
    Publish(ctx, std::move(e));
  }
  std::string action;
  if (auto t = input.find("action"); t != input.end() && t->is_string()) action = t->get<std::string>();
  const bool has_actions = input.is_object() && input.contains("actions");

  Json content;
  bool is_error = false;
  if (!outcome.ok()) {
    is_error = true;
    log::Printf("Error executing computer tool: {}", outcome.error().message());
    content = "Error: " + outcome.error().message();
    auto e = events::NewEvent(events::kCategoryTool, events::kTypeToolError, events::kLevelError);
    e.thread_id = sink.ThreadID();
    e.data["tool_name"] = name;
    e.WithError(outcome.error());
    e.WithDuration(start);
    Publish(ctx, std::move(e));
  } else {
    Json result = std::move(*outcome);
    const Json sanitized = SanitizeValue(result, 0);
    if (action == "screenshot" || has_actions)
      content = FormatScreenshotResult(result);
    else
      content = MarshalValue(result);
    auto e = events::NewEvent(events::kCategoryTool, events::kTypeToolResult, events::kLevelInfo);
    e.thread_id = sink.ThreadID();
    e.data["tool_name"] = name;
    e.data["tool_id"] = id;
    e.data["result"] = sanitized;
    e.data["success"] = true;
    e.WithDuration(start);
    Publish(ctx, std::move(e));
  }
  std::string preview = content.is_array() ? MarshalValue(content) : content.get<std::string>();
  if (preview.size() > 200) preview = preview.substr(0, 200) + "... [truncated]";
  log::Printf("🖥️  COMPUTER TOOL - Saving result to DB: type=tool_result, tool_use_id={}, content_type={}, preview={}",
              id, content.is_array() ? "[]map[string]interface {}" : "string", preview);

  std::string summary;
  if (is_error) {
    summary = preview;
  } else if (has_actions) {
    const Json& actions = input["actions"];
    summary = actions.is_array() ? fmt::format("Executed {} batched actions + screenshot", actions.size())
                                 : "Batched actions completed";
  } else {
    static const std::map<std::string, std::string> kSummaries = {
        {"key", "Key pressed"},          {"drag", "Drag performed"},
        {"move", "Mouse moved"},         {"type", "Text typed"},
        {"click", "Click performed"},    {"scroll", "Scrolled"},
        {"screenshot", "Screenshot captured"}, {"double_click", "Double-click performed"},
        {"triple_click", "Triple-click performed"}};
    auto it = kSummaries.find(action);
    summary = it != kSummaries.end() ? it->second : fmt::format("Action '{}' completed", action);
  }

  ToolAnswer a;
  a.id = id;
  a.name = name;
  a.input = call.raw_input;
  a.blocks = MakeJson(content);  // the model gets the whole content, list or text
  a.content = std::move(content);
  a.is_error = is_error;
  a.text = std::move(preview);
  a.signature = call.signature;
  a.shown = std::move(summary);
  a.label = "computer";
  sink.Deliver(std::move(a));
}

std::shared_ptr<ToolRoute> FindRoute(const std::string& name) {
  std::lock_guard<std::mutex> lk(g_mu);
  for (const auto& r : g_routes)
    if (r->Name() == name) return r;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// The list.

void AddToolRoute(std::shared_ptr<ToolRoute> route) {
  if (!route) return;
  std::lock_guard<std::mutex> lk(g_mu);
  const std::string name = route->Name();
  for (auto& r : g_routes) {
    if (r->Name() == name) {
      r = std::move(route);
      return;
    }
  }
  g_routes.push_back(std::move(route));
}

void RemoveToolRoute(const std::string& name) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_routes.erase(std::remove_if(g_routes.begin(), g_routes.end(), [&](const auto& r) { return r->Name() == name; }),
                 g_routes.end());
}

std::vector<std::shared_ptr<ToolRoute>> ToolRoutes() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_routes;
}

ScopedToolRoute::ScopedToolRoute(std::shared_ptr<ToolRoute> route) : name_(route ? route->Name() : "") {
  AddToolRoute(std::move(route));
}

ScopedToolRoute::~ScopedToolRoute() {
  if (!name_.empty()) RemoveToolRoute(name_);
}

std::shared_ptr<ToolRoute> MakeMCPRoute(std::shared_ptr<MCPClient> client) {
  if (!client) return nullptr;
  return std::make_shared<MCPRoute>(std::move(client));
}

std::shared_ptr<ToolRoute> MakeComputerRoute(ComputerToolHandler handler) {
  return std::make_shared<ComputerRoute>(std::move(handler));
}

// ---------------------------------------------------------------------------
// MCP lookups through the MCP route.

std::shared_ptr<MCPClient> GetMCPClient() {
  auto route = std::dynamic_pointer_cast<MCPRoute>(FindRoute(kMCPRouteName));
  return route ? route->client() : nullptr;
}

bool MCPIsTool(const std::string& name) {
  if (name.find("__") == std::string::npos) return false;
  auto c = GetMCPClient();
  return c && c->IsMCPTool(name);
}

std::string MCPToolDisplayName(const std::string& name) {
  auto c = GetMCPClient();
  return c ? c->GetToolDisplayName(name) : std::string();
}

Result<json::Json> MCPExecuteToolStreaming(const Context& ctx, const std::string& name, const json::Json& args,
                                           const std::string& thread_id, const MCPProgressCallback& progress) {
  auto c = GetMCPClient();
  if (!c) return Error::New("MCP executor not available");
  return c->ExecuteToolStreaming(ctx, name, args, thread_id, progress);
}

}  // namespace tolvex::stream
