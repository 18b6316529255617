/*
 * Turns the Responses API's "event:" and "data:" lines into StreamEvents, handing out at most one
 * per ProcessLine call. HandleLine remembers the type from an "event:" line for the next data
 * line, HandleEvent acts on that type, and surplus events wait in pending_. Function calls are
 * gathered by item id from their added event to their done event, and calls still open at the end
 * of the response are closed out before the stop event. Callers keep calling ProcessLine, with an
 * empty line if need be, until HasPendingEvents is false, and call ResetForNewTurn before the next
 * turn.
 */
#include "providers/responses/parser.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/unicode.h"
#include "providers/common/parser_util.h"

namespace tolvex::stream {

namespace {

using namespace parser_util;  // NOLINT(google-build-using-namespace)

constexpr std::string_view kEventPrefix = "event: ";
// 32 MiB, that is 33,554,432 bytes. It bounds only the stored copy of the reasoning; thinking
// deltas are streamed on even when the copy is full.
constexpr size_t kMaxAccumulatedReasoning = 32u << 20;

// The number as received, 0 when missing or not a number.
Json Num(const Json& obj, const char* key) {
  // Handing back the Json value itself keeps its number type: a coordinate sent as 100 stays the
  // integer 100, and 10.5 stays 10.5.
  const Json* v = Member(obj, key);
  if (!v || !v->is_number()) return Json(0);
  return *v;
}

// Used where the value is compared or has its sign taken, so the integer form no longer matters. A
// missing field counts as 0.0.
double NumValue(const Json& obj, const char* key) {
  const Json* v = Member(obj, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

// An absolute amount kept as an integer when it is whole (as the API sends it).
Json AbsAmount(double v) {
  // -300.0 becomes the integer 300, while 12.5 stays a double. The bound of 9.0e15 lies below
  // 2^53, so every whole number that passes the test fits int64_t exactly and the cast is well
  // defined.
  double a = std::fabs(v);
  if (a == std::floor(a) && a < 9.0e15) return Json(static_cast<int64_t>(a));
  return Json(a);
}

StreamEvent ParseUsage(const Json& usage) {
  StreamEvent e = StampedEvent(kEventUsage);
  e.input_tokens = Int(usage, "input_tokens");
  e.output_tokens = Int(usage, "output_tokens");
  e.total_tokens = Int(usage, "total_tokens");
  // Both details objects are optional. When one is missing, the event keeps its default for that
  // count.
  if (const Json* d = Member(usage, "input_tokens_details"); d && d->is_object())
    e.cache_read_tokens = Int(*d, "cached_tokens");
  if (const Json* d = Member(usage, "output_tokens_details"); d && d->is_object())
    e.reasoning_tokens = Int(*d, "reasoning_tokens");
  return e;
}

// The value under `key`, removed from the map ("" when there is none).
std::string TakeEntry(std::map<std::string, std::string>& m, const std::string& key) {
  // The value is moved out before the erase, because erasing invalidates the iterator. Taking
  // instead of reading means that a finished call leaves nothing behind under its item id.
  auto it = m.find(key);
  if (it == m.end()) return std::string();
  std::string v = std::move(it->second);
  m.erase(it);
  return v;
}

}  // namespace

std::string MapOpenAIKey(std::string_view key) {
  // The keys are upper case because the lookup upper-cases its input, so "esc", "Esc" and "ESC"
  // all give "Escape". The table is built once, on the first call.
  static const std::map<std::string, std::string, std::less<>> kKeys = {
      {"UP", "Up"},        {"DOWN", "Down"},     {"LEFT", "Left"},      {"RIGHT", "Right"},
      {"HOME", "Home"},    {"END", "End"},       {"PAGEUP", "Page_Up"}, {"PAGEDOWN", "Page_Down"},
      {"ENTER", "Return"}, {"RETURN", "Return"}, {"ESC", "Escape"},     {"ESCAPE", "Escape"},
      {"TAB", "Tab"},      {"SPACE", "space"},   {"DELETE", "Delete"},  {"BACKSPACE", "BackSpace"},
  };
  auto it = kKeys.find(unicode::ToUpper(key));
  if (it != kKeys.end()) return it->second;
  // A name outside the table keeps the case it came in: "a" stays "a" and "CTRL" stays "CTRL".
  return std::string(key);
}

Json TranslateOpenAIActionToOperator(const Json& action) {
  const std::string type = Str(action, "type");
  Json out = Json::object();
  // A missing or non-numeric coordinate becomes 0 through Num, so a point has two numbers in every
  // case.
  auto point = [&](const char* xk, const char* yk) { return Json::array({Num(action, xk), Num(action, yk)}); };
  if (type == "click") {
    const std::string button = Str(action, "button");
    if (button == "right") {
      out["action"] = "right_click";
    } else if (button == "middle") {
      out["action"] = "middle_click";
    } else {
      // This is also the default: a missing button or one with another name counts as a left
      // click.
      out["action"] = "left_click";
    }
    out["coordinate"] = point("x", "y");
  } else if (type == "double_click") {
    out["action"] = "double_click";
    out["coordinate"] = point("x", "y");
  } else if (type == "move") {
    out["action"] = "mouse_move";
    out["coordinate"] = point("x", "y");
  } else if (type == "drag") {
    out["action"] = "left_click_drag";
    out["start_coordinate"] = point("start_x", "start_y");
    out["coordinate"] = point("end_x", "end_y");
  } else if (type == "scroll") {
    out["action"] = "scroll";
    out["coordinate"] = point("x", "y");
    const double sx = NumValue(action, "scroll_x");
    const double sy = NumValue(action, "scroll_y");
    // The operator's scroll has a single direction, so the axis with the larger distance wins and
    // the other is dropped. scroll_x 120 with scroll_y 40 gives "right" and 120; scroll_x 0 with
    // scroll_y -300 gives "up" and 300. A tie goes to the vertical axis, and two zeros give "down"
    // with amount 0.
    if (std::fabs(sx) > std::fabs(sy)) {
      out["scroll_direction"] = sx < 0 ? "left" : "right";
      out["scroll_amount"] = AbsAmount(sx);
    } else {
      out["scroll_direction"] = sy < 0 ? "up" : "down";
      out["scroll_amount"] = AbsAmount(sy);
    }
  } else if (type == "keypress") {
    out["action"] = "key";
    if (const Json* keys = Member(action, "keys"); keys && keys->is_array()) {
      std::string text;
      // A flag and not the index decides on the "+", so a skipped non-string entry at the front
      // leaves no leading "+". ["CTRL", "a"] becomes "CTRL+a".
      bool first = true;
      for (const Json& k : *keys) {
        if (!k.is_string()) continue;
        if (!first) text += "+";
        text += MapOpenAIKey(k.get<std::string>());
        first = false;
      }
      out["text"] = text;
    }
  } else if (type == "type") {
    out["action"] = "type";
    out["text"] = Str(action, "text");
  } else if (type == "wait") {
    out["action"] = "wait";
    const Json* ms = Member(action, "ms");
    // The number is passed on unconverted; without one the wait is 2000.
    out["duration"] = (ms && ms->is_number()) ? *ms : Json(2000);
  } else if (type == "screenshot") {
    out["action"] = "screenshot";
  } else {
    // An unknown action goes on under its own name but without its other fields, so the receiver
    // can still see what was asked for.
    out["action"] = type;
    log::Printf("⚠️  OpenAI Responses: unknown action type: {}", type);
  }
  return out;
}

// The flag is set by completed, incomplete, failed and error events alike. It can be true while
// pending_ still holds the events after the first one of that last line, so a caller that stops on
// it alone loses them.
bool OpenAIResponsesProcessor::IsComplete(std::string_view /*line*/) { return stream_done_; }

// The response id and the accumulated reasoning outlive the turn: the id is read to chain the next
// request, and the reasoning has its own ClearAccumulatedReasoning. Clearing has_started_ lets the
// next response emit a start event of its own.
void OpenAIResponsesProcessor::ResetForNewTurn() {
  has_started_ = false;
  current_event_type_.clear();
  stream_done_ = false;
  pending_.clear();
  current_computer_call_id_.clear();
  computer_call_open_ = false;
}

// One line can yield several events while the result holds one. A "response.completed" line with
// one open function call and usage gives a tool use, a stop and a usage event: the tool use is
// returned at once, and the next two calls return the others.
LineResult OpenAIResponsesProcessor::ProcessLine(std::string_view line) {
  Events events;
  if (!pending_.empty()) {
    // Queued events come first; a line arriving meanwhile is still read and
    // what it yields waits behind them.
    if (!line.empty()) {
      HandleLine(line, &events);
      for (auto& e : events) pending_.push_back(std::move(e));
    }
    // pending_ cannot be empty here, as new events are only appended to it above, so front() is
    // valid.
    StreamEvent e = std::move(pending_.front());
    pending_.pop_front();
    return LineResult::Of(std::move(e));
  }
  HandleLine(line, &events);
  if (events.empty()) return LineResult::None();
  for (size_t i = 1; i < events.size(); ++i) pending_.push_back(std::move(events[i]));
  return LineResult::Of(std::move(events[0]));
}

void OpenAIResponsesProcessor::HandleLine(std::string_view line, Events* out) {
  // An "event:" line yields nothing by itself; its type is kept until the data line that it
  // describes.
  if (line.substr(0, kEventPrefix.size()) == kEventPrefix) {
    current_event_type_.assign(line.substr(kEventPrefix.size()));
    return;
  }
  // Lines with neither prefix, such as the blank separators between events, are passed over.
  if (line.substr(0, kDataPrefix.size()) != kDataPrefix) return;
  std::string_view rest = line.substr(kDataPrefix.size());
  if (rest.empty()) return;
  Json obj = ParseLenient(rest);
  // Data that is not a JSON object is logged, cut to its first 200 bytes, and dropped without
  // ending the stream.
  if (obj.is_discarded() || !obj.is_object()) {
    log::Printf("⚠️  OpenAI Responses: failed to parse data: {}", rest.substr(0, 200));
    return;
  }
  // A type applies to one data line only. The explicit clear is needed because a moved-from string
  // has no guaranteed content, and a leftover type would be applied to the next data line.
  std::string type = std::move(current_event_type_);
  current_event_type_.clear();
  // Every event names its type in its data as well; a stream without
  // "event:" lines is read by that name.
  if (type.empty()) type = Str(obj, "type");
  HandleEvent(type, obj, out);
}

void OpenAIResponsesProcessor::NoteResponseID(const Json& obj) {
  // The id stands at the top of the object in some streams and inside its
  // "response" member in the API's own.
  std::string id = Str(obj, "id");
  if (id.empty()) {
    if (const Json* resp = Member(obj, "response")) id = Str(*resp, "id");
  }
  // The created event and the closing event usually carry the same id, so a repeat is neither
  // stored nor logged again.
  if (id.empty() || id == response_id_) return;
  response_id_ = std::move(id);
  log::Printf("🔗 OpenAI Responses: response created id={}", response_id_);
}

void OpenAIResponsesProcessor::HandleEvent(const std::string& type, const Json& obj, Events* out) {
  if (type == "response.created") {
    NoteResponseID(obj);
    // The start event goes out once per turn, from whichever comes first: the created event or the
    // first piece of text.
    if (!has_started_) {
      has_started_ = true;
      out->push_back(StampedEvent(kEventStart));
    }
    return;
  }
  // A refusal is the model's answer as well: its text is the reply.
  if (type == "response.output_text.delta" || type == "response.refusal.delta") {
    std::string delta = Str(obj, "delta");
    if (delta.empty()) return;
    if (!has_started_) {
      has_started_ = true;
      out->push_back(StampedEvent(kEventStart));
    }
    out->push_back(StampedEvent(kEventContent, std::move(delta)));
    return;
  }
  if (type == "response.reasoning_summary_text.delta") {
    std::string delta = Str(obj, "delta");
    if (delta.empty()) return;
    // A delta that would pass the cap is left out whole, never cut, so the stored text cannot end
    // inside a UTF-8 character because of the cap.
    if (accumulated_reasoning_.size() + delta.size() <= kMaxAccumulatedReasoning) accumulated_reasoning_ += delta;
    out->push_back(StampedEvent(kEventThinking, std::move(delta)));
    return;
  }
  if (type == "response.function_call_arguments.delta") {
    std::string item_id = Str(obj, "item_id");
    std::string delta = Str(obj, "delta");
    if (item_id.empty() || delta.empty()) return;
    // operator[] makes the entry when the item was never announced, so HandleFunctionCallDone
    // still finds the streamed arguments.
    std::string& acc = func_call_args_[item_id];
    // The limit applies to the stored text of each call separately; the delta event goes out
    // either way.
    if (acc.size() + delta.size() <= kMaxToolInputBytes) acc += delta;
    out->push_back(StampedEvent(kEventToolInputDelta, std::move(delta)));
    return;
  }
  if (type == "response.output_item.added") return HandleOutputItemAdded(obj, out);
  if (type == "response.output_item.done") return HandleOutputItemDone(obj, out);
  if (type == "response.completed" || type == "response.incomplete") {
    const bool completed = type == "response.completed";
    if (completed) {
      log::Print("✅ OpenAI Responses: response completed");
    } else {
      log::Print("⚠️  OpenAI Responses: response incomplete");
    }
    NoteResponseID(obj);
    stream_done_ = true;
    // Unfinished calls must come before the stop event, so that a consumer has each tool use in
    // hand when it learns that the reply has ended.
    CloseOpenCalls(out);
    StreamEvent stop = StampedEvent(kEventStop);
    if (!completed) {
      // incomplete_details.reason: "max_output_tokens" or "content_filter".
      std::string reason;
      if (const Json* resp = Member(obj, "response"))
        if (const Json* details = Member(*resp, "incomplete_details")) reason = Str(*details, "reason");
      if (reason.empty()) reason = "incomplete";
      if (reason == "content_filter") {
        stop = ContentFilterStop(std::move(reason));
      } else if (reason == "max_output_tokens") {
        stop = TokenLimitStop(std::move(reason));
      } else {
        // The words are built in a statement of their own because the next line moves reason away.
        // Inside one call the order of evaluating the arguments is not fixed, and StopWords could
        // read an emptied string.
        std::string words = StopWords("The reply was cut off", reason);
        stop = StopEvent(ReplyEnd::kCut, std::move(reason), std::move(words));
      }
      // The stop built in the branches above has replaced the stamped one, so it gets its time
      // here.
      stop.timestamp = NowMillis();
    }
    out->push_back(std::move(stop));
    // An incomplete response (e.g. max tokens) has used tokens too.
    if (const Json* resp = Member(obj, "response")) {
      // Usage follows the stop event, so a consumer has to read past the stop to get the token
      // counts.
      if (const Json* usage = Member(*resp, "usage"); usage && usage->is_object()) out->push_back(ParseUsage(*usage));
    }
    return;
  }
  if (type == "response.failed" || type == "error") {
    // A failure inside the stream ends the reply as a failure.
    const Json* err = nullptr;
    // An "error" event carries its message at the top level, while "response.failed" keeps it
    // under response.error. err points into obj and stays null when neither is there.
    if (type == "error") {
      err = &obj;
    } else if (const Json* resp = Member(obj, "response")) {
      err = Member(*resp, "error");
    }
    std::string message = err ? Str(*err, "message") : std::string();
    if (message.empty()) message = "unknown error";
    log::Printf("❌ OpenAI Responses: response failed: {}", message);
    // Only a failed response has a response id to note; an "error" event may describe something
    // other than a response.
    if (type == "response.failed") NoteResponseID(obj);
    stream_done_ = true;
    StreamEvent e = StampedEvent(kEventError, "OpenAI Responses API error: " + message);
    // The service's error object travels whole beside the text, so fields other than the message
    // are not lost.
    if (err) e.tool_result = MakeJson(*err);
    out->push_back(std::move(e));
    return;
  }
  // These types add nothing to what the deltas and the output item events already delivered.
  // Listing them keeps them out of the log line for unhandled types below.
  static const char* const kIgnored[] = {"response.in_progress",
                                         "response.output_text.done",
                                         "response.refusal.done",
                                         "response.content_part.added",
                                         "response.content_part.done",
                                         "response.rate_limits.updated",
                                         "response.reasoning_summary_part.added",
                                         "response.reasoning_summary_part.done",
                                         "response.reasoning_summary_text.done",
                                         "response.function_call_arguments.done"};
  for (const char* t : kIgnored) {
    if (type == t) return;
  }
  if (!type.empty()) log::Printf("🔍 OpenAI Responses: unhandled event type: {}", type);
}

void OpenAIResponsesProcessor::HandleOutputItemAdded(const Json& obj, Events* out) {
  const Json* item = Member(obj, "item");
  if (!item || !item->is_object()) return;
  const std::string type = Str(*item, "type");
  const std::string item_id = Str(*item, "id");
  if (type == "computer_call") {
    std::string call_id = Str(*item, "call_id");
    // The call id is what the tool's output has to name later; the item id stands in only when
    // there is none.
    current_computer_call_id_ = call_id.empty() ? item_id : call_id;
    // A separate flag is needed because the id stays set after the call is done and so cannot show
    // whether the call is still open.
    computer_call_open_ = true;
    log::Printf("🖥️  OpenAI Responses: computer_call started, call_id={}", current_computer_call_id_);
    StreamEvent e = StampedEvent(kEventToolCall);
    e.tool_name = "computer";
    e.tool_id = current_computer_call_id_;
    out->push_back(std::move(e));
    return;
  }
  if (type == "function_call") {
    std::string call_id = Str(*item, "call_id");
    if (call_id.empty()) call_id = item_id;
    std::string name = Str(*item, "name");
    // The maps are keyed by item id because the argument deltas name the item and not the call id.
    func_call_ids_[item_id] = call_id;
    func_call_names_[item_id] = name;
    // This creates the entry and also drops arguments left from an earlier item of the same id.
    func_call_args_[item_id].clear();
    // An id announced twice must stand in the list once, or CloseOpenCalls would hand the call
    // over twice.
    std::erase(open_calls_, item_id);
    open_calls_.push_back(item_id);
    log::Printf("🔧 OpenAI Responses: function_call started, name={} call_id={}", name, call_id);
    StreamEvent e = StampedEvent(kEventToolCall);
    e.tool_name = std::move(name);
    e.tool_id = std::move(call_id);
    out->push_back(std::move(e));
  }
}

void OpenAIResponsesProcessor::HandleOutputItemDone(const Json& obj, Events* out) {
  const Json* item = Member(obj, "item");
  if (!item || !item->is_object()) return;
  const std::string type = Str(*item, "type");
  if (type == "computer_call") return HandleComputerCallDone(*item, out);
  if (type == "function_call") return HandleFunctionCallDone(Str(*item, "id"), *item, out);
}

void OpenAIResponsesProcessor::HandleFunctionCallDone(const std::string& item_id, const Json& item, Events* out) {
  // All three entries are taken before anything else, so the item leaves the maps however its
  // arguments turn out.
  auto take = [&](std::map<std::string, std::string>& m) { return TakeEntry(m, item_id); };
  std::string call_id = take(func_call_ids_);
  std::string name = take(func_call_names_);
  std::string args = take(func_call_args_);
  std::erase(open_calls_, item_id);
  // Values gathered from the stream win. The finished item fills the gaps when the added event or
  // the argument deltas never came.
  if (call_id.empty()) call_id = Str(item, "call_id");
  if (name.empty()) name = Str(item, "name");
  if (args.empty()) args = Str(item, "arguments");

  Json input = Json::object();
  // Unset means that the arguments came through whole. A set value, even an empty string, marks
  // the call as one that must not run as it stands.
  std::optional<std::string> partial;
  if (Str(item, "status") == "incomplete") {
    // The response ended inside this call's arguments.
    log::Printf("⚠️  OpenAI Responses: function_call {} is incomplete", call_id);
    partial = args;
  } else if (!args.empty()) {
    // The text {"a":1} becomes the input itself and null gives an empty object. An array such as
    // [1], or broken JSON, is kept under "raw_args" and in partial. Empty arguments skip this
    // branch and count as a call without parameters.
    Json parsed = ParseLenient(args);
    if (!parsed.is_discarded() && parsed.is_object()) {
      input = std::move(parsed);
    } else if (!parsed.is_discarded() && parsed.is_null()) {
      // "null" decodes to an empty map
    } else {
      log::Printf("⚠️  OpenAI Responses: failed to parse function args: {}",
                  parsed.is_discarded() ? std::string("invalid JSON")
                                        : "json: cannot unmarshal " + std::string(parsed.type_name()) +
                                              " into Go value of type map[string]interface {}");
      input = Json::object({{"raw_args", args}});
      partial = args;
    }
  }
  log::Printf("🔧 OpenAI Responses: function_call done, name={} call_id={}", name, call_id);
  StreamEvent e = StampedEvent(kEventToolUse);
  e.tool_name = std::move(name);
  e.tool_id = std::move(call_id);
  e.tool_input = MakeJson(std::move(input));
  e.partial_input = std::move(partial);
  out->push_back(std::move(e));
}

void OpenAIResponsesProcessor::CloseOpenCalls(Events* out) {
  // Walking the vector keeps the order in which the calls began; the maps would give them sorted
  // by item id. The list is cleared after the loop because erasing inside it would invalidate the
  // iteration.
  for (const std::string& item_id : open_calls_) {
    auto take = [&](std::map<std::string, std::string>& m) { return TakeEntry(m, item_id); };
    StreamEvent e = StampedEvent(kEventToolUse);
    e.tool_id = take(func_call_ids_);
    e.tool_name = take(func_call_names_);
    std::string args = take(func_call_args_);
    log::Printf("⚠️  OpenAI Responses: function_call {} (call_id={}) never finished", e.tool_name, e.tool_id);
    // The input stays empty and the text received so far goes into partial_input, so cut-off
    // arguments are never taken for real ones.
    e.tool_input = MakeJson(Json::object());
    e.partial_input = std::move(args);
    out->push_back(std::move(e));
  }
  open_calls_.clear();
  if (computer_call_open_) {
    computer_call_open_ = false;
    log::Printf("⚠️  OpenAI Responses: computer_call {} never finished", current_computer_call_id_);
    StreamEvent e = StampedEvent(kEventToolUse);
    e.tool_name = "computer";
    e.tool_id = current_computer_call_id_;
    e.tool_input = MakeJson(Json::object());
    // No argument text is collected for a computer call, so the partial input is an empty string:
    // it is set only to mark the call as unfinished.
    e.partial_input = std::string();
    out->push_back(std::move(e));
  }
}

void OpenAIResponsesProcessor::HandleComputerCallDone(const Json& item, Events* out) {
  // Cleared before the early return below, so that CloseOpenCalls does not report this call as
  // unfinished.
  computer_call_open_ = false;
  std::string call_id = Str(item, "call_id");
  if (call_id.empty()) call_id = current_computer_call_id_;

  Json actions = Json::array();
  // The item may carry a list in "actions" or a single object in "action". Both become a list, and
  // the list wins when both are present.
  if (const Json* list = Member(item, "actions"); list && list->is_array()) {
    actions = *list;
  } else if (const Json* one = Member(item, "action"); one && one->is_object()) {
    actions.push_back(*one);
  }
  if (actions.empty()) {
    log::Print("⚠️  OpenAI Responses: computer_call done but no actions found");
    return;
  }
  Json translated = Json::array();
  for (const Json& a : actions) {
    if (a.is_object()) translated.push_back(TranslateOpenAIActionToOperator(a));
  }
  Json input = Json::object();
  // A single action is also spread over the top level, for readers that expect one action. A click
  // at (10, 20) gives "action", "coordinate", "actions" and "call_id"; two clicks appear only
  // inside "actions".
  if (translated.size() == 1) {
    for (auto it = translated[0].begin(); it != translated[0].end(); ++it) input[it.key()] = it.value();
  }
  input["actions"] = translated;
  input["call_id"] = call_id;
  log::Printf("🖥️  OpenAI Responses: computer_call done, call_id={}, {} actions", call_id, actions.size());
  StreamEvent e = StampedEvent(kEventToolUse);
  e.tool_name = "computer";
  e.tool_id = std::move(call_id);
  e.tool_input = MakeJson(std::move(input));
  out->push_back(std::move(e));
}

}  // namespace tolvex::stream
