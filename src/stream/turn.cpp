#include "stream/turn.h"

#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "events/tracing.h"
#include "services/threads/store.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "stream/executor.h"
#include "stream/media.h"
#include "stream/tool_route.h"
#include "stream/tool_utils.h"
#include "stream/turn_routes.h"
#include "tools/tool.h"

namespace tolvex::stream {

namespace {

using SteadyClock = std::chrono::steady_clock;

class Turn : public ToolSink {
 public:
  Turn(const Context& ctx, const std::shared_ptr<ChatEventWriter>& w, http::ResponseBody& body, StreamProcessor& parser,
       const TurnInputs& in)
      : ctx_(ctx), w_(w), body_(body), parser_(parser), in_(in) {}

  TurnOutput Run();

  // The sink of every route.
  const Context& Ctx() const override { return ctx_; }
  const std::string& ThreadID() const override { return in_.thread_id; }
  const std::string& TaskID() const override { return in_.task_id; }
  FileProcessor* Files() const override { return in_.files; }
  ToolProgressCallback Progress(const std::string& tool_id) override;
  void Deliver(ToolAnswer a) override;

 private:
  struct CallRecord {
    JsonPtr input;
    std::string name;
    std::string signature;
  };

  // Output of the turn in its current state.
  TurnOutput Answer(Error err) {
    TurnOutput o;
    o.results = std::move(results_);
    o.text = current_text_;
    o.usage = usage_;
    o.error = std::move(err);
    o.end = end_;
    o.stop_reason = stop_reason_;
    o.stop_words = stop_words_;
    return o;
  }

  // What the reading loop does after an event: read the next line, ask the
  // parser whether the line ended the reply, or stop reading.
  enum class LineStep { kNextLine, kCheckEnd, kStop };

  std::optional<TurnOutput> ReadReply();
  void ReadOutEndingLine();
  LineStep HandleEvent(const StreamEvent& ev);
  void DrainPendingEvents();
  void RunQueuedCalls();
  TurnOutput Finish();

  void HandleUsage(const StreamEvent& ev, bool drain);
  void HandleContent(const StreamEvent& ev);
  void HandleToolUseMain(const StreamEvent& ev);
  void HandleToolUseDrain(const StreamEvent& ev);
  void HandleProviderToolResult(const StreamEvent& ev);

  // Hands the call to the first route that claims it.
  void Dispatch(const RouteCall& call);

  // A call made under the provider's name of a tool is the tool's call.
  void RestoreToolName(StreamEvent& ev) const {
    if (in_.tool_names && (ev.type == kEventToolCall || ev.type == kEventToolUse))
      ev.tool_name = in_.tool_names->Tool(ev.tool_name);
  }

  bool Callable(const std::string& name) const { return !in_.callable || in_.callable->count(name) > 0; }
  // Runs the calls of offered tools; the others answer as unknown tools.
  std::vector<ToolResult> RunCalls(std::vector<ToolCall>& queue);

  // The first failed save of the turn: the turn then fails, so the client
  // is never told that a conversation it cannot get back was kept.
  static constexpr size_t kMaxReplyBytes = 32u << 20;
  bool reply_capped_ = false;

  void NoteSaveError(const Error& err) {
    if (!save_error_) save_error_ = err;
  }
  Error save_error_;

  void RunRegistryAtStop();
  void RunRegistryAfterDrain(std::vector<ToolCall> queue);

  void SaveOrDefer(Json blocks, const char* label);
  void SaveDirect(const Json& blocks);
  void SaveToolUseMessage(bool after_drain);
  void SaveFinalText();

  ToolStreamCallback RegistryProgress();

  std::optional<std::string> Model() const { return in_.model ? std::optional<std::string>(*in_.model) : std::nullopt; }
  void PublishEvent(events::Event ev) { events::GetEventBus().PublishWithContext(ctx_, std::move(ev)); }

  const Context& ctx_;
  std::shared_ptr<ChatEventWriter> w_;
  http::ResponseBody& body_;
  StreamProcessor& parser_;
  const TurnInputs& in_;

