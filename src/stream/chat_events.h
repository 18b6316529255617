// The chat event stream of /chat: server-sent events "data: {json}\n\n", one
// write and one flush per event, under one lock per request. Every object
// starts with "type" and ends with "timestamp" (Unix milliseconds at the
// moment of writing).
//
// All text values are written through EscapeEventText, which makes the line
// valid JSON whatever the text holds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::http {
class ResponseWriter;
}

namespace tolvex::stream {

// Appends `s` escaped for a JSON string body: tab, line feed, carriage return,
// double quote and backslash as \t \n \r \" \\; other control characters as
// \u00XX; invalid UTF-8 bytes as U+FFFD; everything else unchanged.
void AppendEscapedEventText(std::string* out, std::string_view s);
std::string EscapeEventText(std::string_view s);

// Sets the response headers of the event stream (replacing earlier values).
void SetChatStreamHeaders(http::ResponseWriter& w);

// Token counts of a "usage" event.
struct UsageCounts {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t reasoning_tokens = 0;
};

// The writer of one request's chat event stream. It is shared (shared_ptr)
// between the request's own task and the tool tasks that report progress, and
// may outlive the response writer: Detach() cuts it off, after which every
// write is dropped. After "done" or "cancelled" nothing more is written.
class ChatEventWriter {
 public:
  explicit ChatEventWriter(http::ResponseWriter* w);

  static std::shared_ptr<ChatEventWriter> Make(http::ResponseWriter* w) { return std::make_shared<ChatEventWriter>(w); }

  // Whether the underlying writer can flush (false once detached).
  bool CanFlush() const;
  // Sets the event-stream headers on the underlying writer.
  void SetHeaders();
  // Drops every later write; the response writer is not touched again.
  void Detach();
  // True after "done" or "cancelled" was written (or after Detach).
  bool Closed() const;

  void Start();
  void ThreadID(std::string_view thread_id);
  void RequestID(std::string_view request_id);
  void Content(std::string_view text);
  void Thinking(std::string_view text);
  void ToolCall(std::string_view name, std::string_view display_name, std::string_view id);
  void ToolInputDelta(std::string_view id, std::string_view content);
  void ToolUse(std::string_view name, std::string_view display_name, std::string_view id, std::string_view content);
  // is_error absent: the key is left out.
  void ToolResult(std::string_view id, std::string_view content, std::optional<bool> is_error);
  // event "chunk"/"output"/"log" without progress; "progress" with it.
  void ToolStream(std::string_view event, std::string_view id, std::string_view content,
                  std::optional<double> progress);
  void Usage(const UsageCounts& u);
  // {"type":<type>,"content":<content>,"timestamp":…}
  void Generic(std::string_view type, std::string_view content);
  // The end of the model's reply: {"type":"stop","content":…} for a whole
  // reply; one that was cut or stopped by the provider names the provider's
  // reason: {"type":"stop","reason":<reason>,"content":<what happened>}.
  void Stop(std::string_view reason, std::string_view content);
  // Terminal events.
  void Cancelled(std::string_view reason);
  void Done();

  // Number of events written (for tests and benchmarks).
  int64_t EventsWritten() const;

 private:
  // `obj` is the object text without its closing brace; the timestamp and
  // the brace are added here. Returns false when dropped.
  bool Emit(std::string& obj, bool terminal);

  mutable std::mutex mu_;
  http::ResponseWriter* w_;
  bool closed_ = false;
  int64_t written_ = 0;
};

// Current Unix time in milliseconds.
int64_t NowUnixMillis();

}  // namespace tolvex::stream
