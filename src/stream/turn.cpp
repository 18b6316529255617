#include "stream/turn.h"

#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "events/bus.h"
#include "events/tracing.h"
#include "handlers/threads/store.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "stream/executor.h"
#include "stream/media.h"
#include "stream/mcp_iface.h"
#include "stream/operator_iface.h"
#include "stream/tool_utils.h"
#include "tools/tool.h"

namespace tolvex::stream {

namespace {

using SteadyClock = std::chrono::steady_clock;

bool IsProviderRunName(const std::string& n) {
  return n == "web_search" || n == "web_fetch" || n == "computer" || n == "browser";
}

std::string JsonText(const JsonPtr& v) { return v ? MarshalValue(*v) : std::string("null"); }

class Turn {
 public:
  Turn(const Context& ctx, const std::shared_ptr<ChatEventWriter>& w, http::ResponseBody& body,
       StreamProcessor& parser, const TurnInputs& in)
      : ctx_(ctx), w_(w), body_(body), parser_(parser), in_(in) {}

  TurnOutput Run();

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
    return o;
  }

  void HandleUsage(const StreamEvent& ev, bool drain);
  void HandleContent(const StreamEvent& ev);
  void HandleToolUseMain(const StreamEvent& ev);
  void HandleToolUseDrain(const StreamEvent& ev);
  void HandleProviderToolResult(const StreamEvent& ev);

  void EchoRoute(const StreamEvent& ev, const JsonPtr& input, const char* label, bool with_signature);
  void MCPRoute(const StreamEvent& ev, const JsonPtr& input, const std::string& signature);
  void MCPDrainRoute(const StreamEvent& ev, const JsonPtr& input);
  void OperatorRoute(const StreamEvent& ev, const JsonPtr& input, const std::string& signature);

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

  void MediaFlags(bool* images, bool* documents) const;
  ToolStreamCallback RegistryProgress();
  MCPProgressCallback MCPProgress(const std::string& tool_id);

  std::optional<std::string> Model() const {
    return in_.model ? std::optional<std::string>(*in_.model) : std::nullopt;
  }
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
  std::vector<ToolCall> registry_queue_;
  std::vector<ToolCall> drain_queue_;
  std::vector<StreamEvent> results_;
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
  Error err = in_.saver->SaveMessage(in_.thread_id, "assistant", Json(current_text_), Model(), nullptr);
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

  UsageCounts u{ev.input_tokens,           ev.output_tokens,     ev.total_tokens,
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
    log::Printf("🖥️  COMPUTER TOOL - Received from LLM: tool={}, id={}, input={}", name, id, JsonText(ev.tool_input));
  JsonPtr input = ev.tool_input;
  if (!input) {
    log::Printf("Tool use {} has nil input, using empty map", id);
    input = EmptyObject();
  }
  const std::string display = GetDynamicToolDisplayName(name, *input);
  Json block{{"type", "tool_use"}, {"id", id}, {"name", name}, {"display_name", display}, {"input", *input}};
  if (is_operator) log::Printf("🖥️  COMPUTER TOOL - Collecting for DB: {}", MarshalValue(block));
  pending_blocks_.push_back(std::move(block));
  log::Printf("📝 Collected tool_use block: {} (id={}), total pending: {}", name, id, pending_blocks_.size());

  w_->ToolUse(name, display, id, ev.content);

  if (name == "$web_search") {
    EchoRoute(ev, ev.tool_input, "$web_search", false);
  } else if (IsMCPToolName(name) && Callable(name)) {
    MCPRoute(ev, input, ev.thought_signature);
  } else if (is_operator && Callable(name)) {
    OperatorRoute(ev, input, ev.thought_signature);
  } else if (name == "web_search" || name == "web_fetch") {
    // The provider runs it; its result arrives as a "tool_result" event.
  } else {
    registry_queue_.push_back(ToolCall{id, name, input, ev.thought_signature});
    log::Printf("🔀 Queued custom tool for parallel execution: {} (id={}), pending={}", name, id,
                registry_queue_.size());
  }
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
  pending_blocks_.push_back(std::move(block));
  log::Printf("📝 Collected drained tool_use block: {} (id={}), total pending: {}", name, id, pending_blocks_.size());
  w_->ToolUse(name, display, id, "");

  if (name == "$web_search") {
    log::Print("🌐 Moonshot $web_search (drain): echoing arguments back");
    EchoRoute(ev, ev.tool_input, "$web_search/drain", true);
  } else if (IsMCPToolName(name) && Callable(name)) {
    MCPDrainRoute(ev, ev.tool_input ? ev.tool_input : EmptyObject());
  } else if (IsProviderRunName(name)) {
    const std::string text = "Error: Unknown tool type for " + name;
    SaveOrDefer(Json::array({Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}}}), "unknown/drain");
    StreamEvent r;
    r.type = "tool_result";
    r.tool_id = id;
    r.tool_name = name;
    r.tool_input = ev.tool_input;
    r.content = text;
    r.thought_signature = ev.thought_signature;
    results_.push_back(std::move(r));
    w_->ToolResult(id, text, std::nullopt);
  } else {
    drain_queue_.push_back(ToolCall{id, name, ev.tool_input ? ev.tool_input : EmptyObject(), ev.thought_signature});
    log::Printf("🔀 Queued drained custom tool for parallel execution: {} (id={})", name, id);
  }
}

