/*
 * Turns the lines of a chat-completions stream into StreamEvents. ProcessLine passes a line
 * through HandleLine to HandleChunk, where ReadDelta, Finish and ReadUsage append to one Events
 * list; the first event is returned, and the others queue in pending_ for PopHeld to hand out
 * singly. Tool-call fragments, gathered by index, and the think-tag state, with a possibly
 * half-received tag, live across chunks. The stop waits in pending_stop_ until [DONE] or
 * OnBodyEnd, so that a usage chunk sent after the finish reason still precedes it. A caller runs
 * OnBodyEnd after the last line, drains what is held, and calls ResetForNewTurn before the next
 * reply.
 */
#include "providers/openai_compat/parser.h"

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "providers/common/parser_util.h"

namespace tolvex::stream {

namespace {

using namespace parser_util;  // NOLINT(google-build-using-namespace)

// GetPartialTagSuffix spells out the proper prefixes of both tags by hand, so a change to either
// tag must be repeated in its table.
constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";
// Most reasoning text kept for the saved message; beyond it the events still
// flow but the accumulated copy stops growing.
constexpr size_t kMaxAccumulatedReasoning = 32u << 20;

}  // namespace

// Returns the unfinished tag at the end of `text`, or an empty view. Every entry has its only "<"
// at the front, so at most one can match: "Hi <thi" gives "<thi", while a whole "<think>" gives
// nothing. The result refers to the table's literal, not to `text`, and so stays valid after the
// caller shortens the text.
std::string_view GetPartialTagSuffix(std::string_view text) {
  static constexpr std::string_view kPartials[] = {"</think", "</thin", "</thi", "</th", "</t", "<think",
                                                   "<thin",   "<thi",   "<th",   "<t",   "</",  "<"};
  for (std::string_view p : kPartials) {
    if (std::string_view(text).ends_with(p)) return p;
  }
  return {};
}

// Looks for the closing marker anywhere in the line, whereas HandleLine closes the reply only when
// the text after the prefix is exactly "[DONE]".
bool OpenAIProcessor::IsComplete(std::string_view line) { return line.find("data: [DONE]") != std::string_view::npos; }

// Tells whether PopHeld would yield an event now. A stop counts only once stream_done_ is set;
// before that, PopHeld leaves it in place.
bool OpenAIProcessor::HasHeldEvents() const {
  return !pending_.empty() || pending_usage_.has_value() || (pending_stop_.has_value() && stream_done_);
}

// Unlike HasHeldEvents, this also counts a stop still waiting for [DONE], so it can be true while
// PopHeld returns None.
bool OpenAIProcessor::HasPendingEvents() const {
  return !pending_.empty() || pending_usage_.has_value() || pending_stop_.has_value();
}

// An empty array stands for a reply without details, so callers need no null case.
JsonPtr OpenAIProcessor::GetAccumulatedReasoningDetails() const {
  if (!accumulated_reasoning_details_) return MakeJson(Json::array());
  return MakeJson(*accumulated_reasoning_details_);
}

void OpenAIProcessor::ResetForNewTurn() {
  has_started_ = false;
  think_buffer_.clear();
  pending_usage_.reset();
  pending_stop_.reset();
  stream_done_ = false;
  // A model configured to start in think mode sends its reasoning without an open tag, so the
  // state goes back to that setting and not simply to false.
  in_think_tag_ = start_in_think_mode_;
  // The header count belongs to the response it came with; the next turn's
  // is handed over again when that response carries one.
  header_cached_tokens_ = 0;
}

// Adds a piece whole or not at all. With 10 bytes of room left, a 12-byte piece is skipped, yet a
// later 5-byte piece still goes in. The size is checked before appending, so the copy never passes
// the limit.
void OpenAIProcessor::AppendReasoning(std::string_view text) {
  if (accumulated_reasoning_.size() + text.size() <= kMaxAccumulatedReasoning) accumulated_reasoning_ += text;
}

// Hands out one held event per call, in a fixed order: queued events, then usage, then the stop.
// Usage waits until the queue is empty, which puts it behind the tool_use events queued with it.
LineResult OpenAIProcessor::PopHeld() {
  if (!pending_.empty()) {
    StreamEvent e = std::move(pending_.front());
    pending_.pop_front();
    return LineResult::Of(std::move(e));
  }
  if (pending_usage_) {
    StreamEvent e = UsageEvent(*pending_usage_);
    pending_usage_.reset();
    return LineResult::Of(std::move(e));
  }
  if (pending_stop_ && stream_done_) {
    StreamEvent e = std::move(*pending_stop_);
    pending_stop_.reset();
    return LineResult::Of(std::move(e));
  }
  return LineResult::None();
}

LineResult OpenAIProcessor::ProcessLine(std::string_view line) {
  Events events;
  if (HasHeldEvents()) {
    // Held events come first. A line that arrives meanwhile is still read;
    // what it yields waits behind them, so no chunk is lost.
    if (!line.empty()) {
      // With events already held, a bad chunk is only logged, because returning a failure here
      // would take the place of the held event this call must deliver. With nothing held, the same
      // error is returned as a failure.
      if (Error err = HandleLine(line, &events))
        log::Printf("⚠️  OpenAI stream: skipped undecodable chunk: {}", err.message());
      for (auto& e : events) pending_.push_back(std::move(e));
    }
    return PopHeld();
  }
  if (Error err = HandleLine(line, &events)) return LineResult::Fail(std::move(err));
  if (events.empty()) return LineResult::None();
  for (size_t i = 1; i < events.size(); ++i) pending_.push_back(std::move(events[i]));
  return LineResult::Of(std::move(events[0]));
}

Error OpenAIProcessor::HandleLine(std::string_view line, Events* out) {
  if (line.substr(0, kDataPrefix.size()) != kDataPrefix) return Error();
  std::string_view rest = line.substr(kDataPrefix.size());
  if (rest == "[DONE]") {
    CloseReply(out);
    return Error();
  }
  return HandleChunk(rest, out);
}

// Closes a reply whose body ended without [DONE], but only if a finish reason or emitted tool
// calls left a stop waiting. Without one nothing is queued, so a stream cut in mid-reply gets no
// stop from here. The closing events go to pending_ and must still be drained.
void OpenAIProcessor::OnBodyEnd() {
  if (stream_done_ || !pending_stop_) return;
  // The finish reason came, the closing line did not: the reply is whole.
  log::Print("🔧 OpenAI stream ended after its finish reason without [DONE]");
  Events events;
  CloseReply(&events);
  for (auto& e : events) pending_.push_back(std::move(e));
}

// Flushes the held text first, then usage, then the stop, so the stop is the last event of the
// reply. Without a waiting stop, a held usage stays where it is for PopHeld.
void OpenAIProcessor::CloseReply(Events* out) {
  stream_done_ = true;
  if (!think_buffer_.empty()) {
    // A trailing "<" (or tag start) that never became a tag is text.
    std::string tail = std::move(think_buffer_);
    think_buffer_.clear();
    if (in_think_tag_) {
      AppendReasoning(tail);
      out->push_back(Event(kEventThinking, std::move(tail)));
    } else {
      out->push_back(Event(kEventContent, std::move(tail)));
    }
  }
  if (pending_stop_) {
    // A usage still held comes before the end of the reply.
    if (pending_usage_) {
      out->push_back(UsageEvent(*pending_usage_));
      pending_usage_.reset();
    }
    out->push_back(std::move(*pending_stop_));
    pending_stop_.reset();
  }
}

Error OpenAIProcessor::HandleChunk(std::string_view rest, Events* out) {
  Json chunk = ParseLenient(rest);
  if (chunk.is_discarded()) return Error::New("invalid JSON in stream chunk");
  if (!chunk.is_object()) {
    return Error::New("json: cannot unmarshal " + std::string(chunk.type_name()) +
                      " into Go value of type OpenAIStreamData");
  }

  // A failure reported inside the stream ends the reply as a failure.
  if (const Json* err = Member(chunk, "error")) {
    // The chunk itself was readable, so no Error is returned: the failure travels as an event, and
    // any choices or usage in the same chunk are not read.
    ReportStreamError(*err, out);
    return Error();
  }

  const Json* choices = Member(chunk, "choices");
  const Json* choice = (choices && choices->is_array() && !choices->empty()) ? &(*choices)[0] : nullptr;
  const Json* delta = choice ? Member(*choice, "delta") : nullptr;
  if (delta && !delta->is_object()) delta = nullptr;

  if (delta && accumulated_reasoning_.empty() && rest.size() < 500 &&
      (Member(*delta, "reasoning_content") || Member(*delta, "reasoning") || Member(*delta, "reasoning_details"))) {
    log::Printf("🧠 First reasoning chunk: {}", rest);
  }

  const Json* usage_json = Member(chunk, "usage");
  if (usage_json && !usage_json->is_object()) usage_json = nullptr;

  // An object with neither a choice nor usage still yields a content event, one without text. A
  // usage chunk with an empty "choices" array passes this test and goes on to ReadUsage.
  if (!choice && !usage_json) {
    out->push_back(Event(kEventContent));
    return Error();
  }

  std::string finish_reason;
  if (choice) finish_reason = Str(*choice, "finish_reason");
  const bool finishing = !finish_reason.empty();

  // The delta (also of a finishing or usage chunk: no text is dropped).
  if (delta) ReadDelta(*delta, out);

  // Finish must run before ReadUsage: it emits the gathered calls and empties tool_ids_, so usage
  // in the same chunk goes straight out behind them. Two calls finishing in a chunk with usage
  // give tool_use, tool_use, usage, and the stop at [DONE].
  if (finishing) Finish(finish_reason, out);
  if (usage_json) ReadUsage(*usage_json, out);
  return Error();
}

void OpenAIProcessor::ReportStreamError(const Json& err, Events* out) {
  // The error may be a bare string or an object with a "message"; if neither gives text, the whole
  // JSON becomes the message, so the event is not left without a cause.
  std::string msg = err.is_string() ? err.get<std::string>() : Str(err, "message");
  if (msg.empty()) msg = json::Marshal(err);
  log::Printf("❌ OpenAI stream error: {}", msg);
  StreamEvent e = Event(kEventError, "chat completions stream error: " + msg);
  e.tool_result = MakeJson(err);
  out->push_back(std::move(e));
}

void OpenAIProcessor::ReadDelta(const Json& delta, Events* out) {
  std::string content = Str(delta, "content");
  // A refusal is the model's answer as well: its text is the reply.
  content += Str(delta, "refusal");
  // The chunk that opens the reply may carry its first text: it is shown
  // with that chunk, not held for the next one.
  if (!Str(delta, "role").empty() && !has_started_) {
    has_started_ = true;
    out->push_back(Event(kEventStart));
  }
  ReadReasoning(delta, out);
  if (!content.empty()) ProcessContentWithThinkTags(std::move(content), out);
  if (const Json* calls = Member(delta, "tool_calls"); calls && calls->is_array()) ReadToolCallDeltas(*calls, out);
}

// Plain reasoning text wins over "reasoning_details": when both come in one delta the details are
// neither stored nor shown, which keeps the same thought from appearing twice. Between the two
// plain fields, "reasoning_content" is taken first.
void OpenAIProcessor::ReadReasoning(const Json& delta, Events* out) {
  std::string reasoning = Str(delta, "reasoning_content");
  if (reasoning.empty()) reasoning = Str(delta, "reasoning");
  const Json* details = Member(delta, "reasoning_details");
  if (!reasoning.empty()) {
    AppendReasoning(reasoning);
    out->push_back(Event(kEventThinking, std::move(reasoning)));
    return;
  }
  if (!details || !details->is_array() || details->empty()) return;
  if (!accumulated_reasoning_details_) accumulated_reasoning_details_ = std::make_shared<Json>(Json::array());
  for (const Json& item : *details) {
    // Items without text are stored too, though they send no thinking event.
    accumulated_reasoning_details_->push_back(item);
    std::string text = item.is_object() ? Str(item, "text") : std::string();
    if (!text.empty()) {
      AppendReasoning(text);
      out->push_back(Event(kEventThinking, std::move(text)));
    }
  }
}

// Joins the fragments of each call by index. A fragment with a name opens the call; later ones
// carry only arguments, so `{"a"` followed by `:1}` at index 0 becomes `{"a":1}`. Entries in
// tool_ids_ mark the calls not yet emitted.
void OpenAIProcessor::ReadToolCallDeltas(const Json& calls, Events* out) {
  for (const Json& call : calls) {
    if (!call.is_object()) continue;
    const int64_t index = Int(call, "index");
    const Json* fn = Member(call, "function");
    std::string name = fn ? Str(*fn, "name") : std::string();
    std::string args = fn ? Str(*fn, "arguments") : std::string();
    if (!name.empty()) {
      std::string id = Str(call, "id");
      tool_ids_[index] = id;
      tool_names_[index] = name;
      // A name starts its index afresh, so argument text gathered there earlier is dropped.
      tool_arguments_[index].clear();
      log::Printf("🔧 Tool call started: index={}, name={}, id={}", index, name, id);
      StreamEvent e = Event(kEventToolCall);
      e.tool_name = std::move(name);
      e.tool_id = std::move(id);
      out->push_back(std::move(e));
    }
    if (!args.empty()) {
      std::string& acc = tool_arguments_[index];
      // A fragment that would pass the limit is left out of the collected arguments, but its delta
      // event still goes out.
      if (acc.size() + args.size() <= kMaxToolInputBytes) acc += args;
      StreamEvent e = Event(kEventToolInputDelta, std::move(args));
      if (auto it = tool_ids_.find(index); it != tool_ids_.end()) e.tool_id = it->second;
      out->push_back(std::move(e));
    }
  }
}

// The stop is chosen after EmitAllToolEvents, which stores a plain one when none is waiting; the
// assignment here replaces it, so a reply ended by "length" keeps its token-limit stop even if it
// held tool calls.
void OpenAIProcessor::Finish(const std::string& finish_reason, Events* out) {
  log::Printf("🔧 OpenAI finish_reason: {} (pending tools: {})", finish_reason, tool_ids_.size());
  // Whatever ended the reply, its tool calls are complete or cut now; a call
  // whose arguments were cut is marked and not run.
  EmitAllToolEvents(out);
  // The reply ends at [DONE] (or the end of the body), after the usage chunk
  // these APIs send behind the finish chunk.
  if (finish_reason == "length") {
    pending_stop_ = TokenLimitStop(finish_reason);
  } else if (finish_reason == "content_filter") {
    pending_stop_ = ContentFilterStop(finish_reason);
  } else {
    pending_stop_ = StopEvent();  // "stop", "tool_calls", "function_call", ...
  }
}

void OpenAIProcessor::ReadUsage(const Json& usage_json, Events* out) {
  Usage u;
  u.prompt_tokens = Int(usage_json, "prompt_tokens");
  u.completion_tokens = Int(usage_json, "completion_tokens");
  u.total_tokens = Int(usage_json, "total_tokens");
  if (const Json* d = Member(usage_json, "prompt_tokens_details"); d && d->is_object()) {
    u.cached_tokens = Int(*d, "cached_tokens");
  }
  if (const Json* d = Member(usage_json, "completion_tokens_details"); d && d->is_object()) {
    u.reasoning_tokens = Int(*d, "reasoning_tokens");
  }
  // The header's count fills in only when the body reports no cached tokens or zero: header 1200
  // with body 0 gives 1200, with body 800 it stays 800.
  if (header_cached_tokens_ > 0 && (!u.cached_tokens || *u.cached_tokens == 0)) u.cached_tokens = header_cached_tokens_;
  if (tool_ids_.empty()) {
    out->push_back(UsageEvent(u));
  } else {
    log::Printf("🔧 Usage received but have {} pending tools - emitting tool_use first", tool_ids_.size());
    // Usage is set aside here because the calls must reach the reader first; PopHeld or CloseReply
    // releases it after them.
    pending_usage_ = u;
    EmitAllToolEvents(out);
  }
}

StreamEvent OpenAIProcessor::UsageEvent(const Usage& u) const {
  StreamEvent e = Event(kEventUsage);
  e.input_tokens = u.prompt_tokens;
  e.output_tokens = u.completion_tokens;
  e.total_tokens = u.total_tokens;
  if (u.cached_tokens) e.cache_read_tokens = *u.cached_tokens;
  if (u.reasoning_tokens) e.reasoning_tokens = *u.reasoning_tokens;
  return e;
}

// Emits one tool_use per gathered call, then empties the maps, so a second call for the same
// reply, from Finish and then ReadUsage, does nothing. Empty arguments or a JSON null leave the
// input pointer null. Arguments that do not parse, or parse to something else such as `[1]`, give
// an empty object as input and the raw text in partial_input, which marks the call as unusable.
void OpenAIProcessor::EmitAllToolEvents(Events* out) {
  if (tool_ids_.empty()) return;
  for (const auto& [index, id] : tool_ids_) {
    const std::string& name = tool_names_[index];
    const std::string& args = tool_arguments_[index];
    JsonPtr input;
    std::optional<std::string> partial;
    if (!args.empty()) {
      Json parsed = ParseLenient(args);
      if (!parsed.is_discarded() && (parsed.is_object() || parsed.is_null())) {
        if (parsed.is_object()) input = MakeJson(std::move(parsed));
      } else {
        std::string why = parsed.is_discarded() ? "invalid JSON"
                                                : "json: cannot unmarshal " + std::string(parsed.type_name()) +
                                                      " into Go value of type map[string]interface {}";
        log::Printf("⚠️ Failed to parse tool arguments for {}: {}, args: {}", name, why, args);
        input = EmptyObject();
        partial = args;
      }
    }
    log::Printf("🔧 Emitting tool_use event: index={}, name={}, id={}, input={}", index, name, id,
                input ? json::FormatV(*input) : std::string("map[]"));
    StreamEvent e = Event(kEventToolUse);
    e.tool_name = name;
    e.tool_id = id;
    e.tool_input = std::move(input);
    e.partial_input = std::move(partial);
    out->push_back(std::move(e));
  }
  tool_ids_.clear();
  tool_names_.clear();
  tool_arguments_.clear();
  // The reply ends at [DONE], as a reply of text does: the usage chunk that
  // these APIs send after the finish chunk comes first. A finish reason
  // read before keeps its own stop.
  if (!pending_stop_) pending_stop_ = StopEvent();
}

// Splits text into content and thinking events, with tags that may be cut between chunks. "Hi
// <thi" sends "Hi " and holds "<thi"; the next piece "nk>why" is joined to it as "<think>why" and
// sends "why" as thinking. The shortcut needs an empty think_buffer_, or held characters would
// come out after newer text.
void OpenAIProcessor::ProcessContentWithThinkTags(std::string text, Events* out) {
  if (!in_think_tag_ && !start_in_think_mode_ && think_buffer_.empty() &&
      text.find_first_of("<>") == std::string::npos) {
    out->push_back(Event(kEventContent, std::move(text)));
    return;
  }
  if (!think_buffer_.empty()) {
    text.insert(0, think_buffer_);
    think_buffer_.clear();
  }
  if (std::string_view suffix = GetPartialTagSuffix(text); !suffix.empty()) {
    think_buffer_.assign(suffix);
    text.resize(text.size() - suffix.size());
    if (text.empty()) return;
  }
  if (size_t pos = text.find(kCloseTag); pos != std::string::npos) {
    std::string before = text.substr(0, pos);
    std::string after = text.substr(pos + kCloseTag.size());
    // Text before a close tag counts as reasoning even when no open tag was seen:
    // "plan</think>Answer" gives thinking "plan", then content "Answer".
    if (in_think_tag_ || !before.empty()) {
      in_think_tag_ = false;
      if (!before.empty()) {
        AppendReasoning(before);
        out->push_back(Event(kEventThinking, std::move(before)));
      }
      if (!after.empty()) out->push_back(Event(kEventContent, std::move(after)));
      return;
    }
  }
  if (size_t pos = text.find(kOpenTag); pos != std::string::npos) {
    std::string before = text.substr(0, pos);
    std::string after = text.substr(pos + kOpenTag.size());
    // The flag outlives this call, so following pieces without a tag are still reasoning until a
    // close tag arrives.
    in_think_tag_ = true;
    if (!before.empty()) out->push_back(Event(kEventContent, std::move(before)));
    if (!after.empty()) {
      AppendReasoning(after);
      out->push_back(Event(kEventThinking, std::move(after)));
    }
    return;
  }
  if (in_think_tag_) {
    AppendReasoning(text);
    out->push_back(Event(kEventThinking, std::move(text)));
  } else {
    out->push_back(Event(kEventContent, std::move(text)));
  }
}

}  // namespace tolvex::stream
