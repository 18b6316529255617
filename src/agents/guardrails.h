// Bounds on chains of agent calls: the call context that travels in the
// X-Agent-* headers, the checks every outgoing peer call must pass, and the
// per-peer circuit breaker. Also the per-request values of a chat request that
// the agent client sends on to peers.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agents/section/section.h"
#include "config/config.h"
#include "platform/context.h"
#include "platform/http.h"
#include "platform/timefmt.h"

namespace tolvex::agents {

// The position of the current request in a chain of agent calls.
struct CallContext {
  std::vector<std::string> call_chain;  // callers, oldest first
  int64_t call_depth = 0;
  std::string origin_agent;
  std::string call_id;
  Time start_time;  // zero when unset
};

// Reads the five call-context headers; never fails (unparsable values are
// left empty, a missing start time is the time of reading).
CallContext ExtractCallContext(const http::Headers& headers);
inline CallContext ExtractCallContext(const http::Request& r) { return ExtractCallContext(r.headers); }
// A context for a request no agent made: empty chain, depth 0, start now.
CallContext FreshCallContext();
// Writes the next hop's headers (chain + own id, depth + 1, origin, call id,
// start time), replacing earlier values.
void AddCallContextHeaders(http::Headers& headers, const CallContext& cc, const std::string& self_id);

// The values of one chat request that peer calls made during it carry. The
// chat handler attaches them to the request's context (the services layer's
// AgentCallInfo); these helpers read and write that form.
struct RequestValues {
  CallContext call_context;
  std::string request_id;
  std::string base_url;  // "http(s)://" + Host of the chat request
};
// A child of ctx carrying the values.
Context SetRequestContext(const Context& ctx, RequestValues values);
// The values on ctx, or none.
std::optional<RequestValues> GetRequestValues(const Context& ctx);

// Why a call must not be made.
struct GuardRailError {
  std::string type;  // circuit_open, max_depth_exceeded, self_call_blocked, circular_call_detected, ttl_expired
  std::string message;
  std::string details_json;  // object
};

// Per-peer failure counting. Thread-safe.
class CircuitBreaker {
 public:
  CircuitBreaker(int threshold = 3, std::chrono::nanoseconds reset_after = std::chrono::seconds(120),
                 std::chrono::nanoseconds open_for = std::chrono::seconds(30));
  // Replaces each value that is above 0.
  void Configure(int threshold, std::chrono::nanoseconds reset_after, std::chrono::nanoseconds open_for);

  bool CanCall(const std::string& agent_id) const;
  // "open", "half-open" or "closed".
  std::string GetState(const std::string& agent_id) const;
  void RecordSuccess(const std::string& agent_id);
  void RecordFailure(const std::string& agent_id);
  std::chrono::nanoseconds TimeUntilReset(const std::string& agent_id) const;

  int threshold() const;
  std::chrono::nanoseconds reset_after() const;
  std::chrono::nanoseconds open_for() const;

  // Tests move the breaker's clock.
  void SetClockForTesting(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  mutable std::shared_mutex mu_;
  std::map<std::string, int> failures_;
  std::map<std::string, Clock::time_point> last_failure_;
  std::map<std::string, Clock::time_point> open_until_;
  int threshold_;
  std::chrono::nanoseconds reset_after_;
  std::chrono::nanoseconds open_for_;
  std::function<Clock::time_point()> now_;
};

class GuardRails {
 public:
  // Values from agents.settings (defaults as the settings table says).
  GuardRails(CircuitBreaker* breaker, std::string self_id, const agents::AgentCommSettings& settings);

  // The first failing check, in order: circuit, depth, self-call, cycle, age.
  std::optional<GuardRailError> ValidateCall(const CallContext* cc, const std::string& target) const;

  int max_call_depth() const { return max_call_depth_; }
  bool track_call_chain() const { return track_call_chain_; }
  std::chrono::nanoseconds call_ttl() const { return call_ttl_; }

 private:
  CircuitBreaker* breaker_;
  std::string self_id_;
  int max_call_depth_;
  bool allow_recursive_calls_;
  bool track_call_chain_;
  std::chrono::nanoseconds call_ttl_;
};

// A duration setting: none when empty, unparsable, zero or negative.
std::optional<std::chrono::nanoseconds> PositiveDuration(const std::string& text);
// A breaker with the defaults, configured from settings.circuit_breaker when
// that is present and enabled.
std::unique_ptr<CircuitBreaker> NewCircuitBreaker(const agents::AgentCommSettings& settings);

// Duration text rounded to whole seconds ("25s", "1m30s", "0s").
std::string RoundedSeconds(std::chrono::nanoseconds d);

}  // namespace tolvex::agents
