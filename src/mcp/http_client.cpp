#include "mcp/http_client.h"

#include <algorithm>
#include <tuple>

#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/timefmt.h"

namespace tolvex::mcp {

namespace {

constexpr const char* kAccept = "application/json, text/event-stream";
constexpr const char* kAcceptStreaming = "text/event-stream, application/json";
constexpr size_t kMaxSSELine = 10 * 1024 * 1024;
// The server's own stream carries notices and the server's requests, each a
// small message: a longer line ends the stream.
constexpr size_t kMaxStreamLine = 1024 * 1024;
// The server's own stream is opened again after it ends: at first after
// 100 ms, then twice as long each time up to 30 s. Only a stream that stayed
// open 5 s starts the wait over; one that opens and closes at once, or breaks
// on a line that never ends, waits longer each time like a refused one.
constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kLongestPause = std::chrono::seconds(30);
constexpr auto kHealthyStream = std::chrono::seconds(5);
constexpr size_t kMaxBody = 64 * 1024 * 1024;

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// The rest of a "data:" line, trimmed; nullopt for other lines.
std::optional<std::string> DataOf(std::string_view raw_line) {
  std::string line = Trim(raw_line);
  if (line.rfind("data:", 0) != 0) return std::nullopt;
  return Trim(std::string_view(line).substr(5));
}

bool MentionsSession(std::string_view body) {
  constexpr std::string_view kWord = "session";
  for (size_t i = 0; i + kWord.size() <= body.size(); ++i) {
    size_t k = 0;
    while (k < kWord.size() && (body[i + k] | 0x20) == kWord[k]) ++k;
    if (k == kWord.size()) return true;
  }
  return false;
}

// A status other than 200. A request that carried a session and is answered
// 404 (as the transport prescribes for an unknown session) or 400 naming the
// session (as some servers answer) was refused for its session: the server
// has forgotten it, and ErrSessionLost() is the cause.
Error StatusFailure(int status, const std::string& body, const std::string& session_sent) {
  std::string msg = "server returned status " + std::to_string(status) + ": " + body;
  if (!session_sent.empty() && (status == 404 || (status == 400 && MentionsSession(body)))) {
    return Error::WithCause(std::move(msg), ErrSessionLost());
  }
  return Error::New(std::move(msg));
}

Error RPCFailure(const Response& r) {
  return Error::New("RPC error " + std::to_string(r.error->code) + ": " + r.error->message);
}

// The reply to a request, decoded; an RPC error in it is a failure. A
// reply that does not decode fails with `what` and the decoder's error,
// followed by the body when one is given.
Result<Response> TakeReply(const Message& m, std::string_view what, const std::string* body = nullptr) {
  auto r = DecodeResponse(m.raw);
  if (!r.ok()) {
    if (body) return Error::New(std::string(what) + ": " + r.error().message() + " (body: " + *body + ")");
    return Error::Wrap(std::string(what), r.error());
  }
  if (r->error) return RPCFailure(*r);
  return r;
}

}  // namespace

const Error& ErrSessionLost() {
  static const Error e = Error::New("the server does not know the session");
  return e;
}

HTTPClient::HTTPClient(std::string name, std::string url, std::map<std::string, std::string> headers,
                       std::chrono::milliseconds timeout)
    : name_(std::move(name)), url_(std::move(url)), headers_(std::move(headers)), timeout_(timeout) {
  std::tie(life_, end_life_) = Context::WithCancel(Context::Background());
}

Context HTTPClient::Life() const {
  std::shared_lock lk(mu_);
  return life_;
}

HTTPClient::~HTTPClient() { StopListening(); }

std::vector<std::string> HTTPClient::ParseSSEMessages(std::string_view body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    auto data = DataOf(body.substr(pos, nl - pos));
    if (data && !data->empty()) out.push_back(std::move(*data));
    pos = nl + 1;
  }
  return out;
}

std::string HTTPClient::SessionID() const {
  std::shared_lock lk(mu_);
  return session_id_;
}

http::ClientRequest HTTPClient::NewPost(std::string body, const char* accept) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url_;
  req.body = std::move(body);
  req.timeout = timeout_;
  req.headers.Set("Content-Type", "application/json");
  // Streamable HTTP servers refuse a POST without it (notifications too).
  req.headers.Set("Accept", accept);
  std::string sid = SessionID();
  if (!sid.empty()) req.headers.Set("Mcp-Session-Id", sid);
  for (const auto& [k, v] : headers_) req.headers.Set(k, v);
  return req;
}

