// The streamed turn's tool calls: each call the reply makes is routed,
// answered, saved and shown; registry calls run together once the tool-use
// message is saved.
#include "stream/turn_internal.h"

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

namespace tolvex::stream::turn_internal {

// ---------------------------------------------------------------------------
// Tool calls of the reply.

void Turn::HandleToolUseMain(const StreamEvent& ev) {
  const std::string& id = ev.tool_id;
  const std::string& name = ev.tool_name;
  // A repeated id reuses and overwrites its record. HandleProviderToolResult later finds the name,
  // input and signature here by tool id, because a result event is matched to its call through the
  // id alone. The input is stored as it came, so it may be null.
  CallRecord& rec = calls_[id];
  rec.input = ev.tool_input;
  rec.name = name;
  rec.signature = ev.thought_signature;

  const bool is_operator = name == "computer" || name == "browser";
  if (is_operator)
    log::Printf("🖥️  COMPUTER TOOL - Received from LLM: tool={}, id={}, input={}", name, id,
                JsonText(ev.tool_input));
  // From here on `input` is never null, which the display name and the saved block rely on as they
  // dereference it. The event's own pointer stays untouched and travels beside it in the
  // RouteCall, so a route can still tell "no input" from an empty object.
  JsonPtr input = ev.tool_input;
  if (!input) {
    log::Printf("Tool use {} has nil input, using empty map", id);
    input = EmptyObject();
  }
  const std::string display = GetDynamicToolDisplayName(name, *input);
  Json block{{"type", "tool_use"}, {"id", id}, {"name", name}, {"display_name", display}, {"input", *input}};
  if (ev.partial_input) block["incomplete_input"] = *ev.partial_input;
  if (is_operator) log::Printf("🖥️  COMPUTER TOOL - Collecting for DB: {}", MarshalValue(block));
  // The block is moved away here, so the lines below may use only the name and id. It is collected
  // even for a call that will not run, since the answer saved later refers to this tool_use by its
  // id.
  pending_blocks_.push_back(std::move(block));
  log::Printf("📝 Collected tool_use block: {} (id={}), total pending: {}", name, id, pending_blocks_.size());

  w_->ToolUse(name, display, id, ev.content);
  if (ev.partial_input) {
    // Defaults the model never chose are no call: it is not run.
    log::Printf("⚠️  Tool {} (id={}) has incomplete arguments; not run", name, id);
    // Kept aside until RunQueuedCalls ends with AnswerIncompleteCalls; the early return keeps the
    // call away from all routes.
    incomplete_.push_back(ev);
    return;
  }
  Dispatch(RouteCall{id, name, input, ev.tool_input, ev.thought_signature, ToolPhase::kMain});
}

// The drain-phase counterpart of HandleToolUseMain: it collects the block, shows the call and
// routes it in the same order. The phase given to Dispatch is what lets a route treat the call
// differently, as the provider route does by answering with an error text.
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

// The first route that claims the call gets it, so the order of this list decides. The echo route
// stands outside the Callable check and takes "$web_search" even when it was not offered. A
// "browser" call that was not offered skips the provider route and lands in the registry, which
// claims every name, so the loop always finds a taker.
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
      // The turn itself is the sink: a route that has its answer at once hands it to the turn,
      // while the registry route ignores the sink and only queues the call.
      r->Run(call, *this);
      return;
    }
  }
}

// The one place a tool's answer is saved, recorded and shown: the
// tool-result block is saved (or deferred) before the chat event is written.
void Turn::Deliver(ToolAnswer a) {
  // The content is moved into the block, so code below must read `text`, `blocks` or `shown`
  // instead.
  Json block{{"type", "tool_result"}, {"tool_use_id", a.id}, {"content", std::move(a.content)}};
  // The flag has three states: absent leaves the key out of the saved block, while a present false
  // is written as false.
  if (a.is_error) block["is_error"] = *a.is_error;
  Json blocks = Json::array({std::move(block)});
  // A label selects the path that may defer the save. Registry answers carry none and are saved
  // directly, so their tool-use message has to be stored before they get here.
  if (a.label)
    SaveOrDefer(std::move(blocks), a.label);
  else
    SaveDirect(blocks);
  // Only answers marked to keep enter results_, in the form of a "tool_result" event; the others
  // are just saved and shown.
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
  // The chat may get no error flag although the saved block has one: provider results are saved
  // with is_error false but shown without it.
  w_->ToolResult(a.id, a.shown, a.show_is_error ? a.is_error : std::nullopt);
}

