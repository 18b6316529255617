/*
 * Limits how agents may call each other. The call context of an incoming request is read from its
 * headers, carried on the request's Context in the services layer's own form, and written out
 * again one hop further for the next peer. ValidateCall compares that context and the target with
 * the configured limits, and asks the circuit breaker about the target first. The breaker learns
 * only through RecordSuccess and RecordFailure, so whoever makes a call has to report its outcome.
 * Breaker state sits behind one shared mutex, while GuardRails sets its limits once at
 * construction.
 */
#include "agents/guardrails.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "agents/section/section.h"
#include "platform/json.h"
#include "platform/log.h"
#include "services/agents.h"

namespace tolvex::agents {

using json::Json;

namespace {

// Accepts a value only when the whole text converts: "12x" fails on the leftover character and an
// out-of-range number fails through errno. On failure *out is left untouched, so callers keep
// their default.
bool ParseInt64(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so a stale value would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || !end || *end != '\0') return false;
  *out = v;
  return true;
}

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

Json ChainJson(const std::vector<std::string>& chain) {
  // Starting from array() makes an empty chain serialize as [] and not as null.
  Json a = Json::array();
  for (const auto& s : chain) a.push_back(s);
  return a;
}

}  // namespace

CallContext ExtractCallContext(const http::Headers& h) {
  CallContext cc;
  const std::string chain = h.Get("X-Agent-Call-Chain");
  if (!chain.empty()) {
    Json j;
    if (json::Parse(chain, &j) && j.is_array()) {
      // The chain is taken whole or not at all: one non-string element leaves call_chain empty,
      // since a partial list would misstate who has already been called. Depth is read separately
      // and survives a bad chain.
      std::vector<std::string> list;
      bool ok = true;
      for (const auto& e : j) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        list.push_back(e.get<std::string>());
      }
      if (ok) cc.call_chain = std::move(list);
    }
  }
  int64_t depth = 0;
  if (ParseInt64(h.Get("X-Agent-Call-Depth"), &depth)) cc.call_depth = depth;
  cc.origin_agent = h.Get("X-Agent-Origin");
  cc.call_id = h.Get("X-Agent-Call-ID");
  int64_t ns = 0;
  if (ParseInt64(h.Get("X-Agent-Start-Time"), &ns)) {
    cc.start_time = Time::FromUnixNanos(ns);
  } else {
    cc.start_time = Time::Now();
  }
  return cc;
}

CallContext FreshCallContext() {
  CallContext cc;
  cc.start_time = Time::Now();
  return cc;
}

void AddCallContextHeaders(http::Headers& h, const CallContext& cc, const std::string& self_id) {
  // Works on a copy, so one context can serve several outgoing calls. With chain ["a"], depth 1
  // and self_id "b", the peer receives ["a","b"] and depth 2.
  std::vector<std::string> chain = cc.call_chain;
  chain.push_back(self_id);
  h.Set("X-Agent-Call-Chain", json::Marshal(ChainJson(chain)));
  h.Set("X-Agent-Call-Depth", std::to_string(cc.call_depth + 1));
  h.Set("X-Agent-Origin", cc.origin_agent.empty() ? self_id : cc.origin_agent);
  // The first agent in a chain mints the call id from its own id and the current nanoseconds;
  // later hops pass it on unchanged.
  h.Set("X-Agent-Call-ID", cc.call_id.empty() ? self_id + "-" + std::to_string(Time::Now().UnixNanos()) : cc.call_id);
  // The original start time is forwarded, not renewed, so the TTL check measures the age of the
  // whole chain and not of a single hop.
  h.Set("X-Agent-Start-Time",
        std::to_string(cc.start_time.IsZero() ? Time::Now().UnixNanos() : cc.start_time.UnixNanos()));
}

Context SetRequestContext(const Context& ctx, RequestValues values) {
  services::AgentCallInfo info;
  info.call_context.call_chain = std::move(values.call_context.call_chain);
  info.call_context.call_depth = values.call_context.call_depth;
  info.call_context.origin_agent = std::move(values.call_context.origin_agent);
  info.call_context.call_id = std::move(values.call_context.call_id);
  info.call_context.start_time_unix_nanos = values.call_context.start_time.UnixNanos();
  info.request_id = std::move(values.request_id);
  info.base_url = std::move(values.base_url);
  return ctx.WithValue(services::kAgentCallInfoKey, std::move(info));
}