Result<http::ClientResponse> HTTPClient::Exchange(const Context& ctx, std::string body, const char* accept,
                                                  std::string* session_sent) {
  http::ClientRequest req = NewPost(std::move(body), accept);
  *session_sent = req.headers.Get("Mcp-Session-Id");
  auto resp = http::Do(ctx, req);
  if (!resp.ok()) return Error::Wrap("request failed", resp.error());
  std::string sid = resp->headers.Get("Mcp-Session-Id");
  if (!sid.empty()) {
    std::unique_lock lk(mu_);
    session_id_ = sid;
  }
  return resp;
}

Error HTTPClient::PostOneWay(const Context& ctx, std::string body) {
  auto resp = http::Fetch(ctx, NewPost(std::move(body), kAccept), 1 << 20);
  return resp.ok() ? Error() : resp.error();
}

void HTTPClient::Answer(const Context& ctx, const Message& request) {
  if (Error err = PostOneWay(ctx, AnswerServerRequest(request))) {
    std::unique_lock lk(mu_);
    if (auto more = unanswered_.Note()) {
      log::Printf("⚠️ MCP [{}]: Failed to answer {}: {}{}", name_, request.method, err.message(), *more);
    }
  }
}

bool HTTPClient::Route(const Context& ctx, const Message& m, const ProgressCallback* cb) {
  switch (m.kind) {
    case MessageKind::kResponse:
      return true;
    case MessageKind::kServerRequest:
      Answer(ctx, m);
      return false;
    case MessageKind::kNotification:
      if (m.method == kToolsListChanged) {
        ToolsChanged();
        return false;
      }
      if (cb && *cb) {
        ParsedNotification n = ParseNotification(m.method, m.params);
        (*cb)(n.kind, n.message, n.level, n.progress, n.total);
      }
      return false;
    default:
      return false;
  }
}

Result<Response> HTTPClient::DoRequest(const Context& ctx, std::string_view method,
                                       const std::optional<OrderedJson>& params, std::string* session_sent) {
  std::string sent;
  auto resp = Exchange(ctx, EncodeRequest(NextID(), method, params), kAccept, &sent);
  if (session_sent) *session_sent = sent;
  if (!resp.ok()) return resp.error();
  auto body = resp->ReadAll(kMaxBody);
  if (!body.ok()) return Error::Wrap("failed to read response", body.error());
  if (resp->status != 200) return StatusFailure(resp->status, *body, sent);
  bool sse =
      resp->headers.Get("Content-Type").find("text/event-stream") != std::string::npos || body->rfind("event:", 0) == 0;
  if (sse) {
    for (const auto& payload : ParseSSEMessages(*body)) {
      Message m = ClassifyMessage(payload);
      if (Route(Life(), m, nullptr)) return TakeReply(m, "failed to decode SSE response");
    }
    return Error::New("no response found in SSE stream (body: " + Truncate(*body, 500) + ")");
  }
  Message m = ClassifyMessage(*body);
  if (m.kind != MessageKind::kResponse) {
    std::string why = m.kind == MessageKind::kInvalid ? "invalid JSON-RPC reply" : "not a reply";
    return Error::New("failed to decode response: " + why + " (body: " + *body + ")");
  }
  return TakeReply(m, "failed to decode response", &*body);
}

Result<Response> HTTPClient::DoRequestStreaming(const Context& ctx, std::string_view method,
                                                const std::optional<OrderedJson>& params, const ProgressCallback& cb,
                                                std::string* session_sent) {
  std::string sent;
  auto resp = Exchange(ctx, EncodeRequest(NextID(), method, params), kAcceptStreaming, &sent);
  if (session_sent) *session_sent = sent;
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) {
    auto body = resp->ReadAll(kMaxBody);
    return StatusFailure(resp->status, body.ok() ? *body : "", sent);
  }
  if (resp->headers.Get("Content-Type").find("text/event-stream") == std::string::npos) {
    auto body = resp->ReadAll(kMaxBody);
    if (!body.ok()) return Error::Wrap("failed to read response", body.error());
    Message m = ClassifyMessage(*body);
    if (m.kind != MessageKind::kResponse) return Error::New("failed to decode response: invalid JSON-RPC reply");
    return TakeReply(m, "failed to decode response");
  }
  std::string line;
  while (resp->body->ReadLine(&line, kMaxSSELine)) {
    auto data = DataOf(line);
    if (!data || data->empty()) continue;
    Message m = ClassifyMessage(*data);
    if (Route(Life(), m, &cb)) {
      resp->body->Close();
      return TakeReply(m, "failed to decode SSE response");
    }
  }
  Error err = resp->body->error();
  if (err) return Error::Wrap("error reading SSE stream", err);
  if (ctx.Done()) return Error::Wrap("error reading SSE stream", ctx.Err());
  return Error::New("SSE stream ended without response");
}