// Builds the callback for one call, with the tool id bound in. It holds the writer weakly, so a
// tool that reports after the writer is gone does nothing instead of keeping it alive. Kinds other
// than "log" and "progress" are dropped.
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

// One callback serves a whole batch of registry calls, so the tool id comes with each event
// instead of being bound. A progress event without a number is shown as 0.0.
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
  // Structured results are saved as they are; without one, the event's text is saved as a JSON
  // string.
  a.content = ev.tool_result ? *ev.tool_result : Json(ev.content);
  a.is_error = false;
  a.show_is_error = false;
  a.text = ev.content;
  a.shown = ev.content;
  a.label = "server/tool_result";
  a.keep = false;
  // A result whose call is not on record is still saved and shown, but it has no name and is not
  // kept in results_. For a known call, "web_search" is not kept, whereas an MCP tool is kept even
  // if its name also counts as provider-run.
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

// Searches in order, so the first of several calls with the same id wins; an id that is not found
// gives an empty signature.
std::string SignatureOf(const std::vector<ToolCall>& queue, const std::string& id) {
  for (const auto& c : queue)
    if (c.id == id) return c.thought_signature;
  return "";
}

// A registry result as the sink takes it; saved at once.
ToolAnswer RegistryAnswer(const ToolResult& res, const std::vector<ToolCall>& queue) {
  // Fills only what both registry paths share; the caller must still set the text, content and
  // shown text before Deliver.
  ToolAnswer a;
  a.id = res.id;
  a.name = res.name;
  a.input = res.input;
  a.is_error = static_cast<bool>(res.error);
  a.signature = SignatureOf(queue, res.id);
  return a;
}

}  // namespace

// Returns one result per queued call, in queue order. With A, X and B queued and X not offered, A
// and B are run, and the output is A's result, a "not found" error for X, then B's result. This
// relies on the executor returning results in the order of `offered`.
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
  // A copy is run while `pending` stays intact, because RegistryAnswer looks up the signatures in
  // it after the calls have finished.
  std::vector<ToolCall> queue = pending;
  auto results = RunCalls(queue);
  const MediaFlags media = ReadMediaFlags();
  for (const auto& res : results) {
    ToolAnswer a = RegistryAnswer(res, pending);
    // Errors and results without content blocks are saved as plain text; only block results go
    // through media processing.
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
    // Only the chat display is cut to 4000 bytes; the saved content and the kept text stay whole.
    a.shown = std::string(FirstBytes(a.text, 4000));
    Deliver(std::move(a));
  }
  // Without this, RunQueuedCalls would merge the same calls and run them a second time.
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

// Registry calls not yet run (no stop event came, or they were drained) run
// together once the tool-use message is saved.
void Turn::RunQueuedCalls() {
  std::vector<ToolCall> merged;
  if (!registry_->main.empty()) {
    log::Printf("🔀 Merging {} unexecuted main-loop custom tools into drain list", registry_->main.size());
    merged = std::move(registry_->main);
    // A moved-from vector has no guaranteed content, so it is cleared explicitly. Main calls go
    // ahead of the drained ones in the merged list.
    registry_->main.clear();
  }
  merged.insert(merged.end(), registry_->drained.begin(), registry_->drained.end());
  registry_->drained.clear();
  // This must come before any call is run or answered: registry answers are saved directly, and
  // would otherwise be stored ahead of the tool_use blocks they refer to.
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

// Each call whose arguments were incomplete is answered as not run, so the
// model hears of it if the conversation goes on.
void Turn::AnswerIncompleteCalls() {
  for (auto& ev : incomplete_) {
    ToolAnswer a;
    a.id = ev.tool_id;
    a.name = ev.tool_name;
    // The partial arguments are not passed on as input; the kept answer carries an empty object.
    a.input = EmptyObject();
    a.signature = ev.thought_signature;
    a.is_error = true;
    // With a stop_reason_ of "max_tokens", the model reads "the reply was cut off (max_tokens)
    // before the arguments of this call were complete".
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

// Gives each queued call an error answer naming the stop reason, so that a blocked reply leaves no
// saved tool_use without its result.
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

}  // namespace tolvex::stream::turn_internal