  std::string current_text_;
  std::string pre_tool_text_;
  TokenUsageResult usage_;
  std::map<std::string, CallRecord> calls_;
  Json pending_blocks_ = Json::array();
  std::vector<Json> deferred_;
  bool assistant_saved_ = false;
  std::shared_ptr<EchoRoute> echo_ = std::make_shared<EchoRoute>();
  std::shared_ptr<ProviderRunRoute> provider_run_ = std::make_shared<ProviderRunRoute>();
  std::shared_ptr<RegistryRoute> registry_ = std::make_shared<RegistryRoute>();
  std::vector<StreamEvent> results_;

  Error read_error_;    // the body failed
  Error stream_error_;  // the provider reported an error inside the stream
  // Whether the provider marked the end of its reply (a stop event, its end
  // line); a body that just ends without one was cut off.
  bool ended_ = false;
  // How the reply ended, from its stop event.
  ReplyEnd end_ = ReplyEnd::kWhole;
  std::string stop_reason_;
  std::string stop_words_;
  // Calls whose arguments were incomplete: not run, answered once the end
  // of the reply is known.
  std::vector<StreamEvent> incomplete_;
  size_t not_run_ = 0;

  void NoteStop(const StreamEvent& ev);
  void AnswerIncompleteCalls();
  // Calls queued for the registry when the provider stopped the reply: not
  // run, each answered so.
  void AnswerQueuedAsNotRun(std::vector<ToolCall> queue);
  // The assistant message's metadata keys telling how the reply ended.
  void AddEndMetadata(Json& meta) const;
};

// ---------------------------------------------------------------------------
// Saving.

void Turn::SaveOrDefer(Json blocks, const char* label) {
  if (assistant_saved_ || pending_blocks_.empty()) {
    if (!in_.saver) return;
    if (Error err = in_.saver->SaveMessage(in_.thread_id, "user", blocks, std::nullopt, nullptr)) {
      log::Printf("Error saving {} tool result message: {}", label, err.message());
      NoteSaveError(err);
    }
    return;
  }
  deferred_.push_back(std::move(blocks));
  log::Printf("📦 Deferred {} tool result save — waiting for consolidated assistant save", label);
}

void Turn::SaveDirect(const Json& blocks) {
  if (!in_.saver) return;
  if (Error err = in_.saver->SaveMessage(in_.thread_id, "user", blocks, std::nullopt, nullptr)) {
    log::Printf("Error saving parallel tool result message: {}", err.message());
    NoteSaveError(err);
  }
}

void Turn::SaveToolUseMessage(bool after_drain) {
  Json content = Json::array();
  if (!pre_tool_text_.empty()) content.push_back(Json{{"type", "text"}, {"text", pre_tool_text_}});
  for (auto& b : pending_blocks_) content.push_back(std::move(b));
  Json meta = Json::object();
  if (auto* ra = dynamic_cast<ReasoningAccumulator*>(&parser_)) {
    std::string r = ra->GetAccumulatedReasoning();
    if (!r.empty()) meta["reasoning_content"] = std::move(r);
  }
  if (auto* rd = dynamic_cast<ReasoningDetailsAccumulator*>(&parser_)) {
    JsonPtr d = rd->GetAccumulatedReasoningDetails();
    if (d && d->is_array() && !d->empty()) meta["reasoning_details"] = *d;
  }
  AddEndMetadata(meta);
  if (in_.saver) {
    Error err = in_.saver->SaveMessage(in_.thread_id, "assistant", content, Model(), meta.empty() ? nullptr : &meta);
    if (err) {
      log::Printf("Error saving consolidated assistant message: {}", err.message());
      NoteSaveError(err);
    } else if (after_drain) {
      log::Printf("📝 Saved consolidated assistant message with {} blocks (after drain)", content.size());
    } else {
      log::Printf("📝 Saved consolidated assistant message with {} blocks", content.size());
    }
  }
  pending_blocks_ = Json::array();
  assistant_saved_ = true;
  if (!deferred_.empty()) {
    for (const auto& blocks : deferred_) {
      if (!in_.saver) break;
      if (Error err = in_.saver->SaveMessage(in_.thread_id, "user", blocks, std::nullopt, nullptr)) {
        log::Printf("Error saving deferred tool result: {}", err.message());
        NoteSaveError(err);
      }
    }
    log::Printf("📤 Flushed {} deferred tool result saves", deferred_.size());
    deferred_.clear();
  }
}

void Turn::SaveFinalText() {
  if (!in_.saver) return;
  const auto start = SteadyClock::now();
  Json meta = Json::object();
  AddEndMetadata(meta);
  Error err =
      in_.saver->SaveMessage(in_.thread_id, "assistant", Json(current_text_), Model(), meta.empty() ? nullptr : &meta);
  if (err) {
    log::Printf("Error saving final assistant message: {}", err.message());
    NoteSaveError(err);
    auto ev = events::NewEvent(events::kCategoryDatabase, events::kTypeDBError, events::kLevelError);
    ev.thread_id = in_.thread_id;
    ev.WithError(err);
    ev.WithDuration(start);
    PublishEvent(std::move(ev));
    return;
  }
  auto ev = events::NewEvent(events::kCategoryDatabase, events::kTypeDBInsert, events::kLevelInfo);
  ev.thread_id = in_.thread_id;
  ev.data["table"] = "messages";
  ev.data["role"] = "assistant";
  ev.data["content_length"] = current_text_.size();
  ev.data["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  PublishEvent(std::move(ev));
  auto llm = events::NewEvent(events::kCategoryLLM, events::kTypeLLMResponse, events::kLevelInfo);
  llm.thread_id = in_.thread_id;
  llm.data["response_length"] = current_text_.size();
  llm.data["model"] = in_.model ? Json(*in_.model) : Json();
  PublishEvent(std::move(llm));
}

// ---------------------------------------------------------------------------
// Parser events.

void Turn::HandleUsage(const StreamEvent& ev, bool drain) {
  usage_.input_tokens = ev.input_tokens;
  usage_.output_tokens = ev.output_tokens;
  usage_.cache_creation_tokens = ev.cache_creation_tokens;
  usage_.cache_read_tokens = ev.cache_read_tokens;
  usage_.reasoning_tokens = ev.reasoning_tokens;

  auto e = events::NewEvent(events::kCategoryLLM, events::kTypeLLMTokens, events::kLevelInfo);
  e.thread_id = in_.thread_id;
  e.task_id = in_.task_id;
  if (auto tr = events::GetCurrentTrace(ctx_)) e.trace_id = tr->id();
  if (auto sp = events::GetCurrentSpan(ctx_)) e.span_id = sp->id();
  e.data["input_tokens"] = ev.input_tokens;
  e.data["output_tokens"] = ev.output_tokens;
  e.data["total_tokens"] = ev.total_tokens;
  if (ev.cache_creation_tokens > 0) e.data["cache_creation_tokens"] = ev.cache_creation_tokens;
  if (ev.cache_read_tokens > 0) e.data["cache_read_tokens"] = ev.cache_read_tokens;
  if (ev.reasoning_tokens > 0) e.data["reasoning_tokens"] = ev.reasoning_tokens;
  if (in_.model && !in_.model->empty()) e.data["model"] = *in_.model;
  PublishEvent(std::move(e));

  UsageCounts u{ev.input_tokens,          ev.output_tokens,     ev.total_tokens,
                ev.cache_creation_tokens, ev.cache_read_tokens, ev.reasoning_tokens};
  w_->Usage(u);
  if (drain)
    log::Printf("📊 Token usage (drain): input={}, output={}, total={}, cache_create={}, cache_read={}, reasoning={}",
                ev.input_tokens, ev.output_tokens, ev.total_tokens, ev.cache_creation_tokens, ev.cache_read_tokens,
                ev.reasoning_tokens);
  else
    log::Printf("📊 Token usage: input={}, output={}, total={}, cache_create={}, cache_read={}, reasoning={}",
                ev.input_tokens, ev.output_tokens, ev.total_tokens, ev.cache_creation_tokens, ev.cache_read_tokens,
                ev.reasoning_tokens);
}

void Turn::HandleContent(const StreamEvent& ev) {
  // The reply kept for saving stops growing at kMaxReplyBytes; the client
  // still gets every chunk.
  if (current_text_.size() + ev.content.size() <= kMaxReplyBytes) {
    current_text_ += ev.content;
  } else if (!reply_capped_) {
    reply_capped_ = true;
    log::Printf("⚠️  Reply longer than {} bytes: the rest is streamed but not kept", kMaxReplyBytes);
  }
  auto e = events::NewEvent(events::kCategoryChat, events::kTypeStreamChunk, events::kLevelDebug);
  e.thread_id = in_.thread_id;
  e.data["chunk"] = ev.content;
  e.data["chunk_length"] = ev.content.size();
  PublishEvent(std::move(e));
  w_->Content(ev.content);
}

void Turn::HandleToolUseMain(const StreamEvent& ev) {
  const std::string& id = ev.tool_id;
  const std::string& name = ev.tool_name;
  CallRecord& rec = calls_[id];
  rec.input = ev.tool_input;
  rec.name = name;
  rec.signature = ev.thought_signature;

  const bool is_operator = name == "computer" || name == "browser";
  if (is_operator)
    log::Printf("🖥️  COMPUTER TOOL - Received from LLM: tool={}, id={}, input={}", name, id,
                JsonText(ev.tool_input));
  JsonPtr input = ev.tool_input;
  if (!input) {
    log::Printf("Tool use {} has nil input, using empty map", id);
    input = EmptyObject();
  }
  const std::string display = GetDynamicToolDisplayName(name, *input);
  Json block{{"type", "tool_use"}, {"id", id}, {"name", name}, {"display_name", display}, {"input", *input}};
  if (ev.partial_input) block["incomplete_input"] = *ev.partial_input;
  if (is_operator) log::Printf("🖥️  COMPUTER TOOL - Collecting for DB: {}", MarshalValue(block));
  pending_blocks_.push_back(std::move(block));
  log::Printf("📝 Collected tool_use block: {} (id={}), total pending: {}", name, id, pending_blocks_.size());

  w_->ToolUse(name, display, id, ev.content);
  if (ev.partial_input) {
    // Defaults the model never chose are no call: it is not run.
    log::Printf("⚠️  Tool {} (id={}) has incomplete arguments; not run", name, id);
    incomplete_.push_back(ev);
    return;
  }
  Dispatch(RouteCall{id, name, input, ev.tool_input, ev.thought_signature, ToolPhase::kMain});
}

void Turn::HandleToolUseDrain(const StreamEvent& ev) {
  const std::string& id = ev.tool_id;
  const std::string& name = ev.tool_name;
  log::Printf("🔧 Draining pending tool_use: {} (id={})", name, id);
  CallRecord& rec = calls_[id];
  rec.input = ev.tool_input;
  rec.name = name;
  Json block{{"type", "tool_use"},
             {"id", id},
             {"name", name},
             {"display_name", ""},
             {"input", ev.tool_input ? *ev.tool_input : Json()}};
  const std::string display = GetDynamicToolDisplayName(name, ev.tool_input ? *ev.tool_input : Json::object());
  block["display_name"] = display;
  if (ev.partial_input) block["incomplete_input"] = *ev.partial_input;
  pending_blocks_.push_back(std::move(block));
  log::Printf("📝 Collected drained tool_use block: {} (id={}), total pending: {}", name, id, pending_blocks_.size());
  w_->ToolUse(name, display, id, "");
  if (ev.partial_input) {
    log::Printf("⚠️  Tool {} (id={}) has incomplete arguments; not run", name, id);
    incomplete_.push_back(ev);
    return;
  }
  Dispatch(RouteCall{id, name, ev.tool_input ? ev.tool_input : EmptyObject(), ev.tool_input, ev.thought_signature,
                     ToolPhase::kDrain});
}

void Turn::Dispatch(const RouteCall& call) {
  std::vector<std::shared_ptr<ToolRoute>> routes{echo_};
  // The routes the request's capabilities added, and the provider's own
  // tools, take only the tools this request offered: the provider answers
  // no call of a tool it was not given, so such a call goes to the
  // registry, which answers it as an unknown tool.
  if (Callable(call.name)) {
    for (auto& r : ToolRoutesOf(ctx_)) routes.push_back(std::move(r));
    routes.push_back(provider_run_);
  }
  routes.push_back(registry_);
  for (const auto& r : routes) {
    if (r->Claims(call.name, call.phase)) {
      r->Run(call, *this);
      return;
    }
  }
}

// The one place a tool's answer is saved, recorded and shown: the
// tool-result block is saved (or deferred) before the chat event is written.
void Turn::Deliver(ToolAnswer a) {
  Json block{{"type", "tool_result"}, {"tool_use_id", a.id}, {"content", std::move(a.content)}};
  if (a.is_error) block["is_error"] = *a.is_error;
  Json blocks = Json::array({std::move(block)});
  if (a.label)
    SaveOrDefer(std::move(blocks), a.label);
  else
    SaveDirect(blocks);
  if (a.keep) {
    StreamEvent r;
    r.type = "tool_result";
    r.tool_id = a.id;
    r.tool_name = a.name;
    r.tool_input = a.input;
    r.content = a.text;
    r.content_blocks = a.blocks;
    r.thought_signature = a.signature;
    results_.push_back(std::move(r));
  }
  w_->ToolResult(a.id, a.shown, a.show_is_error ? a.is_error : std::nullopt);
}

ToolProgressCallback Turn::Progress(const std::string& tool_id) {
  std::weak_ptr<ChatEventWriter> weak = w_;
  return [weak, tool_id](const std::string& kind, const std::string& message, const std::string&, double progress,
                         double) {
    auto w = weak.lock();
    if (!w) return;
    if (kind == "log")
      w->ToolStream("log", tool_id, message, std::nullopt);
    else if (kind == "progress")
      w->ToolStream("progress", tool_id, message, progress);
  };
}

ToolStreamCallback Turn::RegistryProgress() {
  std::weak_ptr<ChatEventWriter> weak = w_;
  return [weak](const std::string& tool_id, const tools::ToolStreamEvent& e) {
    auto w = weak.lock();
    if (!w) return;
    if (e.type == "chunk" || e.type == "output")
      w->ToolStream(e.type, tool_id, e.content, std::nullopt);
    else if (e.type == "progress")
      w->ToolStream("progress", tool_id, e.content, e.progress.value_or(0.0));
    else if (e.type == "log")
      w->ToolStream("log", tool_id, e.content, std::nullopt);
  };
}

void Turn::HandleProviderToolResult(const StreamEvent& ev) {
  ToolAnswer a;
  a.id = ev.tool_id;
  a.content = ev.tool_result ? *ev.tool_result : Json(ev.content);
  a.is_error = false;
  a.show_is_error = false;
  a.text = ev.content;
  a.shown = ev.content;
  a.label = "server/tool_result";
  a.keep = false;
  auto it = calls_.find(ev.tool_id);
  if (it != calls_.end() && !it->second.name.empty()) {
    const CallRecord& rec = it->second;
    a.name = rec.name;
    a.input = rec.input ? rec.input : ev.tool_input;
    a.signature = rec.signature;
    // Results of "web_search" and "web_fetch" stay with the provider.
    a.keep = !IsProviderRunName(rec.name) || IsMCPToolName(rec.name);
  }
  Deliver(std::move(a));
}

// ---------------------------------------------------------------------------
// Registry calls.

namespace {

std::string SignatureOf(const std::vector<ToolCall>& queue, const std::string& id) {
  for (const auto& c : queue)
    if (c.id == id) return c.thought_signature;
  return "";
}

// A registry result as the sink takes it; saved at once.
ToolAnswer RegistryAnswer(const ToolResult& res, const std::vector<ToolCall>& queue) {
  ToolAnswer a;
  a.id = res.id;
  a.name = res.name;
  a.input = res.input;
  a.is_error = static_cast<bool>(res.error);
  a.signature = SignatureOf(queue, res.id);
  return a;
}

}  // namespace

std::vector<ToolResult> Turn::RunCalls(std::vector<ToolCall>& queue) {
  std::vector<ToolCall> offered;
  for (const auto& c : queue)
    if (Callable(c.name)) offered.push_back(c);
  std::vector<ToolResult> ran;
  if (!offered.empty())
    ran = ExecuteCustomToolsWithContext(ctx_, offered, in_.thread_id, in_.task_id, RegistryProgress());
  std::vector<ToolResult> out;
  out.reserve(queue.size());
  size_t next = 0;
  for (const auto& c : queue) {
    if (Callable(c.name) && next < ran.size()) {
      out.push_back(std::move(ran[next++]));
      continue;
    }
    log::Printf("⚠️  Tool '{}' was not offered to the model; not run", c.name);
    ToolResult r;
    r.id = c.id;
    r.name = c.name;
    r.input = c.input;
    r.error = Error::New("tool '" + c.name + "' not found");
    r.content = "Error: " + r.error.message();
    out.push_back(std::move(r));
  }
  return out;
}

void Turn::RunRegistryAtStop() {
  std::vector<ToolCall>& pending = registry_->main;
  log::Printf("🔀 Executing {} pending custom tools in parallel before stop", pending.size());
  std::vector<ToolCall> queue = pending;
  auto results = RunCalls(queue);
  const MediaFlags media = ReadMediaFlags();
  for (const auto& res : results) {
    ToolAnswer a = RegistryAnswer(res, pending);
    if (res.error || !res.content_blocks) {
      a.text = res.content;
      a.content = a.text;
    } else {
      auto processed =
          ProcessMCPToolResult(*res.content_blocks, media.images, media.documents, in_.files, in_.thread_id, res.name);
      a.text = processed.text;
      a.content = *processed.content;
      if (processed.content->is_array()) a.blocks = processed.content;
    }
    a.shown = std::string(FirstBytes(a.text, 4000));
    Deliver(std::move(a));
  }
  pending.clear();
}

void Turn::RunRegistryAfterDrain(std::vector<ToolCall> queue) {
  log::Printf("🔀 Executing {} drained custom tools in parallel", queue.size());
  const std::vector<ToolCall> original = queue;
  auto results = RunCalls(queue);
  for (const auto& res : results) {
    ToolAnswer a = RegistryAnswer(res, original);
    a.content = res.content;
    a.text = res.content;
    a.shown = res.content;
    Deliver(std::move(a));
  }
}

// ---------------------------------------------------------------------------
// The turn.

TurnOutput Turn::Run() {
  w_->SetHeaders();
  if (!w_->CanFlush()) {
    TurnOutput o;
    o.error = Error::New("streaming not supported");
    return o;
  }
  w_->Start();
  w_->ThreadID(in_.thread_id);
  if (!in_.request_id.empty()) w_->RequestID(in_.request_id);

  if (auto cancelled = ReadReply()) return std::move(*cancelled);
  if (stream_error_) {
    log::Printf("❌ Provider stream error: {}", stream_error_.message());
    return Answer(stream_error_);
  }
  if (ctx_.Done()) {
    log::Print("🛑 Cancelled before drain phase");
    return Answer(ctx_.Err());
  }
  if (!ended_) {
    if (auto* reader = dynamic_cast<BodyEndReader*>(&parser_)) reader->OnBodyEnd();
  }
  DrainPendingEvents();
  if (read_error_ && ended_) {
    // The provider's stop reason had arrived: the reply is whole, whatever
    // became of the body after it.
    log::Printf("🔧 Reply had ended before the body failed: {}", read_error_.message());
    read_error_ = Error();
  }
  if (!read_error_ && !ended_) {
    // The connection closed mid-reply: a failed turn, not a short answer.
    // The partial text stays in the output, unsaved, as on cancellation.
    Error cut = Error::Wrap("error reading stream", Error::New("unexpected EOF"));
    log::Printf("❌ Provider stream ended without finishing: {}", cut.message());
    w_->Generic("error", cut.message());
    return Answer(std::move(cut));
  }
  RunQueuedCalls();
  return Finish();
}

// Reads the reply line by line until the provider marks its end, the body
// ends or fails, or the provider reports an error. Answers the turn's output
// only when the request was cancelled meanwhile.
std::optional<TurnOutput> Turn::ReadReply() {
  std::string line;
  for (;;) {
    if (!body_.ReadLine(&line)) {
      read_error_ = body_.error();
      // A read cut short by the request's cancellation is a cancellation
      // noticed while reading.
      if (read_error_ && ctx_.Done()) {
        SendCancelledEvent(*w_, "request_cancelled");
        return Answer(ctx_.Err());
      }
      return std::nullopt;
    }
    if (ctx_.Done()) {
      SendCancelledEvent(*w_, "request_cancelled");
      return Answer(ctx_.Err());
    }
    LineResult lr = parser_.ProcessLine(line);
    if (lr.error) continue;
    if (lr.event) {
      RestoreToolName(*lr.event);
      const LineStep step = HandleEvent(*lr.event);
      if (step == LineStep::kStop) return std::nullopt;
      if (step == LineStep::kNextLine) continue;
    }
    if (parser_.IsComplete(line)) {
      ended_ = true;
      ReadOutEndingLine();
      return std::nullopt;
    }
  }
}

// The line that ended the reply may have given the parser more than one
// event (the last text, a call and the stop of one chunk): they are part of
// the reply and are handled as its other events were.
void Turn::ReadOutEndingLine() {
  auto* checker = dynamic_cast<PendingEventChecker*>(&parser_);
  if (!checker) return;
  while (checker->HasPendingEvents()) {
    if (ctx_.Done()) return;
    LineResult lr = parser_.ProcessLine("");
    if (lr.error || !lr.event) return;
    RestoreToolName(*lr.event);
    if (HandleEvent(*lr.event) == LineStep::kStop) return;
  }
}

// One event of the reply: shown, recorded, and for tool calls routed.
Turn::LineStep Turn::HandleEvent(const StreamEvent& ev) {
  const std::string& t = ev.type;
  if (t == kEventUsage) {
    // The usage may come in the line that ends the reply.
    HandleUsage(ev, false);
    return LineStep::kCheckEnd;
  }
  if (t == kEventStart) return LineStep::kNextLine;
  if (t == kEventToolCall) {
    w_->ToolCall(ev.tool_name, GetToolDisplayName(ev.tool_name), ev.tool_id);
  } else if (t == kEventToolInputDelta) {
    w_->ToolInputDelta(ev.tool_id, ev.content);
  } else if (t == kEventToolUse) {
    HandleToolUseMain(ev);
    // Text before a tool call is the text of the tool-use message.
    if (!current_text_.empty()) {
      pre_tool_text_ = std::move(current_text_);
      current_text_.clear();
    }
  } else if (t == kEventToolResult) {
    HandleProviderToolResult(ev);
  } else if (t == kEventContent) {
    HandleContent(ev);
  } else if (t == kEventThinking) {
    w_->Thinking(ev.content);
  } else if (t == kEventStop) {
    NoteStop(ev);
  } else if (t == kEventError) {
    // The provider failed inside the stream: nothing queued runs.
    w_->Generic(ev.type, ev.content);
    stream_error_ = Error::New(ev.content.empty() ? std::string("stream error") : ev.content);
    return LineStep::kStop;
  } else {
    w_->Generic(ev.type, ev.content);
  }
  if (t == kEventStop) {
    if (!pending_blocks_.empty()) SaveToolUseMessage(false);
    if (end_ == ReplyEnd::kBlocked && !registry_->main.empty()) {
      std::vector<ToolCall> queue = std::move(registry_->main);
      registry_->main.clear();
      AnswerQueuedAsNotRun(std::move(queue));
    }
    if (!registry_->main.empty()) RunRegistryAtStop();
    AnswerIncompleteCalls();
    return LineStep::kStop;
  }
  return LineStep::kCheckEnd;
}

// Events a parser still holds once the body has ended: late usage, a
// deferred stop, tool calls completed by the end of the stream, text held
// back.
void Turn::DrainPendingEvents() {
  auto* checker = dynamic_cast<PendingEventChecker*>(&parser_);
  if (!checker) return;
  while (checker->HasPendingEvents()) {
    LineResult lr = parser_.ProcessLine("");
    if (lr.error || !lr.event) break;
    RestoreToolName(*lr.event);
    const StreamEvent& ev = *lr.event;
    if (ev.type == kEventUsage) {
      HandleUsage(ev, true);
    } else if (ev.type == kEventStop) {
      log::Print("🔧 Draining deferred stop event");
      NoteStop(ev);
    } else if (ev.type == kEventToolUse) {
      HandleToolUseDrain(ev);
      if (!current_text_.empty()) {
        pre_tool_text_ = std::move(current_text_);
        current_text_.clear();
      }
    } else if (ev.type == kEventContent) {
      // Text the parser held until the body ended is part of the reply.
      HandleContent(ev);
    }
  }
}

// Registry calls not yet run (no stop event came, or they were drained) run
// together once the tool-use message is saved.
void Turn::RunQueuedCalls() {
  std::vector<ToolCall> merged;
  if (!registry_->main.empty()) {
    log::Printf("🔀 Merging {} unexecuted main-loop custom tools into drain list", registry_->main.size());
    merged = std::move(registry_->main);
    registry_->main.clear();
  }
  merged.insert(merged.end(), registry_->drained.begin(), registry_->drained.end());
  registry_->drained.clear();
  if (!pending_blocks_.empty()) SaveToolUseMessage(true);
  if (!merged.empty()) {
    if (end_ == ReplyEnd::kBlocked) {
      AnswerQueuedAsNotRun(std::move(merged));
    } else {
      RunRegistryAfterDrain(std::move(merged));
    }
  }
  AnswerIncompleteCalls();
}

// The stop event is shown with the provider's reason when the reply was cut
// or stopped; the turn remembers how the reply ended.
void Turn::NoteStop(const StreamEvent& ev) {
  ended_ = true;
  end_ = ev.reply_end;
  stop_reason_ = ev.stop_reason;
  stop_words_ = ev.content;
  if (end_ != ReplyEnd::kWhole) log::Printf("⚠️  Reply ended early ({}): {}", ev.stop_reason, ev.content);
  w_->Stop(ev.stop_reason, ev.content);
}

void Turn::AddEndMetadata(Json& meta) const {
  if (end_ == ReplyEnd::kWhole) return;
  meta["reply_end"] = end_ == ReplyEnd::kCut ? "cut" : "blocked";
  meta["stop_reason"] = stop_reason_;
}

// Each call whose arguments were incomplete is answered as not run, so the
// model hears of it if the conversation goes on.
void Turn::AnswerIncompleteCalls() {
  for (auto& ev : incomplete_) {
    ToolAnswer a;
    a.id = ev.tool_id;
    a.name = ev.tool_name;
    a.input = EmptyObject();
    a.signature = ev.thought_signature;
    a.is_error = true;
    if (end_ == ReplyEnd::kCut) {
      a.text = "Error: not run: the reply was cut off (" + stop_reason_ +
               ") before the arguments of this call were complete";
    } else {
      a.text = "Error: not run: the arguments of this call were not a complete JSON object";
    }
    a.content = a.text;
    a.shown = a.text;
    a.label = "incomplete";
    Deliver(std::move(a));
    ++not_run_;
  }
  incomplete_.clear();
}

void Turn::AnswerQueuedAsNotRun(std::vector<ToolCall> queue) {
  for (const auto& c : queue) {
    ToolAnswer a;
    a.id = c.id;
    a.name = c.name;
    a.input = c.input;
    a.signature = c.thought_signature;
    a.is_error = true;
    a.text = "Error: not run: " + stop_words_;
    a.content = a.text;
    a.shown = a.text;
    Deliver(std::move(a));
  }
}

// The turn's answer once its tools have run: a failed read or save fails the
// turn; otherwise the final text is saved and the results answered.
TurnOutput Turn::Finish() {
  if (read_error_) {
    // The client learns that the reply broke off (a line over the cap, a
    // failed read), as for any other failed turn.
    TurnOutput o;
    o.error = Error::Wrap("error reading stream", read_error_);
    log::Printf("❌ Provider stream failed: {}", o.error.message());
    w_->Generic("error", o.error.message());
    return o;
  }
  if (!current_text_.empty()) SaveFinalText();
  if (save_error_) {
    Error failed = Error::Wrap("error saving message", save_error_);
    w_->Generic("error", failed.message());
    return Answer(std::move(failed));
  }
  TurnOutput o = Answer(Error());
  o.text = (!o.results.empty() && !pre_tool_text_.empty()) ? pre_tool_text_ : current_text_;
  o.not_run = not_run_;
  return o;
}

}  // namespace

void SendCancelledEvent(ChatEventWriter& w, const std::string& reason) { w.Cancelled(reason); }

TurnOutput ProcessStreamWithToolsAndSaveContext(const Context& ctx, const std::shared_ptr<ChatEventWriter>& writer,
                                                http::ResponseBody& body, StreamProcessor& parser,
                                                const TurnInputs& in) {
  Turn turn(ctx, writer, body, parser, in);
  return turn.Run();
}

}  // namespace tolvex::stream
