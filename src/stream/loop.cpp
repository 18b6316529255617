#include "stream/loop.h"

#include <atomic>
#include <set>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "events/tracing.h"
#include "services/threads/store.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/refused_write.h"
#include "platform/timefmt.h"
#include "stream/chat_events.h"
#include "stream/collector.h"
#include "stream/media.h"
#include "stream/tokens.h"
#include "stream/tool_utils.h"
#include "stream/turn.h"

namespace tolvex::stream {

namespace {

std::atomic<int64_t> g_retry_unit_ms{1000};

// Object elements of a generic list as blocks (type, text, source).
std::vector<ContentBlock> BlocksFromList(const Json& list) {
  std::vector<ContentBlock> out;
  for (const auto& e : list)
    if (e.is_object()) out.push_back(ReadBlockBasics(e));
  return out;
}

// Written back for the model: unlike the block writer, a source carries all
// five keys, empty ones included.
Json ListFromBlocks(const std::vector<ContentBlock>& blocks) {
  Json out = Json::array();
  for (const auto& b : blocks) {
    Json o = Json::object();
    o["type"] = b.type;
    if (!b.text.empty()) o["text"] = b.text;
    if (b.source) {
      o["source"] = Json{{"type", b.source->type},
                         {"media_type", b.source->media_type},
                         {"data", b.source->data},
                         {"url", b.source->url},
                         {"file_id", b.source->file_id}};
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Stores and expands the media of the blocks; none when processing failed.
std::optional<std::vector<ContentBlock>> ProcessBlocks(FileProcessor& fp, const std::vector<ContentBlock>& blocks,
                                                       const std::string& thread_id) {
  auto processed = fp.ProcessContentBlocks(blocks, thread_id, "", "tool_result");
  if (!processed.ok()) {
    log::Printf("⚠️  Failed to process tool result for file extraction: {}", processed.error().message());
    return std::nullopt;
  }
  auto expanded = fp.ExpandFileReferences(*processed);
  if (!expanded.ok()) {
    log::Printf("⚠️  Failed to expand file references: {}", expanded.error().message());
    return std::move(*processed);
  }
  return std::move(*expanded);
}

std::string ContentKind(const MessageContent& c) {
  if (c.IsText()) return "text";
  if (c.IsBlocks()) return fmt::format("{} blocks", c.Blocks().size());
  if (c.IsGeneric()) return "generic";
  return "null";
}

void LogConversation(const std::vector<Message>& messages) {
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    std::string preview;
    if (m.content.IsText()) {
      preview = std::string(FirstBytes(m.content.Text(), 80));
    } else if (m.content.IsBlocks() && !m.content.Blocks().empty()) {
      const auto& b = m.content.Blocks().front();
      preview = b.type == "text" ? std::string(FirstBytes(b.text, 80)) : b.type + " " + b.name + b.tool_use_id;
    }
    log::Printf("💬 [{}] {} ({}): {}", i, m.role, ContentKind(m.content), preview);
  }
}

}  // namespace

void SetRetryDelayUnitForTesting(std::chrono::milliseconds unit) { g_retry_unit_ms = unit.count(); }

JsonPtr ToolResultContentForModel(const StreamEvent& record, FileProcessor* files, const std::string& thread_id) {
  const bool enabled = files != nullptr && files->IsEnabled();
  if (record.content_blocks) {
    if (enabled && record.content_blocks->is_array() && !IsMCPToolName(record.tool_name)) {
      auto blocks = BlocksFromList(*record.content_blocks);
      if (!blocks.empty()) {
        auto done = ProcessBlocks(*files, blocks, thread_id);
        if (done) return MakeJson(ListFromBlocks(*done));
      }
    }
    return record.content_blocks;
  }
  if (enabled && !record.content.empty()) {
    Json parsed;
    if (json::Parse(record.content, &parsed) && parsed.is_array()) {
      auto blocks = BlocksFromList(parsed);
      if (!blocks.empty()) {
        auto done = ProcessBlocks(*files, blocks, thread_id);
        if (done) {
          std::string text = MarshalValue(ListFromBlocks(*done));
          if (!text.empty()) return MakeJson(Json(std::move(text)));
        }
      }
    }
  }
  return MakeJson(Json(record.content));
}

namespace {

// One chat request's conversation with the model: what the caller gave, the
// settings read once at the start and the state one turn hands to the next.
// Run() drives the turns; each step of a turn is one method.
class Conversation {
 public:
  Conversation(const Context& ctx, std::shared_ptr<ChatEventWriter> writer, Provider& provider, StreamProcessor& parser,
               std::vector<Message> messages, const ToolDefinitions& tool_defs, const BuiltinTools& builtin_tools,
               services::threads::MessageSaver* saver, FileProcessor* files)
      : ctx_(ctx),
        writer_(std::move(writer)),
        provider_(provider),
        parser_(parser),
        messages_(std::move(messages)),
        tool_defs_(tool_defs),
        builtin_tools_(builtin_tools),
        saver_(saver),
        files_(files) {}

  // The turn limit and the provider's name, read once per conversation.
  void ReadSettings();
  // What every turn of this conversation is given.
  void SetTurnInputs(const std::string* model, const std::string& thread_id, const std::string& request_id,
                     const std::string& task_id, const std::vector<std::string>* callable_tools);

  Error Run();

 private:
  // What the loop does once a turn is over.
  enum class Next { kTurn, kFinish, kReturn };

  Next RunTurn();
  Next AfterReply(const TurnOutput& out, const std::string& reasoning, ReasoningAccumulator* reasoning_acc);
  void InjectBackgroundResults();
  void StartSpan(const TokenAttribution& attribution);
  void EndSpan(const Error& err);
  Next ReturnCancelled(Error result);
  bool OpenStream(RawStream* body);
  bool Retry(const Error& err, int attempt);
  void PassCachedTokens();
  void ChainResponseID();
  Next EndFailedTurn(const Error& err);
  void EndTurnSpan(const TurnOutput& out);
  void AppendNextMessages(const TurnOutput& out, const std::string& reasoning, ReasoningAccumulator* reasoning_acc);
  Error Finish();

  static constexpr int kAttempts = 4;  // provider calls per turn

  const Context& ctx_;
  std::shared_ptr<ChatEventWriter> writer_;
  Provider& provider_;
  StreamProcessor& parser_;
  std::vector<Message> messages_;  // handed whole to the provider at each turn
  const ToolDefinitions& tool_defs_;
  const BuiltinTools& builtin_tools_;
  services::threads::MessageSaver* saver_;
  FileProcessor* files_;
  TurnInputs in_;

  int64_t limit_ = 50;
  std::string provider_name_;  // how the client is told who failed

  int64_t k_ = 0;                       // the turn, from 0
  std::shared_ptr<events::Span> span_;  // of the current model call; null without a trace
  Error result_;                        // the answer when a turn ends the conversation
};

void Conversation::SetTurnInputs(const std::string* model, const std::string& thread_id, const std::string& request_id,
                                 const std::string& task_id, const std::vector<std::string>* callable_tools) {
  in_.model = model;
  in_.saver = saver_;
  in_.thread_id = thread_id;
  in_.request_id = request_id;
  in_.files = files_;
  in_.task_id = task_id;
  auto callable = std::make_shared<std::set<std::string>>();
  if (callable_tools) {
    callable->insert(callable_tools->begin(), callable_tools->end());
  } else {
    for (const auto& d : tool_defs_) callable->insert(d.name);
  }
  for (const auto& b : builtin_tools_) callable->insert(b.name);
  in_.callable = std::move(callable);
  if (auto* mapper = dynamic_cast<ToolNameMapper*>(&provider_)) {
    in_.tool_names = std::make_shared<const ToolNameMap>(mapper->MapToolNames(tool_defs_));
  }
}

// A turn limit below 1 means the default.
void Conversation::ReadSettings() {
  auto llm = config::GetConfig().LLMSnapshot();
  limit_ = llm->max_turns;
  provider_name_ = llm->provider;
  if (limit_ < 1) limit_ = 50;
}

Error Conversation::Run() {
  for (k_ = 0; k_ < limit_; ++k_) {
    const Next next = RunTurn();
    if (next == Next::kReturn) return result_;
    if (next == Next::kFinish) break;
  }
  return Finish();
}

Conversation::Next Conversation::RunTurn() {
  InjectBackgroundResults();
  if (ctx_.Done()) {
    SendCancelledEvent(*writer_, "request_cancelled");
    result_ = ctx_.Err();
    return Next::kReturn;
  }
  StartSpan(CalculateTokenAttribution(messages_, tool_defs_, builtin_tools_, 0));
  RawStream body;
  if (!OpenStream(&body)) return Next::kReturn;
  PassCachedTokens();
  TurnOutput out = ProcessStreamWithToolsAndSaveContext(ctx_, writer_, *body, parser_, in_);
  // Closing aborts the transfer when the turn left part of the body unread.
  body->Close();
  body.reset();
  ChainResponseID();
  // The turn's reasoning goes with its assistant message in the next request.
  std::string reasoning;
  auto* reasoning_acc = dynamic_cast<ReasoningAccumulator*>(&parser_);
  if (reasoning_acc) reasoning = reasoning_acc->GetAccumulatedReasoning();
  if (out.error) return EndFailedTurn(out.error);
  EndTurnSpan(out);
  if (ctx_.Done()) {
    SendCancelledEvent(*writer_, "request_cancelled");
    result_ = ctx_.Err();
    return Next::kReturn;
  }
  return AfterReply(out, reasoning, reasoning_acc);
}

// How the reply ended decides what follows. Whole: the tool results go back
// to the model, or the conversation is done. Cut: the text so far stands (the
// turn saved it marked as cut); calls whose arguments were cut were not run,
// and the model hears so only when other calls ran and the loop goes on.
// Stopped by the provider (a filter, a block, a refusal): the conversation
// fails with the provider's reason.
Conversation::Next Conversation::AfterReply(const TurnOutput& out, const std::string& reasoning,
                                            ReasoningAccumulator* reasoning_acc) {
  if (out.end == ReplyEnd::kBlocked) {
    log::Printf("🚫 Reply stopped by the provider ({}): {}", out.stop_reason, out.stop_words);
    writer_->Generic("error", out.stop_words);
    result_ = Error::New(out.stop_words);
    return Next::kReturn;
  }
  // No tool ran: the model has answered.
  if (out.results.empty()) return Next::kFinish;
  if (out.end == ReplyEnd::kCut && out.not_run == out.results.size()) return Next::kFinish;
  AppendNextMessages(out, reasoning, reasoning_acc);
  LogConversation(messages_);
  if (auto* reset = dynamic_cast<TurnResetter*>(&parser_)) reset->ResetForNewTurn();
  return Next::kTurn;
}

// Results of background tasks that finished meanwhile reach the model as a
// user message; it is not saved.
void Conversation::InjectBackgroundResults() {
  auto collector = GetCollector(in_.thread_id);
  if (!collector) return;
  auto pending = collector->Drain();
  if (pending.empty()) return;
  Message m;
  m.role = "user";
  m.content = MessageContent(FormatPendingResults(pending));
  messages_.push_back(std::move(m));
}

// One span per model call, when the request is traced; the settings are
// read afresh so the span names the provider that is called now.
void Conversation::StartSpan(const TokenAttribution& attribution) {
  span_.reset();
  auto trace = events::GetCurrentTrace(ctx_);
  if (!trace) return;
  auto llm = config::GetConfig().LLMSnapshot();
  span_ = trace->StartSpan(fmt::format("llm_call_{}", k_), events::kSpanKindLLM);
  span_->WithThreadID(in_.thread_id);
  span_->WithTaskID(in_.task_id);
  span_->WithProviderModel(llm->provider, llm->model);
  span_->WithAttribute("provider", llm->provider);
  span_->WithAttribute("model", llm->model);
  span_->WithAttribute("iteration", k_);
  span_->WithAttribute("message_count", messages_.size());
  span_->WithAttribute("token_attribution", TokenAttributionToJson(attribution));
}

void Conversation::EndSpan(const Error& err) {
  if (!span_) return;
  if (err) span_->RecordError(err);
  span_->End();
}

// A cancellation noticed around the provider call: the span ends without an
// error and the stream with "cancelled".
Conversation::Next Conversation::ReturnCancelled(Error result) {
  EndSpan(Error());
  SendCancelledEvent(*writer_, "request_cancelled");
  result_ = std::move(result);
  return Next::kReturn;
}

// Calls the provider, trying again after transient failures. False when the
// conversation ends here; result_ then holds its answer.
bool Conversation::OpenStream(RawStream* body) {
  for (int attempt = 1;; ++attempt) {
    auto r = provider_.GetRawStream(ctx_, messages_, tool_defs_, builtin_tools_);
    if (r.ok()) {
      *body = std::move(*r);
      break;
    }
    if (attempt < kAttempts && IsTransientError(r.error())) {
      if (!Retry(r.error(), attempt)) {
        ReturnCancelled(ctx_.Err());
        return false;
      }
      continue;
    }
    if (ctx_.Done()) {  // the request went away while the provider was called
      ReturnCancelled(ctx_.Err());
      return false;
    }
    EndSpan(r.error());
    // The provider's status and words reach the client, not only the log.
    writer_->SetHeaders();
    if (writer_->CanFlush()) writer_->Generic("error", DescribeProviderError(r.error(), provider_name_));
    result_ = Error::Wrap("error getting stream", r.error());
    return false;
  }
  if (!*body) {
    EndSpan(Error::New("empty response body"));
    result_ = Error::Wrap("error getting stream", Error::New("empty response body"));
    return false;
  }
  return true;
}

// Waits 2, 4 or 6 units before the next attempt; false when the request is
// cancelled during the wait.
bool Conversation::Retry(const Error& err, int attempt) {
  const auto wait = std::chrono::milliseconds(2 * attempt * g_retry_unit_ms.load());
  log::Printf("🔄 Retrying provider request (attempt {}/{}) after {}: {}", attempt + 1, kAttempts,
              FormatDuration(std::chrono::seconds(2 * attempt)), err.message());
  // The client hears of every wait before it starts, so it is never left
  // without word for longer than one wait.
  writer_->SetHeaders();
  if (writer_->CanFlush())
    writer_->ToolStream(
        "progress", "",
        fmt::format("{}; trying again in {} (attempt {} of {})", DescribeProviderError(err, provider_name_),
                    FormatDuration(std::chrono::seconds(2 * attempt)), attempt + 1, kAttempts),
        static_cast<double>(attempt) / kAttempts);
  return ctx_.SleepFor(wait);
}

// The provider's count of prompt tokens served from its cache reaches the
// parser that reports the turn's usage.
void Conversation::PassCachedTokens() {
  if (auto* cp = dynamic_cast<CachedTokensProvider*>(&provider_)) {
    const int64_t cached = cp->GetLastCachedTokens();
    if (cached > 0)
      if (auto* receiver = dynamic_cast<CachedTokensReceiver*>(&parser_)) receiver->SetCachedTokens(cached);
  }
}

// A provider that keeps responses server-side continues from this turn's
// response at the next call.
void Conversation::ChainResponseID() {
  if (auto* tracker = dynamic_cast<ResponseIDTracker*>(&provider_)) {
    if (auto* ids = dynamic_cast<ResponseIDProvider*>(&parser_)) {
      std::string id = ids->GetResponseID();
      if (!id.empty()) tracker->SetPreviousResponseID(id);
    }
  }
}

// A failed turn ends the conversation: without an error when the request
// was cancelled, else with the turn's error.
Conversation::Next Conversation::EndFailedTurn(const Error& err) {
  if (ctx_.Done()) {
    log::Print("🛑 Stream cancelled by user");
    if (span_) {
      span_->WithAttribute("cancelled", true);
      span_->End();
    }
    SendCancelledEvent(*writer_, "request_cancelled");  // no-op when the turn wrote it
    result_ = ctx_.Err();
    return Next::kReturn;
  }
  EndSpan(err);
  result_ = err;
  return Next::kReturn;
}

void Conversation::EndTurnSpan(const TurnOutput& out) {
  if (!span_) return;
  span_->WithAttribute("tool_calls", out.results.size());
  span_->WithAttribute("token_attribution_actual", out.usage.input_tokens);
  span_->WithTokenUsage(out.usage.input_tokens, out.usage.output_tokens);
  span_->WithDetailedTokenUsage(out.usage);
  span_->End();
}

// The model's next request: its own turn as an assistant message (text, one
// tool_use block per call, its reasoning), then one user message per tool
// result, in the order the results came.
void Conversation::AppendNextMessages(const TurnOutput& out, const std::string& reasoning,
                                      ReasoningAccumulator* reasoning_acc) {
  Message assistant;
  assistant.role = "assistant";
  std::vector<ContentBlock> blocks;
  if (!out.text.empty()) {
    ContentBlock t;
    t.type = "text";
    t.text = out.text;
    blocks.push_back(std::move(t));
  }
  for (const auto& r : out.results) {
    ContentBlock b;
    b.type = "tool_use";
    b.id = r.tool_id;
    b.name = r.tool_name;
    b.input = r.tool_input ? r.tool_input : EmptyObject();
    b.thought_signature = r.thought_signature;
    blocks.push_back(std::move(b));
  }
  assistant.content = MessageContent(std::move(blocks));
  if (!reasoning.empty()) {
    assistant.reasoning_content = reasoning;
    reasoning_acc->ClearAccumulatedReasoning();
  }
  if (auto* rd = dynamic_cast<ReasoningDetailsAccumulator*>(&parser_)) {
    JsonPtr details = rd->GetAccumulatedReasoningDetails();
    if (details && details->is_array() && !details->empty()) {
      assistant.reasoning_details = details;
      rd->ClearAccumulatedReasoningDetails();
    }
  }
  messages_.push_back(std::move(assistant));
  for (const auto& r : out.results) {
    ContentBlock b;
    b.type = "tool_result";
    b.tool_use_id = r.tool_id;
    b.content = ToolResultContentForModel(r, files_, in_.thread_id);
    b.is_error = false;
    Message m;
    m.role = "user";
    m.content = MessageContent(std::vector<ContentBlock>{std::move(b)});
    messages_.push_back(std::move(m));
  }
}

// The turns' messages are durable before the caller hears "done"; when they
// cannot be written the conversation fails instead.
Error Conversation::Finish() {
  if (saver_) {
    if (Error err = saver_->Flush()) {
      Error failed = Error::Wrap("error saving message", err);
      // A refused write is said by cause where the request is answered, and
      // the caller hears the reason every route's 503 gives, which names no
      // file of the server's disk.
      if (db::IsRefusedWrite(err)) {
        writer_->Generic("error", db::WritesRefusedReason(err));
      } else {
        log::Printf("Error saving conversation messages: {}", err.message());
        writer_->Generic("error", failed.message());
      }
      return failed;
    }
  }
  if (writer_->CanFlush()) writer_->Done();
  return Error();
}

}  // namespace

Error UnifiedToolConversationWithContext(ConversationRequest req) {
  static const ToolDefinitions kNoToolDefs;
  static const BuiltinTools kNoBuiltinTools;
  auto writer = ChatEventWriter::Make(req.out);
  MarkThreadActive(req.thread_id);
  struct Exit {
    std::shared_ptr<ChatEventWriter> w;
    std::string thread;
    ~Exit() {
      MarkThreadIdle(thread);
      w->Detach();  // late tool progress never reaches the response
    }
  } exit_guard{writer, req.thread_id};

  Conversation c(req.ctx, writer, *req.provider, *req.parser, std::move(req.messages),
                 req.tool_defs ? *req.tool_defs : kNoToolDefs, req.builtin_tools ? *req.builtin_tools : kNoBuiltinTools,
                 req.saver, req.files);
  c.ReadSettings();
  c.SetTurnInputs(req.model, req.thread_id, req.request_id, req.task_id, req.callable_tools);
  return c.Run();
}

}  // namespace tolvex::stream
