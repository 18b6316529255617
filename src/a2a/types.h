// The A2A protocol, version 0.3, as this agent writes and reads it: the
// JSON-RPC envelope, messages, parts, artifacts, tasks, the two stream events,
// error codes, identifiers and the task-state mapping of task rows.
//
// Keys are written in the declared order; keys "omitted when empty" are left
// out for "", 0, false, null and empty lists/objects. Readers ignore unknown
// keys and take missing ones as empty. Free-form JSON members (part data and
// metadata, task metadata, request ids) are kept as compact JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace tolvex::a2a {

inline constexpr const char* kProtocolVersion = "0.3";

// Error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kTaskError = -32000;

// Task states.
inline constexpr const char* kStateSubmitted = "submitted";
inline constexpr const char* kStateWorking = "working";
inline constexpr const char* kStateCompleted = "completed";
inline constexpr const char* kStateFailed = "failed";
inline constexpr const char* kStateCanceled = "canceled";

struct FileContent {
  std::string name, mime_type, bytes, uri;
  bool empty() const { return name.empty() && mime_type.empty() && bytes.empty() && uri.empty(); }
};

struct Part {
  std::string kind;  // "text", "file", "data"
  std::string text;
  std::optional<FileContent> file;
  std::string data_json;      // object as JSON text, "" when absent
  std::string metadata_json;  // object as JSON text, "" when absent
};

struct Message {
  std::string role;  // "user" or "agent"
  std::string message_id;
  std::vector<Part> parts;
};

struct Artifact {
  std::string artifact_id, name, description;
  std::vector<Part> parts;
  int64_t index = 0;
  bool append = false;
  bool last_chunk = false;
};

struct TaskStatus {
  std::string state;
  std::optional<Message> message;
  std::string timestamp;  // RFC 3339
};

struct Task {
  std::string id;
  std::string context_id;
  TaskStatus status;
  std::vector<Message> history;
  std::vector<Artifact> artifacts;
  std::string metadata_json;  // object as JSON text, "" when absent
};

struct TaskStatusUpdateEvent {
  std::string task_id;
  TaskStatus status;
  bool final = false;
};

struct TaskArtifactUpdateEvent {
  std::string task_id;
  Artifact artifact;
};

struct PushNotificationConfig {
  std::string url, token;
};

struct SendMessageConfig {
  std::vector<std::string> accepted_output_modes;
  std::optional<bool> blocking;
  std::optional<int64_t> history_length;
  std::optional<PushNotificationConfig> push_notification_config;
};

struct MessageSendParams {
  Message message;
  std::string context_id;
  std::string task_id;
  std::optional<SendMessageConfig> configuration;
};

struct TaskGetParams {
  std::string id;
  std::optional<int64_t> history_length;
};

struct TaskCancelParams {
  std::string id;
};

struct RPCError {
  int code = 0;
  std::string message;
};

struct JSONRPCRequest {
  std::string jsonrpc;
  std::string id_json = "null";  // any JSON value, echoed unchanged
  std::string method;
  std::string params_json;  // raw, "" when absent
};

struct JSONRPCResponse {
  std::string id_json = "null";
  std::string result_json;  // "" when there is none
  std::optional<RPCError> error;
};

// ---- JSON forms -----------------------------------------------------------

json::OrderedJson ToJson(const Part& p);
json::OrderedJson ToJson(const Message& m);
json::OrderedJson ToJson(const Artifact& a);
json::OrderedJson ToJson(const TaskStatus& s);
json::OrderedJson ToJson(const Task& t);  // with "kind":"task"
json::OrderedJson ToJson(const TaskStatusUpdateEvent& e);
json::OrderedJson ToJson(const TaskArtifactUpdateEvent& e);
json::OrderedJson ToJson(const MessageSendParams& p);
json::OrderedJson ToJson(const JSONRPCRequest& r);
json::OrderedJson ToJson(const JSONRPCResponse& r);

// Readers: an error when the value has the wrong shape (the text reads like
// "json: cannot unmarshal string into field message of type object").
Result<Message> MessageFromJson(const json::Json& j);
Result<Part> PartFromJson(const json::Json& j);
Result<Artifact> ArtifactFromJson(const json::Json& j);
Result<Task> TaskFromJson(const json::Json& j);
Result<TaskStatusUpdateEvent> StatusUpdateFromJson(const json::Json& j);
Result<TaskArtifactUpdateEvent> ArtifactUpdateFromJson(const json::Json& j);
Result<MessageSendParams> MessageSendParamsFromText(std::string_view params_json);
Result<TaskGetParams> TaskGetParamsFromText(std::string_view params_json);
Result<TaskCancelParams> TaskCancelParamsFromText(std::string_view params_json);
// Decodes the first JSON value of the body (text after it is ignored).
Result<JSONRPCRequest> ParseRequest(std::string_view body);
Result<JSONRPCResponse> ParseResponse(std::string_view body);
Result<std::vector<Artifact>> ArtifactsFromText(std::string_view text);
Result<std::vector<Message>> MessagesFromText(std::string_view text);

// Compact JSON text of a record (as json::Marshal writes it).
std::string Marshal(const json::OrderedJson& j);
// One stream event: "data: " + compact JSONRPCResponse{id, result} + "\n\n".
std::string StreamFrame(std::string_view id_json, const json::OrderedJson& result);

// ---- helpers --------------------------------------------------------------

// The text parts (non-empty) of a message, joined with "\n".
std::string MessageText(const Message& m);
// One text part.
Part TextPart(std::string text);
// An agent message with the given id ("" for none) and one text part.
Message AgentMessage(std::string message_id, std::string text);

// A2A state -> task row status ("working" -> "running", "submitted" ->
// "pending", "canceled" -> "cancelled"; anything else unchanged), and back.
std::string StateToRowStatus(std::string_view state);
std::string RowStatusToState(std::string_view status);

// Identifiers: prefix + the first 8 characters of a new UUID.
std::string NewTaskID();      // "task_a2a_…"
std::string NewContextID();   // "ctx_…"
std::string NewMessageID();   // "msg_…"
std::string NewArtifactID();  // "artifact_…"

}  // namespace tolvex::a2a
