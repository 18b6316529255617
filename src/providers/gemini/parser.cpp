/*
 * Turns the lines of a Gemini event stream into stream events, handing out one event per call. A
 * data line can yield several, so the first is returned and the others wait in a queue that later
 * calls, also with an empty line, empty in order before anything newer. Texts and tool calls keep
 * the order of their parts; a finish reason then adds the usage, if one was seen, and the stop.
 * Usage is kept between lines because it may come before the chunk that ends the reply. After the
 * last line the caller has to go on until HasPendingEvents is false.
 */
#include "providers/gemini/parser.h"

#include <nlohmann/json.hpp>

#include "platform/ids.h"
#include "platform/log.h"
#include "providers/common/parser_util.h"

namespace tolvex::stream {

namespace {
using namespace parser_util;  // NOLINT(google-build-using-namespace)
}  // namespace

// The first group of a UUID has 8 hex digits, so no hyphen gets in: 1b9d6bcd-... gives
// toolu_1b9d6bcd. The id ties a later tool result to its call within the conversation; what goes
// back to Gemini carries the name instead.
std::string NewGeminiToolID() { return "toolu_" + ids::NewUUID().substr(0, 8); }

// A test on the raw text, without parsing. A quoted mention inside the reply's own text does not
// match, because JSON puts a backslash before its closing quote.
bool GeminiStreamProcessor::IsComplete(std::string_view line) {
  return line.find("\"finishReason\"") != std::string_view::npos;
}

void GeminiStreamProcessor::Reset() {
  pending_.clear();
  last_usage_.reset();
}

LineResult GeminiStreamProcessor::ProcessLine(std::string_view line) {
  Events events;
  if (!pending_.empty()) {
    // Queued events come first; a line arriving meanwhile is still read and
    // what it yields waits behind them.
    if (!line.empty()) {
      (void)HandleLine(line, &events);
      for (auto& e : events) pending_.push_back(std::move(e));
    }
    // Taken after the new line's events were added at the back, so the oldest event leaves first.
    StreamEvent e = std::move(pending_.front());
    pending_.pop_front();
    return LineResult::Of(std::move(e));
  }
  if (Error err = HandleLine(line, &events)) return LineResult::Fail(std::move(err));
  if (events.empty()) return LineResult::None();
  // A chunk with one function call, usage and a finish reason yields four events: the tool call is
  // returned now, while tool use, usage and stop wait for the next three calls.
  for (size_t i = 1; i < events.size(); ++i) pending_.push_back(std::move(events[i]));
  return LineResult::Of(std::move(events[0]));
}

// Returns an error only for data that is no JSON object. A failure reported by the service is an
// event and counts as success here. Lines without the data prefix, such as the blank ones between
// events, yield nothing.
Error GeminiStreamProcessor::HandleLine(std::string_view line, Events* out) {
  if (line.substr(0, kDataPrefix.size()) != kDataPrefix) return Error();
  std::string_view rest = line.substr(kDataPrefix.size());
  if (rest.empty() || rest == "[DONE]") return Error();

  Json chunk = ParseLenient(rest);
  if (chunk.is_discarded() || !chunk.is_object()) {
    std::string why = chunk.is_discarded() ? "invalid JSON"
                                           : "json: cannot unmarshal " + std::string(chunk.type_name()) +
                                                 " into Go value of type GeminiStreamResponse";
    log::Printf("⚠️  Failed to parse Gemini response: {}, line: {}", why, rest);
    return Error::New(why);
  }

  // A failure reported inside the stream ends the reply as a failure.
  if (const Json* err = Member(chunk, "error")) {
    std::string msg = err->is_string() ? err->get<std::string>() : Str(*err, "message");
    std::string status = err->is_object() ? Str(*err, "status") : std::string();
    // An error without a readable message is shown as its whole JSON, so the text is not left
    // blank.
    if (msg.empty()) msg = json::Marshal(*err);
    log::Printf("❌ Gemini stream error: {}", msg);
    StreamEvent e = StampedEvent(kEventError);
    // Status UNAVAILABLE with the message "overloaded" reads "Gemini stream error: UNAVAILABLE -
    // overloaded". The rest of the chunk is not read after this.
    e.content = status.empty() ? "Gemini stream error: " + msg : "Gemini stream error: " + status + " - " + msg;
    e.tool_result = MakeJson(*err);
    out->push_back(std::move(e));
    return Error();
  }

  if (const Json* u = Member(chunk, "usageMetadata"); u && u->is_object()) {
    // Replaces the earlier counts and does not add to them. It is done before the candidates are
    // looked at, so a chunk with nothing but usage still counts.
    last_usage_ = Usage{Int(*u, "promptTokenCount"), Int(*u, "candidatesTokenCount"), Int(*u, "totalTokenCount"),
                        Int(*u, "cachedContentTokenCount")};
  }

  const Json* candidates = Member(chunk, "candidates");
  if (!candidates || !candidates->is_array() || candidates->empty()) {
    // A prompt the service refused gets no candidates, only its reason.
    if (const Json* feedback = Member(chunk, "promptFeedback")) {
      std::string reason = Str(*feedback, "blockReason");
      if (!reason.empty()) {
        log::Printf("🚫 Gemini blocked the prompt: reason={}", reason);
        // Usage goes out ahead of the stop, as at a normal end, so it is not lost to a reader that
        // ends at the stop.
        EmitUsage(out);
        std::string words = StopWords("The provider blocked the request", reason, Str(*feedback, "blockReasonMessage"));
        StreamEvent stop = StopEvent(ReplyEnd::kBlocked, std::move(reason), std::move(words));
        stop.timestamp = NowMillis();
        out->push_back(std::move(stop));
      }
    }
    return Error();
  }
  // Only the first candidate is used; others in the same chunk are not read.
  const Json& cand = (*candidates)[0];

  // Every part is read, also in the chunk that finishes the reply: streams put
  // the last text and the function call exactly there.
  const Json* content = Member(cand, "content");
  const Json* parts = content ? Member(*content, "parts") : nullptr;
  if (parts && parts->is_array()) {
    for (size_t i = 0; i < parts->size(); ++i) {
      const Json& part = (*parts)[i];
      if (!part.is_object()) continue;
      log::Printf("🔍 Gemini Part[{}] raw: {}", i, json::Marshal(part));
      std::string text = Str(part, "text");
      // An empty text does not end the handling of the part: it may still hold a function call.
      if (!text.empty()) {
        StreamEvent e = StampedEvent(kEventContent);
        e.content = std::move(text);
        out->push_back(std::move(e));
        continue;
      }
      const Json* fc = Member(part, "functionCall");
      if (!fc || !fc->is_object()) continue;
      std::string name = Str(*fc, "name");
      std::string id = NewGeminiToolID();
      std::string sig = Str(part, "thoughtSignature");
      const Json* args = Member(*fc, "args");
      log::Printf("🔧 Gemini function call: name={}, id={}, args={}", name, id,
                  args ? json::FormatV(*args) : std::string("map[]"));
      log::Printf("🔧 Gemini thoughtSignature present: {}, length: {}", !sig.empty(), sig.size());
      if (!sig.empty()) log::Printf("🔧 Gemini thoughtSignature preview: {}...", sig.substr(0, 100));
      // Each call gives two events with the same name and id. The first announces the call, the
      // second adds the arguments and the thought signature.
      StreamEvent call = StampedEvent(kEventToolCall);
      call.tool_name = name;
      call.tool_id = id;
      StreamEvent use = StampedEvent(kEventToolUse);
      use.tool_name = std::move(name);
      use.tool_id = std::move(id);
      // Arguments that are missing or no object leave tool_input unset.
      if (args && args->is_object()) use.tool_input = MakeJson(*args);
      // Kept with the call because GeminiTranslator sends it back as thoughtSignature when the
      // call is part of the history.
      use.thought_signature = std::move(sig);
      out->push_back(std::move(call));
      out->push_back(std::move(use));
    }
  }

  // A finish reason ends the reply, whatever else its chunk holds: the
  // service may send it in a chunk of its own with nothing but the usage.
  std::string finish = Str(cand, "finishReason");
  if (!finish.empty()) {
    log::Printf("🏁 Gemini stream finished: reason={}", finish);
    EmitUsage(out);
    StreamEvent stop = StopOfFinish(std::move(finish), Str(cand, "finishMessage"));
    stop.timestamp = NowMillis();
    out->push_back(std::move(stop));
  }
  return Error();
}

void GeminiStreamProcessor::EmitUsage(Events* out) {
  // Without usage metadata since the last report there is no usage event at all, rather than one
  // full of zeros.
  if (!last_usage_) return;
  StreamEvent e = StampedEvent(kEventUsage);
  e.input_tokens = last_usage_->prompt;
  e.output_tokens = last_usage_->candidates;
  e.total_tokens = last_usage_->total;
  e.cache_read_tokens = last_usage_->cached;
  out->push_back(std::move(e));
  last_usage_.reset();  // a later reply reports its own counts, never these
}

StreamEvent GeminiStreamProcessor::StopOfFinish(std::string reason, const std::string& message) {
  // Both count as a normal end, so the stop carries no reason. Running out of tokens and every
  // other reason are told apart below.
  if (reason == "STOP" || reason == "FINISH_REASON_UNSPECIFIED") return StopEvent();
  if (reason == "MAX_TOKENS") return TokenLimitStop(std::move(reason));
  // SAFETY, RECITATION, BLOCKLIST, PROHIBITED_CONTENT, SPII, LANGUAGE,
  // MALFORMED_FUNCTION_CALL, OTHER, ...: the service ended the reply.
  const char* lead = reason == "SAFETY" || reason == "IMAGE_SAFETY"
                         ? "The provider stopped the reply for safety reasons"
                         : "The provider stopped the reply";
  // Made before the next line, which moves reason away.
  std::string words = StopWords(lead, reason, message);
  return StopEvent(ReplyEnd::kBlocked, std::move(reason), std::move(words));
}

}  // namespace tolvex::stream
