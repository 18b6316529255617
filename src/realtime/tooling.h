// What the OpenAI Realtime and Gemini Live adapters share: upstream
// endpoints, the offered tool set, running a tool, its event-bus records,
// the trimmed copy of a result for the bus, and joinable worker threads.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "mcp/section/section.h"
#include "platform/context.h"
#include "platform/error.h"
#include "realtime/session.h"
#include "tools/tool.h"

namespace tolvex::realtime {

// Upstream base URLs ("wss://host[:port]"), each from its environment
// variable, else the public service.
std::string OpenAIRealtimeBaseURL();  // OPENAI_REALTIME_URL
std::string GeminiLiveBaseURL();      // GEMINI_LIVE_URL
std::string ElevenLabsBaseURL();      // ELEVENLABS_WS_URL

std::string Getenv(const char* name);

// The HTTP status of a refused WebSocket handshake, 0 when there was none.
int HandshakeStatus(const Error& dial_error);

// A dial that failed, with the service's own words on why when the body of
// its refusal (ws::DialOptions::refusal_body) has them: "websocket: bad
// handshake (HTTP 401): Incorrect API key provided". The words are the
// `message` of an `error` object (or an `error` text, a `message`, a
// `detail`'s message or text) of a JSON body, else a short plain text body.
Error WithServiceWords(const Error& dial_error, const std::string& refusal_body);

// Whether a read error is the service's own normal close (1000): the
// session ended, nothing failed.
bool ClosedNormally(const Error& read_error);

// The enabled external MCP tools for an `mcp` section (full names).
using MCPToolLister = std::function<std::vector<tools::ToolDefinition>(const mcp::MCPConfig&)>;

// Registry tools named by llm.tools, in order (unknown names skipped), then,
// when the `mcp` section is enabled, every tool the lister offers.
std::vector<tools::ToolDefinition> AssembleTools(const config::AgentConfig& cfg, const MCPToolLister& mcp);

// The bus copy of a tool result: long texts cut, base64 replaced, depth capped.
json::Json SanitizeValue(const json::Json& value, int depth);

struct ToolOutcome {
  json::Json result;
  Error err;
};
// Runs a registry tool, or an external MCP tool when MCP is on and the name
// is one of its tools.
ToolOutcome RunTool(const Context& ctx, const std::string& name, const json::Json& args, bool mcp_enabled,
                    const std::string& thread_id);

// The session's side of a tool call the model asked for: the turn turns to
// tool execution and the call is pending from now.
void BeginToolCall(Session& s, const std::string& call_id, const std::string& name, const json::Json& args);

// TOOL events of a voice tool call.
void PublishToolInvocation(const Session& s, const std::string& name, const std::string& call_id,
                           const json::Json& args, const char* mode);
void PublishToolOutcome(const Session& s, const std::string& name, const ToolOutcome& o, const Time& start);

// Background work of one adapter; every thread is joined by JoinAll (or the
// destructor).
class Workers {
 public:
  ~Workers() { JoinAll(); }
  void Spawn(std::function<void()> fn);
  void JoinAll();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// The plain text form of a JSON member (json::FormatV) for error codes and
// messages ("<nil>" when absent).
std::string ValueText(const json::Json* v);

// Appends s as a JSON string (fast path for base64 text).
void AppendJSONText(std::string_view s, std::string* out);

}  // namespace tolvex::realtime
