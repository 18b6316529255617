// Contracts between the conversation engine and its pluggable parts: the
// provider clients (send a conversation, hand back the raw streamed reply),
// the stream parsers (turn that reply line by line into provider-neutral
// events), and the services the engine borrows (file store, tool progress).
//
// The thread store the engine saves through is services/threads/store.h's
// MessageSaver (CreateThread, SaveMessage, ...); it is not repeated here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "config/config.h"
#include "stream/message.h"
#include "tools/tool.h"

namespace tolvex::stream {

// ---------------------------------------------------------------------------
// Stream events.

// Event types the parsers produce.
inline constexpr std::string_view kEventStart = "start";
inline constexpr std::string_view kEventContent = "content";
inline constexpr std::string_view kEventThinking = "thinking";
inline constexpr std::string_view kEventToolCall = "tool_call";
inline constexpr std::string_view kEventToolInputDelta = "tool_input_delta";
inline constexpr std::string_view kEventToolUse = "tool_use";
inline constexpr std::string_view kEventToolResult = "tool_result";
inline constexpr std::string_view kEventUsage = "usage";
inline constexpr std::string_view kEventStop = "stop";
// The provider reported a failure inside the stream (Anthropic "error" event
// such as overloaded_error, Responses "error" / "response.failed", an "error"
// object in a chat-completions chunk). `content` holds the error text, e.g.
// "Anthropic stream error: overloaded_error - Overloaded"; `tool_result` holds
// the provider's raw error object when there is one.
//
// The turn must treat it as a failure, never as a normal end of the reply:
// stop reading the body, run no tools queued for this reply, and return
// Error::New(content) from the turn (the loop then reports the failure; the
// text contains no HTTP status, so it is not retried). A client that only
// knows the chat event stream sees it in the generic form
// {"type":"error","content":…,"timestamp":…}.
inline constexpr std::string_view kEventError = "error";

// How a model's reply ended, as its "stop" event tells: whole (the model
// finished), cut (the output token limit or the context window ended it; the
// text so far stands, tool calls whose arguments were cut are not run), or
// stopped by the provider (a content filter, a safety block, a refusal).
enum class ReplyEnd { kWhole, kCut, kBlocked };

// One event of a parsed model reply, and also the record in which the
// streamed turn hands back each tool result.
// JSON (ToJson): {"type", "content", "content_blocks"?, "tool_name"?,
// "tool_display_name"?, "tool_id"?, "tool_input" (null when absent),
// "tool_result"?, "thought_signature"?, "timestamp", "input_tokens"?,
// "output_tokens"?, "total_tokens"?, "cache_creation_tokens"?,
// "cache_read_tokens"?, "reasoning_tokens"?} — counts left out when 0.
struct StreamEvent {
  std::string type;
  std::string content;     // text piece, summary, result text or error text
  JsonPtr content_blocks;  // result blocks of a tool result record; may be absent
  std::string tool_name;
  std::string tool_display_name;
  std::string tool_id;  // the provider's call id
  JsonPtr tool_input;   // arguments (object); may be absent: consumers use {}
  JsonPtr tool_result;  // raw result value of a provider-run tool (or raw error object)
  std::string thought_signature;
  int64_t timestamp = 0;  // Unix milliseconds; some parsers leave it 0
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t reasoning_tokens = 0;
  // "stop" events: how the reply ended and the provider's own reason
  // ("max_tokens", "length", "SAFETY", ...; empty for a plain end). A reply
  // that did not end whole carries in `content` what happened in the user's
  // words, e.g. "The reply was cut off: the model reached its output token
  // limit (max_tokens)."
  ReplyEnd reply_end = ReplyEnd::kWhole;
  std::string stop_reason;
  // "tool_use" events: set when the call's argument text could not be read
  // as a JSON object (the reply was cut inside it, or the model wrote
  // something else); it holds that text. Such a call is not run.
  std::optional<std::string> partial_input;
};

OrderedJson ToJson(const StreamEvent& e);

// ---------------------------------------------------------------------------
// Stream parsers (one per wire family; one instance per chat request, used by
// that request alone, no locking).

// The outcome of one line: at most one event, or an error (the turn then
// skips the line and reads on; an event returned beside an error is ignored).
struct LineResult {
  std::optional<StreamEvent> event;
  Error error;

