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

Error UnifiedToolConversationWithContext(const Context& ctx, http::ResponseWriter& w, Provider& provider,
                                         StreamProcessor& parser, const std::string* model,
                                         std::vector<Message> messages, const ToolDefinitions& tool_defs,
                                         const BuiltinTools& builtin_tools, services::threads::MessageSaver* saver,
                                         const std::string& thread_id, const std::string& request_id,
                                         FileProcessor* files, const std::string& task_id,
                                         const std::vector<std::string>* callable_tools) {
  auto writer = ChatEventWriter::Make(&w);
  MarkThreadActive(thread_id);
  struct Exit {
    std::shared_ptr<ChatEventWriter> w;
    std::string thread;
    ~Exit() {
      MarkThreadIdle(thread);
      w->Detach();  // late tool progress never reaches the response
    }
  } exit_guard{writer, thread_id};

  int64_t limit;
  std::string provider_name;  // how the client is told who failed
  {
    auto llm = config::GetConfig().LLMSnapshot();
    limit = llm->max_turns;
    provider_name = llm->provider;
  }
  if (limit < 1) limit = 50;

  TurnInputs in;
  in.model = model;
  in.saver = saver;
  in.thread_id = thread_id;
  in.request_id = request_id;
  in.files = files;
  in.task_id = task_id;
  {
    auto callable = std::make_shared<std::set<std::string>>();
    if (callable_tools) {
      callable->insert(callable_tools->begin(), callable_tools->end());
    } else {
      for (const auto& d : tool_defs) callable->insert(d.name);
    }
    for (const auto& b : builtin_tools) callable->insert(b.name);
    in.callable = std::move(callable);
  }
  if (auto* mapper = dynamic_cast<ToolNameMapper*>(&provider)) {
    in.tool_names = std::make_shared<const ToolNameMap>(mapper->MapToolNames(tool_defs));
  }

  for (int64_t k = 0; k < limit; ++k) {
    // 1. Background results.
    if (auto collector = GetCollector(thread_id)) {
      auto pending = collector->Drain();
      if (!pending.empty()) {
        Message m;
        m.role = "user";
        m.content = MessageContent(FormatPendingResults(pending));
        messages.push_back(std::move(m));
      }
    }
    // 2. Cancellation.
    if (ctx.Done()) {
      SendCancelledEvent(*writer, "request_cancelled");
      return ctx.Err();
    }
    // 3. Token estimate.
    const TokenAttribution attribution = CalculateTokenAttribution(messages, tool_defs, builtin_tools, 0);
    // 4. Span.
    std::shared_ptr<events::Span> span;
    if (auto trace = events::GetCurrentTrace(ctx)) {
      auto llm = config::GetConfig().LLMSnapshot();
      span = trace->StartSpan(fmt::format("llm_call_{}", k), events::kSpanKindLLM);
      span->WithThreadID(thread_id);
      span->WithTaskID(task_id);
      span->WithProviderModel(llm->provider, llm->model);
      span->WithAttribute("provider", llm->provider);
      span->WithAttribute("model", llm->model);
      span->WithAttribute("iteration", k);
      span->WithAttribute("message_count", messages.size());
      span->WithAttribute("token_attribution", TokenAttributionToJson(attribution));
    }
    auto end_span_with = [&](const Error& err) {
      if (!span) return;
      if (err) span->RecordError(err);
      span->End();
    };
    // 5. Provider call with retries.
    RawStream body;
    constexpr int kAttempts = 4;
    for (int attempt = 1;; ++attempt) {
      auto r = provider.GetRawStream(ctx, messages, tool_defs, builtin_tools);
      if (r.ok()) {
        body = std::move(*r);
        break;
      }
      if (attempt < kAttempts && IsTransientError(r.error())) {
        const auto wait = std::chrono::milliseconds(2 * attempt * g_retry_unit_ms.load());
        log::Printf("🔄 Retrying provider request (attempt {}/{}) after {}: {}", attempt + 1, kAttempts,
                    FormatDuration(std::chrono::seconds(2 * attempt)), r.error().message());
        // The client hears of every wait before it starts, so it is never
        // left without word for longer than one wait.
        writer->SetHeaders();
        if (writer->CanFlush())
          writer->ToolStream("progress", "",
                           fmt::format("{}; trying again in {} (attempt {} of {})",
                                       DescribeProviderError(r.error(), provider_name),
                                       FormatDuration(std::chrono::seconds(2 * attempt)), attempt + 1, kAttempts),
                           static_cast<double>(attempt) / kAttempts);
        if (!ctx.SleepFor(wait)) {
          end_span_with(Error());
          SendCancelledEvent(*writer, "request_cancelled");
          return ctx.Err();
        }
        continue;
      }
      if (ctx.Done()) {  // the request went away while the provider was called
        end_span_with(Error());
        SendCancelledEvent(*writer, "request_cancelled");
        return ctx.Err();
      }
      end_span_with(r.error());
      // The provider's status and words reach the client, not only the log.
      writer->SetHeaders();
      if (writer->CanFlush()) writer->Generic("error", DescribeProviderError(r.error(), provider_name));
      return Error::Wrap("error getting stream", r.error());
    }
    if (!body) {
      end_span_with(Error::New("empty response body"));
      return Error::Wrap("error getting stream", Error::New("empty response body"));
    }
    // 6. Cached tokens.
    if (auto* cp = dynamic_cast<CachedTokensProvider*>(&provider)) {
      const int64_t cached = cp->GetLastCachedTokens();
      if (cached > 0)
        if (auto* receiver = dynamic_cast<CachedTokensReceiver*>(&parser)) receiver->SetCachedTokens(cached);
    }
    // 7. The turn; 8. close the body (aborts the transfer when unread).
    TurnOutput out = ProcessStreamWithToolsAndSaveContext(ctx, writer, *body, parser, in);
    body->Close();
    body.reset();
    // 9. Response chaining.
    if (auto* tracker = dynamic_cast<ResponseIDTracker*>(&provider)) {
      if (auto* ids = dynamic_cast<ResponseIDProvider*>(&parser)) {
        std::string id = ids->GetResponseID();
        if (!id.empty()) tracker->SetPreviousResponseID(id);
      }
    }
    // 10. Reasoning.
    std::string reasoning;
    auto* reasoning_acc = dynamic_cast<ReasoningAccumulator*>(&parser);
    if (reasoning_acc) reasoning = reasoning_acc->GetAccumulatedReasoning();
    // 11. Turn failure.
    if (out.error) {
      if (ctx.Done()) {
        log::Print("🛑 Stream cancelled by user");
        if (span) {
          span->WithAttribute("cancelled", true);
          span->End();
        }
        SendCancelledEvent(*writer, "request_cancelled");  // no-op when the turn wrote it
        return Error();
      }
      end_span_with(out.error);
      return out.error;
    }
    // 12. Span end.
    if (span) {
      span->WithAttribute("tool_calls", out.results.size());
      span->WithAttribute("token_attribution_actual", out.usage.input_tokens);
      span->WithTokenUsage(out.usage.input_tokens, out.usage.output_tokens);
      span->WithDetailedTokenUsage(out.usage);
      span->End();
    }
    // 13. Cancellation after the turn.
    if (ctx.Done()) {
      SendCancelledEvent(*writer, "request_cancelled");
      return Error();
    }
    // 14. Done when no tools ran.
    if (out.results.empty()) break;
    // 15. Next messages.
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
    if (auto* rd = dynamic_cast<ReasoningDetailsAccumulator*>(&parser)) {
      JsonPtr details = rd->GetAccumulatedReasoningDetails();
      if (details && details->is_array() && !details->empty()) {
        assistant.reasoning_details = details;
        rd->ClearAccumulatedReasoningDetails();
      }
    }
    messages.push_back(std::move(assistant));
    for (const auto& r : out.results) {
      ContentBlock b;
      b.type = "tool_result";
      b.tool_use_id = r.tool_id;
      b.content = ToolResultContentForModel(r, files, thread_id);
      b.is_error = false;
      Message m;
      m.role = "user";
      m.content = MessageContent(std::vector<ContentBlock>{std::move(b)});
      messages.push_back(std::move(m));
    }
    LogConversation(messages);
    // 16. Next turn.
    if (auto* reset = dynamic_cast<TurnResetter*>(&parser)) reset->ResetForNewTurn();
  }
  // The turns' messages are durable before the caller hears "done"; when
  // they cannot be written the conversation fails instead.
  if (saver) {
    if (Error err = saver->Flush()) {
      log::Printf("Error saving conversation messages: {}", err.message());
      Error failed = Error::Wrap("error saving message", err);
      writer->Generic("error", failed.message());
      return failed;
    }
  }
  if (writer->CanFlush()) writer->Done();
  return Error();
}

}  // namespace tolvex::stream
