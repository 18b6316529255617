/*
 * Turns chat events into server-sent event text and writes them one at a time. Each event method
 * builds an Obj, which opens the object with its type and escapes the values, and passes the
 * unclosed text to Emit. Emit adds the timestamp and closing brace, writes and flushes, all under
 * the writer's lock. A terminal event or Detach sets closed_, and Emit then drops whatever comes
 * later.
 */
#include "stream/chat_events.h"

#include <chrono>
#include <cstdio>

#include "platform/http.h"

namespace tolvex::stream {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there do not
// start one (overlong forms, surrogates and values above U+10FFFF included).
size_t ValidSeqLen(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t n = s.size();
  // The bound is tested before the byte is read, so a sequence cut off at the end of s counts as
  // invalid.
  auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (i + 1 >= n) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    // E0 followed by a byte below A0 would encode a value under U+0800, which fits in two bytes.
    if (b0 == 0xE0 && b1 < 0xA0) return 0;
    // ED followed by A0 or more would be a surrogate, U+D800 to U+DFFF.
    if (b0 == 0xED && b1 > 0x9F) return 0;
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (i + 1 >= n) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    // F0 followed by a byte below 90 would encode a value under U+10000, which fits in three
    // bytes.
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    // F4 followed by 90 or more would pass U+10FFFF.
    if (b0 == 0xF4 && b1 > 0x8F) return 0;
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  // Reached by stray continuation bytes (80 to BF), C0, C1 and F5 to FF.
  return 0;
}

}  // namespace

// Alternates between copying a plain run and handling the one character that ended it, so ordinary
// text costs few appends.
void AppendEscapedEventText(std::string* out, std::string_view s) {
  out->reserve(out->size() + s.size() + 8);
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Copy the longest run of plain printable ASCII at once.
    size_t j = i;
    while (j < n) {
      const auto c = static_cast<unsigned char>(s[j]);
      // DEL (0x7F) passes as plain, since JSON does not require it to be escaped.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++j;
    }
    if (j > i) {
      out->append(s.data() + i, j - i);
      i = j;
      if (i >= n) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\t':
          out->append("\\t");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        default:
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    const size_t len = ValidSeqLen(s, i);
    if (len == 0) {
      // One U+FFFD stands for one bad byte, and scanning resumes at the next byte. The cut-off
      // sequence E2 82 therefore gives two of them, and a valid character right after a bad byte
      // survives.
      out->append("\xEF\xBF\xBD");
      ++i;
    } else {
      out->append(s.data() + i, len);
      i += len;
    }
  }
}

std::string EscapeEventText(std::string_view s) {
  std::string out;
  AppendEscapedEventText(&out, s);
  return out;
}

int64_t NowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetChatStreamHeaders(http::ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
}

// The writer is not owned; whoever owns it must call Detach before it goes away.
ChatEventWriter::ChatEventWriter(http::ResponseWriter* w) : w_(w) {}

bool ChatEventWriter::CanFlush() const {
  std::lock_guard<std::mutex> lk(mu_);
  return w_ != nullptr && w_->CanFlush();
}

void ChatEventWriter::SetHeaders() {
  std::lock_guard<std::mutex> lk(mu_);
  if (w_) SetChatStreamHeaders(*w_);
}

// Taking the lock waits for an Emit in progress, so once this returns no task is still using the
// response writer.
void ChatEventWriter::Detach() {
  std::lock_guard<std::mutex> lk(mu_);
  w_ = nullptr;
  closed_ = true;
}

bool ChatEventWriter::Closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

int64_t ChatEventWriter::EventsWritten() const {
  std::lock_guard<std::mutex> lk(mu_);
  return written_;
}

// Changes obj in place, so an object can be emitted only once. Check, write and closing share one
// lock hold, which keeps events from mixing and lets no event slip in after a terminal one.
bool ChatEventWriter::Emit(std::string& obj, bool terminal) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_ || w_ == nullptr) return false;
  // The leading comma relies on obj already holding at least its type member. The time is read
  // under the lock, just before the write.
  obj.append(",\"timestamp\":");
  char buf[24];
  const int len = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(NowUnixMillis()));
  obj.append(buf, static_cast<size_t>(len));
  obj.append("}\n\n");
  w_->Write(obj);
  w_->Flush();
  ++written_;
  if (terminal) closed_ = true;
  return true;
}