void HTTPClient::SendNotification(std::string_view method, const std::optional<OrderedJson>& params) {
  Notify(Life(), method, params);
}

void HTTPClient::Notify(const Context& ctx, std::string_view method, const std::optional<OrderedJson>& params) {
  if (Error err = PostOneWay(ctx, EncodeNotification(method, params))) {
    log::Printf("⚠️ MCP [{}]: Notification failed: {}", name_, err.message());
  }
}

Error HTTPClient::Initialize() {
  std::lock_guard init(init_mu_);
  return InitializeLocked(Life());
}

Error HTTPClient::InitializeLocked(const Context& ctx) {
  {
    std::shared_lock lk(mu_);
    if (initialized_) return {};
  }
  auto r = DoRequest(ctx, "initialize", InitializeParams(false));
  if (!r.ok()) return Error::Wrap("initialize failed", r.error());
  auto info = ParseInitializeResult(r->result);
  if (!info.ok()) return Error::Wrap("failed to parse initialize result", info.error());
  {
    std::unique_lock lk(mu_);
    server_info_ = *info;
    initialized_ = true;
  }
  log::Printf("🔌 MCP [{}]: Initialized - server={} version={}", name_, info->name, info->version);
  Notify(ctx, "notifications/initialized", std::nullopt);
  if (info->tools_list_changed) StartListening();
  return {};
}

void HTTPClient::StartListening() {
  // The listener's own new session: it listens already (or is stopping).
  if (std::this_thread::get_id() == listening_thread_.load()) return;
  std::lock_guard lk(listen_mu_);
  if (listener_.joinable()) return;
  auto [ctx, cancel] = Context::WithCancel(Life());
  stop_listening_ = cancel;
  listener_ = std::thread([this, ctx = ctx] { Listen(ctx); });
}

void HTTPClient::StopListening() {
  std::thread t;
  {
    std::lock_guard lk(listen_mu_);
    stop_listening_();
    stop_listening_ = CancelFunc();
    t = std::move(listener_);
  }
  if (t.joinable()) t.join();
}

void HTTPClient::Listen(const Context& ctx) {
  listening_thread_ = std::this_thread::get_id();
  std::chrono::milliseconds pause = kFirstPause;
  // Whether the last refusal of the stream, for a lost session, made us a
  // new one: refused again on that, the server has no stream for us.
  bool rejoined = false;
  while (!ctx.Done()) {
    const std::string sid = SessionID();
    if (!sid.empty()) {
      http::ClientRequest req;
      req.method = "GET";
      req.url = url_;
      req.headers.Set("Accept", "text/event-stream");
      req.headers.Set("Mcp-Session-Id", sid);
      for (const auto& [k, v] : headers_) req.headers.Set(k, v);
      auto resp = http::Do(ctx, req);
      if (resp.ok() && resp->status == 405) {
        log::Printf("🔌 MCP HTTP [{}]: The server offers no stream of its own", name_);
        resp->body->Close();
        return;
      }
      if (resp.ok() && resp->status != 200) {
        // A server that no longer knows the session (restarted, perhaps
        // with other tools) gets a new one now, not at the next call.
        auto body = resp->ReadAll(1 << 20);
        if (StatusFailure(resp->status, body.ok() ? *body : "", sid).Is(ErrSessionLost())) {
          if (rejoined) {
            log::Printf("🔌 MCP HTTP [{}]: The server offers no stream of its own", name_);
            return;
          }
          Error e = Rejoin(sid, ctx);
          if (e) log::Printf("⚠️ MCP HTTP [{}]: New session failed: {}", name_, e.message());
          rejoined = !e;
        }
      }
      if (resp.ok() && resp->status == 200 &&
          resp->headers.Get("Content-Type").find("text/event-stream") != std::string::npos) {
        rejoined = false;
        const auto opened = Clock::now();
        std::string line;
        while (resp->body->ReadLine(&line, kMaxStreamLine)) {
          auto data = DataOf(line);
          if (!data || data->empty()) continue;
          Route(ctx, ClassifyMessage(*data), nullptr);
        }
        Error err = resp->body->error();
        const bool too_long = err && err.message().find("too long") != std::string::npos;
        if (too_long) {
          log::Printf(
              "⚠️ MCP HTTP [{}]: The server's stream sent a line longer than {} bytes; dropped, opened again in {}",
              name_, kMaxStreamLine, FormatDuration(pause));
        } else if (Clock::now() - opened >= kHealthyStream) {
          pause = kFirstPause;
        }
      }
      if (resp.ok()) resp->body->Close();
    }
    // The stream ended (the server went away or forgot the session): it is
    // opened again, on the session we have then.
    if (!ctx.SleepFor(pause)) break;
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
  }
}

