// The event record published on the process-wide bus, its vocabulary
// (categories, types, levels), and the ring buffer of recent events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/timefmt.h"

namespace tolvex::events {

// A JSON value held by value semantics without pulling the full JSON header
// into every includer. Default-constructed it holds an empty object.
// Code that reads or writes the value includes <nlohmann/json.hpp>:
//   ev.data["table"] = "threads";   (*ev.data).contains("x");
class JsonBox {
 public:
  JsonBox();                         // {}
  JsonBox(const json::Json& value);  // NOLINT(implicit)
  JsonBox(json::Json&& value);       // NOLINT(implicit)
  JsonBox(const JsonBox& other);
  JsonBox(JsonBox&& other) noexcept;
  JsonBox& operator=(const JsonBox& other);
  JsonBox& operator=(JsonBox&& other) noexcept;
  JsonBox& operator=(const json::Json& value);
  ~JsonBox();

  json::Json& operator*() { return get(); }
  const json::Json& operator*() const { return get(); }
  json::Json* operator->() { return &get(); }
  const json::Json* operator->() const { return &get(); }
  json::Json& get();
  const json::Json& get() const;
  // Object member access (turns a null value into an object).
  json::Json& operator[](const std::string& key);
  // True for null, an empty object, an empty array or an empty string.
  bool empty() const;

 private:
  std::unique_ptr<json::Json> j_;
};

using EventCategory = std::string;
using EventType = std::string;
using EventLevel = std::string;

// Levels.
inline constexpr std::string_view kLevelInfo = "info";
inline constexpr std::string_view kLevelDebug = "debug";
inline constexpr std::string_view kLevelWarn = "warn";
inline constexpr std::string_view kLevelError = "error";

// Categories (all upper case but "browser").
inline constexpr std::string_view kCategorySystem = "SYSTEM";
inline constexpr std::string_view kCategoryAgent = "AGENT";
inline constexpr std::string_view kCategoryBrowser = "browser";
inline constexpr std::string_view kCategoryFile = "FILE";
inline constexpr std::string_view kCategoryMemory = "MEMORY";
inline constexpr std::string_view kCategoryTask = "TASK";
inline constexpr std::string_view kCategoryReflection = "REFLECTION";
inline constexpr std::string_view kCategoryScheduler = "SCHEDULER";
inline constexpr std::string_view kCategoryDatabase = "DATABASE";
inline constexpr std::string_view kCategoryTool = "TOOL";
inline constexpr std::string_view kCategoryChat = "CHAT";
inline constexpr std::string_view kCategoryLLM = "LLM";
inline constexpr std::string_view kCategoryMCP = "MCP";

// Event types (the whole vocabulary).
inline constexpr std::string_view kTypeSystemStartup = "system_startup";
inline constexpr std::string_view kTypeWebhookReceived = "webhook_received";
inline constexpr std::string_view kTypeSubscriptionCreated = "subscription_created";
inline constexpr std::string_view kTypeSubscriptionDeleted = "subscription_deleted";
inline constexpr std::string_view kTypeRealtimeSessionCreated = "realtime_session_created";
inline constexpr std::string_view kTypeRealtimeSessionClosed = "realtime_session_closed";
inline constexpr std::string_view kTypeRealtimeTelephonyEvent = "realtime_telephony_event";
inline constexpr std::string_view kTypeSSEConnected = "sse_connected";
inline constexpr std::string_view kTypeHeartbeat = "heartbeat";
inline constexpr std::string_view kTypeA2ARequest = "a2a_request";
inline constexpr std::string_view kTypeA2AMessageSend = "a2a_message_send";
inline constexpr std::string_view kTypeA2AMessageStream = "a2a_message_stream";
inline constexpr std::string_view kTypeAgentCallStarted = "agent_call_started";
inline constexpr std::string_view kTypeAgentCallCompleted = "agent_call_completed";
inline constexpr std::string_view kTypeAgentCallFailed = "agent_call_failed";
inline constexpr std::string_view kTypeAgentCallRetry = "agent_call_retry";
inline constexpr std::string_view kTypeAgentCallBlocked = "agent_call_blocked";
inline constexpr std::string_view kTypeAgentCommInitialized = "agent_comm_initialized";
inline constexpr std::string_view kTypeOperatorEnabled = "operator_enabled";
inline constexpr std::string_view kTypeSessionCreated = "session_created";
inline constexpr std::string_view kTypeSessionConnected = "session_connected";
inline constexpr std::string_view kTypeSessionCleanup = "session_cleanup";
inline constexpr std::string_view kTypeFileUploaded = "file_uploaded";
inline constexpr std::string_view kTypeFileDeleted = "file_deleted";
inline constexpr std::string_view kTypeFileExpired = "file_expired";
inline constexpr std::string_view kTypeFileIngested = "file_ingested";
inline constexpr std::string_view kTypeMemoryRetrieved = "memory_retrieved";
inline constexpr std::string_view kTypeMemoryStored = "memory_stored";
inline constexpr std::string_view kTypeMemoriesInjected = "memories_injected";
inline constexpr std::string_view kTypeTaskCreated = "task_created";
inline constexpr std::string_view kTypeTaskListed = "task_listed";
inline constexpr std::string_view kTypeTaskExecuted = "task_executed";
inline constexpr std::string_view kTypeTaskCompleted = "task_completed";
inline constexpr std::string_view kTypeTaskUpdated = "task_updated";
inline constexpr std::string_view kTypeTaskDeleted = "task_deleted";
inline constexpr std::string_view kTypeReflectionStarted = "reflection_started";
inline constexpr std::string_view kTypeReflectionStopped = "reflection_stopped";
inline constexpr std::string_view kTypeReflectionSessionStarted = "reflection_session_started";
inline constexpr std::string_view kTypeReflectionSessionCompleted = "reflection_session_completed";
inline constexpr std::string_view kTypeSchedulerStarted = "scheduler_started";
inline constexpr std::string_view kTypeSchedulerStopped = "scheduler_stopped";
inline constexpr std::string_view kTypeSchedulerTick = "scheduler_tick";
inline constexpr std::string_view kTypeSchedulerManualTick = "scheduler_manual_tick";
inline constexpr std::string_view kTypeSchedulerAgentCalled = "scheduler_agent_called";
inline constexpr std::string_view kTypeDBConnection = "db_connection";
inline constexpr std::string_view kTypeDBSchema = "db_schema";
inline constexpr std::string_view kTypeDBInsert = "db_insert";
inline constexpr std::string_view kTypeDBUpdate = "db_update";
inline constexpr std::string_view kTypeDBQuery = "db_query";
inline constexpr std::string_view kTypeDBError = "db_error";
inline constexpr std::string_view kTypeDBDelete = "db_delete";
inline constexpr std::string_view kTypeToolInvocation = "tool_invocation";
inline constexpr std::string_view kTypeToolResult = "tool_result";
inline constexpr std::string_view kTypeToolError = "tool_error";
inline constexpr std::string_view kTypeMessageReceived = "message_received";
inline constexpr std::string_view kTypeResponseStarted = "response_started";
inline constexpr std::string_view kTypeResponseComplete = "response_complete";
inline constexpr std::string_view kTypeThreadCreated = "thread_created";
inline constexpr std::string_view kTypeThreadActivity = "thread_activity";
inline constexpr std::string_view kTypeStreamChunk = "stream_chunk";
inline constexpr std::string_view kTypeLLMRequest = "llm_request";
inline constexpr std::string_view kTypeLLMError = "llm_error";
inline constexpr std::string_view kTypeLLMResponse = "llm_response";
inline constexpr std::string_view kTypeLLMTokens = "llm_tokens";
inline constexpr std::string_view kTypeMCPToolExecution = "mcp_tool_execution";
inline constexpr std::string_view kTypeMCPError = "mcp_error";

// One observable occurrence. Built with NewEvent, filled by its publisher,
// then handed to the bus; after publication it is shared and never changed.
struct Event {
  std::string id;  // "evt_" + 8 hex digits
  Time timestamp;  // local time of NewEvent
  EventCategory category;
  EventType type;
  EventLevel level;
  std::string thread_id;
  std::string task_id;
  std::string session_id;
  std::string trace_id;
  std::string span_id;
  JsonBox data;      // object (keys written sorted)
  JsonBox metadata;  // object
  int64_t duration_ms = 0;
  std::string error;

