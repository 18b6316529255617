/*
 * Turns environment variables into upstream addresses, failed dials into readable errors, and a
 * model's tool call into a result with its bus records. For a tool call, BeginToolCall marks the
 * session, RunTool gives a ToolOutcome, and PublishToolOutcome sends that to the session's bus,
 * with a result trimmed by SanitizeValue. Workers keeps a thread list under a mutex, since running
 * workers may add to it while JoinAll empties it.
 */
#include "realtime/tooling.h"

#include <cstdlib>

#include "events/bus.h"
#include "events/event.h"
#include "mcp/section/section.h"
#include "platform/refused_write.h"
#include "platform/log.h"
#include "platform/websocket.h"
#include "platform/unicode.h"
#include "realtime/flat_json.h"
#include "stream/mcp_iface.h"

namespace tolvex::realtime {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

namespace {
std::string BaseFromEnv(const char* name, const char* def) {
  std::string v = Getenv(name);
  if (v.empty()) v = def;
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}
}  // namespace

std::string OpenAIRealtimeBaseURL() { return BaseFromEnv("OPENAI_REALTIME_URL", "wss://api.openai.com"); }
std::string GeminiLiveBaseURL() { return BaseFromEnv("GEMINI_LIVE_URL", "wss://generativelanguage.googleapis.com"); }
std::string ElevenLabsBaseURL() { return BaseFromEnv("ELEVENLABS_WS_URL", "wss://api.elevenlabs.io"); }

// Reads the status out of the error's text, so it depends on the dialer's wording: "bad handshake
// (HTTP 401)" builds 4, 40, 401. No error, or a text without the mark, gives 0.
int HandshakeStatus(const Error& err) {
  if (!err) return 0;
  const std::string& m = err.message();
  constexpr std::string_view kMark = "bad handshake (HTTP ";
  size_t at = m.find(kMark);
  if (at == std::string::npos) return 0;
  int code = 0;
  for (size_t i = at + kMark.size(); i < m.size() && m[i] >= '0' && m[i] <= '9'; ++i) code = code * 10 + (m[i] - '0');
  return code;
}

namespace {

// The service's words in a refusal's body, or "" when it has none.
std::string ServiceWords(const std::string& body) {
  constexpr size_t kMax = 500;
  auto text_of = [](const json::Json* v) -> std::string {
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  json::Json j;
  std::string words;
  if (json::Parse(body, &j) && j.is_object()) {
    // `error` goes before `detail`. An object gives its message and a string gives itself; an
    // object without a message leaves words empty, so the next key is tried.
    for (const char* key : {"error", "detail"}) {
      const json::Json* v = json::Find(j, key);
      if (v && v->is_object()) words = text_of(json::Find(*v, "message"));
      if (words.empty()) words = text_of(v);
      if (!words.empty()) break;
    }
    if (words.empty()) words = text_of(json::Find(j, "message"));
  } else if (!body.empty() && body.find('<') == std::string::npos) {
    // A plain text answer (not a page of HTML): its first line.
    words = body.substr(0, body.find_first_of("\r\n"));
  }
  size_t b = words.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  words = words.substr(b, words.find_last_not_of(" \t") - b + 1);
  if (words.size() > kMax) words = std::string(unicode::TruncateBytes(words, kMax)) + "...";
  // A plain text body has not come through the JSON parser, so its bytes may not be valid UTF-8.
  return json::ToValidUTF8(words);
}

}  // namespace

// The dial error's message stays in front, so HandshakeStatus still finds its mark in the new
// error, and the old one is kept as the cause.
Error WithServiceWords(const Error& dial_error, const std::string& refusal_body) {
  const std::string words = ServiceWords(refusal_body);
  if (!dial_error || words.empty()) return dial_error;
  return Error::WithCause(dial_error.message() + ": " + words, dial_error);
}

bool ClosedNormally(const Error& read_error) { return ws::CloseCode(read_error) == 1000; }

std::vector<tools::ToolDefinition> AssembleTools(const config::AgentConfig& cfg, const MCPToolLister& mcp) {
  std::vector<tools::ToolDefinition> defs;
  if (!cfg.llm.tools.empty()) defs = tools::GetToolsForNames(cfg.llm.tools);
  // An unset lister is an empty std::function, and calling that would throw.
  if (cfg.section<mcp::MCPConfig>() && cfg.section<mcp::MCPConfig>()->enabled && mcp) {
    for (auto& d : mcp(*cfg.section<mcp::MCPConfig>())) defs.push_back(std::move(d));
  }
  return defs;
}

// Copies the value recursively, with depth 0 at the root. Containers keep their members and keys;
// long strings shrink, and what lies at depth 11 becomes a fixed text, which also bounds the
// recursion.
json::Json SanitizeValue(const json::Json& value, int depth) {
  if (depth > 10) return "[max depth reached]";
  if (value.is_null()) return value;
  if (value.is_object()) {
    json::Json out = json::Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = SanitizeValue(it.value(), depth + 1);
    return out;
  }
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& v : value) out.push_back(SanitizeValue(v, depth + 1));
    return out;
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    // Sizes are in bytes: 1000 is kept whole, 1001 is not. This also ensures that the 100 bytes
    // read below exist.
    if (s.size() <= 1000) return value;
    // Classify by the characters of the first 100 bytes.
    std::string_view head(s.data(), 100);
    int count = 0;
    size_t i = 0;
    while (i < head.size()) {
      unsigned char c = static_cast<unsigned char>(head[i]);
      if (c < 0x80) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
            c == '=') {
          ++count;
        }
        ++i;
      } else {
        // Skip one UTF-8 sequence (or one invalid byte).
        size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
        i += len;
      }
    }
    // At least 91 of the first 100 bytes must come from the base64 alphabet. Prose with 15 spaces
    // there reaches 85 at most and is cut instead; base64 with one line feed still counts 99.
    if (count > 90) return fmt::format("[base64 data truncated, {} bytes]", s.size());
    return s.substr(0, 500) + fmt::format("... [truncated, {} bytes total]", s.size());
  }
  return value;
}