namespace {

// An event under construction, from "data: " up to but not including the closing brace. Values are
// escaped but keys are copied as they are, so keys must be plain literals.
struct Obj {
  std::string s;
  // hint is the expected size of the values; it only saves reallocations, and longer text still
  // fits.
  explicit Obj(std::string_view type, size_t hint = 64) {
    s.reserve(hint + 64);
    s.append("data: {\"type\":\"");
    AppendEscapedEventText(&s, type);
    s.push_back('"');
  }
  // Str("tool_id", "a") appends ,"tool_id":"a" and returns the object so calls can be chained.
  Obj& Str(std::string_view key, std::string_view value) {
    s.append(",\"");
    s.append(key);
    s.append("\":\"");
    AppendEscapedEventText(&s, value);
    s.push_back('"');
    return *this;
  }
  Obj& Int(std::string_view key, int64_t v) {
    s.append(",\"");
    s.append(key);
    s.append("\":");
    char buf[24];
    const int len = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    s.append(buf, static_cast<size_t>(len));
    return *this;
  }
  Obj& Bool(std::string_view key, bool v) {
    s.append(",\"");
    s.append(key);
    s.append(v ? "\":true" : "\":false");
    return *this;
  }
  Obj& Fixed2(std::string_view key, double v) {
    s.append(",\"");
    s.append(key);
    s.append("\":");
    if (!(v == v) || v > 1e300 || v < -1e300) v = 0;  // NaN/Inf are not JSON
    char buf[64];
    const int len = std::snprintf(buf, sizeof buf, "%.2f", v);
    s.append(buf, static_cast<size_t>(len));
    return *this;
  }
};

}  // namespace

// The content key is sent even though it is empty.
void ChatEventWriter::Start() {
  Obj o("start");
  o.Str("content", "");
  Emit(o.s, false);
}

void ChatEventWriter::ThreadID(std::string_view thread_id) {
  Obj o("thread_id");
  o.Str("thread_id", thread_id);
  Emit(o.s, false);
}

void ChatEventWriter::RequestID(std::string_view request_id) {
  Obj o("request_id");
  o.Str("request_id", request_id);
  Emit(o.s, false);
}

// Content("hi") sends data: {"type":"content","content":"hi","timestamp":...} and a blank line.
// Each call is escaped on its own, so text must not end in the middle of a UTF-8 character: both
// halves would turn into U+FFFD.
void ChatEventWriter::Content(std::string_view text) {
  Obj o("content", text.size());
  o.Str("content", text);
  Emit(o.s, false);
}

void ChatEventWriter::Thinking(std::string_view text) {
  Obj o("thinking", text.size());
  o.Str("content", text);
  Emit(o.s, false);
}

void ChatEventWriter::ToolCall(std::string_view name, std::string_view display_name, std::string_view id) {
  Obj o("tool_call");
  o.Str("tool_name", name).Str("tool_display_name", display_name).Str("tool_id", id).Str("content", "");
  Emit(o.s, false);
}

void ChatEventWriter::ToolInputDelta(std::string_view id, std::string_view content) {
  Obj o("tool_input_delta", content.size());
  o.Str("tool_id", id).Str("content", content);
  Emit(o.s, false);
}

void ChatEventWriter::ToolUse(std::string_view name, std::string_view display_name, std::string_view id,
                              std::string_view content) {
  Obj o("tool_use", content.size());
  o.Str("tool_name", name).Str("tool_display_name", display_name).Str("tool_id", id).Str("content", content);
  Emit(o.s, false);
}

void ChatEventWriter::ToolResult(std::string_view id, std::string_view content, std::optional<bool> is_error) {
  Obj o("tool_result", content.size());
  o.Str("tool_id", id).Str("content", content);
  // An explicit false is still written; only an absent value leaves the key out.
  if (is_error) o.Bool("is_error", *is_error);
  Emit(o.s, false);
}

void ChatEventWriter::ToolStream(std::string_view event, std::string_view id, std::string_view content,
                                 std::optional<double> progress) {
  Obj o("tool_stream", content.size());
  o.Str("event", event).Str("tool_id", id).Str("content", content);
  if (progress) o.Fixed2("progress", *progress);
  Emit(o.s, false);
}

void ChatEventWriter::Usage(const UsageCounts& u) {
  Obj o("usage");
  o.Int("input_tokens", u.input_tokens).Int("output_tokens", u.output_tokens).Int("total_tokens", u.total_tokens);
  // The three counts above are sent even when zero; these appear only when positive.
  if (u.cache_creation_tokens > 0) o.Int("cache_creation_tokens", u.cache_creation_tokens);
  if (u.cache_read_tokens > 0) o.Int("cache_read_tokens", u.cache_read_tokens);
  if (u.reasoning_tokens > 0) o.Int("reasoning_tokens", u.reasoning_tokens);
  Emit(o.s, false);
}

// Not terminal whatever the type says: passing "done" here leaves the stream open.
void ChatEventWriter::Generic(std::string_view type, std::string_view content) {
  Obj o(type, content.size());
  o.Str("content", content);
  Emit(o.s, false);
}

// Not terminal, so further events such as usage can follow until Done or Cancelled.
void ChatEventWriter::Stop(std::string_view reason, std::string_view content) {
  Obj o("stop", content.size());
  if (!reason.empty()) o.Str("reason", reason);
  o.Str("content", content);
  Emit(o.s, false);
}

// Closes the stream, so a Done that comes later is dropped; whichever of the two gets the lock
// first wins.
void ChatEventWriter::Cancelled(std::string_view reason) {
  Obj o("cancelled");
  o.Str("reason", reason);
  Emit(o.s, true);
}

void ChatEventWriter::Done() {
  Obj o("done");
  o.Str("content", "");
  Emit(o.s, true);
}

}  // namespace tolvex::stream
