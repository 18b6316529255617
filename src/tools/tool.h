// The tool contract, tool definitions, progress events and the process-wide
// tool registry.
//
// Values that cross the contract are JSON values (tolvex::json::Json, i.e.
// nlohmann::json with sorted keys). This header only forward-declares the JSON
// type; implementations include <nlohmann/json.hpp> in their .cpp files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tolvex::tools {

using json::Json;
using json::OrderedJson;

// ---------------------------------------------------------------------------
// Progress events of streaming tools.

struct ToolStreamEvent {
  std::string type;                  // "progress", "chunk", "log", "error" (MCP may send "output")
  std::string content;               // written only when non-empty
  std::shared_ptr<const Json> data;  // written only when present
  std::optional<double> progress;    // written when present (a present 0 is written)
  int64_t timestamp = 0;             // Unix milliseconds
};

// {"type", "content"?, "data"?, "progress"?, "timestamp"} in that order.
OrderedJson ToJson(const ToolStreamEvent& ev);

ToolStreamEvent NewProgressEvent(std::string message, double fraction);
ToolStreamEvent NewChunkEvent(std::string content);
ToolStreamEvent NewLogEvent(std::string message);
ToolStreamEvent NewErrorEvent(std::string message);

using StreamCallback = std::function<void(const ToolStreamEvent&)>;

// ---------------------------------------------------------------------------
// The tool contract.
//
// `inputs` is the JSON object of the model's tool call (it may also be null
// when a caller has no input; a tool treats any non-object as an empty map).
// A tool writes its result into `result` (which starts as null) and returns an
// error value on failure; a result may be set beside an error.
//
// `ctx` is the request context of the call: blocking tools end early when it
// is done. A tool may keep running after its caller was released by
// cancellation (see ExecuteWithContext), so it must not keep references to
// caller-owned state beyond its arguments.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string Description() const = 0;
  virtual std::string DisplayName() const = 0;
  virtual Error Execute(const Context& ctx, const Json& inputs, Json& result) = 0;
  // A fresh JSON schema object on every call.
  virtual Json InputSchema() const = 0;
  virtual std::string Name() const = 0;
  // Whether a guest's chat (a caller without the API key) is offered the
  // tool. Only a tool that acts on nothing beyond the guest's own thread and
  // reaches no address of ours or of our network may answer true; every
  // other tool, and any tool that does not say, is withheld from guests.
  virtual bool OfferedToGuests() const { return false; }
};

// A tool that can report progress while it runs. The streaming form is used
// only when SupportsStreaming() answers true. The callback is called on the
// thread that runs the tool, in order.
class StreamingTool : public Tool {
 public:
  virtual Error ExecuteStreaming(const Context& ctx, const Json& inputs, const StreamCallback& callback,
                                 Json& result) = 0;
  virtual bool SupportsStreaming() const = 0;
};

// Optional second contract: a label computed from one call's input ("" for none).
class DynamicDisplayNameProvider {
 public:
  virtual ~DynamicDisplayNameProvider() = default;
  virtual std::string DynamicDisplayName(const Json& inputs) const = 0;
};

using ToolPtr = std::shared_ptr<Tool>;

// ---------------------------------------------------------------------------
// What a provider is told of one tool. JSON form: {"name", "description",
// "input_schema"}; the display name is never written.
struct ToolDefinition {
  std::string name;
  std::string display_name;
  std::string description;
  // The input schema object; null pointer when absent. Shared and immutable:
  // copy it (SchemaOf) before changing anything.
  std::shared_ptr<const Json> input_schema;
  // A guest's chat is offered it (Tool::OfferedToGuests for a registered
  // tool; a definition made otherwise is an owner's unless its maker says).
  bool for_guests = false;

  // Makes a definition from a schema value (copied).
  static ToolDefinition Make(std::string name, std::string display_name, std::string description,
                             const Json& input_schema);
};

// The schema, or a null JSON value when absent.
const Json& SchemaOf(const ToolDefinition& def);
// {"name", "description", "input_schema"} in that order (absent schema: null).
OrderedJson ToJson(const ToolDefinition& def);
// A definition built by calling the tool's Name, DisplayName, Description,
// InputSchema and OfferedToGuests.
ToolDefinition DefinitionOf(const Tool& tool);