ToolOutcome RunTool(const Context& ctx, const std::string& name, const json::Json& args, bool mcp_enabled,
                    const std::string& thread_id) {
  ToolOutcome o;
  // MCP goes first, so its tool wins over a registry tool of the same name. On this road a failure
  // leaves the result null.
  if (mcp_enabled && stream::MCPIsTool(name)) {
    auto r = stream::MCPExecuteToolStreaming(ctx, name, args, thread_id, nullptr);
    if (!r.ok()) {
      o.err = r.error();
    } else {
      o.result = std::move(r.value());
    }
    return o;
  }
  auto tool = tools::GetTool(name);
  if (!tool.ok()) {
    o.err = tool.error();
    return o;
  }
  json::Json result;
  Error err = tools::ExecuteWithContext(ctx, tool.value(), args, result);
  // The result is kept even when the tool failed; PublishToolOutcome then sends the error alone.
  o.result = std::move(result);
  o.err = err;
  return o;
}

void BeginToolCall(Session& s, const std::string& call_id, const std::string& name, const json::Json& args) {
  s.SetTurnState(kTurnToolExecuting);
  ToolExecution exec;
  exec.call_id = call_id;
  exec.name = name;
  exec.arguments = args;
  exec.start_time = Time::Now();
  s.AddPendingTool(std::move(exec));
}

void PublishToolInvocation(const Session& s, const std::string& name, const std::string& call_id,
                           const json::Json& args, const char* mode) {
  if (!s.Bus()) return;
  events::Event ev = events::NewEvent(events::kCategoryTool, events::kTypeToolInvocation, events::kLevelInfo);
  ev.thread_id = s.ThreadID();
  ev.data["tool_name"] = name;
  ev.data["tool_id"] = call_id;
  ev.data["input"] = args;
  ev.data["mode"] = mode;
  s.Bus()->Publish(std::move(ev));
}

void PublishToolOutcome(const Session& s, const std::string& name, const ToolOutcome& o, const Time& start) {
  if (!s.Bus()) return;
  if (o.err) {
    events::Event ev = events::NewEvent(events::kCategoryTool, events::kTypeToolError, events::kLevelError);
    ev.thread_id = s.ThreadID();
    ev.data["tool_name"] = name;
    ev.error = db::ReplyText(o.err);
    ev.WithDuration(start);
    s.Bus()->Publish(std::move(ev));
    return;
  }
  events::Event ev = events::NewEvent(events::kCategoryTool, events::kTypeToolResult, events::kLevelInfo);
  ev.thread_id = s.ThreadID();
  ev.data["tool_name"] = name;
  ev.data["result"] = SanitizeValue(o.result, 0);
  ev.WithDuration(start);
  s.Bus()->Publish(std::move(ev));
}

void Workers::Spawn(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  // An exception that leaves a thread's function ends the process, so it is caught and logged
  // here.
  threads_.emplace_back([fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Printf("realtime worker failed: {}", e.what());
    } catch (...) {
      log::Printf("realtime worker failed");
    }
  });
}

// Threads are joined outside mu_, so a worker still running can Spawn another meanwhile; the next
// round picks that one up, and an empty round ends the loop. A worker must not call this, as it
// would join itself.
void Workers::JoinAll() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(threads_);
    }
    if (batch.empty()) return;
    for (auto& t : batch) {
      if (t.joinable()) t.join();
    }
  }
}

std::string ValueText(const json::Json* v) {
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  return json::FormatV(*v);
}

void AppendJSONText(std::string_view s, std::string* out) {
  // Text that is plain to its end is copied between quotes as it stands; otherwise json::Quote
  // handles the whole of it.
  if (PlainPrefix(s, true) != s.size()) {
    out->append(json::Quote(s));
    return;
  }
  out->push_back('"');
  out->append(s);
  out->push_back('"');
}

}  // namespace tolvex::realtime