std::optional<RequestValues> GetRequestValues(const Context& ctx) {
  const services::AgentCallInfo* info = ctx.Value(services::kAgentCallInfoKey);
  if (!info) return std::nullopt;
  RequestValues v;
  v.call_context.call_chain = info->call_context.call_chain;
  v.call_context.call_depth = info->call_context.call_depth;
  v.call_context.origin_agent = info->call_context.origin_agent;
  v.call_context.call_id = info->call_context.call_id;
  // Zero nanoseconds stands for unset. start_time then keeps its zero value, and ValidateCall
  // skips the age check for it.
  if (info->call_context.start_time_unix_nanos != 0) {
    v.call_context.start_time = Time::FromUnixNanos(info->call_context.start_time_unix_nanos);
  }
  v.request_id = info->request_id;
  v.base_url = info->base_url;
  return v;
}

// ---- circuit breaker ------------------------------------------------------------

CircuitBreaker::CircuitBreaker(int threshold, std::chrono::nanoseconds reset_after, std::chrono::nanoseconds open_for)
    : threshold_(threshold), reset_after_(reset_after), open_for_(open_for) {}

// Periods already open keep their deadline; new values take effect from the next recorded failure.
void CircuitBreaker::Configure(int threshold, std::chrono::nanoseconds reset_after, std::chrono::nanoseconds open_for) {
  std::unique_lock lk(mu_);
  if (threshold > 0) threshold_ = threshold;
  if (reset_after.count() > 0) reset_after_ = reset_after;
  if (open_for.count() > 0) open_for_ = open_for;
}

bool CircuitBreaker::CanCall(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = open_until_.find(id);
  // The deadline itself counts as expired. The entry stays in the map after that, so calls pass
  // again until a failure reopens the circuit or a success clears it.
  return it == open_until_.end() || !(Now() < it->second);
}

std::string CircuitBreaker::GetState(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = open_until_.find(id);
  if (it != open_until_.end() && Now() < it->second) return "open";
  auto f = failures_.find(id);
  // This state follows from the failure count, not from an earlier opening: with a threshold of 3,
  // a single recorded failure already reads as "half-open".
  if (f != failures_.end() && f->second > 0) return "half-open";
  return "closed";
}

void CircuitBreaker::RecordSuccess(const std::string& id) {
  std::unique_lock lk(mu_);
  failures_.erase(id);
  last_failure_.erase(id);
  open_until_.erase(id);
}

// The gap is measured from the latest failure, not the first. With the defaults (3, 120s, 30s),
// failures at 0s, 10s and 20s open the circuit until 50s. The count is kept, so a failure at 60s
// makes 4 and reopens it at once until 90s. If the next one came at 200s instead, 180s after the
// last, the count would restart at 1.
void CircuitBreaker::RecordFailure(const std::string& id) {
  std::unique_lock lk(mu_);
  const auto now = Now();
  auto last = last_failure_.find(id);
  if (last != last_failure_.end() && now - last->second > reset_after_) failures_[id] = 0;
  int count = ++failures_[id];
  last_failure_[id] = now;
  if (count >= threshold_) {
    open_until_[id] = now + open_for_;
    log::Printf("⚡ Circuit breaker OPEN for agent {} (failures: {}, open for: {})", id, count,
                FormatDuration(open_for_));
  }
}

std::chrono::nanoseconds CircuitBreaker::TimeUntilReset(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = open_until_.find(id);
  if (it == open_until_.end()) return std::chrono::nanoseconds(0);
  auto left = it->second - Now();
  // Clamped at zero, because the entry outlives its deadline and the difference then turns
  // negative.
  return left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left) : std::chrono::nanoseconds(0);
}

// The getters lock too, since Configure may change these values while other threads read them.
int CircuitBreaker::threshold() const {
  std::shared_lock lk(mu_);
  return threshold_;
}
std::chrono::nanoseconds CircuitBreaker::reset_after() const {
  std::shared_lock lk(mu_);
  return reset_after_;
}
std::chrono::nanoseconds CircuitBreaker::open_for() const {
  std::shared_lock lk(mu_);
  return open_for_;
}

std::optional<std::chrono::nanoseconds> PositiveDuration(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto d = ParseDuration(text);
  if (!d.ok() || d->count() <= 0) return std::nullopt;
  return *d;
}

