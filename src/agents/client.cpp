/*
 * Places calls to peer agents over HTTP and folds every outcome, good or bad, into a CallResult or
 * a JSON object. A chat call first passes Admit, which checks cancellation and the guard rails,
 * finds the peer and either finishes the call over A2A or hands the peer back for a /chat
 * exchange. Plain chat retries and reads one JSON reply; streaming chat sends once and relays
 * events as they arrive. Both report outcomes to the circuit breaker that the guard rails also
 * hold, so past failures can affect later admissions. Task and activity requests go through
 * Exchange instead, without guard rails or breaker.
 */
#include "agents/client.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <thread>

#include "a2a/peer.h"
#include "agents/section/section.h"
#include "events/bus.h"
#include "platform/http_client.h"
#include "platform/log.h"

namespace tolvex::agents {

using json::Json;

namespace {

// Limit handed to ReadLine for one line of the event stream, 1048576 bytes. It bounds a single
// event, while the next constant bounds the sum of the content pieces.
constexpr size_t kMaxStreamLine = 1024 * 1024;
// A streamed reply is gathered up to the size of a whole reply read at once;
// a peer that goes on past it is dropped.
constexpr size_t kMaxStreamedReply = 32 * 1024 * 1024;

// Truncates toward zero: 1.9 ms becomes 1 ms, and a positive duration under 1 ms becomes 0.
std::chrono::milliseconds Ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

int64_t SinceMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool ValidURL(const std::string& url) { return http::IsHTTPURL(url); }

Json Failure(std::string error) { return Json{{"success", false}, {"error", std::move(error)}}; }

// An unset variable and one set to nothing both come back as an empty string, so callers need only
// test empty().
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Removes every trailing slash, not just one, so that a path such as "/chat" can be appended
// without doubling it. A string made only of slashes becomes empty.
std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Json StringArray(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

// agent is meaningful only when found is true; a failed lookup leaves it default-constructed.
struct AgentClient::Lookup {
  bool found = false;
  agents::AgentInfo agent;
};

// The order of the members in the class matters here. config_ must come first because the later
// initializers read its settings (the parameter has been moved from), and breaker_ must precede
// guard_rails_, which keeps the raw pointer. http_timeout_ is fixed here, at 120 seconds when the
// settings give no positive default.
AgentClient::AgentClient(agents::AgentsConfig agents, events::EventBus* bus, std::shared_ptr<db::Database> db,
                         std::string self_id, std::string self_name)
    : config_(std::move(agents)),
      bus_(bus),
      db_(std::move(db)),
      self_id_(std::move(self_id)),
      self_name_(std::move(self_name)),
      http_timeout_(Ms(PositiveDuration(config_.settings.default_timeout).value_or(std::chrono::seconds(120)))),
      breaker_(NewCircuitBreaker(config_.settings)),
      guard_rails_(breaker_.get(), self_id_, config_.settings) {}

std::shared_ptr<AgentClient> NewAgentClient(const agents::AgentsConfig& agents, events::EventBus* bus,
                                            std::shared_ptr<db::Database> db, const std::string& self_id,
                                            const std::string& self_name) {
  return std::make_shared<AgentClient>(agents, bus, std::move(db), self_id, self_name);
}

void AgentClient::SetDiscoveryService(std::shared_ptr<PeerSource> discovery) {
  std::lock_guard<std::mutex> lk(discovery_mu_);
  discovery_ = std::move(discovery);
}

// Returns a copy of the shared pointer, so the caller can go on using the service without the lock
// even if SetDiscoveryService replaces it meanwhile.
std::shared_ptr<PeerSource> AgentClient::discovery() const {
  std::lock_guard<std::mutex> lk(discovery_mu_);
  return discovery_;
}

// A running discovery replaces the configured list entirely; the two are not merged. A configured
// peer that discovery does not return is therefore not found while it runs.
std::vector<agents::AgentInfo> AgentClient::Peers() const {
  auto d = discovery();
  if (d && d->IsRunning()) return d->GetAgents();
  return config_.available_agents;
}

// Blocks the calling thread while it waits. With discovery running there are three passes and two
// waits, so an unknown id costs about 4 seconds at the default wait of 2. Without it the
// configured list cannot change, and the first miss is final.
AgentClient::Lookup AgentClient::FindAgent(const std::string& agent_id) const {
  constexpr int kLookups = 3;
  for (int attempt = 1;; ++attempt) {
    // The list is fetched anew on each pass, so a peer discovered during the wait can be found.
    // The match is copied out because the list is a temporary.
    for (const auto& a : Peers()) {
      if (a.id == agent_id) return Lookup{true, a};
    }
    auto d = discovery();
    if (!(d && d->IsRunning()) || attempt >= kLookups) return Lookup{};
    log::Printf("⚠️  Agent {} not found (attempt {}/{}), retrying in {}...", agent_id, attempt, kLookups,
                FormatDuration(std::chrono::seconds(2)));
    std::this_thread::sleep_for(lookup_wait_);
  }
}

// Both id and URL must match, apart from trailing slashes. A discovered peer that uses a
// configured id at a different URL does not count as configured.
bool AgentClient::IsConfiguredPeer(const agents::AgentInfo& peer) const {
  for (const auto& a : config_.available_agents) {
    if (a.id == peer.id && TrimSlash(a.url) == TrimSlash(peer.url)) return true;
  }
  return false;
}

// The peer's own timeout wins, then the default from the settings, then the fallback. With neither
// of the first two usable, a plain call gets 120 seconds and a streaming one 300, as passed by the
// callers.
std::chrono::milliseconds AgentClient::CallTimeout(const agents::AgentInfo& peer,
                                                   std::chrono::milliseconds fallback) const {
  if (auto d = PositiveDuration(peer.timeout)) return Ms(*d);
  if (auto d = PositiveDuration(config_.settings.default_timeout)) return Ms(*d);
  return fallback;
}

// Builds the headers for both chat paths. The key travels as X-API-Key for A2A and as X-Agent-Key
// for /chat, and only the A2A branch may fall back to the environment key.
http::Headers AgentClient::PeerHeaders(const Context& ctx, const agents::AgentInfo& peer, bool a2a) const {
  http::Headers h;
  if (a2a) {
    // Our own key goes only to peers that the configuration lists: anyone
    // on the network can announce themselves through discovery.
    std::string key = peer.api_key;
    if (key.empty() && IsConfiguredPeer(peer)) key = Getenv("AGENT_API_KEY");
    if (!key.empty()) h.Set("X-API-Key", key);
  } else if (!peer.api_key.empty()) {
    h.Set("X-Agent-Key", peer.api_key);
  }
  h.Set("X-Agent-Caller-ID", self_id_);
  if (!self_name_.empty()) h.Set("X-Agent-Caller-Name", self_name_);
  // Values are absent when the context does not stem from an incoming request. The call chain then
  // starts fresh, and no request id or cancel URL is sent.
  const std::optional<RequestValues> rv = GetRequestValues(ctx);
  if (config_.settings.track_call_chain) {
    AddCallContextHeaders(h, rv ? rv->call_context : FreshCallContext(), self_id_);
  }
  if (rv && !rv->request_id.empty()) {
    h.Set("X-Agent-Request-ID", rv->request_id);
    // The cancel URL points at our configured address when we have one; the
    // caller's Host header is only the last resort.
    std::string base = config::GetConfig().Snapshot()->public_url;
    if (base.empty()) base = Getenv("AGENT_URL");
    if (base.empty()) base = rv->base_url;
    base = TrimSlash(base);
    // With request id r1 the path is /requests/r1/cancel under the trimmed base. If all three
    // sources are empty the header is left out, so the peer never gets a relative URL.
    if (!base.empty()) h.Set("X-Agent-Cancel-Callback", base + "/requests/" + rv->request_id + "/cancel");
  }
  if (tools::IsTestModeActive(ctx)) h.Set("X-Test-Mode", "true");
  return h;
}

// Without a bus this does nothing, and the result of publishing is dropped, so events cannot
// change the outcome of a call.
void AgentClient::Publish(const char* type, const char* level, Json data) const {
  if (!bus_) return;
  auto ev = events::NewEvent("AGENT", type, level);
  ev.data = std::move(data);
  (void)bus_->Publish(std::move(ev));
}

// Hands the whole exchange to the a2a helpers, including the retry settings. A non-null cb selects
// the streaming helper and the longer fallback timeout.
CallResult AgentClient::CallA2A(const Context& ctx, const agents::AgentInfo& peer, const std::string& agent_id,
                                const std::string& message, const std::string& thread_id,
                                const tools::StreamCallback* cb) {
  a2a::PeerCall call;
  call.ctx = ctx;
  call.peer_name = peer.name;
  call.url = TrimSlash(peer.url);
  call.message = message;
  call.thread_id = thread_id;
  call.headers = PeerHeaders(ctx, peer, true);
  call.timeout = CallTimeout(peer, cb ? std::chrono::milliseconds(std::chrono::seconds(300))
                                      : std::chrono::milliseconds(std::chrono::seconds(120)));
  call.retry_count = config_.settings.retry_count;
  call.retry_delay = Ms(PositiveDuration(config_.settings.retry_delay).value_or(std::chrono::seconds(2)));
  // The two callbacks hold a raw pointer to the breaker this client owns, so they must not run
  // after the client is gone. agent_id is captured by copy.
  CircuitBreaker* b = breaker_.get();
  call.record_success = [b, agent_id] { b->RecordSuccess(agent_id); };
  call.record_failure = [b, agent_id] { b->RecordFailure(agent_id); };
  call.bus = bus_;
  a2a::PeerResult r = cb ? a2a::CallAgentA2AStreaming(call, *cb) : a2a::CallAgentA2A(call);
  CallResult out;
  out.success = r.success;
  out.agent_id = agent_id;
  out.agent_name = peer.name;
  out.response = r.response;
  out.error = r.error;
  out.duration_ms = r.timed ? r.duration_ms : 0;
  return out;
}

// *peer is written only on the path that returns nullopt; on every other path the caller must not
// use it.
std::optional<CallResult> AgentClient::Admit(const Context& ctx, const std::string& agent_id,
                                             const std::string& message, const std::string& thread_id,
                                             const tools::StreamCallback* cb, agents::AgentInfo* peer) {
  CallResult res;
  res.agent_id = agent_id;
  if (ctx.Done()) {
    res.error = "request cancelled";
    return res;
  }
  const std::optional<RequestValues> rv = GetRequestValues(ctx);
  const CallContext cc = rv ? rv->call_context : FreshCallContext();
  // The guard rails run before the lookup, so a blocked call does not pay for the waits in
  // FindAgent. They judge the caller's chain together with the target id.
  if (auto block = guard_rails_.ValidateCall(&cc, agent_id)) {
    log::Printf("🛡️ Guard rail blocked call to {}: {}", agent_id, block->message);
    // Only the plain call reports the block on the bus; the streaming caller
    // sees it in its result.
    if (!cb) {
      Publish("agent_call_blocked", "warn",
              Json{{"target_agent_id", agent_id},
                   {"block_type", block->type},
                   {"reason", block->message},
                   {"call_depth", cc.call_depth},
                   {"call_chain", StringArray(cc.call_chain)}});
    }
    res.error = "GUARD_RAIL_BLOCKED: " + block->message;
    return res;
  }
  Lookup found = FindAgent(agent_id);
  if (!found.found) {
    res.error = "agent not found: " + agent_id;
    return res;
  }
  res.agent_name = found.agent.name;
  if (!found.agent.enabled) {
    res.error = "agent is disabled: " + found.agent.name;
    return res;
  }
  // The feature must be present and true; a peer that lists a2a as false goes on to /chat.
  if (auto f = found.agent.features.find("a2a"); f != found.agent.features.end() && f->second) {
    return CallA2A(ctx, found.agent, agent_id, message, thread_id, cb);
  }
  *peer = std::move(found.agent);
  return std::nullopt;
}

// Shared by the plain and streaming calls. The stream flag sets both the body field and the Accept
// header, so the two always agree. An empty thread_id is left out of the body rather than sent as
// an empty string.
http::ClientRequest AgentClient::ChatRequest(const Context& ctx, const agents::AgentInfo& peer,
                                             const std::string& message, const std::string& thread_id, bool stream,
                                             std::chrono::milliseconds timeout) const {
  Json body = Json::object();
  body["message"] = message;
  body["stream"] = stream;
  if (!thread_id.empty()) body["thread_id"] = thread_id;
  http::ClientRequest req;
  req.method = "POST";
  req.url = TrimSlash(peer.url) + "/chat";
  req.body = json::Marshal(body);
  req.timeout = timeout;
  req.headers = PeerHeaders(ctx, peer, false);
  req.headers.Set("Content-Type", "application/json");
  if (stream) req.headers.Set("Accept", "text/event-stream");
  return req;
}

CallResult AgentClient::CallAgentWithContext(const Context& ctx, const std::string& agent_id,
                                             const std::string& message, const std::string& /*context_level*/,
                                             const std::string& thread_id) {
  agents::AgentInfo peer;
  if (auto done = Admit(ctx, agent_id, message, thread_id, nullptr, &peer)) return std::move(*done);
  CallResult res;
  res.agent_id = agent_id;
  res.agent_name = peer.name;

  const auto timeout = CallTimeout(peer, std::chrono::seconds(120));
  Publish("agent_call_started", "info",
          Json{{"target_agent_id", agent_id}, {"target_agent_name", peer.name}, {"message_length", message.size()}});
  const auto start = Clock::now();
  const http::ClientRequest req = ChatRequest(ctx, peer, message, thread_id, false, timeout);

  // Every cancelled exit goes through here and leaves the breaker untouched, since a caller giving
  // up says nothing about the peer's health.
  auto cancelled = [&] {
    res.error = "request cancelled";
    res.duration_ms = SinceMs(start);
    return res;
  };
  const auto delay = Ms(PositiveDuration(config_.settings.retry_delay).value_or(std::chrono::seconds(2)));
  // retry_count counts the extra tries: 2 means up to three requests. A value below zero would
  // skip the loop and end as "unknown error".
  const int64_t attempts = config_.settings.retry_count + 1;
  std::optional<http::ClientResponse> ok_resp;
  // The last attempt's failure: its transport error, or its status with the
  // peer's reason.
  std::string last_error;
  for (int64_t i = 0; i < attempts; ++i) {
    if (ctx.Done()) return cancelled();
    // The URL does not change between attempts, so continue skips the request and the wait, and
    // the call ends in the common failure path below.
    if (!ValidURL(peer.url)) {
      last_error = "failed to create request: invalid peer URL \"" + peer.url + "\"";
      continue;
    }
    auto resp = http::Do(ctx, req);
    // Cancellation is checked again before the response is looked at, so that a request aborted by
    // the caller is not taken for a peer failure.
    if (ctx.Done()) return cancelled();
    // Only 200 counts as an answer; other statuses, even 201, are treated as failures and retried.
    if (resp.ok() && resp->status == 200) {
      ok_resp = std::move(*resp);
      break;
    }
    last_error = resp.ok() ? http::StatusError(req, *resp) : resp.error().message();
    // No wait after the last attempt. The event names the attempt about to start, counted from 1:
    // after the first failure i is 0 and it reports 2.
    if (i + 1 < attempts) {
      if (!ctx.SleepFor(delay)) return cancelled();
      Publish("agent_call_retry", "warn", Json{{"target_agent", peer.name}, {"attempt", i + 2}, {"error", last_error}});
    }
  }
  if (!ok_resp) {
    res.error = last_error.empty() ? "unknown error" : last_error;
    res.duration_ms = SinceMs(start);
    // The breaker gets one failure for the whole call, however many attempts were made. It is
    // recorded before the event is built, so circuit_state shows the state that includes this
    // failure.
    breaker_->RecordFailure(agent_id);
    Publish("agent_call_failed", "error",
            Json{{"target_agent", peer.name},
                 {"duration_ms", res.duration_ms},
                 {"error", res.error},
                 {"circuit_state", breaker_->GetState(agent_id)}});
    return res;
  }
  // The body is read after the retry loop, so a failure while reading or parsing it is final and
  // does not send the message again.
  auto text = ok_resp->ReadAll();
  res.duration_ms = SinceMs(start);
  if (!text.ok()) {
    if (ctx.Done()) return cancelled();
    res.error = "failed to read response: " + text.error().message();
    return res;
  }
  Json reply;
  std::string perr;
  if (!json::Parse(*text, &reply, &perr) || !reply.is_object()) {
    res.error = "failed to parse response: " + (perr.empty() ? std::string("not a JSON object") : perr);
    return res;
  }
  // A 200 reply still has to say success. Otherwise the breaker counts a failure and the peer's
  // error text is returned, without a retry.
  if (json::GetBool(reply, "success")) {
    breaker_->RecordSuccess(agent_id);
    res.success = true;
    res.response = json::GetString(reply, "response");
    res.thread_id = json::GetString(reply, "thread_id");
    Publish("agent_call_completed", "info",
            Json{{"target_agent", peer.name},
                 {"duration_ms", res.duration_ms},
                 {"response_length", res.response.size()},
                 {"thread_id", res.thread_id}});
    return res;
  }
  breaker_->RecordFailure(agent_id);
  res.error = json::GetString(reply, "error");
  if (res.error.empty()) res.error = "agent returned success=false";
  return res;
}

namespace {

// What a peer's /chat event stream said, read up to its end, an over-long
// line, a reply grown too large, a read failure or the caller's cancellation.
struct PeerStream {
  std::string gathered;
  std::string thread_id;
  std::string peer_error;
  // Consulted only together with peer_error: an error followed by done does not fail the call.
  bool saw_done = false;
  bool too_large = false;
};

// Relays events through emit as they arrive and gathers the text for the final result. It returns
// no verdict: the caller must check the context, the body's error and the returned fields to learn
// why reading stopped.
PeerStream ReadPeerStream(const Context& ctx, http::ResponseBody& body,
                          const std::function<void(const tools::ToolStreamEvent&)>& emit) {
  PeerStream out;
  std::string line;
  while (body.ReadLine(&line, kMaxStreamLine)) {
    if (ctx.Done()) break;
    // Lines without the "data: " prefix are skipped, which covers the blank separators and
    // comments of an event stream. The prefix is six characters long, hence substr(6) below.
    if (line.rfind("data: ", 0) != 0) continue;
    Json ev;
    // A line that is not a JSON object is ignored rather than ending the stream.
    if (!json::Parse(std::string_view(line).substr(6), &ev) || !ev.is_object()) continue;
    const std::string type = json::GetString(ev, "type");
    if (type == "content") {
      std::string piece = json::GetString(ev, "content");
      // Checked before appending, so gathered never exceeds the limit and the piece that would
      // cross it is neither stored nor emitted. A total of exactly 33554432 bytes still passes.
      if (out.gathered.size() + piece.size() > kMaxStreamedReply) {
        out.too_large = true;
        break;
      }
      out.gathered += piece;
      emit(tools::NewChunkEvent(piece));
    } else if (type == "thread_id") {
      out.thread_id = json::GetString(ev, "thread_id");
    } else if (type == "tool_call" || type == "tool_use") {
      emit(tools::NewLogEvent("Agent using tool: " + json::GetString(ev, "tool_name")));
    } else if (type == "tool_result") {
      emit(tools::NewLogEvent("Tool completed"));
    } else if (type == "error") {
      // The reason may come in either field. Reading goes on after an error, and a later error
      // event replaces this one.
      std::string e = json::GetString(ev, "error");
      if (e.empty()) e = json::GetString(ev, "content");
      out.peer_error = e;
      emit(tools::NewErrorEvent(e));
    } else if (type == "done") {
      // Does not leave the loop; lines after done are still read until the body ends.
      out.saw_done = true;
    }
  }
  return out;
}

}  // namespace

// Sends the request once, with no retry, because pieces already given to the callback could not be
// taken back. The callback runs on the calling thread for the /chat path, so a slow one delays
// reading.
CallResult AgentClient::CallAgentStreamingWithContext(const Context& ctx, const std::string& agent_id,
                                                      const std::string& message, const std::string& /*context_level*/,
                                                      const std::string& thread_id,
                                                      const tools::StreamCallback& callback) {
  // An empty callback is allowed; events are then dropped while the reply is still gathered.
  auto emit = [&](const tools::ToolStreamEvent& ev) {
    if (callback) callback(ev);
  };
  agents::AgentInfo peer;
  if (auto done = Admit(ctx, agent_id, message, thread_id, &callback, &peer)) return std::move(*done);
  CallResult res;
  res.agent_id = agent_id;
  res.agent_name = peer.name;

  emit(tools::NewProgressEvent("Connecting to agent...", 0.1));
  Publish("agent_call_started", "info",
          Json{{"target_agent_id", agent_id},
               {"target_agent_name", peer.name},
               {"message_length", message.size()},
               {"streaming", true}});
  if (!ValidURL(peer.url)) {
    res.error = "failed to create request: invalid peer URL \"" + peer.url + "\"";
    return res;
  }
  const http::ClientRequest req =
      ChatRequest(ctx, peer, message, thread_id, true, CallTimeout(peer, std::chrono::seconds(300)));

  emit(tools::NewProgressEvent("Agent responding...", 0.2));
  const auto start = Clock::now();
  auto resp = http::Do(ctx, req);
  if (!resp.ok()) {
    res.duration_ms = SinceMs(start);
    // As in the plain call, cancellation is told apart first so that it does not count against the
    // peer.
    if (ctx.Done()) {
      res.error = "request cancelled";
      return res;
    }
    breaker_->RecordFailure(agent_id);
    res.error = "request failed: " + resp.error().message();
    return res;
  }
  if (resp->status != 200) {
    res.error = http::StatusError(req, *resp);
    breaker_->RecordFailure(agent_id);
    res.duration_ms = SinceMs(start);
    return res;
  }
  PeerStream got = ReadPeerStream(ctx, *resp->body, emit);
  res.thread_id = got.thread_id;
  // The read error is saved before the body is closed, so the verdict below rests on the reading
  // itself.
  const Error read_err = resp->body->error();
  resp->body->Close();
  res.duration_ms = SinceMs(start);
  // Set before the checks, so a cancelled or failed call still returns the text received so far
  // next to its error.
  res.response = got.gathered;
  if (ctx.Done()) {
    res.error = "request cancelled";
    return res;
  }
  // A stream that broke, held an over-long line, or ended on the peer's
  // error without finishing is a failed call.
  if (read_err || got.too_large || (!got.peer_error.empty() && !got.saw_done)) {
    breaker_->RecordFailure(agent_id);
    res.error = read_err ? "stream read failed: " + read_err.message()
                : got.too_large
                    ? "stream read failed: reply larger than " + std::to_string(kMaxStreamedReply) + " bytes"
                    : "agent reported an error: " + got.peer_error;
    return res;
  }
  breaker_->RecordSuccess(agent_id);
  emit(tools::NewProgressEvent("Complete", 1.0));
  Publish("agent_call_completed", "info",
          Json{{"target_agent", peer.name},
               {"duration_ms", res.duration_ms},
               {"response_length", got.gathered.size()},
               {"thread_id", res.thread_id},
               {"streaming", true}});
  res.success = true;
  return res;
}

// Within one filter a single match is enough; across the two filters both must match. With tags
// {a, b} and capabilities {c}, a peer tagged b that has c is listed, and one tagged a without c is
// not. Comparison is exact.
Json AgentClient::GetAvailableAgents(const std::vector<std::string>& tags,
                                     const std::vector<std::string>& capabilities) const {
  auto any_of = [](const std::vector<std::string>& have, const std::vector<std::string>& want) {
    for (const auto& h : have) {
      for (const auto& w : want) {
        if (h == w) return true;
      }
    }
    return false;
  };
  Json list = Json::array();
  for (const auto& a : Peers()) {
    if (!a.enabled) continue;
    if (!tags.empty() && !any_of(a.tags, tags)) continue;
    if (!capabilities.empty() && !any_of(a.capabilities, capabilities)) continue;
    Json features = Json::object();
    for (const auto& [k, v] : a.features) features[k] = v;
    // The status is the same for each listed peer, since disabled ones were skipped above; no peer
    // is contacted here. A peer without features gets null, not an empty object.
    list.push_back(Json{{"id", a.id},
                        {"name", a.name},
                        {"description", a.description},
                        {"capabilities", StringArray(a.capabilities)},
                        {"tags", StringArray(a.tags)},
                        {"features", a.features.empty() ? Json(nullptr) : features},
                        {"status", "available"}});
  }
  return list;
}

namespace {

// One request of the delegation family: 2xx in `ok_statuses` decodes the
// object; anything else is "HTTP %d: %s".
Result<Json> Exchange(const http::ClientRequest& req, std::initializer_list<int> ok_statuses) {
  if (!ValidURL(req.url)) return Error::New("failed to create request: invalid peer URL \"" + req.url + "\"");
  auto resp = http::Fetch(Context::Background(), req);
  if (!resp.ok()) return Error::New("request failed: " + resp.error().message());
  bool ok = false;
  for (int s : ok_statuses) ok = ok || resp->status == s;
  if (!ok) return Error::New("HTTP " + std::to_string(resp->status) + ": " + resp->body);
  Json j;
  std::string err;
  if (!json::Parse(resp->body, &j, &err) || !j.is_object()) {
    return Error::New("failed to parse response: " + (err.empty() ? std::string("not a JSON object") : err));
  }
  return j;
}

}  // namespace

// Returns the peer's own JSON object with agent_id and agent_name added, or success=false with an
// error. The lookup may wait as described at FindAgent, and then http_timeout_ applies rather than
// the peer's own timeout.
Json AgentClient::DelegateTask(const std::string& agent_id, const std::string& title, const std::string& description,
                               int64_t priority, bool test_mode, const std::string& execute_at) {
  Lookup found = FindAgent(agent_id);
  if (!found.found) return Failure("agent not found: " + agent_id);
  const auto& peer = found.agent;
  if (!peer.enabled) return Failure("agent is disabled: " + peer.name);
  // A missing entry and one set to false are both refused, before any request is made.
  auto f = peer.features.find("tasks");
  if (f == peer.features.end() || !f->second) {
    return Failure("agent " + peer.name + " does not have tasks feature enabled");
  }
  Json body = Json::object();
  body["title"] = title;
  body["description"] = description;
  body["priority"] = priority;
  body["source"] = "delegated";
  body["delegator_id"] = self_id_;
  if (!execute_at.empty()) body["execute_at"] = execute_at;
  http::ClientRequest req;
  req.method = "POST";
  req.url = TrimSlash(peer.url) + "/tasks";
  req.body = json::Marshal(body);
  req.timeout = http_timeout_;
  req.headers.Set("Content-Type", "application/json");
  if (!peer.api_key.empty()) req.headers.Set("X-Agent-Key", peer.api_key);
  req.headers.Set("X-Delegator-ID", self_id_);
  req.headers.Set("X-Agent-Caller-ID", self_id_);
  if (!self_name_.empty()) req.headers.Set("X-Agent-Caller-Name", self_name_);
  // Test mode is passed on when either the caller or the current configuration asks for it; the
  // configuration is read anew on each call.
  if (test_mode || config::GetConfig().Snapshot()->test_mode) req.headers.Set("X-Test-Mode", "true");
  auto got = Exchange(req, {200, 201});
  if (!got.ok()) return Failure(got.error().message());
  Json out = std::move(*got);
  // Written after the peer's reply is taken over, so these two replace any values of the same name
  // that the peer sent.
  out["agent_id"] = agent_id;
  out["agent_name"] = peer.name;
  return out;
}

Json AgentClient::CheckDelegatedTask(const std::string& agent_id, const std::string& task_id) {
  Lookup found = FindAgent(agent_id);
  if (!found.found) return Failure("agent not found: " + agent_id);
  const auto& peer = found.agent;
  if (!peer.enabled) return Failure("agent is disabled: " + peer.name);
  http::ClientRequest req;
  // Escaping keeps the id within one path segment, so an id containing a slash does not change the
  // path.
  req.url = TrimSlash(peer.url) + "/tasks/" + http::PathEscape(task_id);
  req.timeout = http_timeout_;
  if (!peer.api_key.empty()) req.headers.Set("X-Agent-Key", peer.api_key);
  auto got = Exchange(req, {200});
  if (!got.ok()) return Failure(got.error().message());
  Json out = std::move(*got);
  out["agent_id"] = agent_id;
  out["agent_name"] = peer.name;
  return out;
}

Json AgentClient::GetAgentActivity(const std::string& agent_id, const std::string& since, int64_t limit) {
  Lookup found = FindAgent(agent_id);
  if (!found.found) return Failure("agent not found: " + agent_id);
  const auto& peer = found.agent;
  if (!peer.enabled) return Failure("agent is disabled: " + peer.name);
  http::ClientRequest req;
  // since is escaped because characters such as & or + have a meaning of their own in a query;
  // limit is sent as given, without a range check.
  req.url = TrimSlash(peer.url) + "/activity?since=" + http::QueryEscape(since) + "&limit=" + std::to_string(limit);
  req.timeout = http_timeout_;
  if (!peer.api_key.empty()) req.headers.Set("X-Agent-Key", peer.api_key);
  auto got = Exchange(req, {200});
  if (!got.ok()) return Failure(got.error().message());
  Json out = std::move(*got);
  // Set whatever the peer's object contains: reaching this line means the exchange gave a 200 and
  // a JSON object.
  out["success"] = true;
  out["agent_name"] = peer.name;
  return out;
}

}  // namespace tolvex::agents