Result<std::vector<ToolDefinition>> HTTPClient::ListTools() {
  {
    std::shared_lock lk(mu_);
    if (!initialized_) {
      lk.unlock();
      if (Error e = Initialize()) return e;
    }
  }
  auto tools = ListAllTools([&](const std::optional<OrderedJson>& params) -> Result<Json> {
    auto r = DoRequest(Life(), "tools/list", params);
    if (!r.ok()) return Error::Wrap("tools/list failed", r.error());
    return std::move(r->result);
  });
  if (!tools.ok()) return tools.error();
  std::unique_lock lk(mu_);
  if (auto more = listed_.Note()) log::Printf("🔧 MCP [{}]: Loaded {} tools{}", name_, tools->size(), *more);
  return tools;
}

Result<ToolCallResult> HTTPClient::DecodeToolResult(const Response& r) {
  auto res = ParseToolCallResult(r.result);
  if (!res.ok()) {
    log::Printf("⚠️ MCP [{}]: Failed to parse tool result: {}", name_, Truncate(json::Marshal(r.result), 500));
    return Error::Wrap("failed to parse tool result", res.error());
  }
  return res;
}

Error HTTPClient::InitializeFor(const char* call, const std::string& tool) {
  bool init;
  {
    std::shared_lock lk(mu_);
    init = initialized_;
  }
  if (init) return {};
  log::Printf("🔌 MCP HTTP [{}]: Auto-initializing for {} '{}'", name_, call, tool);
  return Initialize();
}

Error HTTPClient::Rejoin(const std::string& lost, const Context& ctx) {
  std::lock_guard init(init_mu_);
  {
    std::unique_lock lk(mu_);
    // Another call has made a new session meanwhile: use it.
    if (initialized_ && session_id_ != lost) return {};
    // A new session begins with an "initialize" that carries none.
    initialized_ = false;
    session_id_.clear();
  }
  log::Printf("🔌 MCP HTTP [{}]: Server no longer knows session {}; starting a new session", name_, lost);
  if (Error e = InitializeLocked(ctx)) return e;
  // A server that forgot our session has most likely been restarted, and
  // perhaps redeployed with other tools.
  ToolsChanged();
  return {};
}

Result<ToolCallResult> HTTPClient::CallOnSession(const Context& ctx, const std::string& tool,
                                                 const std::function<Result<Response>(std::string*)>& send) {
  std::string sent;
  auto r = send(&sent);
  if (!r.ok() && sent.empty() && !ctx.Done()) {
    // Sent while another call's new session was under way (its handshake
    // clears the old id first): once that handshake ends, a server that
    // uses sessions gets the call again on the new one.
    { std::lock_guard handshake(init_mu_); }
    if (!SessionID().empty()) r = send(&sent);
  }
  if (!r.ok() && r.error().Is(ErrSessionLost()) && !ctx.Done()) {
    if (Error e = Rejoin(sent, Life())) {
      log::Printf("⚠️ MCP HTTP [{}]: New session failed: {}", name_, e.message());
      return Error::WithCause("tools/call failed: " + r.error().message() + "; new session failed: " + e.message(),
                              ErrSessionLost());
    }
    log::Printf("🔌 MCP HTTP [{}]: Retrying '{}' on the new session", name_, tool);
    r = send(&sent);
  }
  if (!r.ok()) return Error::Wrap("tools/call failed", r.error());
  return DecodeToolResult(*r);
}

Result<ToolCallResult> HTTPClient::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  if (Error e = InitializeFor("tool call", name)) return e;
  return CallOnSession(
      ctx, name, [&](std::string* sent) { return DoRequest(ctx, "tools/call", ToolCallParams(name, args, ""), sent); });
}

Result<ToolCallResult> HTTPClient::CallToolStreaming(const Context& ctx, const std::string& name, const Json& args,
                                                     const ProgressCallback& cb) {
  if (Error e = InitializeFor("streaming tool call", name)) return e;
  if (!cb) return CallTool(ctx, name, args);
  return CallOnSession(ctx, name, [&](std::string* sent) {
    return DoRequestStreaming(ctx, "tools/call", ToolCallParams(name, args, ProgressToken(name)), cb, sent);
  });
}

std::optional<ServerInfo> HTTPClient::GetServerInfo() const {
  std::shared_lock lk(mu_);
  return server_info_;
}

void HTTPClient::Close() {
  {
    // What is under way ends now; a later use begins anew.
    std::unique_lock lk(mu_);
    end_life_();
    std::tie(life_, end_life_) = Context::WithCancel(Context::Background());
  }
  StopListening();
  std::unique_lock lk(mu_);
  initialized_ = false;
  session_id_.clear();
}

}  // namespace tolvex::mcp
