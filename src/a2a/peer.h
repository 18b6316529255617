// Calls to peer agents that speak A2A: message/send with retries and
// message/stream with progress through a tool stream callback. The agent
// client prepares everything that depends on it (headers, time-out, retry
// settings, circuit-breaker records) and turns the outcome into its own
// call result.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/context.h"
#include "platform/http.h"
#include "tools/tool.h"

namespace tolvex::events {
class EventBus;
}

namespace tolvex::a2a {

struct PeerCall {
  Context ctx;
  std::string peer_name;
  std::string url;  // the peer's base URL; "/a2a" is appended
  std::string message;
  std::string thread_id;  // the A2A context id; "" makes a fresh "ctx_" id
  // Every header but Content-Type, Accept and A2A-Version (API key, caller,
  // call context, request id, cancel callback, test mode).
  http::Headers headers;
  std::chrono::milliseconds timeout{0};  // zero: 120 s (send) or 300 s (stream)
  int64_t retry_count = 0;
  std::chrono::milliseconds retry_delay{std::chrono::seconds(2)};
  // Circuit-breaker records (may be empty).
  std::function<void()> record_success;
  std::function<void()> record_failure;
  events::EventBus* bus = nullptr;
};

struct PeerResult {
  bool success = false;
  std::string response;
  std::string error;
  bool timed = false;  // whether duration_ms applies
  int64_t duration_ms = 0;
};

PeerResult CallAgentA2A(const PeerCall& call);
PeerResult CallAgentA2AStreaming(const PeerCall& call, const tools::StreamCallback& callback);

struct Task;
struct Message;
// The answer text of a task: text parts of every artifact, joined with "\n",
// else the text of the status message.
std::string ExtractA2AResponseText(const Task& task);
std::string ExtractA2AMessageText(const Message& message);

}  // namespace tolvex::a2a