void Turn::EchoRoute(const StreamEvent& ev, const JsonPtr& input, const char* label, bool with_signature) {
  if (!with_signature)
    log::Print("🌐 Moonshot $web_search: echoing arguments back (model handles search internally)");
  const std::string text = JsonText(input);
  SaveOrDefer(Json::array({Json{{"type", "tool_result"}, {"tool_use_id", ev.tool_id}, {"content", text}}}), label);
  StreamEvent r;
  r.type = "tool_result";
  r.tool_id = ev.tool_id;
  r.tool_name = ev.tool_name;
  r.tool_input = input;
  r.content = text;
  if (with_signature) r.thought_signature = ev.thought_signature;
  results_.push_back(std::move(r));
  w_->ToolResult(ev.tool_id, text, std::nullopt);
}

void Turn::MediaFlags(bool* images, bool* documents) const {
  auto llm = config::GetConfig().LLMSnapshot();
  *images = llm && llm->vision && llm->vision->enabled;
  *documents = llm && llm->provider == "anthropic" && llm->vision && llm->vision->pdf && llm->vision->pdf->enabled;
}

MCPProgressCallback Turn::MCPProgress(const std::string& tool_id) {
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

void Turn::MCPRoute(const StreamEvent& ev, const JsonPtr& input, const std::string& signature) {
  const std::string& id = ev.tool_id;
  const std::string& name = ev.tool_name;
  if (tools::IsTestModeActive(ctx_) && !tools::IsMCPReadOnly(name)) {
    const std::string text = tools::SimulateMCPToolResult(name);
    SaveOrDefer(Json::array({Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}, {"is_error", false}}}),
                "MCP-test");
    StreamEvent r;
    r.type = "tool_result";
    r.tool_id = id;
    r.tool_name = name;
    r.tool_input = input;
    r.content = text;
    r.thought_signature = signature;
    results_.push_back(std::move(r));
    w_->ToolResult(id, text, false);
    auto e = events::NewEvent(events::kCategoryMCP, events::kTypeMCPToolExecution, events::kLevelInfo);
    e.thread_id = in_.thread_id;
    e.data["tool_name"] = name;
    e.data["tool_id"] = id;
    e.data["test_mode"] = true;
    PublishEvent(std::move(e));
    return;
  }

  std::shared_ptr<events::Span> span;
  if (auto tr = events::GetCurrentTrace(ctx_)) {
    span = tr->StartSpan("tool_" + name, events::kSpanKindTool);
    span->WithThreadID(in_.thread_id);
    span->WithTaskID(in_.task_id);
    span->WithAttribute("tool_name", name);
    span->WithAttribute("tool_id", id);
    span->WithAttribute("tool_type", "mcp");
  }
  const auto start = SteadyClock::now();
  {
    auto e = events::NewEvent(events::kCategoryMCP, events::kTypeMCPToolExecution, events::kLevelInfo);
    e.thread_id = in_.thread_id;
    e.data["tool_name"] = name;
    e.data["tool_id"] = id;
    e.data["input"] = input ? *input : Json();
    PublishEvent(std::move(e));
  }
  auto res = MCPExecuteToolStreaming(ctx_, name, *input, in_.thread_id, MCPProgress(id));
  JsonPtr content;
  std::string text;
  bool is_error = false;
  if (!res.ok()) {
    is_error = true;
    log::Printf("Error executing MCP tool {}: {}", name, res.error().message());
    text = "Error: " + res.error().message();
    content = MakeJson(Json(text));
    if (span) {
      span->RecordError(res.error());
      span->End();
    }
    auto e = events::NewEvent(events::kCategoryMCP, events::kTypeMCPError, events::kLevelError);
    e.thread_id = in_.thread_id;
    e.data["tool_name"] = name;
    e.data["tool_id"] = id;
    e.WithError(res.error());
    e.WithDuration(start);
    PublishEvent(std::move(e));
  } else {
    bool images = false, documents = false;
    MediaFlags(&images, &documents);
    auto processed = ProcessMCPToolResult(*res, images, documents, in_.files, in_.thread_id, name);
    if (!processed.file_ids.empty())
      log::Printf("📁 Extracted {} file(s) from MCP tool {} result", processed.file_ids.size(), name);
    content = processed.content;
    text = processed.text;
    if (span) {
      span->WithAttribute("result_size", text.size());
      span->End();
    }
    auto e = events::NewEvent(events::kCategoryMCP, events::kTypeMCPToolExecution, events::kLevelInfo);
    e.thread_id = in_.thread_id;
    e.data["tool_name"] = name;
    e.data["tool_id"] = id;
    e.data["result"] = SanitizeValue(*res, 0);
    e.data["success"] = true;
    e.WithDuration(start);
    PublishEvent(std::move(e));
  }
  SaveOrDefer(Json::array({Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", *content}, {"is_error", is_error}}}),
              "MCP");
  StreamEvent r;
  r.type = "tool_result";
  r.tool_id = id;
  r.tool_name = name;
  r.tool_input = input;
  r.content = text;
  if (content->is_array()) r.content_blocks = content;
  r.thought_signature = signature;
  results_.push_back(std::move(r));
  w_->ToolResult(id, FirstBytes(text, 4000), is_error);
}

void Turn::MCPDrainRoute(const StreamEvent& ev, const JsonPtr& input) {
  const std::string& id = ev.tool_id;
  const std::string& name = ev.tool_name;
  auto res = MCPExecuteToolStreaming(ctx_, name, *input, in_.thread_id, MCPProgress(id));
  JsonPtr content;
  std::string text;
  if (!res.ok()) {
    text = "Error: " + res.error().message();
    content = MakeJson(Json(text));
  } else {
    bool images = false, documents = false;
    MediaFlags(&images, &documents);
    auto processed = ProcessMCPToolResult(*res, images, documents, in_.files, in_.thread_id, name);
    content = processed.content;
    text = processed.text;
  }
  SaveOrDefer(Json::array({Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", *content}}}), "MCP/drain");
  StreamEvent r;
  r.type = "tool_result";
  r.tool_id = id;
  r.tool_name = name;
  r.tool_input = ev.tool_input;
  r.content = text;
  if (content->is_array()) r.content_blocks = content;
  r.thought_signature = ev.thought_signature;
  results_.push_back(std::move(r));
  w_->ToolResult(id, text, std::nullopt);
}

void Turn::OperatorRoute(const StreamEvent& ev, const JsonPtr& input_ptr, const std::string& signature) {
  const std::string& id = ev.tool_id;
  const std::string& name = ev.tool_name;
  const Json& input = *input_ptr;
  log::Printf("🖥️  COMPUTER TOOL - Executing: tool={}, input={}", name, MarshalValue(input));

  Result<Json> outcome = Error::New("no action");
  const Json* actions = nullptr;
  if (auto it = input.find("actions"); it != input.end()) actions = &*it;
  if (actions && actions->is_array() && !actions->empty()) {
    const size_t total = actions->size();
    log::Printf("🖥️  COMPUTER TOOL - Batched execution: {} actions", total);
    bool failed = false;
    for (size_t i = 0; i < total; ++i) {
      const Json& a = (*actions)[i];
      if (!a.is_object()) {
        log::Printf("⚠️  COMPUTER TOOL - Skipping invalid action at index {}", i);
        continue;
      }
      std::string act;
      if (auto t = a.find("action"); t != a.end() && t->is_string()) act = t->get<std::string>();
      log::Printf("🖥️  COMPUTER TOOL - Executing batched action {}/{}: {}", i + 1, total, act);
      outcome = HandleComputerToolWithContext(ctx_, a);
      if (!outcome.ok()) {
        log::Printf("❌ COMPUTER TOOL - Batched action {} failed: {}", i + 1, outcome.error().message());
        failed = true;
        break;
      }
    }
    const Json& last = actions->back();
    const bool last_is_screenshot = last.is_object() && last.contains("action") && last["action"].is_string() &&
                                    last["action"].get<std::string>() == "screenshot";
    if (!failed && !last_is_screenshot) {
      log::Print("🖥️  COMPUTER TOOL - Taking final screenshot after batched actions");
      outcome = HandleComputerToolWithContext(ctx_, Json{{"action", "screenshot"}});
    }
  } else {
    outcome = HandleComputerToolWithContext(ctx_, input);
  }

  const auto start = SteadyClock::now();
  {
    auto e = events::NewEvent(events::kCategoryTool, events::kTypeToolInvocation, events::kLevelInfo);
    e.thread_id = in_.thread_id;
    e.data["tool_name"] = name;
    e.data["tool_id"] = id;
    e.data["input"] = input;
    PublishEvent(std::move(e));
  }
  std::string action;
  if (auto t = input.find("action"); t != input.end() && t->is_string()) action = t->get<std::string>();
  const bool has_actions = input.is_object() && input.contains("actions");

  Json content;
  bool is_error = false;
  if (!outcome.ok()) {
    is_error = true;
    log::Printf("Error executing computer tool: {}", outcome.error().message());
    content = "Error: " + outcome.error().message();
    auto e = events::NewEvent(events::kCategoryTool, events::kTypeToolError, events::kLevelError);
    e.thread_id = in_.thread_id;
    e.data["tool_name"] = name;
    e.WithError(outcome.error());
    e.WithDuration(start);
    PublishEvent(std::move(e));
  } else {
    Json result = std::move(*outcome);
    const Json sanitized = SanitizeValue(result, 0);
    if (action == "screenshot" || has_actions)
      content = FormatScreenshotResult(result);
    else
      content = MarshalValue(result);
    auto e = events::NewEvent(events::kCategoryTool, events::kTypeToolResult, events::kLevelInfo);
    e.thread_id = in_.thread_id;
    e.data["tool_name"] = name;
    e.data["tool_id"] = id;
    e.data["result"] = sanitized;
    e.data["success"] = true;
    e.WithDuration(start);
    PublishEvent(std::move(e));
  }
  std::string preview = content.is_array() ? MarshalValue(content) : content.get<std::string>();
  if (preview.size() > 200) preview = preview.substr(0, 200) + "... [truncated]";
  log::Printf("🖥️  COMPUTER TOOL - Saving result to DB: type=tool_result, tool_use_id={}, content_type={}, preview={}",
              id, content.is_array() ? "[]map[string]interface {}" : "string", preview);
  SaveOrDefer(Json::array({Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}, {"is_error", is_error}}}),
              "computer");
  StreamEvent r;
  r.type = "tool_result";
  r.tool_id = id;
  r.tool_name = name;
  r.tool_input = ev.tool_input;
  r.content = preview;
  r.content_blocks = MakeJson(content);
  r.thought_signature = signature;
  results_.push_back(std::move(r));

  std::string summary;
  if (is_error) {
    summary = preview;
  } else if (has_actions) {
    summary = actions && actions->is_array() ? fmt::format("Executed {} batched actions + screenshot", actions->size())
                                             : "Batched actions completed";
  } else {
    static const std::map<std::string, std::string> kSummaries = {
        {"key", "Key pressed"},          {"drag", "Drag performed"},
        {"move", "Mouse moved"},         {"type", "Text typed"},
        {"click", "Click performed"},    {"scroll", "Scrolled"},
        {"screenshot", "Screenshot captured"}, {"double_click", "Double-click performed"},
        {"triple_click", "Triple-click performed"}};
    auto it = kSummaries.find(action);
    summary = it != kSummaries.end() ? it->second : fmt::format("Action '{}' completed", action);
  }
  w_->ToolResult(id, summary, is_error);
}

void Turn::HandleProviderToolResult(const StreamEvent& ev) {
  Json content = ev.tool_result ? *ev.tool_result : Json(ev.content);
  SaveOrDefer(
      Json::array({Json{{"type", "tool_result"}, {"tool_use_id", ev.tool_id}, {"content", std::move(content)}, {"is_error", false}}}),
      "server/tool_result");
  auto it = calls_.find(ev.tool_id);
  if (it != calls_.end() && !it->second.name.empty()) {
    const CallRecord& rec = it->second;
    if (!IsProviderRunName(rec.name) || IsMCPToolName(rec.name)) {
      StreamEvent r;
      r.type = "tool_result";
      r.tool_id = ev.tool_id;
      r.tool_name = rec.name;
      r.content = ev.content;
      r.tool_input = rec.input ? rec.input : ev.tool_input;
      r.thought_signature = rec.signature;
      results_.push_back(std::move(r));
    }
  }
  w_->ToolResult(ev.tool_id, ev.content, std::nullopt);
}

// ---------------------------------------------------------------------------
// Registry calls.

namespace {

std::string SignatureOf(const std::vector<ToolCall>& queue, const std::string& id) {
  for (const auto& c : queue)
    if (c.id == id) return c.thought_signature;
  return "";
}

}  // namespace

std::vector<ToolResult> Turn::RunCalls(std::vector<ToolCall>& queue) {
  std::vector<ToolCall> offered;
  for (const auto& c : queue)
    if (Callable(c.name)) offered.push_back(c);
  std::vector<ToolResult> ran;
  if (!offered.empty()) ran = ExecuteCustomToolsWithContext(ctx_, offered, in_.thread_id, in_.task_id, RegistryProgress());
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
  log::Printf("🔀 Executing {} pending custom tools in parallel before stop", registry_queue_.size());
  std::vector<ToolCall> queue = registry_queue_;
  auto results = RunCalls(queue);
  bool images = false, documents = false;
  MediaFlags(&images, &documents);
  for (const auto& res : results) {
    const bool failed = static_cast<bool>(res.error);
    JsonPtr content;
    std::string text;
    if (failed || !res.content_blocks) {
      text = res.content;
      content = MakeJson(Json(text));
    } else {
      auto processed = ProcessMCPToolResult(*res.content_blocks, images, documents, in_.files, in_.thread_id, res.name);
      content = processed.content;
      text = processed.text;
    }
    SaveDirect(Json::array({Json{{"type", "tool_result"}, {"tool_use_id", res.id}, {"content", *content}, {"is_error", failed}}}));
    StreamEvent r;
    r.type = "tool_result";
    r.tool_id = res.id;
    r.tool_name = res.name;
    r.tool_input = res.input;
    r.content = text;
    if (content->is_array()) r.content_blocks = content;
    r.thought_signature = SignatureOf(registry_queue_, res.id);
    results_.push_back(std::move(r));
    w_->ToolResult(res.id, FirstBytes(text, 4000), failed);
  }
  registry_queue_.clear();
}

void Turn::RunRegistryAfterDrain(std::vector<ToolCall> queue) {
  log::Printf("🔀 Executing {} drained custom tools in parallel", queue.size());
  const std::vector<ToolCall> original = queue;
  auto results = RunCalls(queue);
  for (const auto& res : results) {
    const bool failed = static_cast<bool>(res.error);
    SaveDirect(Json::array({Json{{"type", "tool_result"}, {"tool_use_id", res.id}, {"content", res.content}, {"is_error", failed}}}));
    StreamEvent r;
    r.type = "tool_result";
    r.tool_id = res.id;
    r.tool_name = res.name;
    r.tool_input = res.input;
    r.content = res.content;
    r.thought_signature = SignatureOf(original, res.id);
    results_.push_back(std::move(r));
    w_->ToolResult(res.id, res.content, failed);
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

  Error read_error;
  Error stream_error;
  // Whether the provider marked the end of its reply (a stop event, its end
  // line); a body that just ends without one was cut off.
  bool ended = false;
  std::string line;
  for (;;) {
    if (!body_.ReadLine(&line)) {
      read_error = body_.error();
      // A read cut short by the request's cancellation is a cancellation
      // noticed while reading.
      if (read_error && ctx_.Done()) {
        SendCancelledEvent(*w_, "request_cancelled");
        return Answer(ctx_.Err());
      }
      break;
    }
    if (ctx_.Done()) {
      SendCancelledEvent(*w_, "request_cancelled");
      return Answer(ctx_.Err());
    }
    LineResult lr = parser_.ProcessLine(line);
    if (lr.error) continue;
    if (lr.event) {
      const StreamEvent& ev = *lr.event;
      const std::string& t = ev.type;
      if (t == kEventUsage) {
        HandleUsage(ev, false);
        continue;
      }
      if (t == kEventStart) continue;
      if (t == kEventToolCall) {
        w_->ToolCall(ev.tool_name, GetToolDisplayName(ev.tool_name), ev.tool_id);
      } else if (t == kEventToolInputDelta) {
        w_->ToolInputDelta(ev.tool_id, ev.content);
      } else if (t == kEventToolUse) {
        HandleToolUseMain(ev);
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
      } else if (t == kEventError) {
        // The provider failed inside the stream: nothing queued runs.
        w_->Generic(ev.type, ev.content);
        stream_error = Error::New(ev.content.empty() ? std::string("stream error") : ev.content);
        break;
      } else {
        w_->Generic(ev.type, ev.content);
      }
      if (t == kEventStop) {
        ended = true;
        if (!pending_blocks_.empty()) SaveToolUseMessage(false);
        if (!registry_queue_.empty()) RunRegistryAtStop();
        break;
      }
    }
    if (parser_.IsComplete(line)) {
      ended = true;
      break;
    }
  }

  if (stream_error) {
    log::Printf("❌ Provider stream error: {}", stream_error.message());
    TurnOutput o = Answer(stream_error);
    return o;
  }

  if (ctx_.Done()) {
    log::Print("🛑 Cancelled before drain phase");
    return Answer(ctx_.Err());
  }

  if (auto* checker = dynamic_cast<PendingEventChecker*>(&parser_)) {
    while (checker->HasPendingEvents()) {
      LineResult lr = parser_.ProcessLine("");
      if (lr.error || !lr.event) break;
      const StreamEvent& ev = *lr.event;
      if (ev.type == kEventUsage) {
        HandleUsage(ev, true);
      } else if (ev.type == kEventStop) {
        ended = true;
        log::Print("🔧 Draining deferred stop event");
      } else if (ev.type == kEventToolUse) {
        HandleToolUseDrain(ev);
      }
    }
  }

  if (!read_error && !ended) {
    // The connection closed mid-reply: a failed turn, not a short answer.
    // The partial text stays in the output, unsaved, as on cancellation.
    Error cut = Error::Wrap("error reading stream", Error::New("unexpected EOF"));
    log::Printf("❌ Provider stream ended without finishing: {}", cut.message());
    w_->Generic("error", cut.message());
    return Answer(std::move(cut));
  }

  std::vector<ToolCall> merged;
  if (!registry_queue_.empty()) {
    log::Printf("🔀 Merging {} unexecuted main-loop custom tools into drain list", registry_queue_.size());
    merged = std::move(registry_queue_);
    registry_queue_.clear();
  }
  merged.insert(merged.end(), drain_queue_.begin(), drain_queue_.end());
  drain_queue_.clear();
  if (!pending_blocks_.empty()) SaveToolUseMessage(true);
  if (!merged.empty()) RunRegistryAfterDrain(std::move(merged));

  if (read_error) {
    TurnOutput o;
    o.error = Error::Wrap("error reading stream", read_error);
    return o;
  }
  if (!current_text_.empty()) SaveFinalText();
  if (save_error_) {
    Error failed = Error::Wrap("error saving message", save_error_);
    w_->Generic("error", failed.message());
    return Answer(std::move(failed));
  }
  TurnOutput o;
  o.text = (!results_.empty() && !pre_tool_text_.empty()) ? pre_tool_text_ : current_text_;
  o.results = std::move(results_);
  o.usage = usage_;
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