  static LineResult None() { return {}; }
  static LineResult Of(StreamEvent e) { return LineResult{std::move(e), Error()}; }
  static LineResult Fail(Error e) { return LineResult{std::nullopt, std::move(e)}; }
};

class StreamProcessor {
 public:
  virtual ~StreamProcessor() = default;
  // True when this line marks the end of the reply. The turn asks after each
  // line, except a line that gave an error, a "usage" or a "start" event.
  virtual bool IsComplete(std::string_view line) = 0;
  // One line of the body, without its line end (a final "\r" removed); empty
  // lines are passed too. Called with an empty line while HasPendingEvents()
  // is true, it returns the next pending event.
  virtual LineResult ProcessLine(std::string_view line) = 0;
};

// Optional parser interfaces, each tested with dynamic_cast.
class ResponseIDProvider {
 public:
  virtual ~ResponseIDProvider() = default;
  virtual std::string GetResponseID() const = 0;
};
class PendingEventChecker {
 public:
  virtual ~PendingEventChecker() = default;
  virtual bool HasPendingEvents() const = 0;
};
class TurnResetter {
 public:
  virtual ~TurnResetter() = default;
  virtual void ResetForNewTurn() = 0;
};
class ReasoningAccumulator {
 public:
  virtual ~ReasoningAccumulator() = default;
  virtual void ClearAccumulatedReasoning() = 0;
  virtual std::string GetAccumulatedReasoning() const = 0;
};
class ReasoningDetailsAccumulator {
 public:
  virtual ~ReasoningDetailsAccumulator() = default;
  virtual void ClearAccumulatedReasoningDetails() = 0;
  // A JSON array (possibly empty); never null.
  virtual JsonPtr GetAccumulatedReasoningDetails() const = 0;
};
// A parser that reports the cached prompt tokens a provider read from the
// reply's headers when the stream's own usage carries none.
class CachedTokensReceiver {
 public:
  virtual ~CachedTokensReceiver() = default;
  virtual void SetCachedTokens(int64_t n) = 0;
};
// A parser told that the reply body has ended (or failed) before it read the
// reply's closing line, ahead of the drain of the events it holds: a reply
// whose stop reason it already read (a finish reason, a message_delta's
// stop_reason) is whole, and it hands over that stop.
class BodyEndReader {
 public:
  virtual ~BodyEndReader() = default;
  virtual void OnBodyEnd() = 0;
};

// ---------------------------------------------------------------------------
// Providers (one client per provider name, shared by concurrent requests
// unless its own header says otherwise).

// The open reply body: read it line by line (ReadLine), then close it.
using RawStream = std::unique_ptr<http::ResponseBody>;
using BuiltinTools = std::vector<config::BuiltinToolConfig>;
using ToolDefinitions = std::vector<tools::ToolDefinition>;

class Provider {
 public:
  virtual ~Provider() = default;
  // Sends one streaming request and returns the open response body. The
  // request has no time-out of its own; `ctx` cancels it (and a body still
  // being read). A status other than 200 is an error whose text ends in
  // "API error: <status> - <whole body>". `messages` may be repaired in place
  // (the Anthropic client gives a tool_use block without input an empty one).
  virtual Result<RawStream> GetRawStream(const Context& ctx, std::vector<Message>& messages,
                                         const ToolDefinitions& tools, const BuiltinTools& builtins) = 0;
};

// Optional provider interfaces, each tested with dynamic_cast.
class CachedTokensProvider {
 public:
  virtual ~CachedTokensProvider() = default;
  // Cached prompt tokens the last response (of any request) reported in its headers.
  virtual int64_t GetLastCachedTokens() const = 0;
};
class ResponseIDTracker {
 public:
  virtual ~ResponseIDTracker() = default;
  virtual void SetPreviousResponseID(const std::string& id) = 0;
};

// The tool names of one request as a provider sends them (its API allows
// fewer characters than tool names hold) and back: every offered tool has
// one name on the wire, and no two tools share one.
struct ToolNameMap {
  std::map<std::string, std::string> to_wire;    // tool name -> name sent
  std::map<std::string, std::string> from_wire;  // name sent -> tool name

  // The name the tool goes by on the wire (itself when not mapped).
  std::string Wire(const std::string& name) const {
    auto it = to_wire.find(name);
    return it == to_wire.end() ? name : it->second;
  }
  // The tool a name the model called stands for (itself when not mapped).
  std::string Tool(const std::string& wire) const {
    auto it = from_wire.find(wire);
    return it == from_wire.end() ? wire : it->second;
  }
};

// A provider that sends tool names in a form of its own. The loop asks it
// once per request and names the model's calls by the tools they stand for.
class ToolNameMapper {
 public:
  virtual ~ToolNameMapper() = default;
  virtual ToolNameMap MapToolNames(const ToolDefinitions& tools) const = 0;
};

// ---------------------------------------------------------------------------
// The file store as the engine sees it (implemented by the chat server's
// adapter). Both list operations return blocks position by position with
// type, text and source and, from the input, id, name, input and tool_use_id;
// other fields are not carried over.
class FileProcessor {
 public:
  virtual ~FileProcessor() = default;
  // "file" sources come back as "base64" sources with the stored bytes.
  virtual Result<std::vector<ContentBlock>> ExpandFileReferences(const std::vector<ContentBlock>& blocks) = 0;
  // Stores base64 media found in a tool result; returns the result with file
  // references in their place, and the new file ids.
  virtual Error ExtractImagesFromToolResult(const JsonPtr& result, const std::string& thread_id,
                                            const std::string& tool_name, JsonPtr* out_result,
                                            std::vector<std::string>* file_ids) = 0;
  virtual bool IsEnabled() const = 0;
  // Stores large base64 media of the blocks; the engine passes an empty
  // second id and the source "tool_result".
  virtual Result<std::vector<ContentBlock>> ProcessContentBlocks(const std::vector<ContentBlock>& blocks,
                                                                 const std::string& thread_id,
                                                                 const std::string& second_id,
                                                                 const std::string& source) = 0;
};

// Progress of a streaming registry tool: (tool call id, event). Called
// concurrently from tool tasks; implementations write each item whole under
// the request's event-stream lock.
using ToolStreamCallback = std::function<void(const std::string& tool_call_id, const tools::ToolStreamEvent& event)>;

}  // namespace tolvex::stream