// ---------------------------------------------------------------------------
// The registry: tool name -> tool. Safe for concurrent registration and
// look-up. Tools are never removed; registering a name again replaces the tool.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void RegisterTool(ToolPtr tool);
  // Error "tool '<name>' not found" when there is none.
  Result<ToolPtr> GetTool(std::string_view name) const;
  // Definitions of every tool, in ascending byte order of name.
  std::vector<ToolDefinition> ListTools() const;
  std::vector<std::string> ListToolNames() const;
  // Whether a guest's chat is offered the registered tool of that name
  // (false for a name the registry does not hold).
  bool OfferedToGuests(std::string_view name) const;
  // Definitions for the names in the given order (repeats repeated); unknown
  // names are logged and skipped.
  std::vector<ToolDefinition> GetToolsForNames(const std::vector<std::string>& names) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ToolPtr, std::less<>> tools_;
};

std::unique_ptr<Registry> NewRegistry();

// The process-wide registry, created on first use holding the eight built-in
// tools: send_notification, get_time, ping, wait, generate_test_image,
// generate_test_pdf, analyze_image_url, document_search.
Registry& DefaultRegistry();

// Process-wide operations on DefaultRegistry().
void RegisterTool(ToolPtr tool);
Result<ToolPtr> GetTool(std::string_view name);
std::vector<ToolDefinition> ListAllTools();
std::vector<ToolDefinition> GetToolsForNames(const std::vector<std::string>& names);
// DisplayName of the registered tool, "" when none.
std::string GetDisplayName(std::string_view name);
// DynamicDisplayName of the registered tool when it provides one and it is
// non-empty; "" otherwise.
std::string GetDynamicDisplayName(std::string_view name, const Json& inputs);

// ---------------------------------------------------------------------------
// Sanitisers for the Anthropic client.

// A name matching ^[a-zA-Z0-9_-]{1,128}$ ("unnamed_tool" for empty input).
std::string SanitizeToolName(std::string_view name);
// A cleaned deep copy of an input schema; a null or non-object schema counts as
// absent and gives {"type":"object","properties":{}}. The argument is never changed.
Json SanitizeSchemaForAnthropic(const Json& schema);
Json SanitizeSchemaForAnthropic(const std::shared_ptr<const Json>& schema);

// ---------------------------------------------------------------------------
// Execution under the request's cancellation.
//
// Runs the tool on its own thread and waits for its result or for the
// request's cancellation, whichever comes first:
//  - test mode (IsTestModeActive and the tool is not one of the real-run
//    tools): the simulated result, at once, without running the tool;
//  - request already done: error "cancelled before tool execution: <cause>";
//  - request done while running: error "cancelled during tool execution:
//    <cause>", returned at once; the tool runs on to its end in the background
//    and its result is dropped.
// The tool's own error is returned unchanged, with the result it set beside it.
// The input is copied for the background thread. With the streaming form, a
// callback event that arrives after the call returned is dropped: the callback
// is never called after ExecuteWithStreamingContext returns.
Error ExecuteWithContext(const Context& ctx, const ToolPtr& tool, const Json& inputs, Json& result);
Error ExecuteWithStreamingContext(const Context& ctx, const ToolPtr& tool, const Json& inputs, StreamCallback callback,
                                  Json& result);

// True when the default registry holds a StreamingTool of that name whose
// SupportsStreaming answers true.
bool IsStreamingTool(std::string_view name);

// ---------------------------------------------------------------------------
// Test mode.

// The request-context flag: the boolean true under the key "test_mode".
inline const ContextKey<bool> kTestModeKey{"test_mode"};
// A child of ctx carrying the test-mode flag.
Context WithTestMode(const Context& ctx);

// The flag is set on ctx, or the configuration's test_mode is on.
bool IsTestModeActive(const Context& ctx);
// IsTestModeActive and the tool is not one of the tools that run for real.
bool ShouldInterceptInTestMode(const Context& ctx, std::string_view tool_name);
// Whether the name is one of the 15 tools that run for real in test mode.
bool IsTestModeRealTool(std::string_view tool_name);
// The simulated result of a registry tool (never an error).
Json SimulateToolResult(std::string_view tool_name, const Json& inputs);
// Whether an MCP tool's full name looks read-only.
bool IsMCPReadOnly(std::string_view name);
// {"test_mode":true,"success":true,"tool":"<name>","message":"[TEST] MCP tool '<name>' write blocked in test mode
// (simulated)"}
std::string SimulateMCPToolResult(std::string_view name);

// ---------------------------------------------------------------------------
// Registration helpers used by start-up.

// Registers the `wait` tool.
void RegisterWaitTool();
// Registers `config_set` and logs "✅ Config tools registered: config_set".
void RegisterConfigTools();

}  // namespace tolvex::tools
