/*
 * Turns the server-sent event lines of an Anthropic Messages stream into StreamEvents, at most one
 * per line. ProcessLine strips the data prefix, decodes the JSON and dispatches on its type. State
 * carries over between lines: content_block_start opens a tool call, input_json_delta fragments
 * gather its input and content_block_stop emits the finished call, while message_start leaves
 * token counts and message_delta a stop reason for later events. The stop event is built from that
 * reason on message_stop, or by OnBodyEnd when the body ends without one; the next ProcessLine
 * call then hands it over.
 */
#include "providers/anthropic/parser.h"

#include <fmt/core.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "providers/common/parser_util.h"

namespace tolvex::stream {

namespace {

using namespace parser_util;  // NOLINT(google-build-using-namespace)

// Puts a readable summary in content and the provider's raw data in tool_result. A missing or null
// content member arrives here as nullptr and is passed on as JSON null, so tool_result is set
// either way.
StreamEvent ToolResultEvent(const std::string& tool_use_id, const char* name, const Json* content) {
  StreamEvent e = Event(kEventToolResult);
  e.tool_id = tool_use_id;
  e.tool_name = name;
  // The view makes this a comparison of text; == on two char pointers would compare addresses.
  e.content = std::string_view(name) == "web_search" ? FormatWebSearchResults(content) : FormatWebFetchResult(content);
  e.tool_result = content ? MakeJson(*content) : MakeJson(Json(nullptr));
  return e;
}

}  // namespace

// Only an array can be counted: three entries give "found 3 results" and an empty array gets its
// own text. Anything else, such as an object or nullptr, gets the sentence without a count.
std::string FormatWebSearchResults(const Json* content) {
  if (content && content->is_array()) {
    if (content->empty()) return "No search results found";
    return fmt::format("Search completed successfully - found {} results", content->size());
  }
  return "Search completed successfully";
}

std::string FormatWebFetchResult(const Json* content) {
  std::string out = "Web fetch completed successfully";
  // Error objects carry no url and no document: they get the plain text.
  if (!content || !content->is_object()) return out;
  std::string url = Str(*content, "url");
  if (!url.empty()) out += " - fetched content from " + url;
  // The title sits one level down, in the document under "content". With url "u" and title "T" the
  // result ends in: fetched content from u ("T"). Either part is left out when it is empty.
  std::string title;
  if (const Json* doc = Member(*content, "content")) title = Str(*doc, "title");
  if (!title.empty()) out += " (\"" + title + "\")";
  return out;
}

bool AnthropicProcessor::IsComplete(std::string_view line) {
  // A plain text search, with no JSON decoding. Quotes inside a JSON string are escaped, so reply
  // text that quotes this marker does not match.
  return line.find(R"("type":"message_stop")") != std::string_view::npos;
}

void AnthropicProcessor::OnBodyEnd() {
  // With no stop reason on record the body simply broke off, and no stop is made up for it. After
  // a regular message_stop the reason is already cleared, so this cannot produce a second stop.
  if (stop_reason_.empty() || pending_stop_) return;
  log::Printf("🔧 Anthropic stream ended after its stop reason ({}) without message_stop", stop_reason_);
  pending_stop_ = StopOfMessage();
}

LineResult AnthropicProcessor::ProcessLine(std::string_view line) {
  // The queued stop takes this call and the line passed with it is not looked at. The reset is
  // needed because a moved-from optional still holds a value, and HasPendingEvents would go on
  // returning true.
  if (pending_stop_) {
    StreamEvent e = std::move(*pending_stop_);
    pending_stop_.reset();
    return LineResult::Of(std::move(e));
  }
  // substr clamps to the line's length, so a short or empty line compares unequal instead of
  // throwing.
  if (line.substr(0, kDataPrefix.size()) != kDataPrefix) return LineResult::None();
  std::string_view rest = line.substr(kDataPrefix.size());

  Json data = ParseLenient(rest);
  if (data.is_discarded()) return LineResult::Fail(Error::New("invalid JSON in stream data"));
  // Valid JSON that is no object is an error too: an array yields "cannot unmarshal array". The
  // handlers below can therefore rely on getting an object.
  if (!data.is_object())
    return LineResult::Fail(Error::New("json: cannot unmarshal " + std::string(data.type_name()) +
                                       " into Go value of type AnthropicStreamData"));

  const std::string type = Str(data, "type");
  if (type == "message_start") return OnMessageStart(data);
  if (type == "content_block_start") return OnContentBlockStart(data);
  if (type == "content_block_delta") return OnContentBlockDelta(data);
  if (type == "content_block_stop") return OnContentBlockStop();
  if (type == "message_delta") return OnMessageDelta(data);
  if (type == "message_stop") return LineResult::Of(StopOfMessage());
  // Provider-run tool results are accepted as events of their own here and as content blocks in
  // OnContentBlockStart; both routes build the same event, only the object holding the fields
  // differs.
  if (type == "web_search_tool_result") {
    return LineResult::Of(ToolResultEvent(Str(data, "tool_use_id"), "web_search", Member(data, "content")));
  }
  if (type == "web_fetch_tool_result") {
    return LineResult::Of(ToolResultEvent(Str(data, "tool_use_id"), "web_fetch", Member(data, "content")));
  }
  if (type == "error") return OnStreamError(data);
  return LineResult::None();  // "ping" and anything unknown
}

LineResult AnthropicProcessor::OnMessageStart(const Json& data) {
  // Every message_start opens a turn; its counts are the fallback of this
  // turn's usage only (never of a later turn's).
  stop_reason_.clear();
  const Json* usage = nullptr;
  if (const Json* msg = Member(data, "message")) usage = Member(*msg, "usage");
  // Without a usage object the counts drop to 0 rather than keeping those of the turn before.
  input_tokens_ = usage ? Int(*usage, "input_tokens") : 0;
  cache_creation_input_tokens_ = usage ? Int(*usage, "cache_creation_input_tokens") : 0;
  cache_read_input_tokens_ = usage ? Int(*usage, "cache_read_input_tokens") : 0;
  if (usage) {
    log::Printf("📊 Anthropic input tokens from message_start: {} (cache_create={}, cache_read={})", input_tokens_,
                cache_creation_input_tokens_, cache_read_input_tokens_);
  }
  // has_started_ is not reset, so a later message_start on the same processor renews the counts
  // but emits no second start event.
  if (has_started_) return LineResult::None();
  has_started_ = true;
  return LineResult::Of(Event(kEventStart));
}

LineResult AnthropicProcessor::OnContentBlockStart(const Json& data) {
  const Json* block = Member(data, "content_block");
  if (!block) return LineResult::None();
  const std::string btype = Str(*block, "type");
  if (btype == "tool_use" || btype == "server_tool_use") {
    current_tool_id_ = Str(*block, "id");
    current_tool_name_ = Str(*block, "name");
    // Fragments of an earlier block that never saw its content_block_stop must not end up in front
    // of this call's input.
    current_tool_input_.clear();
    if (current_tool_name_ == "computer") {
      log::Printf("🖥️  COMPUTER TOOL - Stream content_block_start: {}", json::Marshal(*block));
    }
    StreamEvent e = Event(kEventToolCall);
    e.tool_id = current_tool_id_;
    e.tool_name = current_tool_name_;
    return LineResult::Of(std::move(e));
  }
  // A result block carries its whole content in its start event, so it leaves the current_tool_
  // fields alone.
  if (btype == "web_search_tool_result") {
    return LineResult::Of(ToolResultEvent(Str(*block, "tool_use_id"), "web_search", Member(*block, "content")));
  }
  if (btype == "web_fetch_tool_result") {
    return LineResult::Of(ToolResultEvent(Str(*block, "tool_use_id"), "web_fetch", Member(*block, "content")));
  }
  return LineResult::None();
}

LineResult AnthropicProcessor::OnContentBlockDelta(const Json& data) {
  const Json* delta = Member(data, "delta");
  if (!delta) return LineResult::None();
  const std::string dtype = Str(*delta, "type");
  if (dtype == "text_delta") {
    StreamEvent e = Event(kEventContent);
    e.content = Str(*delta, "text");
    return LineResult::Of(std::move(e));
  }
  if (dtype == "input_json_delta") {
    std::string part = Str(*delta, "partial_json");
    if (current_tool_name_ == "computer") log::Printf("🖥️  COMPUTER TOOL - Stream input_json_delta: {}", part);
    // A fragment that would pass the cap is dropped from the gathered input, yet still goes out as
    // a delta below. The append has to come before part is moved into the event.
    if (current_tool_input_.size() + part.size() <= kMaxToolInputBytes) current_tool_input_ += part;
    StreamEvent e = Event(kEventToolInputDelta);
    e.tool_id = current_tool_id_;
    e.content = std::move(part);
    return LineResult::Of(std::move(e));
  }
  return LineResult::None();
}

LineResult AnthropicProcessor::OnContentBlockStop() {
  // Text and result blocks close with the same event type; with no tool call open there is nothing
  // to emit.
  if (current_tool_id_.empty() || current_tool_name_.empty()) return LineResult::None();
  const bool computer = current_tool_name_ == "computer";
  if (computer) {
    log::Printf("🖥️  COMPUTER TOOL - Stream content_block_stop, accumulated input: {}", current_tool_input_);
  }
  // A call without any input fragments keeps this empty object and is not treated as a failure.
  Json input = Json::object();
  std::optional<std::string> partial;
  if (!current_tool_input_.empty()) {
    Json parsed = ParseLenient(current_tool_input_);
    if (!parsed.is_discarded() && parsed.is_object()) {
      input = std::move(parsed);
    } else {
      // The call is still emitted, with an empty object as input and the raw text in
      // partial_input, which tells unreadable input apart from none. Cut-off text such as {"a":1
      // ends here, and so does valid JSON that is no object, such as [1].
      partial = current_tool_input_;
      std::string why = parsed.is_discarded() ? "invalid JSON"
                                              : "json: cannot unmarshal " + std::string(parsed.type_name()) +
                                                    " into Go value of type map[string]interface {}";
      std::fputs(fmt::format("Warning: failed to parse tool input JSON: {}\n", why).c_str(), stdout);
      std::fflush(stdout);
    }
  }
  if (computer) log::Printf("🖥️  COMPUTER TOOL - Stream parsed input: {}", json::Marshal(input));
  StreamEvent e = Event(kEventToolUse);
  e.tool_id = std::move(current_tool_id_);
  e.tool_name = std::move(current_tool_name_);
  e.tool_input = MakeJson(std::move(input));
  e.partial_input = std::move(partial);
  // Moved-from strings have unspecified contents. Clearing them makes sure the next
  // content_block_stop, perhaps of a text block, does not find a tool call still open.
  current_tool_id_.clear();
  current_tool_name_.clear();
  current_tool_input_.clear();
  return LineResult::Of(std::move(e));
}

// Consumes the stop reason, so one reason leads to one stop. In the branches below the words are
// built before reason is moved into the event, since they quote it.
StreamEvent AnthropicProcessor::StopOfMessage() {
  std::string reason = std::move(stop_reason_);
  stop_reason_.clear();
  if (reason == "max_tokens") return TokenLimitStop(std::move(reason));
  if (reason == "model_context_window_exceeded") {
    std::string words = StopWords("The reply was cut off: the conversation filled the model's context window", reason);
    return StopEvent(ReplyEnd::kCut, std::move(reason), std::move(words));
  }
  if (reason == "refusal") {
    std::string words = StopWords("The model declined to answer", reason);
    return StopEvent(ReplyEnd::kBlocked, std::move(reason), std::move(words));
  }
  // end_turn, tool_use, stop_sequence, pause_turn: the reply is whole.
  return StopEvent();
}

LineResult AnthropicProcessor::OnMessageDelta(const Json& data) {
  if (const Json* delta = Member(data, "delta")) {
    std::string reason = Str(*delta, "stop_reason");
    // A message_delta without a reason leaves an earlier one in place. The reason is stored before
    // the usage check, so it is kept even when no usage event results.
    if (!reason.empty()) stop_reason_ = std::move(reason);
  }
  const Json* usage = Member(data, "usage");
  if (!usage || !usage->is_object()) return LineResult::None();
  int64_t input = Int(*usage, "input_tokens");
  // A count of 0 is read as "not reported" and replaced by the one from message_start. If that
  // said 25 and this delta holds only output_tokens 15, the event carries input 25 and total 40.
  // Cache counts are reported separately and not added to the total.
  if (input == 0 && input_tokens_ > 0) input = input_tokens_;
  int64_t cache_create = Int(*usage, "cache_creation_input_tokens");
  if (cache_create == 0) cache_create = cache_creation_input_tokens_;
  int64_t cache_read = Int(*usage, "cache_read_input_tokens");
  if (cache_read == 0) cache_read = cache_read_input_tokens_;
  StreamEvent e = Event(kEventUsage);
  e.input_tokens = input;
  e.output_tokens = Int(*usage, "output_tokens");
  e.total_tokens = input + e.output_tokens;
  e.cache_creation_tokens = cache_create;
  e.cache_read_tokens = cache_read;
  return LineResult::Of(std::move(e));
}

LineResult AnthropicProcessor::OnStreamError(const Json& data) {
  // The API reports failures inside an open stream (overloaded_error,
  // api_error, ...): the reply ends as a failure.
  const Json* err = Member(data, "error");
  std::string etype = err ? Str(*err, "type") : std::string();
  std::string msg = err ? Str(*err, "message") : std::string();
  // The defaults keep the text complete: an event without an error object reads "Anthropic stream
  // error: error - unknown error". When the object is there, it also travels unchanged in
  // tool_result.
  if (etype.empty()) etype = "error";
  if (msg.empty()) msg = "unknown error";
  log::Printf("❌ Anthropic stream error: {} - {}", etype, msg);
  StreamEvent e = Event(kEventError);
  e.content = "Anthropic stream error: " + etype + " - " + msg;
  if (err) e.tool_result = MakeJson(*err);
  return LineResult::Of(std::move(e));
}

}  // namespace tolvex::stream
