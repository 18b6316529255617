// Shared types of the voice subsystem: the per-connection Session, the events
// that adapters emit (UnifiedEvent and its data records), the bounded event
// queue between an adapter and the voice server, and the Adapter interface.
// Internal to the realtime package (it pulls in the full JSON header).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/timefmt.h"

namespace tolvex::ws {
class Conn;
}
namespace tolvex::services::threads {
class MessageSaver;
}
namespace tolvex::events {
class EventBus;
}

namespace tolvex::realtime {

// Turn states.
inline constexpr const char* kTurnIdle = "idle";
inline constexpr const char* kTurnUserSpeaking = "user_speaking";
inline constexpr const char* kTurnAssistantSpeaking = "assistant_speaking";
inline constexpr const char* kTurnToolExecuting = "tool_executing";

struct SessionState {
  bool is_active = true;
  std::string turn_state = kTurnIdle;
  int64_t conversation_turns = 0;
  std::string current_response_id;
};

struct ToolExecution {
  std::string call_id;
  std::string name;
  json::Json arguments;  // object, or null when the call carried none
  std::string status = "executing";
  Time start_time;
  Time end_time;
};

// One voice connection. Fields named in the listing are read under mu().
class Session {
 public:
  Session(std::string id, std::string thread_id, std::shared_ptr<services::threads::MessageSaver> saver,
          events::EventBus* bus);

  const std::string& ID() const { return id_; }
  const std::string& ThreadID() const { return thread_id_; }
  services::threads::MessageSaver* Saver() const { return saver_.get(); }
  events::EventBus* Bus() const { return bus_; }
  Time CreatedAt() const { return created_at_; }

  void UpdateLastActivity();
  void AddPendingTool(ToolExecution exec);
  void UpdateToolStatus(const std::string& call_id, const std::string& status);
  void SetTurnState(const std::string& state);
  // Inactive from now on; closes the client's socket and the OpenAI upstream.
  void Close();

  void SetProvider(std::string provider);
  // Shared: a Close from another thread (removal, server stop) keeps the
  // connection alive until it returns.
  void SetClientConn(std::shared_ptr<ws::Conn> conn);
  void SetUpstreamConn(std::shared_ptr<ws::Conn> conn);

  // Snapshot reads (under the read lock).
  std::string Provider() const;
  SessionState State() const;
  Time LastActivity() const;
  std::optional<ToolExecution> PendingTool(const std::string& call_id) const;
  size_t PendingToolCount() const;

 private:
  const std::string id_;
  const std::string thread_id_;
  const std::shared_ptr<services::threads::MessageSaver> saver_;
  events::EventBus* const bus_;
  const Time created_at_;

  mutable std::shared_mutex mu_;
  std::string provider_ = "openai-realtime";
  SessionState state_;
  std::map<std::string, ToolExecution> pending_tools_;
  Time last_activity_;
  std::shared_ptr<ws::Conn> client_conn_;
  std::shared_ptr<ws::Conn> upstream_conn_;
};

// Data records of unified events.
struct AudioDeltaData {
  std::string format = "pcm16";
  int sample_rate = 24000;
  std::string chunk;  // base64 of PCM16 little-endian mono
};
struct TranscriptData {
  std::string role;
  std::string content;
  bool partial = false;
};
struct ToolCallData {
  std::string id;
  std::string name;
  json::Json input;  // object or null
};
struct ToolResultData {
  std::string call_id;
  std::string name;
  json::Json result;  // null when the tool gave none
  std::optional<std::string> error;
};
struct ErrorData {
  std::string code;
  std::string message;
};

// The code of the "error" event an adapter sends when its upstream service
// ended the conversation (its socket closed or broke); the session then ends.
inline constexpr const char* kUpstreamClosedCode = "upstream_closed";

// json::Json holds a plain JSON object (upstream messages, small objects).
using EventData = std::variant<json::Json, AudioDeltaData, TranscriptData, ToolCallData, ToolResultData, ErrorData>;

struct UnifiedEvent {
  std::string type;
  std::string session_id;
  Time timestamp;
  EventData data;
};

UnifiedEvent MakeEvent(const std::string& session_id, std::string type, EventData data);

// Appends the compact JSON of a data record (records in declared key order,
// objects with sorted keys, "<", ">", "&" escaped as json::Marshal does).
void AppendDataJSON(const EventData& data, std::string* out);

// The queue an adapter fills and the voice server drains. Push waits while
// the queue is full; it gives up (dropping the event) once the queue has been
// closed or abandoned, so no sender waits forever on a consumer that stopped.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity) {}
  bool Push(UnifiedEvent ev);
  // Blocks for the next event; nullopt once closed and drained, or abandoned.
  std::optional<UnifiedEvent> Pop();
  // The producer is done: consumers take what is queued, then see the end.
  void Close();
  // The session is over: queued events are dropped, pushers and poppers wake.
  void Abandon();
  bool closed() const;
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<UnifiedEvent> q_;
  bool closed_ = false;
  bool abandoned_ = false;
};

// A voice adapter: one upstream conversation per session.
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Error Close() = 0;
  virtual Error HandleControl(const std::string& action, const json::Json& data) = 0;
  virtual int InputSampleRate() const = 0;
  virtual EventQueue& ReceiveEvents() = 0;
  virtual Error SendAudio(std::string_view chunk) = 0;
  virtual Error SendText(const std::string& text) = 0;
};

}  // namespace tolvex::realtime
