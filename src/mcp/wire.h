// JSON-RPC 2.0 messages of the MCP client: what we write (requests,
// notifications, answers to the few server requests we serve) and how we
// read what servers send (replies, notifications, requests). Shared by the
// HTTP and the stdio transports.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace tolvex::mcp {

using json::Json;
using json::OrderedJson;

inline constexpr std::string_view kProtocolVersion = "2025-11-25";
inline constexpr std::string_view kClientName = "tolvex-agent";

// (kind "log" or "progress", message, level, progress, total)
using ProgressCallback = std::function<void(const std::string& kind, const std::string& message,
                                            const std::string& level, double progress, double total)>;

struct ServerInfo {
  std::string name;
  std::string version;
  // The server says it announces changes of its tool list
  // (capabilities.tools.listChanged).
  bool tools_list_changed = false;
};

struct ToolDefinition {
  std::string name;
  std::string title;
  std::string display_name;
  std::string description;
  Json input_schema;  // object (null when the server sent none)
};

struct ToolCallResult {
  // The content list as received (null when absent).
  Json content;
  bool is_error = false;
  Json meta;  // the result's `_meta` (null when absent); not passed on
};

struct RPCError {
  int64_t code = 0;
  std::string message;
};

// A decoded reply: its id, and either a result or an error.
struct Response {
  int64_t id = 0;
  Json result;  // null when absent
  std::optional<RPCError> error;
};

// What one incoming line or event-stream payload is.
enum class MessageKind {
  kInvalid,        // not JSON, not an object, or an id that is not an integer
  kResponse,       // id, no method
  kServerRequest,  // id and method: the server asks us something
  kNotification,   // method, no id
  kOther,          // neither
};

struct Message {
  MessageKind kind = MessageKind::kInvalid;
  int64_t id = 0;
  std::string method;
  Json params;  // null when absent
  Json raw;     // the whole message
};

// Classifies one JSON text.
Message ClassifyMessage(std::string_view text);
// A reply from a classified message (kResponse); error when its `error`
// member is malformed.
Result<Response> DecodeResponse(const Json& raw);

// {"jsonrpc","id","method","params"?} in that order.
std::string EncodeRequest(int64_t id, std::string_view method, const std::optional<OrderedJson>& params);
// {"jsonrpc","method","params"?}.
std::string EncodeNotification(std::string_view method, const std::optional<OrderedJson>& params);
// Our answer to a server request: roots/list gets an empty list of roots,
// ping an empty result, anything else error -32601.
std::string AnswerServerRequest(const Message& request);

// Params of "initialize"; the stdio transport announces roots.listChanged.
OrderedJson InitializeParams(bool stdio);
// Params of "tools/call"; arguments left out when absent or empty, `_meta`
// only with a progress token.
OrderedJson ToolCallParams(std::string_view name, const Json& arguments, std::string_view progress_token);
// "tool_<name>_<unix ms>".
std::string ProgressToken(std::string_view tool_name);

// Results.
Result<ServerInfo> ParseInitializeResult(const Json& result);
// Tools of one page and its next cursor ("" on the last page).
Error ParseToolsList(const Json& result, std::vector<ToolDefinition>* tools, std::string* next_cursor);
// Every page of "tools/list": `page` sends one request (params with the
// cursor, none for the first page) and answers its result or the
// transport's error; pages are read until one has no next cursor.
Result<std::vector<ToolDefinition>> ListAllTools(
    const std::function<Result<Json>(const std::optional<OrderedJson>& params)>& page);
Result<ToolCallResult> ParseToolCallResult(const Json& result);

// The notification of a server whose tool list changed.
inline constexpr std::string_view kToolsListChanged = "notifications/tools/list_changed";

// A notification as the progress callback's arguments.
struct ParsedNotification {
  std::string kind;
  std::string message;
  std::string level;
  double progress = 0;
  double total = 0;
};
ParsedNotification ParseNotification(std::string_view method, const Json& params);

// The blocks of a result written out again: `type` always, every other key
// only when not empty.
Json NormalizeContentBlock(const Json& block);

// First n bytes of s, "..." appended when cut.
std::string Truncate(std::string_view s, size_t n);

}  // namespace tolvex::mcp