std::unique_ptr<CircuitBreaker> NewCircuitBreaker(const agents::AgentCommSettings& settings) {
  auto b = std::make_unique<CircuitBreaker>();
  if (settings.circuit_breaker && settings.circuit_breaker->enabled) {
    const auto& cb = *settings.circuit_breaker;
    // Configure ignores values that are not positive, so 0 here means "keep the default": a
    // threshold of 5 with both durations empty gives 5, 120s and 30s.
    b->Configure(static_cast<int>(cb.failure_threshold),
                 PositiveDuration(cb.reset_after).value_or(std::chrono::nanoseconds(0)),
                 PositiveDuration(cb.open_duration).value_or(std::chrono::nanoseconds(0)));
  }
  return b;
}

std::string RoundedSeconds(std::chrono::nanoseconds d) {
  // Rounds to the nearest second, with ties going to the even one: 24.6s becomes 25s, and 2.5s
  // becomes 2s.
  auto s = std::chrono::round<std::chrono::seconds>(d);
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(s));
}

// ---- guard rails ------------------------------------------------------------------

GuardRails::GuardRails(CircuitBreaker* breaker, std::string self_id, const agents::AgentCommSettings& s)
    : breaker_(breaker),
      self_id_(std::move(self_id)),
      max_call_depth_(s.max_call_depth > 0 ? static_cast<int>(s.max_call_depth) : 5),
      allow_recursive_calls_(s.allow_recursive_calls),
      track_call_chain_(s.track_call_chain),
      call_ttl_(PositiveDuration(s.call_ttl).value_or(std::chrono::seconds(120))) {}

std::optional<GuardRailError> GuardRails::ValidateCall(const CallContext* cc, const std::string& target) const {
  if (breaker_ && !breaker_->CanCall(target)) {
    // Taken under a second lock, so the period may end between the two calls; the wait is then
    // reported as 0.
    auto left = breaker_->TimeUntilReset(target);
    Json d = Json::object();
    d["agent_id"] = target;
    d["retry_after"] = Seconds(left);
    d["circuit_state"] = "open";
    return GuardRailError{"circuit_open",
                          fmt::format("circuit breaker open for agent {}, retry in {}", target, RoundedSeconds(left)),
                          json::Marshal(d)};
  }
  // With a limit of 5, a request at depth 4 may still call a peer, which receives depth 5 and can
  // call no further.
  if (cc && max_call_depth_ > 0 && cc->call_depth >= max_call_depth_) {
    Json d = Json::object();
    d["current_depth"] = cc->call_depth;
    d["max_depth"] = max_call_depth_;
    d["call_chain"] = ChainJson(cc->call_chain);
    return GuardRailError{"max_depth_exceeded",
                          fmt::format("max call depth ({}) exceeded at depth {}", max_call_depth_, cc->call_depth),
                          json::Marshal(d)};
  }
  // Needed besides the cycle check because an agent's own id joins the chain only when it sends,
  // so a first self-call would not be found there. It also applies when cc is null.
  if (target == self_id_ && !allow_recursive_calls_) {
    Json d = Json::object();
    d["agent_id"] = target;
    d["allow_recursive_calls"] = false;
    return GuardRailError{"self_call_blocked",
                          fmt::format("self-call to {} not allowed (enable allow_recursive_calls to permit)", target),
                          json::Marshal(d)};
  }
  // When recursion is allowed but chains are tracked, a nested second self-call still stops here,
  // as the first one put the id in the chain.
  if (cc && track_call_chain_) {
    for (const auto& a : cc->call_chain) {
      if (a != target) continue;
      Json d = Json::object();
      d["target_agent"] = target;
      d["call_chain"] = ChainJson(cc->call_chain);
      d["call_depth"] = cc->call_depth;
      return GuardRailError{"circular_call_detected",
                            fmt::format("circular call detected: {} already in call chain", target), json::Marshal(d)};
    }
  }
  if (cc && call_ttl_.count() > 0 && !cc->start_time.IsZero()) {
    auto elapsed = Time::Now().Sub(cc->start_time);
    if (elapsed > call_ttl_) {
      Json d = Json::object();
      d["elapsed"] = Seconds(elapsed);
      d["ttl"] = Seconds(call_ttl_);
      d["call_chain"] = ChainJson(cc->call_chain);
      return GuardRailError{"ttl_expired",
                            fmt::format("call chain TTL expired after {} (limit: {})", RoundedSeconds(elapsed),
                                        FormatDuration(call_ttl_)),
                            json::Marshal(d)};
    }
  }
  return std::nullopt;
}

}  // namespace tolvex::agents