  // duration_ms = whole milliseconds since start.
  Event& WithDuration(Clock::time_point start);
  Event& WithDuration(const Time& start);
  // With an error: error text set and level "error"; without: unchanged.
  Event& WithError(const Error& err);
  Event& WithError(std::string_view err_text);

  // The JSON form: keys id, timestamp, category, type, level, then the
  // non-empty ones of thread_id, task_id, session_id, trace_id, span_id, data,
  // metadata, duration_ms, error.
  json::OrderedJson ToJSON() const;
  // Compact one-line JSON text of ToJSON (as json::Marshal writes it).
  std::string MarshalJSON() const;
};

using EventPtr = std::shared_ptr<const Event>;

Event NewEvent(std::string_view category, std::string_view type, std::string_view level);
// "evt_" followed by the first 8 characters of a random UUID.
std::string NewEventID();

// Fixed-capacity circular store of the newest events, oldest first.
class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity);

  void Add(EventPtr ev);
  std::vector<EventPtr> GetAll() const;
  // Events stored after the one with this id; every event when the id is
  // not stored; none when it is the newest.
  std::vector<EventPtr> GetSince(std::string_view id) const;
  // Removes from the oldest end the events whose timestamp is not later than
  // now - age; returns the count removed.
  int RemoveOlderThan(std::chrono::nanoseconds age);
  // Newest to oldest until visit returns false. visit runs under the read
  // lock and must not write to the ring.
  void ForEachReverse(const std::function<bool(const EventPtr&)>& visit) const;
  size_t Size() const;
  size_t Capacity() const { return capacity_; }
  void Clear();

 private:
  mutable std::shared_mutex mu_;
  std::vector<EventPtr> buffer_;
  size_t capacity_;
  size_t head_ = 0;
  size_t tail_ = 0;
  size_t size_ = 0;
};

}  // namespace tolvex::events
