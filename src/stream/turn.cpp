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
#include "stream/turn_internal.h"
#include "stream/turn_routes.h"
#include "tools/tool.h"

namespace tolvex::stream {
namespace turn_internal {
namespace {

using SteadyClock = std::chrono::steady_clock;

}  // namespace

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

}  // namespace turn_internal

using turn_internal::Turn;

void SendCancelledEvent(ChatEventWriter& w, const std::string& reason) { w.Cancelled(reason); }

TurnOutput ProcessStreamWithToolsAndSaveContext(const Context& ctx, const std::shared_ptr<ChatEventWriter>& writer,
                                                http::ResponseBody& body, StreamProcessor& parser,
                                                const TurnInputs& in) {
  Turn turn(ctx, writer, body, parser, in);
  return turn.Run();
}

}  // namespace tolvex::stream
